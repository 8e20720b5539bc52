#pragma once

#include "StageLinkExport.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QtGlobal>

// Kinds of devices, as map keys and in the device signals of HYLiveObject.
enum HYLiveDeviceType : qint32
{
    HYLiveDeviceMicphone = 1, // recording
    HYLiveDeviceSpeaker = 2,  // playback
    HYLiveDeviceCamera = 3,
};

struct HYLiveDevice
{
    QString name;
    QString id;
};

// The microphones, speakers and cameras the media SDK sees, the current device of each kind, and
// the device tests. Enumerates again by itself whenever a device changes, and announces every
// enumeration with HYLiveObject::onLiveDeviceUpdate.
//
// Threads: the main thread only. Ownership: the engine's; it lives as long as the engine.
class STAGELINK_EXPORT IHYLiveDeviceManager
{
public:
    // Do nothing; the tests are started per device below.
    virtual void startDeviceTest() = 0;
    virtual void stopDeviceTest() = 0;
    // Lists every kind again, then emits onLiveDeviceUpdate inside the call.
    virtual void queryDevices() = 0;
    // The lists of the last enumeration, in the media SDK's order.
    virtual QMap<HYLiveDeviceType, QList<HYLiveDevice>>& getDevices() = 0;
    // Selections: the first listed device with the id becomes current (an unknown id leaves the
    // current one) and the id goes to the media SDK; an empty id clears the current device only.
    virtual void setCurAudioDevice(const QString& id) = 0;
    virtual HYLiveDevice& getCurAudioDevice() = 0;
    virtual void setCurMicphone(const QString& id) = 0;
    virtual HYLiveDevice& getCurMicphone() = 0;
    virtual void setCurCameraDevice(const QString& id) = 0;
    virtual HYLiveDevice& getCurCameraDevice() = 0;
    // Runs the current camera for a view attached with IHYLiveEngine::setupLocalVideo.
    virtual void testCamera(bool on) = 0;
    // Reports the microphone's level every 50 ms as onLiveVolumeChange with an empty uid.
    virtual void testMicphone(bool on) = 0;
    // Plays the sound file at path on the current speaker.
    virtual void testAudioDevice(QString path, bool on) = 0;

protected:
    ~IHYLiveDeviceManager() = default;
};
