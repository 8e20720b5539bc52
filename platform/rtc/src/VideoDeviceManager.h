/*
 * Declares the camera manager of one engine. It shares the engine core, and its private destructor
 * leaves release as the only way to destroy it.
 */
#pragma once

#include "RtcStandInEngine.h"

#include <memory>

class EngineCore;

// Cameras of one engine, and the camera test.
class VideoDeviceManager final : public agora::rtc::IVideoDeviceManager
{
public:
    explicit VideoDeviceManager(std::shared_ptr<EngineCore> core);

    agora::rtc::IVideoDeviceList* enumerateVideoDevices() override;
    int setDevice(const char deviceId[agora::rtc::kDeviceTextBytes]) override;
    int getDevice(char deviceId[agora::rtc::kDeviceTextBytes]) override;
    int startDeviceTest(void* window) override;
    int stopDeviceTest() override;
    void release() override;

private:
    ~VideoDeviceManager() = default;

    std::shared_ptr<EngineCore> m_core;
};
