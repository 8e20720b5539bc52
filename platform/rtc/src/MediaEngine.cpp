/*
 * Forwards the video frame observer's registration to the shared engine core, recording the call,
 * whether the observer was null, and the core's result in the call log.
 */
#include "MediaEngine.h"

#include "CallLog.h"
#include "EngineCore.h"

MediaEngine::MediaEngine(std::shared_ptr<EngineCore> core) : m_core(std::move(core)) {}

void MediaEngine::release()
{
    // Deleting itself is the only way out, since the destructor is private.
    delete this;
}

int MediaEngine::registerVideoFrameObserver(agora::media::IVideoFrameObserver* observer)
{
    RecordedCall call(*m_core, "registerVideoFrameObserver", {observer == nullptr ? "(null)" : "observer"});
    return call.done(m_core->registerVideoFrameObserver(observer));
}
