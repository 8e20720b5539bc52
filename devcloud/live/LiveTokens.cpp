/*
 * Issues and verifies credentials whose HMAC-SHA256 is keyed by the secret given at construction.
 * Public calls turn their purpose (an account, or a channel with its uid) into a subject and pass
 * it to sign or check. sign joins the version, app id, expiry and subject into the MAC input and
 * returns the colon-separated text. check parses a credential, rejects malformed or expired ones,
 * re-signs the parsed values and compares the result with the whole credential.
 */
#include "LiveTokens.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QStringList>

namespace {

// Leads both the credential text and the MAC input; check refuses any other first field.
const QString kVersion = QStringLiteral("1");

// Field separator inside the MAC input; it cannot appear in an app id, and the subject is
// length-prefixed, so no two distinct inputs share one MAC text.
const char kSep = '\n';

// Folds every byte difference into one value before deciding, so the time taken depends only on
// the length, not on where the texts differ.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}

// The leading word keeps a signalling token from matching any channel subject, and the reverse.
QByteArray accountSubject(const QString& account)
{
    return QByteArrayLiteral("signaling") + kSep + account.toUtf8();
}

// Channel "ab" with uid 7 gives "rtc\n2\nab\n7".
QByteArray channelSubject(const QString& channel, quint32 uid)
{
    const QByteArray c = channel.toUtf8();
    return QByteArrayLiteral("rtc") + kSep + QByteArray::number(c.size()) + kSep + c + kSep + QByteArray::number(uid);
}

} // namespace

LiveTokens::LiveTokens(const QByteArray& secret) : m_secret(secret) {}

// ASCII only, so the toLatin1 calls in sign and check lose nothing, and no ':' can add a fifth
// field.
bool LiveTokens::isValidAppId(const QString& appId)
{
    if (appId.isEmpty())
        return false;
    for (const QChar c : appId) {
        const ushort u = c.unicode();
        const bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        if (!ok)
            return false;
    }
    return true;
}

QString LiveTokens::signalingToken(const QString& appId, const QString& account, qint64 expiresAtSecs) const
{
    return sign(appId, expiresAtSecs, accountSubject(account));
}

QString LiveTokens::channelKey(const QString& appId, const QString& channel, quint32 uid, qint64 expiresAtSecs) const
{
    return sign(appId, expiresAtSecs, channelSubject(channel, uid));
}

bool LiveTokens::checkSignalingToken(const QString& token, const QString& appId, const QString& account,
                                     qint64 nowSecs) const
{
    return check(token, appId, accountSubject(account), nowSecs);
}

bool LiveTokens::checkChannelKey(const QString& key, const QString& appId, const QString& channel, quint32 uid,
                                 qint64 nowSecs) const
{
    return check(key, appId, channelSubject(channel, uid), nowSecs);
}

QString LiveTokens::sign(const QString& appId, qint64 expiresAtSecs, const QByteArray& subject) const
{
    if (!isValidAppId(appId))
        return QString();
    const QByteArray expires = QByteArray::number(expiresAtSecs);
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, m_secret);
    mac.addData(kVersion.toLatin1() + kSep + appId.toLatin1() + kSep + expires + kSep + subject);
    return kVersion + QLatin1Char(':') + appId + QLatin1Char(':') + QString::fromLatin1(expires) + QLatin1Char(':') +
           QString::fromLatin1(mac.result().toHex());
}

bool LiveTokens::check(const QString& credential, const QString& appId, const QByteArray& subject, qint64 nowSecs) const
{
    if (!isValidAppId(appId))
        return false;
    const QStringList parts = credential.split(QLatin1Char(':'));
    if (parts.size() != 4 || parts.at(0) != kVersion || parts.at(1) != appId)
        return false;
    // Digits only, so "+5", " 5" or "0x5" cannot stand for the signed text.
    const QString& expiresText = parts.at(2);
    // Eighteen digits stay below the qint64 maximum, so toLongLong cannot overflow.
    if (expiresText.isEmpty() || expiresText.size() > 18)
        return false;
    for (const QChar c : expiresText) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    const qint64 expiresAtSecs = expiresText.toLongLong(&ok);
    // An expiry equal to nowSecs already counts as expired.
    if (!ok || nowSecs >= expiresAtSecs)
        return false;
    // Re-signed from the parsed number: "0005" becomes "5", so padded text fails the comparison
    // below.
    const QString expected = sign(appId, expiresAtSecs, subject);
    return constantTimeEquals(expected.toLatin1(), credential.toLatin1());
}
