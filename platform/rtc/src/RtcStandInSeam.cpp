/*
 * Implements the test seam over the process-wide machine and call log. Setting calls change one
 * engine, matched by comparing the caller's engine pointer with each core's front. With a null
 * engine they change the defaults for engines made later and every live engine too. Link, device
 * and clock calls act on the engine cores or the machine directly, and call-recording calls go to
 * the call log.
 */
#include "RtcStandInSeam.h"

#include "CallLog.h"
#include "EngineCore.h"
#include "StandInMachine.h"

#include "MediaJudge.h"

namespace {

// Runs change on the engine's settings, or on the defaults and every engine when engine is null.
void changeSettings(agora::rtc::IRtcEngine* engine, const std::function<void(EngineSettings&)>& change)
{
    StandInMachine& machine = StandInMachine::instance();
    // Only a null engine touches the defaults, so engines made afterwards start with the change.
    if (engine == nullptr)
        machine.updateDefaults(change);
    for (const std::shared_ptr<EngineCore>& core : machine.engines()) {
        // A non-null engine that matches no live core changes nothing.
        if (engine == nullptr || core->front() == engine)
            core->changeSettings(change);
    }
}

void forEachEngine(agora::rtc::IRtcEngine* engine, const std::function<void(EngineCore&)>& f)
{
    for (const std::shared_ptr<EngineCore>& core : StandInMachine::instance().engines()) {
        // A null engine selects every live engine.
        if (engine == nullptr || core->front() == engine)
            f(*core);
    }
}

} // namespace

std::vector<agora::rtc::IRtcEngine*> RtcStandInSeam::engines()
{
    std::vector<agora::rtc::IRtcEngine*> result;
    for (const std::shared_ptr<EngineCore>& core : StandInMachine::instance().engines())
        result.push_back(core->front());
    return result;
}

void RtcStandInSeam::reset()
{
    // Live engines stay registered: only devices, defaults, the clock and the call log go back to
    // their first state.
    StandInMachine::instance().reset();
    CallLog::instance().reset();
}

void RtcStandInSeam::recordCalls(bool on)
{
    CallLog::instance().setRecording(on);
}

std::vector<RtcStandInSeam::Call> RtcStandInSeam::calls(agora::rtc::IRtcEngine* engine)
{
    return CallLog::instance().calls(engine);
}

void RtcStandInSeam::clearCalls()
{
    CallLog::instance().clear();
}

void RtcStandInSeam::setCallHook(std::function<void(const Call&)> hook)
{
    CallLog::instance().setHook(std::move(hook));
}

void RtcStandInSeam::setServiceUrl(agora::rtc::IRtcEngine* engine, const std::string& url)
{
    const QByteArray value = QByteArray::fromStdString(url);
    // The lambda runs before changeSettings returns, so capturing the local value by reference is
    // enough.
    changeSettings(engine, [&value](EngineSettings& settings) { settings.serviceUrl = value; });
}

void RtcStandInSeam::setConnectionTimings(agora::rtc::IRtcEngine* engine, int lostAfterMs, int retryEveryMs)
{
    changeSettings(engine, [=](EngineSettings& settings) {
        // Values below 1 ms become 1; for example 0 or -5 both give 1.
        settings.lostAfterMs = std::max(1, lostAfterMs);
        settings.retryEveryMs = std::max(1, retryEveryMs);
    });
}

void RtcStandInSeam::setStatsIntervalMs(agora::rtc::IRtcEngine* engine, int intervalMs)
{
    changeSettings(engine, [=](EngineSettings& settings) { settings.statsIntervalMs = std::max(1, intervalMs); });
}

void RtcStandInSeam::dropConnection(agora::rtc::IRtcEngine* engine)
{
    forEachEngine(engine, [](EngineCore& core) { core.setLinkDown(true); });
}

void RtcStandInSeam::restoreConnection(agora::rtc::IRtcEngine* engine)
{
    forEachEngine(engine, [](EngineCore& core) { core.setLinkDown(false); });
}

void RtcStandInSeam::refuseCall(agora::rtc::IRtcEngine* engine, const std::string& call, int result)
{
    const QByteArray name = QByteArray::fromStdString(call);
    // Only negative results are kept. 0 or a positive result becomes -1, so the stored code is
    // always negative.
    const int code = result < 0 ? result : -1;
    changeSettings(engine, [&](EngineSettings& settings) { settings.refusals.insert(name, code); });
}

void RtcStandInSeam::allowCall(agora::rtc::IRtcEngine* engine, const std::string& call)
{
    const QByteArray name = QByteArray::fromStdString(call);
    changeSettings(engine, [&](EngineSettings& settings) { settings.refusals.remove(name); });
}

void RtcStandInSeam::plugDevice(agora::rtc::DeviceKind type, const std::string& id, const std::string& name)
{
    StandInMachine::instance().plug(type, QByteArray::fromStdString(id), QByteArray::fromStdString(name));
}

void RtcStandInSeam::unplugDevice(agora::rtc::DeviceKind type, const std::string& id)
{
    StandInMachine::instance().unplug(type, QByteArray::fromStdString(id));
}

void RtcStandInSeam::setCameraFrameFormat(agora::rtc::IRtcEngine* engine, int width, int height, int rotation)
{
    // A width or height of 0 or less stores 0 for both sides. Otherwise each side is capped at
    // 4096, so (5000, 720) becomes (4096, 720).
    const bool profileSize = width <= 0 || height <= 0;
    // Any rotation other than 90, 180 or 270 becomes 0, for example 45 or -90.
    const int turn = rotation == 90 || rotation == 180 || rotation == 270 ? rotation : 0;
    changeSettings(engine, [=](EngineSettings& settings) {
        settings.cameraWidth = profileSize ? 0 : std::min(width, 4096);
        settings.cameraHeight = profileSize ? 0 : std::min(height, 4096);
        settings.cameraRotation = turn;
    });
}

void RtcStandInSeam::setClock(std::function<int64_t()> nowMs)
{
    // An empty function sends the machine back to its steady clock.
    if (!nowMs) {
        StandInMachine::instance().setClock(nullptr);
        return;
    }
    // Wraps the caller's clock so it returns the machine's qint64 type.
    StandInMachine::instance().setClock([nowMs = std::move(nowMs)] { return qint64(nowMs()); });
}

int RtcStandInSeam::playbackTestPositionMs(agora::rtc::IRtcEngine* engine)
{
    int position = -1;
    forEachEngine(engine, [&position](EngineCore& core) {
        // The first matching engine that reports 0 or more gives the answer. The result stays -1
        // when none matches or every one reports below 0.
        if (position < 0)
            position = core.playbackTestPositionMs();
    });
    return position;
}

void RtcStandInSeam::setMediaJudgeProgram(const std::string& path)
{
    MediaJudge::setProgram(path);
}
