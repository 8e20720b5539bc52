/*
 * Implements the engine's public calls over one EngineState guarded by m_mutex. Each call asks
 * refusal() for an injected error, checks that the engine is initialized, validates its input and
 * changes the state. It then posts closures to an EngineWorker running on its own QThread; posts
 * happen under m_mutex, so the worker sees them in call order. Audio files for mixing and the
 * playback test are opened on the m_openers pool and reported back through fileOpened(), where
 * generation counters discard outcomes of opens that were stopped or replaced. initialize() must
 * come first; shutdown() stops opens, then the worker, then drops the observer and the log file.
 */
#include "EngineCore.h"
#include "LiveLimits.h"
#include "NamedFileWriter.h"

#include "AudioDeviceManager.h"
#include "AudioFileReader.h"
#include "EngineParameters.h"
#include "EngineWorker.h"
#include "MediaEngine.h"
#include "ParameterKeys.h"
#include "RtcLog.h"
#include "VideoDeviceManager.h"
#include "VideoProfiles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QMutexLocker>
#include <QThread>
#include <QUrl>

#include <cstring>

using namespace agora::rtc;

namespace {

// At most this many data streams exist per join. Ids count up from 1 and restart with each join.
constexpr int kMaxStreams = 5;
constexpr int kMaxStreamMessageBytes = LiveLimits::kMaxStreamMessageBytes;
// Per-stream limits over a sliding one-second window, enforced in sendStreamMessage(): at most 30
// messages and 6144 bytes.
constexpr int kMaxStreamMessagesPerSecond = 30;
constexpr int kMaxStreamBytesPerSecond = 6144;
// Accepted messages waiting for the connection (during a join or a reconnection).
constexpr int kMaxQueuedMessages = 256;
constexpr int kMaxChannelNameBytes = LiveLimits::kMaxChannelNameBytes;

// Only a non-empty string of ASCII letters and digits passes. Null, empty, or any other character
// such as a space, dash or underscore makes initialize() return kErrInvalidAppId.
bool isValidAppId(const char* appId)
{
    if (appId == nullptr || *appId == '\0')
        return false;
    for (const char* c = appId; *c != '\0'; ++c) {
        const bool letterOrDigit = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
        if (!letterOrDigit)
            return false;
    }
    return true;
}

} // namespace

// Built through a shared_ptr so that queryInterface() can pass shared_from_this() to the
// interfaces it creates.
std::shared_ptr<EngineCore> EngineCore::create()
{
    return std::shared_ptr<EngineCore>(new EngineCore());
}

EngineCore::EngineCore()
{
    // Settings start from the machine's defaults, including the refusals table that refusal()
    // consults even before initialize().
    m_state.settings = StandInMachine::instance().defaults();
    // A mixing and a playback test, and one of each being stopped.
    m_openers.setMaxThreadCount(4);
}

// shutdown() returns at once if m_state.shutDown is already set, so an earlier explicit shutdown
// makes this a no-op.
EngineCore::~EngineCore()
{
    shutdown();
}

void EngineCore::shutdown()
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_state.shutDown)
            return;
        m_state.shutDown = true;
        // Cleared under m_mutex, so no post() made after this point reaches the worker, even from
        // calls racing with shutdown.
        m_accepting = false;
        // Opens replaced or stopped before were told to end then.
        stopOpen(m_state.mixing.openStop);
        stopOpen(m_state.playbackTest.openStop);
    }
    // Told to stop, an open ends within a few tens of milliseconds (its judgement's child is killed), and
    // its outcome is dropped. Never waits for the worker, so this holds on its thread as well.
    m_openers.waitForDone();
    StandInMachine::instance().removeEngine(this);
    if (m_thread != nullptr) {
        if (QThread::currentThread() == m_thread) {
            // Waiting for our own thread would never end; the engine is left running.
            qCWarning(lcRtc) << "an engine cannot be released from inside its own callbacks";
            return;
        }
        EngineWorker* worker = m_worker;
        // stop() is queued behind every closure already posted, so those run before it.
        QMetaObject::invokeMethod(
            worker, [worker] { worker->stop(); }, Qt::QueuedConnection);
        m_thread->wait();
        // Deleted only after wait() has returned, when nothing more can run on the worker's
        // thread.
        delete m_worker;
        m_worker = nullptr;
        delete m_thread;
        m_thread = nullptr;
    }
    {
        // The observer is cleared under its own lock, so a withObserver() call in progress
        // finishes before the pointer is dropped.
        QMutexLocker lock(&m_observerMutex);
        m_observer = nullptr;
    }
    QMutexLocker lock(&m_logMutex);
    // Reset under m_logMutex, so the file is not closed while log() is writing to it.
    m_logFile.reset();
}

void EngineCore::post(std::function<void(EngineWorker&)> f)
{
    // Callers hold m_mutex, so posts keep the order of the calls that made them.
    if (!m_accepting || m_worker == nullptr)
        return;
    EngineWorker* worker = m_worker;
    // Before initialize(), after shutdown(), or with no worker, the closure is dropped. Otherwise
    // it is queued to the worker's thread and runs there, never on the caller's.
    QMetaObject::invokeMethod(
        worker, [worker, f = std::move(f)] { f(*worker); }, Qt::QueuedConnection);
}

// A "call:detail" entry wins over a plain "call" entry, and 0 means proceed. For example, with
// {"getBool": -5, "getBool:rtc.video.mute_me": -7}, getBool("rtc.video.mute_me") returns -7 and
// getBool("che.audio.mute_me") returns -5. An entry whose value is 0 behaves as absent.
int EngineCore::refusal(const char* call, const QByteArray& detail) const
{
    QMutexLocker lock(&m_mutex);
    const QHash<QByteArray, int>& refusals = m_state.settings.refusals;
    if (refusals.isEmpty())
        return 0;
    const QByteArray name(call);
    if (!detail.isEmpty()) {
        const int narrow = refusals.value(name + ':' + detail, 0);
        if (narrow != 0)
            return narrow;
    }
    return refusals.value(name, 0);
}

// Called with m_mutex held. It returns 0 only between a successful initialize() and shutdown().
int EngineCore::checkLocked() const
{
    return m_state.initialized && !m_state.shutDown ? 0 : -kErrNotInitialized;
}

int EngineCore::initialize(const RtcEngineContext& context)
{
    // The refusal comes before every other check, so an injected error is returned even for an
    // invalid app id or a second initialize().
    if (int refused = refusal("initialize"))
        return refused;
    if (!isValidAppId(context.appId))
        return -kErrInvalidAppId;
    // Checked before any state changes, so a failed call can be retried once an application
    // instance exists.
    if (QCoreApplication::instance() == nullptr) {
        qCWarning(lcRtc) << "the media engine needs a QCoreApplication for its thread";
        return -kErrNotReady;
    }
    StandInMachine& machine = StandInMachine::instance();
    QMutexLocker lock(&m_mutex);
    if (m_state.shutDown)
        return -kErrNotInitialized;
    // A second initialize() is refused rather than creating another worker.
    if (m_state.initialized)
        return -kErrRefused;
    m_state.initialized = true;
    m_state.handler = context.eventHandler;
    m_state.appId = QString::fromLatin1(context.appId);
    // Each current device starts as the first one the machine reports for its kind.
    m_state.playbackDevice = machine.firstDevice(kPlayoutDevice);
    m_state.recordingDevice = machine.firstDevice(kRecordingDevice);
    m_state.captureDevice = machine.firstDevice(kCaptureDevice);

    m_thread = new QThread();
    m_thread->setObjectName(QStringLiteral("rtc-engine"));
    m_worker = new EngineWorker(*this);
    // The worker is moved before start(), so its queued closures run on the new thread from the
    // first event.
    m_worker->moveToThread(m_thread);
    m_thread->start();
    // Accepting begins only now, so the start() closure below is the first thing the worker
    // receives.
    m_accepting = true;
    post([](EngineWorker& worker) { worker.start(); });
    // The lock is released before log(), which takes only m_logMutex.
    lock.unlock();
    log(QStringLiteral("initialize"));
    return 0;
}

int EngineCore::queryInterface(int iid, void** inter)
{
    // *inter is set to null before any refusal or state check, so every failure leaves the caller
    // with null.
    if (inter == nullptr)
        return -kErrInvalidArgument;
    *inter = nullptr;
    // The refusal detail is the id as decimal text, for example "queryInterface:2".
    if (int refused = refusal("queryInterface", QByteArray::number(iid)))
        return refused;
    {
        QMutexLocker lock(&m_mutex);
        if (int rc = checkLocked())
            return rc;
    }
    // Each success hands the caller a newly created object built with a shared pointer to this
    // engine. An unknown id returns kErrNotSupported.
    switch (iid) {
    case kAudioDeviceManagerId:
        *inter = static_cast<IAudioDeviceManager*>(new AudioDeviceManager(shared_from_this()));
        return 0;
    case kVideoDeviceManagerId:
        *inter = static_cast<IVideoDeviceManager*>(new VideoDeviceManager(shared_from_this()));
        return 0;
    case kEngineParameterId:
        *inter = static_cast<IEngineParameter*>(new EngineParameters(shared_from_this()));
        return 0;
    case kMediaEngineId:
        *inter = static_cast<agora::media::IMediaHub*>(new MediaEngine(shared_from_this()));
        return 0;
    default: return -kErrNotSupported;
    }
}

namespace {
// Channel and audio profiles are only stored; any small number is taken.
constexpr int kMaxProfileNumber = 15;
} // namespace

int EngineCore::setChannelProfile(int profile)
{
    if (int refused = refusal("setChannelProfile"))
        return refused;
    QMutexLocker lock(&m_mutex);
    if (int rc = checkLocked())
        return rc;
    // Only 0 to 15 pass. For example, 16 or -1 returns kErrInvalidArgument and leaves the stored
    // profile unchanged.
    if (profile < 0 || profile > kMaxProfileNumber)
        return -kErrInvalidArgument;
    m_state.channelProfile = profile;
    return 0;
}

int EngineCore::setAudioProfile(int profile, int scenario)
{
    if (int refused = refusal("setAudioProfile"))
        return refused;
    QMutexLocker lock(&m_mutex);
    if (int rc = checkLocked())
        return rc;
    // Both values must lie in 0..15. One bad value rejects the pair, and neither is stored.
    if (profile < 0 || profile > kMaxProfileNumber || scenario < 0 || scenario > kMaxProfileNumber)
        return -kErrInvalidArgument;
    m_state.audioProfile = profile;
    m_state.audioScenario = scenario;
    return 0;
}

int EngineCore::enableVideo()
{
    if (int refused = refusal("enableVideo"))
        return refused;
    QMutexLocker lock(&m_mutex);
    if (int rc = checkLocked())
        return rc;
    // Once set, this flag lets startPreview() succeed. The worker is then told to sync with the
    // new state.
    m_state.videoEnabled = true;
    post([](EngineWorker& worker) { worker.sync(); });
    return 0;
}

int EngineCore::setVideoProfile(int profile, bool swapWidthAndHeight)
{
    if (int refused = refusal("setVideoProfile"))
        return refused;
    QMutexLocker lock(&m_mutex);
    if (int rc = checkLocked())
        return rc;
    // A profile is accepted only if VideoProfiles turns it, with the swap flag, into a valid size.
    // Nothing is stored otherwise.
    if (!VideoProfiles::size(profile, swapWidthAndHeight).isValid())
        return -kErrInvalidArgument;
    m_state.videoProfile = profile;
    m_state.swapWidthAndHeight = swapWidthAndHeight;
    return 0;
}

int EngineCore::startPreview()
{
    if (int refused = refusal("startPreview"))
        return refused;
    QMutexLocker lock(&m_mutex);
    if (int rc = checkLocked())
        return rc;
    // Preview needs enableVideo() first. Without it the call returns kErrNotReady and previewOn
    // stays false.
    if (!m_state.videoEnabled)
        return -kErrNotReady;
    m_state.previewOn = true;
    post([](EngineWorker& worker) { worker.sync(); });
    return 0;
}

int EngineCore::stopPreview()
{
    if (int refused = refusal("stopPreview"))
        return refused;
    QMutexLocker lock(&m_mutex);
    if (int rc = checkLocked())
        return rc;
    m_state.previewOn = false;
    post([](EngineWorker& worker) { worker.sync(); });
    return 0;
}

int EngineCore::joinChannel(const char* token, const char* channel, unsigned int uid)
{
    if (int refused = refusal("joinChannel"))
        return refused;
    QMutexLocker lock(&m_mutex);
    if (int rc = checkLocked())
        return rc;
    // A null channel counts as empty. An empty name fails, and so does one longer than
    // kMaxChannelNameBytes bytes.
    const QByteArray channelBytes = channel == nullptr ? QByteArray() : QByteArray(channel);
    if (channelBytes.isEmpty() || channelBytes.size() > kMaxChannelNameBytes)
        return -kErrInvalidChannelName;
    // A second join while inChannel is set is refused, including one still connecting;
    // leaveChannel() must come first.
    if (m_state.inChannel)
        return -kErrAlreadyInChannel;
    QString why;
    // When endpoint() returns an empty URL it fills in why. The call then fails before inChannel
    // or the generation changes.
    const QUrl url = EngineWorker::endpoint(m_state.settings.serviceUrl, &why);
    if (url.isEmpty()) {
        qCWarning(lcRtc).noquote() << "joinChannel:" << why;
        return -kErrNotReady;
    }
    EngineWorker::JoinRequest request;
    // Each join gets a new generation. Reports carrying an older one, in channelEnded() and
    // messagesHandedOn(), are then ignored.
    request.generation = ++m_state.joinGeneration;
    request.url = url;
    request.appId = m_state.appId;
    request.channel = QString::fromUtf8(channelBytes);
    request.token = token == nullptr ? QString() : QString::fromUtf8(token);
    request.uid = uid;
    // inChannel is set before the worker has connected, so messages sent meanwhile are accepted
    // and counted as queued. Each join starts with no streams and ids from 1.
    m_state.inChannel = true;
    m_state.streams.clear();
    m_state.nextStreamId = 1;
    m_state.queuedMessages = 0;
    post([request](EngineWorker& worker) { worker.join(request); });
    lock.unlock();
    log(QStringLiteral("joinChannel %1 as %2").arg(request.channel).arg(uid));
    return 0;
}

int EngineCore::leaveChannel()
{
    if (int refused = refusal("leaveChannel"))
        return refused;
    QMutexLocker lock(&m_mutex);
    if (int rc = checkLocked())
        return rc;
    // Leaving when not in a channel succeeds and posts nothing.
    if (!m_state.inChannel)
        return 0;
    m_state.inChannel = false;
    m_state.streams.clear();
    m_state.queuedMessages = 0;
    // The current generation goes with the leave, so the worker gets the join it belongs to.
    const quint64 generation = m_state.joinGeneration;
    post([generation](EngineWorker& worker) { worker.leave(generation); });
    lock.unlock();
    log(QStringLiteral("leaveChannel"));
    return 0;
}

// Clears the channel state for an ended join. An outdated generation, or a channel already left,
// is ignored, so a late report never ends a newer join.
void EngineCore::channelEnded(quint64 generation)
{
    QMutexLocker lock(&m_mutex);
    if (generation != m_state.joinGeneration || !m_state.inChannel)
        return;
    m_state.inChannel = false;
    m_state.streams.clear();
    m_state.queuedMessages = 0;
}

int EngineCore::createDataStream(int* streamId)
{
    if (int refused = refusal("createDataStream"))
        return refused;
    QMutexLocker lock(&m_mutex);
    if (int rc = checkLocked())
        return rc;
    if (streamId == nullptr)
        return -kErrInvalidArgument;
    if (!m_state.inChannel)
        return -kErrNotReady;
    // With five streams already created in this join, the call fails with kErrInvalidArgument.
    if (int(m_state.streams.size()) >= kMaxStreams)
        return -kErrInvalidArgument;
    // Streams are never removed before the next join or leave, so ids are never reused within a
    // join.
    const int id = m_state.nextStreamId++;
    m_state.streams[id] = StreamBudget();
    *streamId = id;
    return 0;
}

int EngineCore::sendStreamMessage(int streamId, const char* data, size_t length)
{
    if (int refused = refusal("sendStreamMessage"))
        return refused;
    const qint64 now = StandInMachine::instance().nowMs();
    QMutexLocker lock(&m_mutex);
    if (int rc = checkLocked())
        return rc;
    if (!m_state.inChannel)
        return -kErrNotReady;
    const auto stream = m_state.streams.find(streamId);
    if (stream == m_state.streams.end() || data == nullptr || length == 0 || length > size_t(kMaxStreamMessageBytes))
        return -kErrInvalidArgument;
    std::deque<std::pair<qint64, int>>& recent = stream->second.recent;
    // Entries a second or more old leave the window. At now = 5000, an entry from 4000 is dropped
    // and one from 4001 is kept.
    while (!recent.empty() && now - recent.front().first >= 1000)
        recent.pop_front();
    int bytes = 0;
    for (const auto& sent : recent)
        bytes += sent.second;
    // With five 1024-byte messages in the window (5120 bytes), a 1024-byte message fits exactly
    // and a 1025-byte one fails with kErrTooOften. The queue bound counts messages across all
    // streams.
    if (int(recent.size()) >= kMaxStreamMessagesPerSecond || bytes + int(length) > kMaxStreamBytesPerSecond ||
        m_state.queuedMessages >= kMaxQueuedMessages)
        return -kErrTooOften;
    // Only accepted messages count toward the window and the queue.
    recent.emplace_back(now, int(length));
    ++m_state.queuedMessages;
    const quint64 generation = m_state.joinGeneration;
    const QByteArray message(data, int(length));
    post([generation, streamId, message](EngineWorker& worker) {
        worker.sendStreamMessage(generation, streamId, message);
    });
    return 0;
}

// count is the number of queued messages passed on for a join. A stale generation is ignored, and
// the count never drops below zero: 3 queued with 5 handed on gives 0.
void EngineCore::messagesHandedOn(quint64 generation, int count)
{
    QMutexLocker lock(&m_mutex);
    if (generation == m_state.joinGeneration)
        m_state.queuedMessages = std::max(0, m_state.queuedMessages - count);
}

int EngineCore::mixingPreconditionLocked(const Parameter& parameter) const
{
    // Pausing or resuming needs a file in play, or one being opened to play (it then starts paused);
    // stopping none is harmless.
    if (parameter.first == "che.audio.pause_file_as_playout" && !m_state.mixing.active && !m_state.mixing.opening)
        return -kErrNotReady;
    return 0;
}

// Every key and value is checked without m_mutex before any state changes. A new log file is
// opened next, and mixing preconditions are checked for the whole batch before any value is
// applied.
int EngineCore::setParameters(const QVector<Parameter>& values, const char* call)
{
    for (const Parameter& parameter : values) {
        if (int refused = refusal(call, parameter.first))
            return refused;
        const ParameterKeys::Key* key = ParameterKeys::find(parameter.first);
        if (key == nullptr) {
            qCWarning(lcRtc).noquote() << "unknown engine parameter" << QString::fromUtf8(parameter.first);
            return -kErrInvalidArgument;
        }
        if (!ParameterKeys::accepts(*key, parameter.second))
            return -kErrInvalidArgument;
    }
    {
        QMutexLocker lock(&m_mutex);
        if (int rc = checkLocked())
            return rc;
    }

    // What needs the file system is prepared before the state is touched, outside the lock.
    std::unique_ptr<QFile> newLog;
    bool logChanges = false;
    // With several rtc.log_file entries, the last one wins. An empty path means the log is closed
    // once the batch succeeds.
    for (const Parameter& parameter : values) {
        if (parameter.first == "rtc.log_file") {
            logChanges = true;
            const QString path = parameter.second.toString();
            if (path.isEmpty()) {
                newLog.reset();
                continue;
            }
            // Never through a link at the name, nor into a FIFO or a device standing there.
            newLog = std::make_unique<QFile>();
            // A file that cannot be opened fails the whole batch before any state is touched.
            if (!NamedFileWriter::openForAppend(newLog.get(), path, NamedFileWriter::Access::Readable))
                return -kErrInvalidArgument;
        }
    }

    const qint64 now = StandInMachine::instance().nowMs();
    QVector<std::function<void(EngineWorker&)>> effects;
    // Opens are collected here and started only after the batch's effects are posted.
    struct MixingOpen
    {
        quint64 generation;
        QString path;
        OpenStop stop;
    };
    QVector<MixingOpen> opens;
    {
        QMutexLocker lock(&m_mutex);
        if (int rc = checkLocked())
            return rc;
        for (const Parameter& parameter : values) {
            if (int rc = mixingPreconditionLocked(parameter))
                return rc;
        }
        for (const Parameter& parameter : values) {
            if (parameter.first == "che.audio.start_file_as_playout") {
                const QJsonObject object = parameter.second.toObject();
                MixingState& mixing = m_state.mixing;
                // A start while another file plays or opens first reports that one stopped and
                // tells its open to end.
                if (mixing.active || mixing.opening)
                    effects.append([](EngineWorker& w) { w.mixingEvent(kMixingStopped, 0, false); });
                stopOpen(mixing.openStop);
                // The two volumes survive a restart; every other mixing field returns to its
                // defaults.
                const int playoutVolume = mixing.playoutVolume;
                const int publishVolume = mixing.publishVolume;
                // The generation rises with each start, so fileOpened() drops the outcome of any
                // open it replaced.
                const quint64 generation = mixing.generation + 1;
                mixing = MixingState();
                mixing.generation = generation;
                mixing.playoutVolume = playoutVolume;
                mixing.publishVolume = publishVolume;
                // Plays once its file is open: fileOpened() reports it playing, or failed.
                mixing.opening = true;
                mixing.loopback = object.value(QLatin1String("loopback")).toBool(false);
                mixing.replace = object.value(QLatin1String("replace")).toBool(false);
                // A missing or non-numeric cycle gives 1.
                mixing.cyclesLeft = object.value(QLatin1String("cycle")).toInt(1);
                mixing.openStop = std::make_shared<std::atomic_bool>(false);
                opens.append({generation, object.value(QLatin1String("filePath")).toString(), mixing.openStop});
                continue;
            }
            if (int rc = applyLocked(parameter, now, &effects))
                return rc;
        }
        // One sync closes every batch, after all the events the batch caused.
        effects.append([](EngineWorker& w) { w.sync(); });
        for (auto& effect : effects)
            post(std::move(effect));
        // After the stop of what a start replaced, so that its outcome is reported after that.
        for (const MixingOpen& open : opens)
            openLocked(FileUse::Mixing, open.generation, open.path, open.stop);
    }
    // The log is swapped only after the batch is applied. If an earlier step returned, newLog was
    // closed on the way out and the old log stays.
    if (logChanges) {
        QMutexLocker lock(&m_logMutex);
        m_logFile = std::move(newLog);
    }
    return 0;
}

// Applies one validated parameter with m_mutex held. Events to report are appended to effects,
// which the caller posts in order, and an unrecognized key returns kErrInvalidArgument.
int EngineCore::applyLocked(const Parameter& parameter, qint64 nowMs,
                            QVector<std::function<void(EngineWorker&)>>* effects)
{
    const QByteArray& key = parameter.first;
    const QJsonValue& value = parameter.second;
    EngineState& s = m_state;
    if (key == "rtc.audio.mute_me" || key == "che.audio.mute_me") {
        s.audioMuted = value.toBool();
    } else if (key == "rtc.video.mute_me") {
        s.videoMuted = value.toBool();
    } else if (key == "che.video.local.send") {
        s.localSend = value.toBool();
    } else if (key == "rtc.video.capture" || key == "che.video.local.capture") {
        s.captureOn = value.toBool();
    } else if (key == "che.video.local.render") {
        s.localRender = value.toBool();
    } else if (key == "rtc.audio.mute_peer" || key == "rtc.video.mute_peer") {
        const QJsonObject object = value.toObject();
        // The uid arrives as a JSON number, read as a double and then cast.
        const auto uid = static_cast<unsigned int>(object.value(QLatin1String("uid")).toDouble());
        QSet<unsigned int>& muted = key == "rtc.audio.mute_peer" ? s.mutedPeerAudio : s.mutedPeerVideo;
        if (object.value(QLatin1String("mute")).toBool())
            muted.insert(uid);
        else
            muted.remove(uid);
    } else if (key == "che.audio.record.signal.volume") {
        s.recordVolume = value.toInt();
    } else if (key == "che.audio.playout.signal.volume") {
        s.playoutVolume = value.toInt();
    } else if (key == "che.audio.volume_indication") {
        const QJsonObject object = value.toObject();
        // A negative interval is stored as 0. When smooth is absent, the old smooth value is kept.
        s.indicationIntervalMs = std::max(0, object.value(QLatin1String("interval")).toInt());
        s.indicationSmooth = object.value(QLatin1String("smooth")).toInt(s.indicationSmooth);
    } else if (key == "che.video.localViewMirrorSetting") {
        s.mirrorSetting = value.toString();
    } else if (key == "che.video.setstream") {
        const QJsonObject object = value.toObject();
        const auto uid = static_cast<unsigned int>(object.value(QLatin1String("uid")).toDouble());
        s.streamChoice.insert(uid, object.value(QLatin1String("stream")).toInt());
    } else if (key == "che.video.videoCaptureType") {
        s.captureType = value.toInt();
    } else if (key == "rtc.log_file") {
        s.logFile = value.toString();
    } else if (key == "che.audio.stop_file_as_playout") {
        // A false value, or nothing playing or opening, changes nothing and reports nothing.
        if (value.toBool() && (s.mixing.active || s.mixing.opening)) {
            // An open under way ends at once, and what it would report is dropped.
            stopOpen(s.mixing.openStop);
            s.mixing.opening = false;
            s.mixing.active = false;
            s.mixing.reader.reset();
            effects->append([](EngineWorker& w) { w.mixingEvent(kMixingStopped, 0, false); });
        }
    } else if (key == "che.audio.pause_file_as_playout") {
        MixingState& mixing = s.mixing;
        // Asking for the state already in place reports nothing. Pausing freezes the reached
        // position in basePositionMs, and resuming restarts the clock at nowMs.
        if (value.toBool() && !mixing.paused) {
            mixing.basePositionMs = mixing.positionAt(nowMs);
            mixing.paused = true;
            effects->append([](EngineWorker& w) { w.mixingEvent(kMixingPaused, 0, false); });
        } else if (!value.toBool() && mixing.paused) {
            mixing.startedAtMs = nowMs;
            mixing.paused = false;
            effects->append([](EngineWorker& w) { w.mixingEvent(kMixingPlaying, 0, false); });
        }
    } else if (key == "che.audio.set_file_as_playout_volume") {
        s.mixing.playoutVolume = value.toInt();
    } else if (key == "che.audio.set_file_as_playout_publish_volume") {
        s.mixing.publishVolume = value.toInt();
    } else {
        return -kErrInvalidArgument;
    }
    return 0;
}

// The pause flag reads true only while a file plays or opens and is paused. Any key not listed
// returns kErrInvalidArgument.
int EngineCore::getBool(const char* key, bool* value)
{
    if (key == nullptr)
        return -kErrInvalidArgument;
    if (int refused = refusal("getBool", QByteArray(key)))
        return refused;
    QMutexLocker lock(&m_mutex);
    if (int rc = checkLocked())
        return rc;
    const QByteArray name(key);
    const EngineState& s = m_state;
    if (name == "rtc.audio.mute_me" || name == "che.audio.mute_me")
        *value = s.audioMuted;
    else if (name == "rtc.video.mute_me")
        *value = s.videoMuted;
    else if (name == "che.video.local.send")
        *value = s.localSend;
    else if (name == "rtc.video.capture" || name == "che.video.local.capture")
        *value = s.captureOn;
    else if (name == "che.video.local.render")
        *value = s.localRender;
    else if (name == "che.audio.pause_file_as_playout")
        *value = (s.mixing.active || s.mixing.opening) && s.mixing.paused;
    else
        return -kErrInvalidArgument;
    return 0;
}

int EngineCore::getInt(const char* key, int* value)
{
    if (key == nullptr)
        return -kErrInvalidArgument;
    if (int refused = refusal("getInt", QByteArray(key)))
        return refused;
    const qint64 now = StandInMachine::instance().nowMs();
    QMutexLocker lock(&m_mutex);
    if (int rc = checkLocked())
        return rc;
    const QByteArray name(key);
    const EngineState& s = m_state;
    // Both mixing values need a file already open and active; while it is still opening they
    // return kErrNotReady.
    if (name == "che.audio.get_mixing_file_length_ms" || name == "che.audio.get_mixing_file_played_ms") {
        if (!s.mixing.active)
            return -kErrNotReady;
        *value = int(name == "che.audio.get_mixing_file_length_ms" ? s.mixing.durationMs : s.mixing.positionAt(now));
    } else if (name == "che.audio.record.signal.volume") {
        *value = s.recordVolume;
    } else if (name == "che.audio.playout.signal.volume") {
        *value = s.playoutVolume;
    } else if (name == "che.video.videoCaptureType") {
        *value = s.captureType;
    } else if (name == "che.audio.set_file_as_playout_volume") {
        *value = s.mixing.playoutVolume;
    } else if (name == "che.audio.set_file_as_playout_publish_volume") {
        *value = s.mixing.publishVolume;
    } else {
        return -kErrInvalidArgument;
    }
    return 0;
}

// Replaces any earlier observer. The pointer is only stored and handed to withObserver(), never
// deleted here.
int EngineCore::registerVideoFrameObserver(agora::media::IVideoFrameObserver* observer)
{
    if (int refused = refusal("registerVideoFrameObserver"))
        return refused;
    {
        QMutexLocker lock(&m_mutex);
        if (int rc = checkLocked())
            return rc;
    }
    QMutexLocker lock(&m_observerMutex);
    m_observer = observer;
    return 0;
}

// f runs with m_observerMutex held, so registerVideoFrameObserver() and shutdown() wait until it
// returns.
void EngineCore::withObserver(const std::function<void(agora::media::IVideoFrameObserver*)>& f)
{
    QMutexLocker lock(&m_observerMutex);
    f(m_observer);
}

// Reports only success or failure, losing any refusal code. On failure, devices is left unchanged.
bool EngineCore::enumerate(int type, const char* call, QVector<StandInMachine::Device>* devices)
{
    if (refusal(call) != 0)
        return false;
    {
        QMutexLocker lock(&m_mutex);
        if (checkLocked() != 0)
            return false;
    }
    *devices = StandInMachine::instance().devices(type);
    return true;
}

int EngineCore::setDevice(int type, const char* id, const char* call)
{
    if (int refused = refusal(call))
        return refused;
    if (id == nullptr)
        return -kErrInvalidArgument;
    const QByteArray device(id);
    // Asked before the engine's lock: the machine calls engines while it holds its own.
    if (!StandInMachine::instance().hasDevice(type, device))
        return -kErrInvalidArgument;
    QMutexLocker lock(&m_mutex);
    if (int rc = checkLocked())
        return rc;
    switch (type) {
    case kPlayoutDevice: m_state.playbackDevice = device; break;
    case kRecordingDevice: m_state.recordingDevice = device; break;
    case kCaptureDevice: m_state.captureDevice = device; break;
    default: return -kErrInvalidArgument;
    }
    post([](EngineWorker& worker) { worker.sync(); });
    return 0;
}

// The stored id is truncated to kDeviceTextBytes - 1 bytes plus a terminator. An id cleared by an
// unplug reads back as an empty string.
int EngineCore::currentDevice(int type, char* id, const char* call)
{
    if (int refused = refusal(call))
        return refused;
    if (id == nullptr)
        return -kErrInvalidArgument;
    QMutexLocker lock(&m_mutex);
    if (int rc = checkLocked())
        return rc;
    QByteArray device;
    switch (type) {
    case kPlayoutDevice: device = m_state.playbackDevice; break;
    case kRecordingDevice: device = m_state.recordingDevice; break;
    case kCaptureDevice: device = m_state.captureDevice; break;
    default: return -kErrInvalidArgument;
    }
    const size_t bytes = std::min<size_t>(size_t(device.size()), kDeviceTextBytes - 1);
    std::memcpy(id, device.constData(), bytes);
    id[bytes] = '\0';
    return 0;
}

int EngineCore::startPlaybackTest(const char* path)
{
    if (int refused = refusal("startPlaybackDeviceTest"))
        return refused;
    {
        QMutexLocker lock(&m_mutex);
        if (int rc = checkLocked())
            return rc;
    }
    // The engine check comes before the null check, so an uninitialized engine reports
    // kErrNotInitialized even for a null path.
    if (path == nullptr)
        return -kErrInvalidArgument;
    // What a look at the name tells is answered here; what the file holds, once it is opened.
    const QString name = QString::fromUtf8(path);
    const QFileInfo file(name);
    if (name.isEmpty() || !file.isFile() || file.size() == 0) {
        log(QStringLiteral("playback test cannot start: no sound file at %1").arg(name));
        return -kErrInvalidArgument;
    }
    // Checked again after relocking, because shutdown() may have run while the file was examined.
    QMutexLocker lock(&m_mutex);
    if (int rc = checkLocked())
        return rc;
    PlaybackTestState& test = m_state.playbackTest;
    // Any earlier open is told to stop, and the new generation makes its late outcome ignored.
    stopOpen(test.openStop);
    const quint64 generation = test.generation + 1;
    test = PlaybackTestState();
    test.generation = generation;
    // Plays once its file is open (fileOpened()); a file that cannot be is reported as an error.
    test.opening = true;
    test.openStop = std::make_shared<std::atomic_bool>(false);
    post([](EngineWorker& worker) { worker.sync(); });
    openLocked(FileUse::PlaybackTest, generation, name, test.openStop);
    return 0;
}

int EngineCore::stopPlaybackTest()
{
    if (int refused = refusal("stopPlaybackDeviceTest"))
        return refused;
    QMutexLocker lock(&m_mutex);
    if (int rc = checkLocked())
        return rc;
    PlaybackTestState& test = m_state.playbackTest;
    // Stopping keeps the generation but clears opening, so fileOpened() drops any outcome still to
    // come.
    stopOpen(test.openStop);
    const quint64 generation = test.generation;
    test = PlaybackTestState();
    test.generation = generation;
    post([](EngineWorker& worker) { worker.sync(); });
    return 0;
}

void EngineCore::openLocked(FileUse use, quint64 generation, const QString& path, const OpenStop& stop)
{
    // The task holds no share of the engine: shutdown() waits for it before the engine can go.
    m_openers.start([this, use, generation, path, stop] {
        std::shared_ptr<AudioFileReader> reader;
        // An open told to stop before it began reports this text.
        QString error = QStringLiteral("stopped");
        if (!stop->load()) {
            reader = std::make_shared<AudioFileReader>();
            // The callback lets the reader check, while it works, whether it has been told to
            // stop.
            if (!reader->open(path, &error, [stop] { return stop->load(); }))
                reader.reset();
        }
        // This runs on a pool thread; fileOpened() takes m_mutex itself.
        fileOpened(use, generation, reader, error);
    });
}

// Matches a finished open to the current state by use and generation. Outcomes after shutdown,
// after a stop, or for a replaced start are dropped.
void EngineCore::fileOpened(FileUse use, quint64 generation, const std::shared_ptr<AudioFileReader>& reader,
                            const QString& error)
{
    const qint64 now = StandInMachine::instance().nowMs();
    QMutexLocker lock(&m_mutex);
    if (checkLocked() != 0)
        return;
    if (use == FileUse::PlaybackTest) {
        PlaybackTestState& test = m_state.playbackTest;
        if (!test.opening || test.generation != generation)
            return; // stopped or started again meanwhile
        test.opening = false;
        test.openStop.reset();
        if (!reader) {
            log(QStringLiteral("playback test cannot start: %1").arg(error));
            const QByteArray message = QStringLiteral("the playback test cannot play its file: %1").arg(error).toUtf8();
            post([message](EngineWorker& w) { w.errorEvent(kErrInvalidArgument, message); });
            return;
        }
        test.active = true;
        test.startedAtMs = now;
        test.durationMs = reader->durationMs();
        test.reader = reader;
        post([](EngineWorker& w) { w.sync(); });
        return;
    }
    MixingState& mixing = m_state.mixing;
    if (!mixing.opening || mixing.generation != generation)
        return; // stopped or replaced meanwhile
    mixing.opening = false;
    mixing.openStop.reset();
    // A failed open reports kMixingFailed with kMixingCannotOpen and leaves the mixing inactive.
    if (!reader) {
        mixing.paused = false;
        log(QStringLiteral("audio mixing cannot start: %1").arg(error));
        post([](EngineWorker& w) { w.mixingEvent(kMixingFailed, kMixingCannotOpen, false); });
        return;
    }
    mixing.active = true;
    mixing.durationMs = reader->durationMs();
    mixing.basePositionMs = 0;
    mixing.startedAtMs = now;
    mixing.reader = reader;
    // Paused while it was opened, it starts paused.
    const int state = mixing.paused ? kMixingPaused : kMixingPlaying;
    post([state](EngineWorker& w) { w.mixingEvent(state, 0, false); });
}

int EngineCore::startRecordingTest(int intervalMs)
{
    if (int refused = refusal("startRecordingDeviceTest"))
        return refused;
    QMutexLocker lock(&m_mutex);
    if (int rc = checkLocked())
        return rc;
    // Intervals under 10 ms are refused, so 0 stays free to mean off, as stopRecordingTest()
    // stores it.
    if (intervalMs < 10)
        return -kErrInvalidArgument;
    m_state.recordingTestIntervalMs = intervalMs;
    post([](EngineWorker& worker) { worker.sync(); });
    return 0;
}

int EngineCore::stopRecordingTest()
{
    if (int refused = refusal("stopRecordingDeviceTest"))
        return refused;
    QMutexLocker lock(&m_mutex);
    if (int rc = checkLocked())
        return rc;
    m_state.recordingTestIntervalMs = 0;
    post([](EngineWorker& worker) { worker.sync(); });
    return 0;
}

int EngineCore::startCameraTest()
{
    if (int refused = refusal("startDeviceTest"))
        return refused;
    QMutexLocker lock(&m_mutex);
    if (int rc = checkLocked())
        return rc;
    m_state.cameraTestOn = true;
    post([](EngineWorker& worker) { worker.sync(); });
    return 0;
}

int EngineCore::stopCameraTest()
{
    if (int refused = refusal("stopDeviceTest"))
        return refused;
    QMutexLocker lock(&m_mutex);
    if (int rc = checkLocked())
        return rc;
    m_state.cameraTestOn = false;
    post([](EngineWorker& worker) { worker.sync(); });
    return 0;
}

// There is no initialization check here, so settings, including refusals, can change at any time.
// The sync is dropped unless the worker is accepting.
void EngineCore::changeSettings(const std::function<void(EngineSettings&)>& change)
{
    QMutexLocker lock(&m_mutex);
    change(m_state.settings);
    post([](EngineWorker& worker) { worker.sync(); });
}

// Works before initialize() as well; the worker hears of the change only while accepting.
void EngineCore::setLinkDown(bool down)
{
    QMutexLocker lock(&m_mutex);
    m_state.linkDown = down;
    post([](EngineWorker& worker) { worker.linkChanged(); });
}

// -1 means no test is playing, including while its file is still opening.
int EngineCore::playbackTestPositionMs()
{
    const qint64 now = StandInMachine::instance().nowMs();
    QMutexLocker lock(&m_mutex);
    if (checkLocked() != 0 || !m_state.playbackTest.active)
        return -1;
    return int(m_state.playbackTest.positionAt(now));
}

// A current device that is unplugged is cleared. Any type other than playout or recording is
// treated as capture, and the event is posted for every state.
void EngineCore::deviceStateChanged(int type, const QByteArray& id, int state)
{
    QMutexLocker lock(&m_mutex);
    if (checkLocked() != 0)
        return;
    if (state == kDeviceUnplugged) {
        QByteArray* current = type == kPlayoutDevice     ? &m_state.playbackDevice
                              : type == kRecordingDevice ? &m_state.recordingDevice
                                                               : &m_state.captureDevice;
        if (*current == id)
            current->clear();
    }
    post([type, id, state](EngineWorker& worker) { worker.deviceEvent(type, id, state); });
}

// Each line always goes to the debug category. In the file it gets a local timestamp and is
// flushed at once.
void EngineCore::log(const QString& line)
{
    qCDebug(lcRtc).noquote() << line;
    QMutexLocker lock(&m_logMutex);
    if (!m_logFile)
        return;
    const QByteArray text = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz ")).toUtf8() +
                            line.toUtf8() + '\n';
    m_logFile->write(text);
    m_logFile->flush();
}
