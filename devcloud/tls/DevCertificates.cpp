/*
 * Keeps a local certificate authority and a localhost server certificate as PEM files in one
 * folder, reusing them while they still pass their checks and making new ones otherwise. ensure()
 * first reads the CA certificate and key and tests them with isUsableAuthority(). Failing that, it
 * makes a fresh key and a self-signed CA through makeCertificate() and writes both. It then reads
 * the server pair and tests it against that CA with isUsableServer(). A CA made anew therefore
 * also brings a new server certificate, because the old one no longer verifies under the new key.
 * OpenSSL objects are held in unique_ptr with Free, so each early return releases them.
 */
#include "DevCertificates.h"

#include "NamedFileReader.h"
#include "NamedFileWriter.h"

#include <QDir>
#include <QFile>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace {

constexpr long kDaySecs = 24 * 3600;
constexpr int kCaDays = 3650;
// Lifetimes are counted in days and turned into seconds with kDaySecs: a CA lasts 3650 days and a
// server certificate 397, which is 397 × 86400 = 34,300,800 seconds.
constexpr int kServerDays = 397;
// A certificate closer than this to its end is made anew, so a long-lived data folder keeps working.
constexpr long kRenewBeforeSecs = 14 * kDaySecs;

const QString kCaKeyFile = QStringLiteral("ca-key.pem");
const QString kServerFile = QStringLiteral("server.pem");
const QString kServerKeyFile = QStringLiteral("server-key.pem");

// Deleter for each OpenSSL type held here. Overload resolution picks the matching free function,
// so this one type serves every unique_ptr alias below.
struct Free
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(BIGNUM* number) const { BN_free(number); }
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Certificate = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

// Null when key generation fails; each caller checks the result before using it.
Key makeKey()
{
    return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// Builds one extension from its text form, with issuer and subject set in the context so that
// values such as "hash" and "keyid:always" can reach the keys they refer to. The extension object
// is owned and freed here once added. False when either building or adding it fails.
bool addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, const_cast<char*>(value)));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

bool setRandomSerial(X509* certificate)
{
    std::unique_ptr<BIGNUM, Free> serial(BN_new());
    // 159 bits: positive and within the 20 octets a serial may have.
    if (!serial || BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
        return false;
    // Writes the random number into the serial field the certificate already owns; a null result
    // means the conversion failed.
    return BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
}

// issuer and issuerKey null: self-signed.
Certificate makeCertificate(const char* commonName, EVP_PKEY* key, bool authority, int days, X509* issuer,
                            EVP_PKEY* issuerKey)
{
    // Each checked step returns null on failure, and callers treat null as "cannot make".
    Certificate certificate(X509_new());
    // Version value 2 stands for X.509 v3, the version that carries extensions.
    if (!certificate || X509_set_version(certificate.get(), 2) != 1 || !setRandomSerial(certificate.get()))
        return nullptr;
    // A day in the past, so a client whose clock is a little behind accepts it at once.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kDaySecs);
    // Ends days × 86400 seconds from now; for a CA that is 3650 × 86400 = 315,360,000 seconds.
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), long(days) * kDaySecs);
    if (X509_set_pubkey(certificate.get(), key) != 1)
        return nullptr;
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tolvane-devcloud"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                               0);
    // A self-signed certificate names itself as issuer, so its subject must be filled in before
    // this line copies it.
    X509* signer = issuer ? issuer : certificate.get();
    if (X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) != 1)
        return nullptr;

    // The subject key identifier is added first because, for a self-signed certificate, the
    // authority key identifier is taken from this same certificate acting as issuer.
    bool ok = addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash") &&
              addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (authority) {
        // pathlen:0 lets the CA sign end certificates but no further CAs.
        ok = ok && addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
             addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             addExtension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             addExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth") &&
             addExtension(certificate.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Signed with the issuer's key when there is one, otherwise with its own key, as for the
    // self-signed CA.
    if (!ok || X509_sign(certificate.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0)
        return nullptr;
    return certificate;
}

// Copies the memory BIO's contents out while the BIO is still alive; the caller's unique_ptr frees
// it afterwards.
QByteArray bioBytes(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

QByteArray certificatePem(X509* certificate)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
        return QByteArray();
    return bioBytes(bio.get());
}

QByteArray keyPem(EVP_PKEY* key)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return QByteArray();
    return bioBytes(bio.get());
}

// Empty input, a BIO that cannot be made, or text that is not a PEM certificate all give null,
// which the usability checks treat as missing.
Certificate readCertificate(const QByteArray& pem)
{
    if (pem.isEmpty())
        return nullptr;
    Bio bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    return Certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Key readKey(const QByteArray& pem)
{
    if (pem.isEmpty())
        return nullptr;
    Bio bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// A PEM key or certificate is a few kilobytes; anything far larger is not one devcloud made.
constexpr qint64 kMaxPemBytes = 64 * 1024;

QByteArray readFile(const QString& path)
{
    return NamedFileReader::read(path, kMaxPemBytes).bytes;
}

// Only the group and other read bits decide the access mode: kSecret yields OwnerOnly and kPublic
// yields Readable.
bool writeFile(const QString& path, const QByteArray& bytes, QFileDevice::Permissions permissions)
{
    // Owner-only from its first byte, so a key is never readable by others.
    const bool ownerOnly = (permissions & (QFileDevice::ReadGroup | QFileDevice::ReadOther)) == 0;
    return NamedFileWriter::replace(path, bytes,
                                    ownerOnly ? NamedFileWriter::Access::OwnerOnly : NamedFileWriter::Access::Readable);
}

// True when notAfter lies later than now plus secs. With secs at 14 days, a 397-day server
// certificate is remade once fewer than 14 days remain, about 383 days after it was made.
bool validFor(X509* certificate, long secs)
{
    time_t limit = std::time(nullptr) + secs;
    return X509_cmp_time(X509_get0_notAfter(certificate), &limit) > 0;
}

// The CA must match its key, be marked as a CA, and still have twice the renewal window, 28 days,
// left; otherwise ensure() makes a new one.
bool isUsableAuthority(X509* ca, EVP_PKEY* caKey)
{
    return ca && caKey && X509_check_private_key(ca, caKey) == 1 && X509_check_ca(ca) > 0 &&
           validFor(ca, kRenewBeforeSecs * 2);
}

bool isUsableServer(X509* server, EVP_PKEY* serverKey, X509* ca)
{
    return server && serverKey && X509_check_private_key(server, serverKey) == 1 &&
           X509_verify(server, X509_get0_pubkey(ca)) == 1 && validFor(server, kRenewBeforeSecs) &&
           X509_check_ip_asc(server, "127.0.0.1", 0) == 1 && X509_check_host(server, "localhost", 0, 0, nullptr) == 1;
}

} // namespace

// identity and error are written without null checks, so both must point to real objects; identity
// is filled only when true is returned.
bool DevCertificates::ensure(const QString& folder, Identity* identity, QString* error)
{
    const QDir dir(folder);
    if (!QDir().mkpath(dir.absolutePath())) {
        *error = QStringLiteral("cannot create %1").arg(folder);
        return false;
    }
    const QString caPath = dir.absoluteFilePath(caFileName());
    const QString caKeyPath = dir.absoluteFilePath(kCaKeyFile);
    const QString serverPath = dir.absoluteFilePath(kServerFile);
    const QString serverKeyPath = dir.absoluteFilePath(kServerKeyFile);
    constexpr QFileDevice::Permissions kPublic =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    constexpr QFileDevice::Permissions kSecret = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

    QByteArray caPem = readFile(caPath);
    Certificate ca = readCertificate(caPem);
    Key caKey = readKey(readFile(caKeyPath));
    // A missing or unreadable file, a key that does not match, a certificate that is not a CA, or
    // one with under 28 days left all lead here.
    if (!isUsableAuthority(ca.get(), caKey.get())) {
        caKey = makeKey();
        ca = caKey ? makeCertificate("tolvane-devcloud CA", caKey.get(), true, kCaDays, nullptr, nullptr) : nullptr;
        caPem = ca ? certificatePem(ca.get()) : QByteArray();
        const QByteArray caKeyPem = caKey ? keyPem(caKey.get()) : QByteArray();
        if (caPem.isEmpty() || caKeyPem.isEmpty()) {
            *error = QStringLiteral("cannot make a CA certificate");
            return false;
        }
        // The key first: a CA certificate without its key beside it would be made anew next time.
        if (!writeFile(caKeyPath, caKeyPem, kSecret) || !writeFile(caPath, caPem, kPublic)) {
            *error = QStringLiteral("cannot write the CA certificate into %1").arg(folder);
            return false;
        }
    }

    QByteArray serverPem = readFile(serverPath);
    QByteArray serverKeyPem = readFile(serverKeyPath);
    Certificate server = readCertificate(serverPem);
    Key serverKey = readKey(serverKeyPem);
    if (!isUsableServer(server.get(), serverKey.get(), ca.get())) {
        serverKey = makeKey();
        server = serverKey ? makeCertificate("127.0.0.1", serverKey.get(), false, kServerDays, ca.get(), caKey.get())
                           : nullptr;
        serverPem = server ? certificatePem(server.get()) : QByteArray();
        serverKeyPem = serverKey ? keyPem(serverKey.get()) : QByteArray();
        if (serverPem.isEmpty() || serverKeyPem.isEmpty()) {
            *error = QStringLiteral("cannot make a server certificate");
            return false;
        }
        // Key before certificate, for the same reason as with the CA pair.
        if (!writeFile(serverKeyPath, serverKeyPem, kSecret) || !writeFile(serverPath, serverPem, kPublic)) {
            *error = QStringLiteral("cannot write the server certificate into %1").arg(folder);
            return false;
        }
    }

    // caPem holds either the bytes read from disk or the ones just written, so the caller gets
    // what ca.pem holds.
    identity->caCertificatePem = caPem;
    identity->certificatePem = serverPem;
    identity->privateKeyPem = serverKeyPem;
    identity->caFile = caPath;
    return true;
}
