#pragma once

#include "LiveTestClient.h"

#include <QJsonObject>
#include <QString>

#include <memory>

class LiveService;

// Shared steps of the live service suites: a service on a free port, and clients already joined
// to a media channel or logged in to signalling with credentials the service signed.
namespace LiveFixture {

extern const QByteArray kSecret;
extern const QString kAppId;

std::unique_ptr<LiveService> startService();

QJsonObject joinBody(const LiveService& service, const QString& channel, quint32 uid, bool audioMuted = false,
                     bool videoMuted = false, bool rejoin = false);
// Connected to "/rtc", joined and its RtcJoined taken; null when any step failed.
std::unique_ptr<LiveTestClient> joined(const LiveService& service, const QString& channel, quint32 uid,
                                       bool audioMuted = false, bool videoMuted = false);

QJsonObject loginBody(const LiveService& service, const QString& account);
// Connected to "/signaling", logged in and its SigLoginResult taken; null when any step failed.
std::unique_ptr<LiveTestClient> loggedIn(const LiveService& service, const QString& account);
// Also joined to channel, its SigChannelJoinResult taken.
std::unique_ptr<LiveTestClient> inChannel(const LiveService& service, const QString& account, const QString& channel);

// The "uid" field of a message.
qint64 uidOf(const liveproto::LiveMessage& message);
// Sends an audio level from `from` and waits for it at `to`, both in one media channel: everything
// the service sent `to` before it has arrived too, so what is pending at `to` then is all it got.
bool barrier(LiveTestClient& from, LiveTestClient& to);

// An I420 frame message body and planes of the given size, tightly packed.
QJsonObject frameBody(int width, int height);
QByteArray framePlanes(int width, int height, char fill = 0x40);

} // namespace LiveFixture
