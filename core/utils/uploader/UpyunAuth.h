#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

class QNetworkRequest;

// The operator signature of Upyun's REST API, shared by the Upyun uploaders.
namespace UpyunAuth {

// "ddd, dd MMM yyyy HH:mm:ss GMT" of the time in UTC, English day and month names.
QString dateText(const QDateTime& when);
// MD5 of the text's Latin-1 bytes, 32 lower-case hexadecimal characters.
QByteArray md5Hex(const QString& text);
// HMAC-SHA1 (RFC 2104): the raw 20-byte digest.
QByteArray hmacSha1(const QByteArray& key, const QByteArray& message);
// Base64 of HMAC-SHA1(md5Hex(password), "METHOD&key&date").
QByteArray signature(const QString& method, const QString& key, const QString& date, const QString& password);
// Sets "Date" and "Authorization: UpYun <operator>:<signature>" on the request.
void sign(QNetworkRequest* request, const QString& method, const QString& key, const QString& operatorName,
          const QString& password, const QDateTime& now);

} // namespace UpyunAuth
