#pragma once

#include "IHYLiveAudioMixer.h"

class RtcEngine;

// The media SDK's file playout, through its engine parameters. Keeps no state of its own.
class RtcAudioMixer final : public IHYLiveAudioMixer
{
public:
    explicit RtcAudioMixer(RtcEngine* engine);
    ~RtcAudioMixer();

    void addjustMixAudioVolume(int volume) override;
    int startAudioMixing(const char* filePath, bool loopback, bool replace, int cycle) override;
    int stopAudioMixing() override;
    int pauseAudioMixing() override;
    int resumeAudioMixing() override;
    int getAudioMixingDuration() override;
    int getAudioMixingCurrentPosition() override;

private:
    RtcEngine* m_engine;
};
