#pragma once

#include <QByteArray>
#include <QString>

// Signs and checks the credentials of the live service: the signalling login token and the media
// channel key. Both have the form "1:<appId>:<expiresAtSecs>:<hex HMAC-SHA256>"; the MAC covers
// the version, the application id, the expiry and what the credential is for (account, or
// channel and uid), so a credential for one of them is refused for any other.
//
// Application ids are letters and digits only; signing with any other id gives an empty text and
// checking one always fails. Times are seconds since the Unix epoch. Stateless and const: safe to
// use from any thread.
class LiveTokens
{
public:
    explicit LiveTokens(const QByteArray& secret);

    // "1:<appId>:<expiresAtSecs>:<hex HMAC-SHA256>"; the application id is the second ':' field.
    QString signalingToken(const QString& appId, const QString& account, qint64 expiresAtSecs) const;
    QString channelKey(const QString& appId, const QString& channel, quint32 uid, qint64 expiresAtSecs) const;

    // True when the credential was signed with this secret for exactly these values and
    // nowSecs is before its expiry.
    bool checkSignalingToken(const QString& token, const QString& appId, const QString& account, qint64 nowSecs) const;
    bool checkChannelKey(const QString& key, const QString& appId, const QString& channel, quint32 uid,
                         qint64 nowSecs) const;

    // Letters and digits only, not empty.
    static bool isValidAppId(const QString& appId);

private:
    QString sign(const QString& appId, qint64 expiresAtSecs, const QByteArray& subject) const;
    bool check(const QString& credential, const QString& appId, const QByteArray& subject, qint64 nowSecs) const;

    QByteArray m_secret;
};
