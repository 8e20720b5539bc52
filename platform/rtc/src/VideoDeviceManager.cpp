/*
 * Camera device calls of one engine. Each call is recorded in the call log and handed to the
 * shared core along with the capture device kind and the call's name. A successful enumeration
 * returns a new DeviceCollection holding a copy of the devices. The camera test logs only whether
 * a window was given.
 */
#include "VideoDeviceManager.h"

#include "CallLog.h"
#include "DeviceCollection.h"
#include "EngineCore.h"

using namespace agora::rtc;
using T = CallLog;

VideoDeviceManager::VideoDeviceManager(std::shared_ptr<EngineCore> core) : m_core(std::move(core)) {}

IVideoDeviceList* VideoDeviceManager::enumerateVideoDevices()
{
    RecordedCall call(*m_core, "enumerateVideoDevices");
    QVector<StandInMachine::Device> devices;
    if (!m_core->enumerate(kCaptureDevice, "enumerateVideoDevices", &devices))
        return nullptr;
    return new DeviceCollection<IVideoDeviceList>(std::move(devices));
}

int VideoDeviceManager::setDevice(const char deviceId[kDeviceTextBytes])
{
    RecordedCall call(*m_core, "setDevice", {T::text(deviceId)});
    return call.done(m_core->setDevice(kCaptureDevice, deviceId, "setDevice"));
}

int VideoDeviceManager::getDevice(char deviceId[kDeviceTextBytes])
{
    RecordedCall call(*m_core, "getDevice");
    return call.done(m_core->currentDevice(kCaptureDevice, deviceId, "getDevice"));
}

int VideoDeviceManager::startDeviceTest(void* window)
{
    RecordedCall call(*m_core, "startDeviceTest", {window == nullptr ? "(null)" : "window"});
    return call.done(m_core->startCameraTest());
}

int VideoDeviceManager::stopDeviceTest()
{
    RecordedCall call(*m_core, "stopDeviceTest");
    return call.done(m_core->stopCameraTest());
}

void VideoDeviceManager::release()
{
    delete this;
}
