/*
 * Wraps one engine for tests: it creates the engine, wires a recording handler and frame observer
 * into one timeline, and offers parameter, join and synchronisation helpers. Call initialize
 * first, since the parameter helpers query interfaces from an initialised engine. join then asks
 * the live service for a key, and waitJoined and syncPoint block on the timeline while the event
 * loop runs. release hands the engine back once; it is idempotent because it clears the pointer.
 */
#include "RtcPeer.h"

#include "LiveService.h"

#include "RtcStandInSeam.h"

#include <QAtomicInt>
#include <QDateTime>

using namespace agora::rtc;

// Members are built in declaration order, timeline first, so both recorders get a timeline that
// already exists.
RtcPeer::RtcPeer() : m_handler(m_timeline), m_observer(m_timeline), m_engine(createAgoraRtcEngine()) {}

RtcPeer::~RtcPeer()
{
    release();
}

void RtcPeer::release()
{
    // The null check makes a second release, including the destructor's after an explicit one, do
    // nothing.
    if (m_engine != nullptr)
        m_engine->release();
    m_engine = nullptr;
}

int RtcPeer::initialize()
{
    RtcEngineContext context;
    context.eventHandler = &m_handler;
    context.appId = kAppId;
    // Each step runs only if the previous one returned 0, and the first nonzero result is returned
    // unchanged.
    if (int rc = m_engine->initialize(context))
        return rc;
    if (int rc = m_engine->enableVideo())
        return rc;
    agora::rtc::InterfaceHandle<agora::media::IMediaHub> media;
    // A missing media interface becomes -1, since there is no engine result to pass on.
    if (!media.queryInterface(m_engine, kMediaEngineId))
        return -1;
    // From here on, every captured or rendered frame reaches the same timeline as the callbacks.
    return media->registerVideoFrameObserver(&m_observer);
}

namespace {

// Queries a fresh parameter interface for every call, so each set or get adds its own interface
// query to the engine. If the query fails, the result is -kErrNotInitialized without calling f.
template <class F> int withParameters(IRtcEngine* engine, F&& f)
{
    agora::rtc::InterfaceHandle<IEngineParameter> parameters;
    if (!parameters.queryInterface(engine, kEngineParameterId))
        return -kErrNotInitialized;
    return f(*parameters.get());
}

} // namespace

int RtcPeer::setBool(const char* key, bool value)
{
    return withParameters(m_engine, [&](IEngineParameter& p) { return p.setBool(key, value); });
}

int RtcPeer::setInt(const char* key, int value)
{
    return withParameters(m_engine, [&](IEngineParameter& p) { return p.setInt(key, value); });
}

int RtcPeer::setString(const char* key, const char* value)
{
    return withParameters(m_engine, [&](IEngineParameter& p) { return p.setString(key, value); });
}

int RtcPeer::setObject(const char* key, const char* json)
{
    return withParameters(m_engine, [&](IEngineParameter& p) { return p.setObject(key, json); });
}

int RtcPeer::setParameters(const char* json)
{
    return withParameters(m_engine, [&](IEngineParameter& p) { return p.setParameters(json); });
}

int RtcPeer::getBool(const char* key, bool* value)
{
    return withParameters(m_engine, [&](IEngineParameter& p) { return p.getBool(key, *value); });
}

int RtcPeer::getInt(const char* key, int* value)
{
    return withParameters(m_engine, [&](IEngineParameter& p) { return p.getInt(key, *value); });
}

int RtcPeer::join(const LiveService& service, const QString& channel, quint32 uid, const QString& key)
{
    // Only a null key asks the service for one, valid for an hour from now. An empty but non-null
    // key is sent as given.
    const QString channelKey = key.isNull() ? service.tokens().channelKey(QLatin1String(kAppId), channel, uid,
                                                                          QDateTime::currentSecsSinceEpoch() + 3600)
                                            : key;
    return m_engine->joinChannel(channelKey.toUtf8().constData(), channel.toUtf8().constData(), nullptr, uid);
}

quint32 RtcPeer::waitJoined(qint64 afterSeq)
{
    const RtcEvent joined = m_timeline.waitFor("JoinChannelSuccess", nullptr, afterSeq);
    // JoinChannelSuccess args are channel, uid, elapsed, so the uid is at index 1. A time-out
    // leaves seq -1 and gives 0.
    return joined.seq < 0 ? 0 : joined.args.at(1).toUInt();
}

qint64 RtcPeer::syncPoint()
{
    // Shared by all peers, so every sync point in the process gets its own device id and cannot
    // match another peer's.
    static QAtomicInt counter;
    const QString id = QStringLiteral("sync-%1").arg(counter.fetchAndAddRelaxed(1));
    const qint64 from = m_timeline.nextSeq();
    // Plug and unplug each should produce an AudioDeviceStateChanged carrying the id. The wait
    // below takes the first one, the plug.
    RtcStandInSeam::plugDevice(kPlayoutDevice, id.toStdString(), "sync point");
    RtcStandInSeam::unplugDevice(kPlayoutDevice, id.toStdString());
    // from - 1 makes the search start at the first event recorded after nextSeq was read, so older
    // device events are never matched.
    const RtcEvent event = m_timeline.waitFor(
        "AudioDeviceStateChanged", [&](const RtcEvent& e) { return e.args.at(0).toString() == id; }, from - 1);
    return event.seq;
}
