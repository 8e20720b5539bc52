/*
 * Lists and selects cameras, microphones and speakers through the SDK's audio and video device
 * manager interfaces. acquireHandles queries both interfaces lazily. It queries again whenever a
 * handle is missing or empty, so a failed query is retried on the next call. queryDevices replaces
 * the per-type lists in m_devices and then emits onLiveDeviceUpdate; every onLiveDeviceChange from
 * the engine object triggers it again. select records the chosen device from the last listing and
 * passes the id to the SDK. The test methods act only when their handle holds an interface.
 */
#include "RtcDeviceManager.h"

#include "HYLiveObject.h"
#include "RtcEngine.h"

#include <QDebug>

namespace {

// The two collection types of the SDK have the same calls.
template <class Collection> QList<HYLiveDevice> readDevices(Collection* collection)
{
    // Devices keep the SDK's order. An entry the SDK fails to read is skipped, and the collection
    // is released once after the loop, even when it was empty.
    QList<HYLiveDevice> devices;
    const int count = collection->getCount();
    for (int i = 0; i < count; ++i) {
        char name[agora::rtc::kDeviceTextBytes] = {};
        char id[agora::rtc::kDeviceTextBytes] = {};
        if (collection->getDevice(i, name, id) != 0)
            continue;
        // Both texts end with a zero within their buffers, however long the SDK's text was.
        name[agora::rtc::kDeviceTextBytes - 1] = '\0';
        id[agora::rtc::kDeviceTextBytes - 1] = '\0';
        // Both texts are decoded as UTF-8.
        HYLiveDevice device{QString::fromUtf8(name), QString::fromUtf8(id)};
        qInfo().noquote() << device.name << device.id;
        devices.append(device);
    }
    collection->release();
    return devices;
}

} // namespace

RtcDeviceManager::RtcDeviceManager(RtcEngine* engine) : m_engine(engine), m_object(engine->object())
{
    // With the default connection, a signal emitted on an SDK thread is delivered queued on this
    // object's thread, so queryDevices runs there.
    connect(m_object, &HYLiveObject::onLiveDeviceChange, this, &RtcDeviceManager::onLiveDeviceChange);
}

RtcDeviceManager::~RtcDeviceManager() = default;

void RtcDeviceManager::startDeviceTest() {}

void RtcDeviceManager::stopDeviceTest() {}

void RtcDeviceManager::acquireHandles()
{
    // A failed earlier query leaves an empty handle, which is replaced here rather than reused.
    if (!m_pAudioMgr || !*m_pAudioMgr) {
        m_pAudioMgr = std::make_unique<AudioHandle>();
        m_pAudioMgr->queryInterface(m_engine->rtcEngine(), agora::rtc::kAudioDeviceManagerId);
    }
    if (!m_pVideoMgr || !*m_pVideoMgr) {
        m_pVideoMgr = std::make_unique<VideoHandle>();
        m_pVideoMgr->queryInterface(m_engine->rtcEngine(), agora::rtc::kVideoDeviceManagerId);
    }
}

void RtcDeviceManager::queryDevices()
{
    acquireHandles();
    // Cameras, then microphones, then speakers. Listeners are told only after all three lists are
    // replaced.
    m_devices[HYLiveDeviceCamera] = enumCameraDevices();
    m_devices[HYLiveDeviceMicphone] = enumMicphoneDevices();
    m_devices[HYLiveDeviceSpeaker] = enumAudioDevices();
    emit m_object->onLiveDeviceUpdate();
}

QMap<HYLiveDeviceType, QList<HYLiveDevice>>& RtcDeviceManager::getDevices()
{
    return m_devices;
}

QList<HYLiveDevice> RtcDeviceManager::enumAudioDevices()
{
    // Without an audio interface the result is an empty list, which replaces any earlier list in
    // m_devices.
    if (!m_pAudioMgr || !*m_pAudioMgr) {
        qCritical("m_pAudioMgr.get is NULL");
        return {};
    }
    agora::rtc::IAudioDeviceList* collection = (*m_pAudioMgr)->enumeratePlaybackDevices();
    if (collection == nullptr)
        return {};
    qInfo("enum audio devices");
    return readDevices(collection);
}

QList<HYLiveDevice> RtcDeviceManager::enumMicphoneDevices()
{
    if (!m_pAudioMgr || !*m_pAudioMgr) {
        qCritical("m_pAudioMgr.get is NULL");
        return {};
    }
    agora::rtc::IAudioDeviceList* collection = (*m_pAudioMgr)->enumerateRecordingDevices();
    if (collection == nullptr)
        return {};
    qInfo("enum micphones ");
    return readDevices(collection);
}

QList<HYLiveDevice> RtcDeviceManager::enumCameraDevices()
{
    if (!m_pVideoMgr || !*m_pVideoMgr) {
        qCritical("m_pVideoMgr.get is null");
        return {};
    }
    agora::rtc::IVideoDeviceList* collection = (*m_pVideoMgr)->enumerateVideoDevices();
    if (collection == nullptr)
        return {};
    qInfo("enum cameras");
    return readDevices(collection);
}

// Speakers, and any type value outside the three, use the speaker slot.
HYLiveDevice& RtcDeviceManager::current(HYLiveDeviceType type)
{
    switch (type) {
    case HYLiveDeviceMicphone: return m_curMicphone;
    case HYLiveDeviceCamera: return m_curCamera;
    case HYLiveDeviceSpeaker: break;
    }
    return m_curSpeaker;
}

void RtcDeviceManager::select(HYLiveDeviceType type, const QString& id)
{
    acquireHandles();
    HYLiveDevice& device = current(type);
    // An empty id clears the current device and sends nothing to the SDK.
    if (id.isEmpty()) {
        device = HYLiveDevice();
        return;
    }
    // The current device changes only when the id appears in the last listing. An unknown id keeps
    // the previous record, yet is still passed to the SDK below.
    for (const HYLiveDevice& listed : m_devices.value(type)) {
        if (listed.id == id) {
            device = listed;
            break;
        }
    }
    const QByteArray utf8 = id.toUtf8();
    // The SDK reads a device id from a buffer of its fixed size.
    char buffer[agora::rtc::kDeviceTextBytes] = {};
    // qstrncpy always writes the terminating zero, so an id longer than the buffer is cut to
    // kDeviceTextBytes - 1 bytes.
    qstrncpy(buffer, utf8.constData(), sizeof(buffer));
    switch (type) {
    case HYLiveDeviceSpeaker:
        // acquireHandles has just run, so the unique_ptr is set; only the query result needs
        // checking.
        if (*m_pAudioMgr)
            (*m_pAudioMgr)->setPlaybackDevice(buffer);
        break;
    case HYLiveDeviceMicphone:
        if (*m_pAudioMgr)
            (*m_pAudioMgr)->setRecordingDevice(buffer);
        break;
    case HYLiveDeviceCamera:
        if (*m_pVideoMgr)
            (*m_pVideoMgr)->setDevice(buffer);
        break;
    }
}

void RtcDeviceManager::setCurAudioDevice(const QString& id)
{
    qInfo().noquote() << "set audio guid:" << id;
    select(HYLiveDeviceSpeaker, id);
}

HYLiveDevice& RtcDeviceManager::getCurAudioDevice()
{
    return m_curSpeaker;
}

void RtcDeviceManager::setCurMicphone(const QString& id)
{
    qInfo().noquote() << "set micphone guid:" << id;
    select(HYLiveDeviceMicphone, id);
}

HYLiveDevice& RtcDeviceManager::getCurMicphone()
{
    return m_curMicphone;
}

void RtcDeviceManager::setCurCameraDevice(const QString& id)
{
    qInfo().noquote() << "set camera guid:" << id;
    select(HYLiveDeviceCamera, id);
}

HYLiveDevice& RtcDeviceManager::getCurCameraDevice()
{
    return m_curCamera;
}

void RtcDeviceManager::testCamera(bool on)
{
    if (!m_pVideoMgr || !*m_pVideoMgr)
        return;
    if (on)
        (*m_pVideoMgr)->startDeviceTest(nullptr);
    else
        (*m_pVideoMgr)->stopDeviceTest();
}

void RtcDeviceManager::testMicphone(bool on)
{
    if (!m_pAudioMgr || !*m_pAudioMgr)
        return;
    if (on)
        (*m_pAudioMgr)->startRecordingDeviceTest(50);
    else
        (*m_pAudioMgr)->stopRecordingDeviceTest();
}

void RtcDeviceManager::testAudioDevice(QString path, bool on)
{
    if (!m_pAudioMgr || !*m_pAudioMgr)
        return;
    if (on)
        (*m_pAudioMgr)->startPlaybackDeviceTest(path.toUtf8().constData());
    else
        (*m_pAudioMgr)->stopPlaybackDeviceTest();
}

void RtcDeviceManager::onLiveDeviceChange(const QString& /*deviceId*/, int /*deviceType*/, bool /*isCanUse*/)
{
    queryDevices();
}
