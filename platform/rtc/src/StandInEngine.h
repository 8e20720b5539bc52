/*
 * Declares the engine object users hold, a thin front over a shared engine core. Its private
 * destructor means it is destroyed only through release, which shuts the core down first. The
 * shared pointer lets other objects of the same engine keep the core alive.
 */
#pragma once

#include "RtcStandInEngine.h"

#include <memory>

class EngineCore;

// The engine object users hold: every call goes to its core.
class StandInEngine final : public agora::rtc::IRtcEngine
{
public:
    explicit StandInEngine(std::shared_ptr<EngineCore> core);

    void release() override;
    int initialize(const agora::rtc::RtcEngineContext& context) override;
    const char* getVersion(int* build) override;
    int queryInterface(int iid, void** inter) override;
    int setChannelProfile(int profile) override;
    int setAudioProfile(int profile, int scenario) override;
    int enableVideo() override;
    int setVideoProfile(int profile, bool swapWidthAndHeight) override;
    int startPreview() override;
    int stopPreview() override;
    int joinChannel(const char* token, const char* channelId, const char* info, unsigned int uid) override;
    int leaveChannel() override;
    int createDataStream(int* streamId, bool reliable, bool ordered) override;
    int sendStreamMessage(int streamId, const char* data, size_t length) override;

private:
    ~StandInEngine();

    std::shared_ptr<EngineCore> m_core;
};
