/*
 * Declares the audio device manager an engine hands out. It holds a shared reference to the
 * engine's core, so the core lives at least as long as any manager still held, and every call is
 * forwarded to that core.
 */
#pragma once

#include "RtcStandInEngine.h"

#include <memory>

class EngineCore;

// Microphones and speakers of one engine, and their tests.
class AudioDeviceManager final : public agora::rtc::IAudioDeviceManager
{
public:
    explicit AudioDeviceManager(std::shared_ptr<EngineCore> core);

    agora::rtc::IAudioDeviceList* enumeratePlaybackDevices() override;
    agora::rtc::IAudioDeviceList* enumerateRecordingDevices() override;
    int setPlaybackDevice(const char deviceId[agora::rtc::kDeviceTextBytes]) override;
    int setRecordingDevice(const char deviceId[agora::rtc::kDeviceTextBytes]) override;
    int getPlaybackDevice(char deviceId[agora::rtc::kDeviceTextBytes]) override;
    int getRecordingDevice(char deviceId[agora::rtc::kDeviceTextBytes]) override;
    int startPlaybackDeviceTest(const char* testAudioFilePath) override;
    int stopPlaybackDeviceTest() override;
    int startRecordingDeviceTest(int indicationInterval) override;
    int stopRecordingDeviceTest() override;
    void release() override;

private:
    // Private, so only release() can delete a manager and none can live on the stack.
    ~AudioDeviceManager() = default;
    agora::rtc::IAudioDeviceList* enumerate(int type, const char* call);

    std::shared_ptr<EngineCore> m_core;
};
