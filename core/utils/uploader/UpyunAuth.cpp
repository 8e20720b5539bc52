/*
 * Builds Upyun's operator signature: the time as English GMT text, the password's MD5 hex as the
 * HMAC-SHA1 key over "METHOD&key&date", Base64 of the digest, and the headers that carry them.
 */
#include "UpyunAuth.h"

#include <QCryptographicHash>
#include <QLocale>
#include <QMessageAuthenticationCode>
#include <QNetworkRequest>

namespace UpyunAuth {

QString dateText(const QDateTime& when)
{
    // A fixed English locale keeps day and month names independent of the system's language.
    return QLocale(QLocale::English, QLocale::UnitedStates)
               .toString(when.toUTC(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss")) +
           QStringLiteral(" GMT");
}

QByteArray md5Hex(const QString& text)
{
    return QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Md5).toHex();
}

QByteArray hmacSha1(const QByteArray& key, const QByteArray& message)
{
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha1);
}

QByteArray signature(const QString& method, const QString& key, const QString& date, const QString& password)
{
    const QString text = QStringLiteral("%1&%2&%3").arg(method.toUpper(), key, date);
    // The key is the 32 hex characters, not the raw 16-byte digest.
    return hmacSha1(md5Hex(password), text.toLatin1()).toBase64();
}

void sign(QNetworkRequest* request, const QString& method, const QString& key, const QString& operatorName,
          const QString& password, const QDateTime& now)
{
    // Formatted once, so the Date header and the signed text always agree.
    const QString date = dateText(now);
    request->setRawHeader("Date", date.toLatin1());
    request->setRawHeader("Authorization",
                          "UpYun " + operatorName.toLatin1() + ':' + signature(method, key, date, password));
}

} // namespace UpyunAuth
