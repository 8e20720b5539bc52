#pragma once

#include <QByteArray>
#include <QString>

// The TLS identity of devcloud's HTTPS side: a certificate authority of its own and a server
// certificate for 127.0.0.1 and localhost signed by it.
//
// ensure() keeps them in a folder as PEM files: "ca.pem" (the CA certificate, which clients add to
// their trusted CAs), "ca-key.pem", "server.pem" and "server-key.pem" (keys readable by the owner
// only). They are made on first use and reused afterwards; a server certificate that is about to
// expire, or that the CA beside it did not sign, is made anew (and the CA too when its own key is
// gone). Keys are ECDSA P-256, signatures SHA-256. Stateless: safe from any thread.
class DevCertificates
{
public:
    struct Identity
    {
        QByteArray caCertificatePem;
        QByteArray certificatePem; // the server certificate
        QByteArray privateKeyPem;  // the server certificate's key
        QString caFile;            // absolute path of ca.pem
    };

    // Fills *identity from the files in folder, making what is missing. False with *error when the
    // folder cannot be written or the files cannot be read.
    static bool ensure(const QString& folder, Identity* identity, QString* error);

    static QString caFileName() { return QStringLiteral("ca.pem"); }
};
