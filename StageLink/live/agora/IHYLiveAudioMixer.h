#pragma once

#include "StageLinkExport.h"

// Plays an audio file into the call. Its state comes back as
// HYLiveObject::onLivePrivateSignal("audio_mix_event", {"type": ...}).
//
// Results are the media SDK's: 0 on success, negative on failure (-7 when the engine is not
// running, -2 for a refused argument). Threads: the main thread only. Ownership: the engine's.
class STAGELINK_EXPORT IHYLiveAudioMixer
{
public:
    // The file's volume, heard here and sent alike; the sent one changes only when the local one did.
    virtual void addjustMixAudioVolume(int volume) = 0;
    // filePath: UTF-8. loopback: heard here only; replace: instead of the microphone; cycle: times
    // to play (-1 until stopped). A path too long for the media SDK's parameter text is refused
    // with -2, never cut.
    virtual int startAudioMixing(const char* filePath, bool loopback, bool replace, int cycle) = 0;
    virtual int stopAudioMixing() = 0;
    virtual int pauseAudioMixing() = 0;
    virtual int resumeAudioMixing() = 0;
    // Milliseconds, or the media SDK's negative error.
    virtual int getAudioMixingDuration() = 0;
    virtual int getAudioMixingCurrentPosition() = 0;

protected:
    ~IHYLiveAudioMixer() = default;
};
