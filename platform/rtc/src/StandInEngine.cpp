/*
 * Implements the engine object that users hold. Each method records its name and arguments as text
 * through a RecordedCall, hands the work to the shared core, and passes the core's result through
 * done, so the log holds it too. Construction links the core back to this object and registers the
 * core with the machine. The factory function at the end makes a fresh core for each engine.
 */
#include "StandInEngine.h"

#include "CallLog.h"
#include "EngineCore.h"
#include "StandInMachine.h"

using T = CallLog;

StandInEngine::StandInEngine(std::shared_ptr<EngineCore> core) : m_core(std::move(core))
{
    // The front is set before registration, so the seam can match this engine by its pointer as
    // soon as it is listed.
    m_core->setFront(this);
    StandInMachine::instance().addEngine(m_core);
}

StandInEngine::~StandInEngine() = default;

void StandInEngine::release()
{
    RecordedCall call(*m_core, "release");
    // Always synchronous: once this returns no callback of this engine runs.
    m_core->shutdown();
    // Deleting drops this object's share of the core; the core lives on only while other holders
    // keep it.
    delete this;
}

int StandInEngine::initialize(const agora::rtc::RtcEngineContext& context)
{
    RecordedCall call(*m_core, "initialize", {T::text(context.appId)});
    return call.done(m_core->initialize(context));
}

const char* StandInEngine::getVersion(int* build)
{
    RecordedCall call(*m_core, "getVersion");
    // A null build pointer is allowed; the version text is returned either way.
    if (build != nullptr)
        *build = 20400;
    return "2.4.0-standin";
}

int StandInEngine::queryInterface(int iid, void** inter)
{
    RecordedCall call(*m_core, "queryInterface", {T::text(iid)});
    return call.done(m_core->queryInterface(iid, inter));
}

int StandInEngine::setChannelProfile(int profile)
{
    RecordedCall call(*m_core, "setChannelProfile", {T::text(profile)});
    return call.done(m_core->setChannelProfile(profile));
}

int StandInEngine::setAudioProfile(int profile, int scenario)
{
    RecordedCall call(*m_core, "setAudioProfile", {T::text(profile), T::text(scenario)});
    return call.done(m_core->setAudioProfile(profile, scenario));
}

int StandInEngine::enableVideo()
{
    RecordedCall call(*m_core, "enableVideo");
    return call.done(m_core->enableVideo());
}

int StandInEngine::setVideoProfile(int profile, bool swapWidthAndHeight)
{
    RecordedCall call(*m_core, "setVideoProfile", {T::text(profile), T::text(swapWidthAndHeight)});
    return call.done(m_core->setVideoProfile(profile, swapWidthAndHeight));
}

int StandInEngine::startPreview()
{
    RecordedCall call(*m_core, "startPreview");
    return call.done(m_core->startPreview());
}

int StandInEngine::stopPreview()
{
    RecordedCall call(*m_core, "stopPreview");
    return call.done(m_core->stopPreview());
}

int StandInEngine::joinChannel(const char* token, const char* channelId, const char* info, unsigned int uid)
{
    RecordedCall call(*m_core, "joinChannel", {T::text(token), T::text(channelId), T::text(info), T::text(uid)});
    // info is logged but not passed to the core.
    return call.done(m_core->joinChannel(token, channelId, uid));
}

int StandInEngine::leaveChannel()
{
    RecordedCall call(*m_core, "leaveChannel");
    return call.done(m_core->leaveChannel());
}

int StandInEngine::createDataStream(int* streamId, bool reliable, bool ordered)
{
    RecordedCall call(*m_core, "createDataStream", {T::text(reliable), T::text(ordered)});
    // Every stream is delivered reliably and in order: the service relays it over one connection.
    return call.done(m_core->createDataStream(streamId));
}

int StandInEngine::sendStreamMessage(int streamId, const char* data, size_t length)
{
    RecordedCall call(*m_core, "sendStreamMessage",
                      {T::text(streamId), data == nullptr ? T::text(data) : std::string(data, length)});
    return call.done(m_core->sendStreamMessage(streamId, data, length));
}

agora::rtc::IRtcEngine* createAgoraRtcEngine()
{
    // Each call makes a new core and engine; the caller frees them with release.
    return new StandInEngine(EngineCore::create());
}
