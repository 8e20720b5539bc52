#include "StorageHttp.h"

#include <QCryptographicHash>
#include <QFile>

#include <httplib.h>

#include <memory>

namespace storagehttp {

Receive receiveToFile(const httplib::ContentReader& reader, const QString& path, std::int64_t maxBytes,
                      std::int64_t* sizeBytes, QByteArray* md5)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        drain(reader);
        return Receive::Failed;
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    std::int64_t received = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    const bool complete = reader([&](const char* data, std::size_t length) {
        received += static_cast<std::int64_t>(length);
        if (received > maxBytes) {
            tooLarge = true;
            return false;
        }
        hash.addData(data, static_cast<int>(length));
        if (file.write(data, static_cast<qint64>(length)) != static_cast<qint64>(length)) {
            writeFailed = true;
            return false;
        }
        return true;
    });
    file.close();
    if (tooLarge) {
        QFile::remove(path);
        return Receive::TooLarge;
    }
    if (!complete || writeFailed) {
        QFile::remove(path);
        return Receive::Failed;
    }
    *sizeBytes = received;
    *md5 = hash.result();
    return Receive::Ok;
}

void drain(const httplib::ContentReader& reader)
{
    reader([](const char*, std::size_t) { return true; });
}

void serveFile(httplib::Response& response, const QString& path, std::int64_t sizeBytes, const char* contentType,
               bool headOnly)
{
    response.status = 200;
    if (headOnly) {
        response.set_header("Content-Length", std::to_string(sizeBytes));
        return;
    }
    if (sizeBytes == 0) {
        response.set_content(std::string(), contentType);
        return;
    }
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        response.status = 500;
        return;
    }
    response.set_content_provider(
        static_cast<std::size_t>(sizeBytes), contentType,
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (!file->seek(static_cast<qint64>(offset))) {
                return false;
            }
            const QByteArray chunk = file->read(static_cast<qint64>(std::min<std::size_t>(length, 256 * 1024)));
            return !chunk.isEmpty() && sink.write(chunk.constData(), static_cast<std::size_t>(chunk.size()));
        });
}

const char* contentTypeFor(const QString& key)
{
    const QString lower = key.toLower();
    if (lower.endsWith(QLatin1String(".jpg")) || lower.endsWith(QLatin1String(".jpeg"))) {
        return "image/jpeg";
    }
    if (lower.endsWith(QLatin1String(".png"))) {
        return "image/png";
    }
    if (lower.endsWith(QLatin1String(".mp4"))) {
        return "video/mp4";
    }
    if (lower.endsWith(QLatin1String(".zip"))) {
        return "application/zip";
    }
    return "application/octet-stream";
}

} // namespace storagehttp
