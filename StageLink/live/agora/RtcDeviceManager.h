/*
 * Declares the device manager. Its QObject side receives device-change signals, its interface side
 * serves callers, and its private members hold the two SDK handles, the last listing per type and
 * the three current selections.
 */
#pragma once

#include "IHYLiveDeviceManager.h"

#include "RtcStandInEngine.h"

#include <QObject>

#include <memory>

class HYLiveObject;
class RtcEngine;

// The devices of the media SDK. Lives on the main thread; the device changes the SDK reports on
// its own threads reach it queued.
class RtcDeviceManager : public QObject, public IHYLiveDeviceManager
{
    Q_OBJECT

public:
    explicit RtcDeviceManager(RtcEngine* engine);
    ~RtcDeviceManager() override;

    void startDeviceTest() override;
    void stopDeviceTest() override;
    void queryDevices() override;
    QMap<HYLiveDeviceType, QList<HYLiveDevice>>& getDevices() override;
    void setCurAudioDevice(const QString& id) override;
    HYLiveDevice& getCurAudioDevice() override;
    void setCurMicphone(const QString& id) override;
    HYLiveDevice& getCurMicphone() override;
    void setCurCameraDevice(const QString& id) override;
    HYLiveDevice& getCurCameraDevice() override;
    void testCamera(bool on) override;
    void testMicphone(bool on) override;
    void testAudioDevice(QString path, bool on) override;

    virtual QList<HYLiveDevice> enumAudioDevices();
    virtual QList<HYLiveDevice> enumMicphoneDevices();
    virtual QList<HYLiveDevice> enumCameraDevices();

    // Any device change: enumerate again.
    void onLiveDeviceChange(const QString& deviceId, int deviceType, bool isCanUse);

private:
    using AudioHandle = agora::rtc::InterfaceHandle<agora::rtc::IAudioDeviceManager>;
    using VideoHandle = agora::rtc::InterfaceHandle<agora::rtc::IVideoDeviceManager>;

    // Queries whichever of the two handles is missing or empty.
    void acquireHandles();
    // Sets the current device of a type and hands its id to the SDK; an empty id only clears the
    // selection.
    void select(HYLiveDeviceType type, const QString& id);
    HYLiveDevice& current(HYLiveDeviceType type);

    // Null until the first acquireHandles. It may hold an empty handle when the query failed.
    std::unique_ptr<AudioHandle> m_pAudioMgr;
    std::unique_ptr<VideoHandle> m_pVideoMgr;
    // Replaced list by list on each queryDevices; select looks ids up here.
    QMap<HYLiveDeviceType, QList<HYLiveDevice>> m_devices;
    HYLiveDevice m_curSpeaker;
    HYLiveDevice m_curCamera;
    HYLiveDevice m_curMicphone;
    // Not owned: the engine owns this manager.
    RtcEngine* m_engine;
    HYLiveObject* m_object;
};
