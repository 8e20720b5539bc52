/*
 * Forwards each microphone and speaker call of one engine to its EngineCore. Each call is wrapped
 * in a RecordedCall, so the call log and the test hook see the call and its arguments as text
 * before the core acts. The result is recorded once the core answers. Enumerations turn the core's
 * device list into a new DeviceCollection.
 */
#include "AudioDeviceManager.h"

#include "CallLog.h"
#include "DeviceCollection.h"
#include "EngineCore.h"

using namespace agora::rtc;
using T = CallLog;

AudioDeviceManager::AudioDeviceManager(std::shared_ptr<EngineCore> core) : m_core(std::move(core)) {}

// Shared by both enumerations. The core fills devices and also gets the call's name. When the core
// answers false the caller gets nullptr; otherwise it gets a new collection that takes the devices
// by move.
IAudioDeviceList* AudioDeviceManager::enumerate(int type, const char* call)
{
    RecordedCall recorded(*m_core, call);
    QVector<StandInMachine::Device> devices;
    if (!m_core->enumerate(type, call, &devices))
        return nullptr;
    return new DeviceCollection<IAudioDeviceList>(std::move(devices));
}

IAudioDeviceList* AudioDeviceManager::enumeratePlaybackDevices()
{
    return enumerate(kPlayoutDevice, "enumeratePlaybackDevices");
}

IAudioDeviceList* AudioDeviceManager::enumerateRecordingDevices()
{
    return enumerate(kRecordingDevice, "enumerateRecordingDevices");
}

int AudioDeviceManager::setPlaybackDevice(const char deviceId[kDeviceTextBytes])
{
    // T::text turns a null deviceId into "(null)", so recording the argument never reads through a
    // null pointer.
    RecordedCall call(*m_core, "setPlaybackDevice", {T::text(deviceId)});
    return call.done(m_core->setDevice(kPlayoutDevice, deviceId, "setPlaybackDevice"));
}

int AudioDeviceManager::setRecordingDevice(const char deviceId[kDeviceTextBytes])
{
    RecordedCall call(*m_core, "setRecordingDevice", {T::text(deviceId)});
    return call.done(m_core->setDevice(kRecordingDevice, deviceId, "setRecordingDevice"));
}

int AudioDeviceManager::getPlaybackDevice(char deviceId[kDeviceTextBytes])
{
    // Only the result is recorded, not the filled buffer: done stores it against this call's id
    // and passes it back unchanged.
    RecordedCall call(*m_core, "getPlaybackDevice");
    return call.done(m_core->currentDevice(kPlayoutDevice, deviceId, "getPlaybackDevice"));
}

int AudioDeviceManager::getRecordingDevice(char deviceId[kDeviceTextBytes])
{
    RecordedCall call(*m_core, "getRecordingDevice");
    return call.done(m_core->currentDevice(kRecordingDevice, deviceId, "getRecordingDevice"));
}

int AudioDeviceManager::startPlaybackDeviceTest(const char* testAudioFilePath)
{
    RecordedCall call(*m_core, "startPlaybackDeviceTest", {T::text(testAudioFilePath)});
    return call.done(m_core->startPlaybackTest(testAudioFilePath));
}

int AudioDeviceManager::stopPlaybackDeviceTest()
{
    RecordedCall call(*m_core, "stopPlaybackDeviceTest");
    return call.done(m_core->stopPlaybackTest());
}

int AudioDeviceManager::startRecordingDeviceTest(int indicationInterval)
{
    RecordedCall call(*m_core, "startRecordingDeviceTest", {T::text(indicationInterval)});
    return call.done(m_core->startRecordingTest(indicationInterval));
}

int AudioDeviceManager::stopRecordingDeviceTest()
{
    RecordedCall call(*m_core, "stopRecordingDeviceTest");
    return call.done(m_core->stopRecordingTest());
}

void AudioDeviceManager::release()
{
    // The destructor is private, so this is the only way to destroy a manager. Destroying it drops
    // this manager's share of the core.
    delete this;
}
