/*
 * Decides whether stored bytes match a local file by comparing MD5 digests. fileMd5 reads the
 * wanted range in chunks of at most kReadBytes. The other two checks reduce the service's ETag or
 * content MD5 to a bare lower-case hexadecimal digest and compare it with fileMd5 of the same
 * range. A digest that is not 32 hexadecimal characters never matches.
 */
#include "OssContentCheck.h"

#include "OssTypes.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cctype>

namespace {

// Chunk size for hashing: 1 MiB at most is held in memory, however large the range.
constexpr qint64 kReadBytes = 1 << 20;

// An ETag as a bare lower-case digest: services may quote it or write it in capitals.
std::string bareDigest(std::string eTag)
{
    // Strips one pair of enclosing quotes only. For example, "\"AB12\"" becomes "AB12" and then
    // "ab12", so it can be compared with the lower-case hex from fileMd5.
    if (eTag.size() >= 2 && eTag.front() == '"' && eTag.back() == '"') {
        eTag = eTag.substr(1, eTag.size() - 2);
    }
    std::transform(eTag.begin(), eTag.end(), eTag.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return eTag;
}

bool isMd5Hex(const std::string& text)
{
    // Rejects anything but 32 hex digits. A multipart ETag, with its hyphen and part count, never
    // passes.
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

} // namespace

std::string OssContentCheck::fileMd5(const QString& path, qint64 offsetBytes, qint64 lengthBytes)
{
    QFile file(path);
    // A negative range, an unopenable file or a failed seek gives the empty string, which no valid
    // digest equals.
    if (offsetBytes < 0 || lengthBytes < 0 || !file.open(QIODevice::ReadOnly) || !file.seek(offsetBytes)) {
        return std::string();
    }
    QCryptographicHash md5(QCryptographicHash::Md5);
    // The buffer is sized to the smaller of the range and kReadBytes. A zero length makes an empty
    // buffer and skips the loop, giving the digest of no bytes.
    QByteArray buffer(static_cast<int>(std::min(lengthBytes, kReadBytes)), Qt::Uninitialized);
    for (qint64 left = lengthBytes; left > 0;) {
        const qint64 got = file.read(buffer.data(), std::min<qint64>(left, buffer.size()));
        // A short file ends the read early. A partial digest would look valid, so it is refused as
        // empty.
        if (got <= 0) {
            return std::string();
        }
        md5.addData(buffer.constData(), static_cast<int>(got));
        left -= got;
    }
    return md5.result().toHex().toStdString();
}

bool OssContentCheck::objectHoldsFile(const oss::ObjectMeta& stored, const QString& path)
{
    const QFileInfo info(path);
    // Size is checked first, so a size mismatch costs no hashing.
    if (!info.exists() || stored.sizeBytes != info.size()) {
        return false;
    }
    std::string digest = bareDigest(stored.contentMd5);
    if (digest.empty()) {
        // When the service gives no content MD5, the ETag stands in. It only matches when it is
        // itself an MD5, as for a single put.
        digest = bareDigest(stored.eTag);
    }
    return isMd5Hex(digest) && digest == fileMd5(path, 0, info.size());
}

bool OssContentCheck::partHoldsFile(const std::string& eTag, const QString& path, qint64 offsetBytes,
                                    qint64 lengthBytes)
{
    const std::string digest = bareDigest(eTag);
    return isMd5Hex(digest) && digest == fileMd5(path, offsetBytes, lengthBytes);
}
