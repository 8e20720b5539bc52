/*
 * Runs one engine's side of a live channel on the engine's own thread: it reaches the live service
 * over a WebSocket, joins, rejoins after drops, and reports presence, mute changes, stream
 * messages, remote frames and statistics to the event handler. Timers drive the synthetic camera,
 * the sent audio level, volume indications, the mixing file and the playback test. EngineCore
 * posts calls here as queued calls; the worker reads the shared EngineState under the core's
 * mutex, copies what it needs into locals, and reports after releasing the lock. sync() recomputes
 * which timers run from that state and follows most changes. The link goes None, Connecting,
 * Joining, Joined, and Leaving while a polite leave waits for its answer.
 */
#include "EngineWorker.h"
#include "LiveErrorCodes.h"

#include "AudioFileReader.h"
#include "EngineCore.h"
#include "I420Image.h"
#include "ParameterKeys.h"
#include "RtcLog.h"
#include "StandInMachine.h"
#include "VideoProfiles.h"

#include "LiveCodec.h"
#include "LiveSendLimitNotice.h"

#include <QJsonArray>
#include <QMutexLocker>
#include <QThread>
#include <QWebSocket>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

using namespace agora::rtc;
using liveproto::Kind;
using liveproto::LiveCodec;
using liveproto::LiveMessage;

namespace {

// Codes of the service's Error message after which it will not take the connection back.
constexpr int kServiceProtocolViolation = LiveErrorCodes::ProtocolViolation;
// After an Error with either of these codes m_closedByService is set, and no reconnection is tried
// for that join.
constexpr int kServiceReplaced = LiveErrorCodes::Replaced;

// How often our own audio level goes to the service while joined.
constexpr int kLevelSendIntervalMs = 200;
// Period of onMediaTick, which decodes the mixing file and the playback-test file as the clock
// passes.
constexpr int kMediaTickMs = 40;
// How long a leave waits for RtcLeft before it is finished anyway.
constexpr int kLeaveAnswerTimeoutMs = 1000;
// Frames wider than this are sent at half size, and every other frame is sent: the relay carries a
// small stream, as a class needs for its tiles.
constexpr int kMaxSentWidth = 320;
// Largest width or height accepted for an incoming frame.
constexpr int kMaxFrameSide = 4096;
// A service that takes our frames slower than we make them gets none until it has caught up,
// so what waits to be sent stays at a few frames.
constexpr qint64 kMaxVideoBacklogBytes = 1024 * 1024;

// Accepts a whole number from 0 to 2^32-1. On failure *uid is left as it was, which handleJoined
// relies on to keep the requested uid and the message handlers to keep 0.
bool readUid(const QJsonObject& body, quint32* uid)
{
    qint64 value = 0;
    if (!ParameterKeys::wholeNumber(body.value(QLatin1String("uid")), 0, 4294967295.0, &value))
        return false;
    *uid = static_cast<quint32>(value);
    return true;
}

// *ok is only ever cleared, never set, so several reads can share one flag and a single check
// after them catches any field that was missing or out of range; a failed read returns 0.
int readInt(const QJsonObject& body, const char* name, int min, int max, bool* ok)
{
    qint64 value = 0;
    if (!ParameterKeys::wholeNumber(body.value(QLatin1String(name)), min, max, &value)) {
        *ok = false;
        return 0;
    }
    return int(value);
}

// Processor time used by the process so far, the basis of the CPU share in stats().
double cpuSeconds()
{
    return double(std::clock()) / CLOCKS_PER_SEC;
}

} // namespace

// Every timer has the worker as parent, so each lives on the worker's thread and goes with it.
EngineWorker::EngineWorker(EngineCore& core)
    : m_core(core), m_cameraTimer(this), m_levelTimer(this), m_indicationTimer(this), m_statsTimer(this),
      m_recordingTestTimer(this), m_mediaTimer(this), m_retryTimer(this), m_lostTimer(this), m_leaveTimer(this)
{
}

EngineWorker::~EngineWorker() = default;

QUrl EngineWorker::endpoint(const QByteArray& overrideUrl, QString* why)
{
    const QString base =
        overrideUrl.isEmpty() ? qEnvironmentVariable("TOLVANE_LIVE_SERVICE") : QString::fromUtf8(overrideUrl);
    if (base.isEmpty()) {
        *why = QStringLiteral("no live service: TOLVANE_LIVE_SERVICE is not set");
        return QUrl();
    }
    QUrl url(base, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QLatin1String("ws") && url.scheme() != QLatin1String("wss")) ||
        url.host().isEmpty()) {
        *why = QStringLiteral("the live service address is not a ws:// URL");
        return QUrl();
    }
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/rtc"));
    return url;
}

// Runs on the worker's thread before its other calls: it copies the handler once, so a later
// change of the state's handler is not seen here, wires every timer, and lets sync() start what
// the state already asks for.
void EngineWorker::start()
{
    {
        QMutexLocker lock(&m_core.mutex());
        m_handler = m_core.state().handler;
    }
    m_cameraTimer.setTimerType(Qt::PreciseTimer);
    // These three fire once per start and are re-armed where needed.
    m_retryTimer.setSingleShot(true);
    m_lostTimer.setSingleShot(true);
    m_leaveTimer.setSingleShot(true);
    connect(&m_cameraTimer, &QTimer::timeout, this, &EngineWorker::onCameraTick);
    connect(&m_levelTimer, &QTimer::timeout, this, &EngineWorker::onLevelTick);
    connect(&m_indicationTimer, &QTimer::timeout, this, &EngineWorker::onIndicationTick);
    connect(&m_statsTimer, &QTimer::timeout, this, &EngineWorker::onStatsTick);
    connect(&m_recordingTestTimer, &QTimer::timeout, this, &EngineWorker::onRecordingTestTick);
    connect(&m_mediaTimer, &QTimer::timeout, this, &EngineWorker::onMediaTick);
    connect(&m_retryTimer, &QTimer::timeout, this, &EngineWorker::onRetry);
    connect(&m_lostTimer, &QTimer::timeout, this, &EngineWorker::onLost);
    connect(&m_leaveTimer, &QTimer::timeout, this, &EngineWorker::finishLeave);
    sync();
}

// Every timer stops before the socket is discarded, so no tick touches it afterwards; quitting the
// thread's event loop comes last.
void EngineWorker::stop()
{
    // From here on nothing is reported: the engine is being released.
    m_handler = nullptr;
    for (QTimer* timer : {&m_cameraTimer, &m_levelTimer, &m_indicationTimer, &m_statsTimer, &m_recordingTestTimer,
                          &m_mediaTimer, &m_retryTimer, &m_lostTimer, &m_leaveTimer})
        timer->stop();
    if (m_socket != nullptr && m_socket->state() == QAbstractSocket::ConnectedState &&
        (m_link == Link::Joining || m_link == Link::Joined)) {
        // Leave politely, so the others hear of a leave rather than of a dropped connection. No
        // waiting for the answer: the service may run on the very thread that is releasing us.
        send(Kind::RtcLeave, QJsonObject());
        // Pushes the leave out now, as discardSocket aborts the socket right after.
        m_socket->flush();
    }
    discardSocket();
    m_wantChannel = false;
    m_link = Link::None;
    QThread::currentThread()->quit();
}

// Nothing is reported without a handler, which is the case once stop() has run.
template <class F> static void report(IRtcEngineEventHandler* handler, F&& f)
{
    if (handler != nullptr)
        f(*handler);
}

// A running timer is left alone when its interval is unchanged, since starting it again would
// reset its phase; a zero or negative interval stops it.
void EngineWorker::setTimer(QTimer& timer, bool run, int intervalMs)
{
    if (!run || intervalMs <= 0) {
        timer.stop();
        return;
    }
    if (!timer.isActive() || timer.interval() != intervalMs)
        timer.start(intervalMs);
}

// The camera runs for a preview with video enabled or for the camera test, and only while capture
// is on and a capture device is chosen. Each time it starts from stopped the synthetic camera and
// its clock restart and onCameraReady is reported.
void EngineWorker::sync()
{
    bool cameraRuns = false;
    int indicationMs = 0;
    int statsMs = 0;
    int recordingTestMs = 0;
    bool mediaRuns = false;
    {
        QMutexLocker lock(&m_core.mutex());
        const EngineState& s = m_core.state();
        cameraRuns = ((s.previewOn && s.videoEnabled) || s.cameraTestOn) && s.captureOn && !s.captureDevice.isEmpty();
        indicationMs = s.indicationIntervalMs;
        statsMs = s.settings.statsIntervalMs;
        recordingTestMs = s.recordingTestIntervalMs;
        mediaRuns = (s.mixing.active && !s.mixing.paused) || s.playbackTest.active;
    }
    if (cameraRuns && !m_cameraTimer.isActive()) {
        m_camera.restart();
        m_cameraClock.start();
        m_cameraTimer.start(1000 / SyntheticCamera::kFramesPerSecond);
        report(m_handler, [](IRtcEngineEventHandler& h) { h.onCameraReady(); });
    } else if (!cameraRuns) {
        m_cameraTimer.stop();
    }
    // Indications and statistics keep running through an interruption, as they need only a wanted
    // channel joined once; level sends need the link to be Joined.
    const bool inChannel = m_wantChannel && m_everJoined;
    setTimer(m_levelTimer, m_link == Link::Joined, kLevelSendIntervalMs);
    setTimer(m_indicationTimer, inChannel, indicationMs);
    setTimer(m_statsTimer, inChannel, statsMs);
    setTimer(m_recordingTestTimer, recordingTestMs > 0, recordingTestMs);
    setTimer(m_mediaTimer, mediaRuns, kMediaTickMs);
    // Sends a mute change that happened meanwhile, once joined.
    announceMutes();
}

// ---- connection ----

void EngineWorker::join(const JoinRequest& request)
{
    // A join while a leave awaits its answer finishes that leave first, reporting onLeaveChannel,
    // before everything is reset for the new request.
    if (m_link == Link::Leaving)
        finishLeave();
    discardSocket();
    m_retryTimer.stop();
    m_join = request;
    m_wantChannel = true;
    m_everJoined = false;
    m_interrupted = false;
    m_lostReported = false;
    m_closedByService = false;
    m_link = Link::None;
    m_ownUid = 0;
    m_members.clear();
    m_outbox.clear();
    // The join clock gives the elapsed times in callbacks; the report clock and CPU baseline give
    // the rates in the first statistics.
    m_joinClock.start();
    m_txBytes = m_rxBytes = m_txVideoBytes = m_rxVideoBytes = 0;
    m_reportedTxBytes = m_reportedRxBytes = m_reportedTxVideoBytes = m_reportedRxVideoBytes = 0;
    m_reportClock.start();
    m_reportCpuSeconds = cpuSeconds();
    int lostAfterMs = 0;
    {
        QMutexLocker lock(&m_core.mutex());
        lostAfterMs = m_core.state().settings.lostAfterMs;
    }
    // A join that cannot reach the service is reported lost after the same time as a broken one.
    m_lostTimer.start(lostAfterMs);
    // The lost timer is already armed, so a join whose socket never connects still ends in
    // onConnectionLost.
    openSocket();
    sync();
}

// A leave for an older join, or when no channel is wanted, is ignored. Queued messages are dropped
// but still counted as handed on. With a live link the leave is sent and answered by RtcLeft, the
// link going, or the leave timer; otherwise the leave finishes at once.
void EngineWorker::leave(quint64 generation)
{
    if (generation != m_join.generation || !m_wantChannel)
        return;
    m_wantChannel = false;
    m_retryTimer.stop();
    m_lostTimer.stop();
    dropOutbox();
    if (m_socket != nullptr && (m_link == Link::Joining || m_link == Link::Joined)) {
        send(Kind::RtcLeave, QJsonObject());
        m_link = Link::Leaving;
        m_leaveTimer.start(kLeaveAnswerTimeoutMs);
    } else {
        finishLeave();
    }
    sync();
}

// The final statistics are taken before the socket and members go, and with false so the report
// baselines stay as they were.
void EngineWorker::finishLeave()
{
    m_leaveTimer.stop();
    const RtcStats finalStats = stats(false);
    m_link = Link::None;
    discardSocket();
    m_members.clear();
    m_everJoined = false;
    m_interrupted = false;
    m_core.log(QStringLiteral("left the channel"));
    report(m_handler, [&](IRtcEngineEventHandler& h) { h.onLeaveChannel(finalStats); });
    sync();
}

// While the link is held down by the test seam no socket is made and a retry is scheduled instead;
// the lost timer armed by join keeps running.
void EngineWorker::openSocket()
{
    bool down = false;
    {
        QMutexLocker lock(&m_core.mutex());
        down = m_core.state().linkDown;
    }
    if (down) {
        m_link = Link::None;
        scheduleRetry();
        return;
    }
    m_socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    // Messages and frames larger than the codec's maximum are refused by the socket itself.
    m_socket->setMaxAllowedIncomingMessageSize(quint64(LiveCodec::kMaxMessageBytes));
    m_socket->setMaxAllowedIncomingFrameSize(quint64(LiveCodec::kMaxMessageBytes));
    connect(m_socket, &QWebSocket::connected, this, &EngineWorker::onConnected);
    connect(m_socket, &QWebSocket::stateChanged, this, &EngineWorker::onSocketStateChanged);
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, &EngineWorker::onBinaryMessage);
    m_link = Link::Connecting;
    m_socket->open(m_join.url);
}

// Disconnecting first keeps the stateChanged signal from abort() out of onSocketStateChanged,
// which would enter onLinkGone again; deleteLater lets this run from inside the socket's own
// signal.
void EngineWorker::discardSocket()
{
    // A frame under way does not go on over another connection.
    m_frameParts.clear();
    if (m_socket == nullptr)
        return;
    QWebSocket* socket = m_socket;
    m_socket = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

// At least 1 ms, so a zero or negative setting still waits for the event loop.
void EngineWorker::scheduleRetry()
{
    int retryMs = 0;
    {
        QMutexLocker lock(&m_core.mutex());
        retryMs = m_core.state().settings.retryEveryMs;
    }
    m_retryTimer.start(std::max(1, retryMs));
}

// Skipped when the channel is no longer wanted, a socket was opened meanwhile by linkChanged, or
// the service closed the connection for good.
void EngineWorker::onRetry()
{
    if (!m_wantChannel || m_socket != nullptr || m_closedByService)
        return;
    openSocket();
}

// Fires lostAfterMs after a join or an interruption that has not reached Joined, and reports only
// once until a join, interruption or successful join resets the flag.
void EngineWorker::onLost()
{
    if (!m_wantChannel || m_link == Link::Joined || m_lostReported)
        return;
    m_lostReported = true;
    m_core.log(QStringLiteral("connection lost"));
    report(m_handler, [](IRtcEngineEventHandler& h) { h.onConnectionLost(); });
}

// Link down in the test seam drops a live socket as a real drop would; link up reconnects at once
// instead of waiting for the retry timer.
void EngineWorker::linkChanged()
{
    bool down = false;
    {
        QMutexLocker lock(&m_core.mutex());
        down = m_core.state().linkDown;
    }
    if (down) {
        if (m_socket != nullptr)
            onLinkGone();
    } else if (m_wantChannel && m_socket == nullptr && !m_closedByService) {
        m_retryTimer.stop();
        openSocket();
    }
}

// The mute states sent with the join are remembered, so announceMutes sends only later changes;
// rejoin is true once a join on this request has succeeded.
void EngineWorker::onConnected()
{
    m_link = Link::Joining;
    {
        QMutexLocker lock(&m_core.mutex());
        m_sentAudioMuted = m_core.state().audioMuted;
        m_sentVideoMuted = m_core.state().videoMuted;
    }
    send(Kind::RtcJoin, QJsonObject{{QStringLiteral("appId"), m_join.appId},
                                    {QStringLiteral("channel"), m_join.channel},
                                    {QStringLiteral("key"), m_join.token},
                                    {QStringLiteral("uid"), qint64(m_join.uid)},
                                    {QStringLiteral("audioMuted"), m_sentAudioMuted},
                                    {QStringLiteral("videoMuted"), m_sentVideoMuted},
                                    {QStringLiteral("rejoin"), m_everJoined},
                                    // Frames come in parts, so the service can put a member's messages
                                    // between them instead of behind a whole frame.
                                    {QStringLiteral("frameParts"), true}});
}

void EngineWorker::onSocketStateChanged(QAbstractSocket::SocketState state)
{
    if (state == QAbstractSocket::UnconnectedState)
        onLinkGone();
}

// A drop while leaving finishes the leave. A drop while joined reports an interruption and re-arms
// the lost timer. Unless the service closed the connection for good a retry follows; if it did,
// the loss is reported at once, unless already reported.
void EngineWorker::onLinkGone()
{
    discardSocket();
    if (m_link == Link::Leaving) {
        finishLeave();
        return;
    }
    const bool wasJoined = m_link == Link::Joined;
    m_link = Link::None;
    if (!m_wantChannel)
        return;
    if (wasJoined) {
        m_interrupted = true;
        m_lostReported = false;
        int lostAfterMs = 0;
        {
            QMutexLocker lock(&m_core.mutex());
            lostAfterMs = m_core.state().settings.lostAfterMs;
        }
        m_core.log(QStringLiteral("connection interrupted"));
        report(m_handler, [](IRtcEngineEventHandler& h) { h.onConnectionInterrupted(); });
        m_lostTimer.start(lostAfterMs);
    }
    sync();
    if (!m_closedByService) {
        scheduleRetry();
    } else if (!m_lostReported) {
        m_lostTimer.stop();
        onLost();
    }
}

// Dropped silently when not connected; the encoded size counts toward the sent bytes.
void EngineWorker::send(Kind kind, const QJsonObject& body, const QByteArray& payload)
{
    if (m_socket == nullptr || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    const QByteArray bytes = LiveCodec::encode(kind, body, payload);
    m_socket->sendBinaryMessage(bytes);
    m_txBytes += quint64(bytes.size());
}

// Join answers, leave answers, errors and send-limit notices are handled in any link state; the
// rest need the Joined link and a valid uid.
void EngineWorker::onBinaryMessage(const QByteArray& bytes)
{
    m_rxBytes += quint64(bytes.size());
    LiveMessage message;
    QString error;
    if (!LiveCodec::decode(bytes, &message, &error)) {
        qCWarning(lcRtc).noquote() << "dropped a malformed message from the live service:" << error;
        return;
    }
    const QJsonObject& body = message.body;
    switch (message.kind) {
    case Kind::RtcJoined: handleJoined(body); return;
    case Kind::RtcJoinRefused: handleJoinRefused(body); return;
    case Kind::RtcLeft:
        if (m_link == Link::Leaving)
            finishLeave();
        return;
    case Kind::Error: handleError(body); return;
    case Kind::SendLimited:
        // At most once a second while the service drops the stream messages sent beyond the limit.
        qCWarning(lcRtc).noquote() << "the live service drops stream messages beyond"
                                   << liveproto::LiveSendLimitNotice::describe(body);
        return;
    default: break;
    }
    // Presence and media count only while in the channel; after a leave they are stale.
    if (m_link != Link::Joined)
        return;
    quint32 uid = 0;
    if (!readUid(body, &uid)) {
        qCWarning(lcRtc).noquote() << "dropped" << liveproto::kindName(message.kind) << "without a valid uid";
        return;
    }
    switch (message.kind) {
    case Kind::RtcUserJoined: handleUserJoined(uid); break;
    case Kind::RtcUserOffline: handleUserOffline(uid, body.value(QLatin1String("reason")).toInt()); break;
    case Kind::RtcUserMuteState:
        handleUserMuteState(uid, body.value(QLatin1String("audioMuted")).toBool(),
                            body.value(QLatin1String("videoMuted")).toBool());
        break;
    case Kind::RtcStreamMessage: handleStreamMessage(message); break;
    // The whole message size counts as video received, header included.
    case Kind::RtcVideoFrame:
        m_rxVideoBytes += quint64(bytes.size());
        handleVideoFrame(message);
        break;
    // Parts are assembled per sender; a frame is handled only once all its parts have come.
    case Kind::RtcVideoFramePart: {
        m_rxVideoBytes += quint64(bytes.size());
        LiveMessage frame;
        QString why;
        switch (m_frameParts.take(message, &frame, &why)) {
        case liveproto::LiveFrameAssembler::Result::Complete: handleVideoFrame(frame); break;
        case liveproto::LiveFrameAssembler::Result::Pending: break;
        case liveproto::LiveFrameAssembler::Result::Refused:
            // At most a line a second: a broken service could send a flood of them.
            if (!m_partRefusalClock.isValid() || m_partRefusalClock.elapsed() >= 1000) {
                m_partRefusalClock.start();
                qCWarning(lcRtc).noquote() << "dropped a video frame part of" << uid << "-" << why;
            }
            break;
        }
        break;
    }
    // Levels are kept for known members only; an unknown uid or a level outside 0..255 is ignored.
    case Kind::RtcAudioLevel: {
        bool ok = true;
        const int level = readInt(body, "level", 0, 255, &ok);
        const auto it = m_members.find(uid);
        if (ok && it != m_members.end())
            it->level = level;
        break;
    }
    default:
        qCWarning(lcRtc).noquote() << "unexpected" << liveproto::kindName(message.kind) << "from the live service";
        break;
    }
}

// Only a join under way is answered. Our uid comes from the answer, falling back to the requested
// one; the member list skips ourselves and entries without a valid uid. The first success reports
// the join and every present member with its mute states.
void EngineWorker::handleJoined(const QJsonObject& body)
{
    if (m_link != Link::Joining)
        return;
    quint32 uid = m_join.uid;
    readUid(body, &uid);
    m_link = Link::Joined;
    m_ownUid = uid;
    m_lostTimer.stop();
    m_retryTimer.stop();
    m_lostReported = false;

    QMap<quint32, Member> present;
    for (const QJsonValue& item : body.value(QLatin1String("members")).toArray()) {
        const QJsonObject member = item.toObject();
        quint32 memberUid = 0;
        if (!readUid(member, &memberUid) || memberUid == uid)
            continue;
        Member m;
        m.audioMuted = member.value(QLatin1String("audioMuted")).toBool();
        m.videoMuted = member.value(QLatin1String("videoMuted")).toBool();
        present.insert(memberUid, m);
    }

    const QByteArray channel = m_join.channel.toUtf8();
    const int elapsed = elapsedMs();
    auto announceArrival = [&](quint32 memberUid, const Member& m) {
        report(m_handler, [&](IRtcEngineEventHandler& h) {
            h.onUserJoined(memberUid, elapsed);
            if (m.audioMuted)
                h.onUserMuteAudio(memberUid, true);
            if (m.videoMuted)
                h.onUserMuteVideo(memberUid, true);
        });
    };
    if (!m_everJoined) {
        m_everJoined = true;
        m_members = present;
        m_core.log(QStringLiteral("joined %1 as %2").arg(m_join.channel).arg(uid));
        report(m_handler,
               [&](IRtcEngineEventHandler& h) { h.onJoinChannelSuccess(channel.constData(), uid, elapsed); });
        for (auto it = present.cbegin(); it != present.cend(); ++it)
            announceArrival(it.key(), it.value());
    } else {
        m_interrupted = false;
        m_core.log(QStringLiteral("rejoined %1 as %2").arg(m_join.channel).arg(uid));
        report(m_handler,
               [&](IRtcEngineEventHandler& h) { h.onRejoinChannelSuccess(channel.constData(), uid, elapsed); });
        // While the connection was down nobody told us who came and went: settle it now.
        const QMap<quint32, Member> before = m_members;
        m_members.clear();
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            if (!present.contains(it.key()))
                report(m_handler, [&](IRtcEngineEventHandler& h) { h.onUserOffline(it.key(), kOfflineDropped); });
        }
        for (auto it = present.cbegin(); it != present.cend(); ++it) {
            const auto old = before.find(it.key());
            if (old == before.end()) {
                m_members.insert(it.key(), it.value());
                announceArrival(it.key(), it.value());
                continue;
            }
            Member m = old.value();
            const quint32 memberUid = it.key();
            if (m.audioMuted != it->audioMuted) {
                m.audioMuted = it->audioMuted;
                report(m_handler, [&](IRtcEngineEventHandler& h) { h.onUserMuteAudio(memberUid, m.audioMuted); });
            }
            if (m.videoMuted != it->videoMuted) {
                m.videoMuted = it->videoMuted;
                report(m_handler, [&](IRtcEngineEventHandler& h) { h.onUserMuteVideo(memberUid, m.videoMuted); });
            }
            m_members.insert(memberUid, m);
        }
    }
    // Messages queued while connecting go out now, and our level is sent at once rather than after
    // the first level tick.
    flushOutbox();
    sync();
    onLevelTick();
}

// A refusal ends the join for good: the core is told, so later stream sends and leaves see no
// channel. The code defaults to kErrKeyRefused when absent, and onConnectionLost follows the error
// when a rejoin is refused.
void EngineWorker::handleJoinRefused(const QJsonObject& body)
{
    if (m_link == Link::Leaving)
        return; // the leave already ended this join; RtcLeft follows
    const int code = body.value(QLatin1String("code")).toInt(kErrKeyRefused);
    const QByteArray message = body.value(QLatin1String("message")).toString().toUtf8();
    const bool wasIn = m_everJoined;
    m_wantChannel = false;
    m_link = Link::None;
    discardSocket();
    m_retryTimer.stop();
    m_lostTimer.stop();
    dropOutbox();
    m_members.clear();
    m_everJoined = false;
    m_core.channelEnded(m_join.generation);
    m_core.log(QStringLiteral("join refused (%1): %2").arg(code).arg(QString::fromUtf8(message)));
    report(m_handler, [&](IRtcEngineEventHandler& h) {
        h.onError(code, message.constData());
        if (wasIn)
            h.onConnectionLost();
    });
    sync();
}

// Every Error is logged; only the two codes above mark the connection closed for good and report
// kErrClosedByService with the service's message, after which onLinkGone stops retrying.
void EngineWorker::handleError(const QJsonObject& body)
{
    const int code = body.value(QLatin1String("code")).toInt();
    const QByteArray message = body.value(QLatin1String("message")).toString().toUtf8();
    m_core.log(
        QStringLiteral("the live service closes the connection (%1): %2").arg(code).arg(QString::fromUtf8(message)));
    if (code != kServiceProtocolViolation && code != kServiceReplaced)
        return; // a shutdown or a slow reader: the close that follows is a drop, and we come back
    m_closedByService = true;
    report(m_handler,
           [&](IRtcEngineEventHandler& h) { h.onError(kErrClosedByService, message.constData()); });
}

// Our own uid and members already known are ignored, so a repeated notice reports nothing.
void EngineWorker::handleUserJoined(quint32 uid)
{
    if (uid == m_ownUid || m_members.contains(uid))
        return;
    m_members.insert(uid, Member());
    const int elapsed = elapsedMs();
    report(m_handler, [&](IRtcEngineEventHandler& h) { h.onUserJoined(uid, elapsed); });
}

// Frame parts of the sender are forgotten even when it is not a known member; any reason other
// than dropped is reported as left.
void EngineWorker::handleUserOffline(quint32 uid, int reason)
{
    m_frameParts.forget(uid);
    if (m_members.remove(uid) == 0)
        return;
    const auto why = reason == kOfflineDropped ? kOfflineDropped : kOfflineLeft;
    report(m_handler, [&](IRtcEngineEventHandler& h) { h.onUserOffline(uid, why); });
}

void EngineWorker::handleUserMuteState(quint32 uid, bool audioMuted, bool videoMuted)
{
    const auto it = m_members.find(uid);
    if (it == m_members.end())
        return;
    if (it->audioMuted != audioMuted) {
        it->audioMuted = audioMuted;
        report(m_handler, [&](IRtcEngineEventHandler& h) { h.onUserMuteAudio(uid, audioMuted); });
    }
    if (it->videoMuted != videoMuted) {
        it->videoMuted = videoMuted;
        report(m_handler, [&](IRtcEngineEventHandler& h) { h.onUserMuteVideo(uid, videoMuted); });
    }
}

// A missing uid stays 0; only a missing or out-of-range streamId drops the message.
void EngineWorker::handleStreamMessage(const LiveMessage& message)
{
    quint32 uid = 0;
    readUid(message.body, &uid);
    bool ok = true;
    const int streamId = readInt(message.body, "streamId", 0, 2147483647, &ok);
    if (!ok)
        return;
    // QByteArray keeps a zero byte after its data, which the callback promises.
    const QByteArray& data = message.payload;
    report(m_handler,
           [&](IRtcEngineEventHandler& h) { h.onStreamMessage(uid, streamId, data.constData(), size_t(data.size())); });
}

// Every field check shares one flag; strides must be at least the plane widths and the payload
// must match the plane sizes exactly. Frames from a uid not among the members are still rendered,
// but never give onFirstRemoteVideoDecoded.
void EngineWorker::handleVideoFrame(const LiveMessage& message)
{
    const QJsonObject& body = message.body;
    quint32 uid = 0;
    readUid(body, &uid);
    bool ok = true;
    I420Image image;
    image.width = readInt(body, "width", 1, kMaxFrameSide, &ok);
    image.height = readInt(body, "height", 1, kMaxFrameSide, &ok);
    image.rotation = readInt(body, "rotation", 0, 270, &ok);
    const int chromaWidth = I420Image::chromaWidth(image.width);
    image.yStride = readInt(body, "yStride", std::max(1, image.width), 4 * kMaxFrameSide, &ok);
    image.uStride = readInt(body, "uStride", std::max(1, chromaWidth), 4 * kMaxFrameSide, &ok);
    image.vStride = readInt(body, "vStride", std::max(1, chromaWidth), 4 * kMaxFrameSide, &ok);
    if (!ok || image.rotation % 90 != 0 ||
        message.payload.size() != I420Image::planeBytes(image.height, image.yStride, image.uStride, image.vStride)) {
        qCWarning(lcRtc) << "dropped a malformed video frame of" << uid;
        return;
    }
    bool wanted = false;
    bool low = false;
    {
        QMutexLocker lock(&m_core.mutex());
        const EngineState& s = m_core.state();
        wanted = s.videoEnabled && !s.mutedPeerVideo.contains(uid);
        low = s.streamChoice.value(uid, 0) == 1;
    }
    const auto member = m_members.find(uid);
    if (!wanted || (member != m_members.end() && member->videoMuted))
        return;
    image.planes = message.payload;
    // The low stream is made here by halving the received image.
    if (low)
        image = image.halved();
    if (member != m_members.end() && !member->frameSeen) {
        member->frameSeen = true;
        const int elapsed = elapsedMs();
        report(m_handler, [&](IRtcEngineEventHandler& h) {
            h.onFirstRemoteVideoDecoded(uid, image.width, image.height, elapsed);
        });
    }
    auto frame = image.asVideoFrame(StandInMachine::instance().nowMs());
    m_core.withObserver([&](agora::media::IVideoFrameObserver* observer) {
        if (observer != nullptr)
            observer->onRenderVideoFrame(uid, frame);
    });
}

// ---- data stream ----

void EngineWorker::sendStreamMessage(quint64 generation, int streamId, const QByteArray& data)
{
    // A send for an older join, or after the channel ended, is counted as handed on at once so the
    // core's queued count still falls.
    if (generation != m_join.generation || !m_wantChannel) {
        m_core.messagesHandedOn(generation, 1);
        return;
    }
    m_outbox.push_back({streamId, data});
    flushOutbox();
}

// Messages wait until the link is Joined; each flush reports its whole count in one call.
void EngineWorker::flushOutbox()
{
    if (m_link != Link::Joined || m_outbox.empty())
        return;
    const int count = int(m_outbox.size());
    for (const Outgoing& outgoing : m_outbox)
        send(Kind::RtcStreamMessage, QJsonObject{{QStringLiteral("streamId"), outgoing.streamId}}, outgoing.data);
    m_outbox.clear();
    m_core.messagesHandedOn(m_join.generation, count);
}

// Dropped messages are counted as handed on too, so the core's queued count returns to zero.
void EngineWorker::dropOutbox()
{
    const int count = int(m_outbox.size());
    m_outbox.clear();
    if (count > 0)
        m_core.messagesHandedOn(m_join.generation, count);
}

// Sends only when either state differs from what the service was last told.
void EngineWorker::announceMutes()
{
    if (m_link != Link::Joined)
        return;
    bool audioMuted = false;
    bool videoMuted = false;
    {
        QMutexLocker lock(&m_core.mutex());
        audioMuted = m_core.state().audioMuted;
        videoMuted = m_core.state().videoMuted;
    }
    if (audioMuted == m_sentAudioMuted && videoMuted == m_sentVideoMuted)
        return;
    m_sentAudioMuted = audioMuted;
    m_sentVideoMuted = videoMuted;
    send(Kind::RtcMuteState,
         QJsonObject{{QStringLiteral("audioMuted"), audioMuted}, {QStringLiteral("videoMuted"), videoMuted}});
}

// ---- media ----

void EngineWorker::onCameraTick()
{
    // The test seam's camera size wins when both sides are positive; otherwise the video profile's
    // size, and an invalid size skips the tick.
    QSize size;
    int rotation = 0;
    bool render = false;
    bool sending = false;
    {
        QMutexLocker lock(&m_core.mutex());
        const EngineState& s = m_core.state();
        if (s.settings.cameraWidth > 0 && s.settings.cameraHeight > 0)
            size = QSize(s.settings.cameraWidth, s.settings.cameraHeight);
        else
            size = VideoProfiles::size(s.videoProfile, s.swapWidthAndHeight);
        rotation = s.settings.cameraRotation;
        render = s.localRender;
        sending = s.videoEnabled && !s.videoMuted && s.localSend;
    }
    if (!size.isValid())
        return;
    I420Image image = m_camera.nextFrame(size.width(), size.height(), rotation);
    // The first frame after each camera restart reports onFirstLocalVideoFrame with the time since
    // the camera started.
    if (m_camera.framesMade() == 1) {
        const int elapsed = int(m_cameraClock.elapsed());
        report(m_handler,
               [&](IRtcEngineEventHandler& h) { h.onFirstLocalVideoFrame(size.width(), size.height(), elapsed); });
    }
    // Sent before the observer sees the frame: it is free to write into it.
    if (sending && m_link == Link::Joined && m_camera.framesMade() % 2 == 1
        && m_socket->bytesToWrite() <= kMaxVideoBacklogBytes) {
        // Odd frames only, while the socket's backlog stays under the limit. A 640-wide frame is
        // sent halved to 320; a 320-wide one as it is. The sent video bytes grow by what send()
        // added, nothing when it dropped the frame.
        const I420Image sent = image.width > kMaxSentWidth ? image.halved() : image;
        if (sent.planes.size() <= LiveCodec::kMaxPayloadBytes) {
            const quint64 before = m_txBytes;
            send(Kind::RtcVideoFrame,
                 QJsonObject{{QStringLiteral("width"), sent.width},
                             {QStringLiteral("height"), sent.height},
                             {QStringLiteral("rotation"), sent.rotation},
                             {QStringLiteral("yStride"), sent.yStride},
                             {QStringLiteral("uStride"), sent.uStride},
                             {QStringLiteral("vStride"), sent.vStride}},
                 sent.planes);
            m_txVideoBytes += m_txBytes - before;
        }
    }
    if (!render)
        return;
    auto frame = image.asVideoFrame(StandInMachine::instance().nowMs());
    m_core.withObserver([&](agora::media::IVideoFrameObserver* observer) {
        if (observer != nullptr)
            observer->onCaptureVideoFrame(frame);
    });
}

// Without a recording device *present is false and the level 0. Example: at nowMs % 1500 == 375
// the sine is 1 and base 160; a record volume of 200 gives 320, clamped to 255.
int EngineWorker::microphoneLevel(qint64 nowMs, bool* present)
{
    int recordVolume = 0;
    {
        QMutexLocker lock(&m_core.mutex());
        *present = !m_core.state().recordingDevice.isEmpty();
        recordVolume = m_core.state().recordVolume;
    }
    if (!*present)
        return 0;
    // A voice that rises and falls over a second and a half.
    const double base = 100.0 + 60.0 * std::sin(2.0 * M_PI * double(nowMs % 1500) / 1500.0);
    return std::clamp(int(base * recordVolume / 100.0), 0, 255);
}

// While a file plays, replace removes the microphone and loopback keeps the file out of what is
// sent; the louder of the two counts. Example: file level 200 at publish volume 50 gives 100.
// Muted gives 0.
int EngineWorker::ownLevel(qint64 nowMs)
{
    bool present = false;
    const int microphone = microphoneLevel(nowMs, &present);
    QMutexLocker lock(&m_core.mutex());
    const EngineState& s = m_core.state();
    if (s.audioMuted)
        return 0;
    const bool filePlays = s.mixing.active && !s.mixing.paused;
    const int fromMicrophone = filePlays && s.mixing.replace ? 0 : microphone;
    const int fromFile = filePlays && !s.mixing.loopback ? s.mixing.level * s.mixing.publishVolume / 100 : 0;
    return std::clamp(std::max(fromMicrophone, fromFile), 0, 255);
}

// Also called once right after a join succeeds.
void EngineWorker::onLevelTick()
{
    if (m_link != Link::Joined)
        return;
    send(Kind::RtcAudioLevel, QJsonObject{{QStringLiteral("level"), ownLevel(StandInMachine::instance().nowMs())}});
}

// Uid 0 is ourselves; members muted by themselves or here are left out, the rest scaled by the
// playout volume. Example: level 200 at volume 50 gives 100, at 400 gives 800, clamped to 255.
void EngineWorker::onIndicationTick()
{
    const int own = ownLevel(StandInMachine::instance().nowMs());
    int playoutVolume = 100;
    QSet<unsigned int> muted;
    {
        QMutexLocker lock(&m_core.mutex());
        playoutVolume = m_core.state().playoutVolume;
        muted = m_core.state().mutedPeerAudio;
    }
    std::vector<SpeakerVolume> speakers;
    speakers.push_back({0, unsigned(own)});
    for (auto it = m_members.cbegin(); it != m_members.cend(); ++it) {
        if (it->audioMuted || muted.contains(it.key()))
            continue;
        speakers.push_back({it.key(), unsigned(std::clamp(it->level * playoutVolume / 100, 0, 255))});
    }
    report(m_handler, [&](IRtcEngineEventHandler& h) {
        h.onAudioVolumeIndication(speakers.data(), unsigned(speakers.size()), own);
    });
}

// The microphone alone, reported as uid 0; without a recording device the level is 0.
void EngineWorker::onRecordingTestTick()
{
    bool present = false;
    const int level = microphoneLevel(StandInMachine::instance().nowMs(), &present);
    const SpeakerVolume info{0, unsigned(level)};
    report(m_handler, [&](IRtcEngineEventHandler& h) { h.onAudioVolumeIndication(&info, 1, level); });
}

// Readers and positions are copied under the lock and decoding happens outside it. Results are
// applied only while the same mixing generation is still active, so a stop or restart meanwhile
// discards them. At the end, cyclesLeft -1 plays again forever, 3 becomes 2 and plays again, and 1
// stops.
void EngineWorker::onMediaTick()
{
    const qint64 now = StandInMachine::instance().nowMs();
    std::shared_ptr<AudioFileReader> mixReader;
    std::shared_ptr<AudioFileReader> testReader;
    quint64 generation = 0;
    qint64 mixPosition = 0;
    qint64 testPosition = 0;
    {
        QMutexLocker lock(&m_core.mutex());
        const EngineState& s = m_core.state();
        if (s.mixing.active && !s.mixing.paused) {
            mixReader = s.mixing.reader;
            generation = s.mixing.generation;
            mixPosition = s.mixing.positionAt(now);
        }
        if (s.playbackTest.active) {
            testReader = s.playbackTest.reader;
            testPosition = s.playbackTest.positionAt(now);
        }
    }
    if (testReader) {
        // The speaker takes the file as time passes; a file that breaks off plays silence.
        int peak = 0;
        // Only the decoding pace matters for the test; its result and peak are not used.
        testReader->decodeUntil(testPosition, &peak);
    }
    if (!mixReader)
        return;
    int peak = 0;
    const AudioFileReader::Step step = mixReader->decodeUntil(mixPosition, &peak);

    bool failed = false;
    bool finished = false;
    bool restarted = false;
    {
        QMutexLocker lock(&m_core.mutex());
        MixingState& mixing = m_core.state().mixing;
        if (mixing.active && mixing.generation == generation) {
            if (step == AudioFileReader::Step::Error) {
                mixing.active = false;
                mixing.reader.reset();
                failed = true;
            } else {
                mixing.level = peak;
                if (mixing.positionAt(now) >= mixing.durationMs) {
                    if (mixing.cyclesLeft == -1 || mixing.cyclesLeft > 1) {
                        if (mixing.cyclesLeft > 1)
                            --mixing.cyclesLeft;
                        mixing.basePositionMs = 0;
                        mixing.startedAtMs = now;
                        restarted = true;
                    } else {
                        mixing.active = false;
                        mixing.reader.reset();
                        finished = true;
                    }
                }
            }
        }
    }
    // Rewound outside the lock, as the reader is used only on this thread.
    if (restarted)
        mixReader->rewind();
    if (failed) {
        m_core.log(QStringLiteral("audio mixing broke off: the file cannot be decoded"));
        report(m_handler, [](IRtcEngineEventHandler& h) {
            h.onAudioMixingStateChanged(kMixingFailed, kMixingInterrupted);
        });
    }
    if (finished) {
        report(m_handler, [](IRtcEngineEventHandler& h) {
            h.onAudioMixingStateChanged(kMixingStopped, kMixingErrorNone);
            h.onAudioMixingFinished();
        });
    }
    // Lets sync() stop the media timer when nothing plays any more.
    if (failed || finished)
        sync();
}

// Reports a mixing outcome decided elsewhere and then resyncs the timers.
void EngineWorker::mixingEvent(int state, int errorCode, bool finished)
{
    report(m_handler, [&](IRtcEngineEventHandler& h) {
        h.onAudioMixingStateChanged(state, errorCode);
        if (finished)
            h.onAudioMixingFinished();
    });
    sync();
}

void EngineWorker::errorEvent(int code, const QByteArray& message)
{
    report(m_handler, [&](IRtcEngineEventHandler& h) { h.onError(code, message.constData()); });
}

// Capture devices go to the video callback, every other type to the audio one.
void EngineWorker::deviceEvent(int type, const QByteArray& id, int state)
{
    report(m_handler, [&](IRtcEngineEventHandler& h) {
        if (type == kCaptureDevice)
            h.onVideoDeviceStateChanged(id.constData(), type, state);
        else
            h.onAudioDeviceStateChanged(id.constData(), type, state);
    });
    sync();
}

// ---- statistics ----

int EngineWorker::elapsedMs() const
{
    // 0 before any join.
    return m_joinClock.isValid() ? int(m_joinClock.elapsed()) : 0;
}

// Rates cover the time since the last report, at least 1 ms, capped at 65535 kbit/s: 250000 bytes
// over 2 s give 1000. Audio is total minus video, never below 0. Users count ourselves once
// joined. CPU: 0.5 s used over 2 s on 4 cores gives 6.25 percent. Only a report with
// sinceLastReport moves the baselines.
RtcStats EngineWorker::stats(bool sinceLastReport)
{
    RtcStats s;
    s.duration = unsigned(elapsedMs() / 1000);
    s.txBytes = unsigned(m_txBytes);
    s.rxBytes = unsigned(m_rxBytes);
    const double seconds = std::max(0.001, double(m_reportClock.isValid() ? m_reportClock.elapsed() : 0) / 1000.0);
    auto kbits = [seconds](quint64 bytes) {
        return static_cast<unsigned short>(std::min(65535.0, double(bytes) * 8.0 / 1000.0 / seconds));
    };
    s.txKBitRate = kbits(m_txBytes - m_reportedTxBytes);
    s.rxKBitRate = kbits(m_rxBytes - m_reportedRxBytes);
    s.txVideoKBitRate = kbits(m_txVideoBytes - m_reportedTxVideoBytes);
    s.rxVideoKBitRate = kbits(m_rxVideoBytes - m_reportedRxVideoBytes);
    s.txAudioKBitRate = static_cast<unsigned short>(std::max(0, s.txKBitRate - s.txVideoKBitRate));
    s.rxAudioKBitRate = static_cast<unsigned short>(std::max(0, s.rxKBitRate - s.rxVideoKBitRate));
    s.users = unsigned(m_members.size() + (m_everJoined ? 1 : 0));
    const double cpu = cpuSeconds();
    const int cores = std::max(1, QThread::idealThreadCount());
    // The process's share of the machine; the stand-in does not read the whole machine's load.
    s.cpuAppUsage = std::clamp((cpu - m_reportCpuSeconds) / seconds / cores * 100.0, 0.0, 100.0);
    s.cpuTotalUsage = s.cpuAppUsage;
    if (sinceLastReport) {
        m_reportedTxBytes = m_txBytes;
        m_reportedRxBytes = m_rxBytes;
        m_reportedTxVideoBytes = m_txVideoBytes;
        m_reportedRxVideoBytes = m_rxVideoBytes;
        m_reportClock.start();
        m_reportCpuSeconds = cpu;
    }
    return s;
}

// Our quality is excellent while joined and down otherwise; every member is excellent, with audio
// quality only for members not muted.
void EngineWorker::onStatsTick()
{
    const RtcStats s = stats(true);
    const int own = m_link == Link::Joined ? kQualityExcellent : kQualityDown;
    report(m_handler, [&](IRtcEngineEventHandler& h) {
        h.onRtcStats(s);
        h.onNetworkQuality(0, own, own);
        for (auto it = m_members.cbegin(); it != m_members.cend(); ++it) {
            h.onNetworkQuality(it.key(), kQualityExcellent, kQualityExcellent);
            if (!it->audioMuted)
                h.onAudioQuality(it.key(), kQualityExcellent, 20, 0);
        }
    });
}
