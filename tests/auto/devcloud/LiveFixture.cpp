/*
 * Starts a LiveService on a port the system picks and drives LiveTestClient connections through
 * its join or login handshake, so a suite begins with a client already admitted. The service's own
 * tokens() sign every key and token for kAppId, with an expiry an hour ahead. Each client helper
 * returns null at the first step that fails, and inChannel builds on loggedIn. frameBody and
 * framePlanes describe and fill a packed I420 frame whose chroma planes round odd sizes up.
 */
#include "LiveFixture.h"

#include "LiveService.h"

#include <QDateTime>

using liveproto::Kind;

namespace LiveFixture {

const QByteArray kSecret("secret of the live service tests");
const QString kAppId = QStringLiteral("tolvaneTest1");

namespace {

qint64 inAnHour()
{
    // Wall-clock epoch seconds plus 3600, so credentials stay valid for any test shorter than an
    // hour.
    return QDateTime::currentSecsSinceEpoch() + 3600;
}

} // namespace

std::unique_ptr<LiveService> startService()
{
    auto service = std::make_unique<LiveService>(kSecret);
    // Port 0 lets the system pick a free port; clients find it through the service's url().
    if (!service->listen(0))
        return nullptr;
    return service;
}

QJsonObject joinBody(const LiveService& service, const QString& channel, quint32 uid, bool audioMuted, bool videoMuted,
                     bool rejoin)
{
    // The key is signed over the same appId, channel and uid the body carries, so a test that
    // edits one of them afterwards sends a key that no longer matches; uid is widened to qint64 to
    // stay whole in JSON.
    return QJsonObject{{QStringLiteral("appId"), kAppId},
                       {QStringLiteral("channel"), channel},
                       {QStringLiteral("key"), service.tokens().channelKey(kAppId, channel, uid, inAnHour())},
                       {QStringLiteral("uid"), qint64(uid)},
                       {QStringLiteral("audioMuted"), audioMuted},
                       {QStringLiteral("videoMuted"), videoMuted},
                       {QStringLiteral("rejoin"), rejoin}};
}

std::unique_ptr<LiveTestClient> joined(const LiveService& service, const QString& channel, quint32 uid, bool audioMuted,
                                       bool videoMuted)
{
    auto client = std::make_unique<LiveTestClient>();
    if (!client->open(QUrl(service.url().toString() + QStringLiteral("/rtc"))))
        return nullptr;
    client->send(Kind::RtcJoin, joinBody(service, channel, uid, audioMuted, videoMuted));
    // take gives Kind::Invalid when RtcJoined does not come within its default wait.
    if (client->take(Kind::RtcJoined).kind != Kind::RtcJoined)
        return nullptr;
    return client;
}

QJsonObject loginBody(const LiveService& service, const QString& account)
{
    return QJsonObject{{QStringLiteral("appId"), kAppId},
                       {QStringLiteral("account"), account},
                       {QStringLiteral("token"), service.tokens().signalingToken(kAppId, account, inAnHour())}};
}

std::unique_ptr<LiveTestClient> loggedIn(const LiveService& service, const QString& account)
{
    auto client = std::make_unique<LiveTestClient>();
    if (!client->open(QUrl(service.url().toString() + QStringLiteral("/signaling"))))
        return nullptr;
    client->send(Kind::SigLogin, loginBody(service, account));
    const liveproto::LiveMessage result = client->take(Kind::SigLoginResult);
    // A missing "ok", or the empty body take returns on timeout, reads as false, so silence fails
    // like a refusal.
    if (!result.body.value(QStringLiteral("ok")).toBool())
        return nullptr;
    return client;
}

std::unique_ptr<LiveTestClient> inChannel(const LiveService& service, const QString& account, const QString& channel)
{
    auto client = loggedIn(service, account);
    if (!client)
        return nullptr;
    client->send(Kind::SigChannelJoin, QJsonObject{{QStringLiteral("channel"), channel}});
    if (!client->take(Kind::SigChannelJoinResult).body.value(QStringLiteral("ok")).toBool())
        return nullptr;
    return client;
}

qint64 uidOf(const liveproto::LiveMessage& message)
{
    // JSON numbers arrive as double, which holds every quint32 uid exactly.
    return qint64(message.body.value(QStringLiteral("uid")).toDouble());
}

bool barrier(LiveTestClient& from, LiveTestClient& to)
{
    from.send(Kind::RtcAudioLevel, QJsonObject{{QStringLiteral("level"), 77}});
    return to.take(Kind::RtcAudioLevel).kind == Kind::RtcAudioLevel;
}

QJsonObject frameBody(int width, int height)
{
    const int chromaWidth = (width + 1) / 2;
    return QJsonObject{{QStringLiteral("width"), width},         {QStringLiteral("height"), height},
                       {QStringLiteral("rotation"), 0},          {QStringLiteral("yStride"), width},
                       {QStringLiteral("uStride"), chromaWidth}, {QStringLiteral("vStride"), chromaWidth}};
}

QByteArray framePlanes(int width, int height, char fill)
{
    // Y takes width*height bytes and each chroma plane rounds both sides up: for 5x3, chroma is
    // 3*2 = 6, so 15 + 2*6 = 27 bytes.
    const int chroma = ((width + 1) / 2) * ((height + 1) / 2);
    return QByteArray(width * height + 2 * chroma, fill);
}

} // namespace LiveFixture
