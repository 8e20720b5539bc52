#include "RtcPeer.h"
#include "TestAudioFile.h"

#include "RtcStandInEngine.h"
#include "RtcStandInSeam.h"

#include <QAtomicInteger>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace agora::rtc;

namespace {

struct Listed
{
    QByteArray name;
    QByteArray id;
};

// Copies each device the collection answers with 0 for, skipping indexes that fail. It then probes
// one index past the end and appends a marker entry unless that probe gives -kErrInvalidArgument,
// so a missing bound check shows up as an extra device in the count. A null collection yields an
// empty list; any other collection is released here and must not be used afterwards.
template <class Collection> QVector<Listed> list(Collection* collection)
{
    QVector<Listed> devices;
    if (collection == nullptr)
        return devices;
    for (int i = 0; i < collection->getCount(); ++i) {
        // Buffers are kDeviceTextBytes long, the length longNamesAreCut expects names to be cut
        // to.
        char name[kDeviceTextBytes];
        char id[kDeviceTextBytes];
        if (collection->getDevice(i, name, id) == 0)
            devices.append(Listed{name, id});
    }
    char name[kDeviceTextBytes];
    char id[kDeviceTextBytes];
    if (collection->getDevice(collection->getCount(), name, id) != -kErrInvalidArgument)
        devices.append(Listed{"index past the end answered", ""});
    collection->release();
    return devices;
}

// The devices of one kind through the engine's managers, and the current one.
struct Kind
{
    IRtcEngine* engine;
    // Compared with kCaptureDevice and kPlayoutDevice; any other value is treated as recording.
    int type;

    QVector<Listed> devices() const
    {
        if (type == kCaptureDevice) {
            agora::rtc::InterfaceHandle<IVideoDeviceManager> video;
            video.queryInterface(engine, kVideoDeviceManagerId);
            return list(video->enumerateVideoDevices());
        }
        agora::rtc::InterfaceHandle<IAudioDeviceManager> audio;
        audio.queryInterface(engine, kAudioDeviceManagerId);
        return list(type == kPlayoutDevice ? audio->enumeratePlaybackDevices()
                                                 : audio->enumerateRecordingDevices());
    }

    int setCurrent(const char* id) const
    {
        if (type == kCaptureDevice) {
            agora::rtc::InterfaceHandle<IVideoDeviceManager> video;
            video.queryInterface(engine, kVideoDeviceManagerId);
            return video->setDevice(id);
        }
        agora::rtc::InterfaceHandle<IAudioDeviceManager> audio;
        audio.queryInterface(engine, kAudioDeviceManagerId);
        return type == kPlayoutDevice ? audio->setPlaybackDevice(id) : audio->setRecordingDevice(id);
    }

    QByteArray current() const
    {
        // Prefilled with "unset" because the getters' results are ignored, so a getter that writes
        // nothing leaves a visible marker.
        char id[kDeviceTextBytes] = "unset";
        if (type == kCaptureDevice) {
            agora::rtc::InterfaceHandle<IVideoDeviceManager> video;
            video.queryInterface(engine, kVideoDeviceManagerId);
            video->getDevice(id);
        } else {
            agora::rtc::InterfaceHandle<IAudioDeviceManager> audio;
            audio.queryInterface(engine, kAudioDeviceManagerId);
            if (type == kPlayoutDevice)
                audio->getPlaybackDevice(id);
            else
                audio->getRecordingDevice(id);
        }
        // Copies up to the first zero byte, so an empty id written by the getter comes back as an
        // empty QByteArray.
        return id;
    }
};

} // namespace

// The machine's devices as the engine lists them, their changes, and the three device tests.
class tst_RtcDevices : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void defaultsAreListed_data();
    void defaultsAreListed();
    void plugAndUnplugAreAnnounced_data();
    void plugAndUnplugAreAnnounced();
    void longNamesAreCut();
    void recordingTestReportsTheMicrophone();
    void cameraTestRunsTheCamera();
    void playbackTestPlaysOutInTime();
    void playbackTestNeedsAReadableFile_data();
    void playbackTestNeedsAReadableFile();

private:
    // A member of the test object, so it lives for the whole suite; each row therefore writes a
    // file under its own name.
    QTemporaryDir m_dir;
};

void tst_RtcDevices::init()
{
    RtcStandInSeam::reset();
    QVERIFY(m_dir.isValid());
}

void tst_RtcDevices::cleanup()
{
    RtcStandInSeam::reset();
}

void tst_RtcDevices::defaultsAreListed_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("id");
    QTest::newRow("speaker") << int(kPlayoutDevice) << QByteArray("standin-speaker-0");
    QTest::newRow("microphone") << int(kRecordingDevice) << QByteArray("standin-microphone-0");
    QTest::newRow("camera") << int(kCaptureDevice) << QByteArray("standin-camera-0");
}

void tst_RtcDevices::defaultsAreListed()
{
    QFETCH(int, type);
    QFETCH(QByteArray, id);
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    const Kind kind{peer.engine(), type};
    const QVector<Listed> devices = kind.devices();
    QCOMPARE(devices.size(), 1);
    QCOMPARE(devices.at(0).id, id);
    QVERIFY(devices.at(0).name.startsWith("Stand-in"));
    QCOMPARE(kind.current(), id);
    // An unknown id is refused, and the current device stays as it was.
    QCOMPARE(kind.setCurrent("no-such-device"), -kErrInvalidArgument);
    QCOMPARE(kind.current(), id);
}

void tst_RtcDevices::plugAndUnplugAreAnnounced_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("callback");
    QTest::newRow("speaker") << int(kPlayoutDevice) << QByteArray("AudioDeviceStateChanged");
    QTest::newRow("microphone") << int(kRecordingDevice) << QByteArray("AudioDeviceStateChanged");
    QTest::newRow("camera") << int(kCaptureDevice) << QByteArray("VideoDeviceStateChanged");
}

void tst_RtcDevices::plugAndUnplugAreAnnounced()
{
    QFETCH(int, type);
    QFETCH(QByteArray, callback);
    RtcPeer a;
    RtcPeer b;
    QCOMPARE(a.initialize(), 0);
    QCOMPARE(b.initialize(), 0);
    const auto mediaType = static_cast<DeviceKind>(type);
    // Builds a predicate for events about usb-1 whose argument 2 equals the given state, passed as
    // text and compared after toInt.
    auto about = [](const char* state) {
        return [state](const RtcEvent& e) {
            return e.args.at(0).toString() == QLatin1String("usb-1") &&
                   e.args.at(2).toInt() == QByteArray(state).toInt();
        };
    };

    RtcStandInSeam::plugDevice(mediaType, "usb-1", "USB Device");
    for (RtcPeer* peer : {&a, &b}) {
        // Both engines must hear of the plug, not just the one listed below.
        const RtcEvent plugged = peer->timeline().waitFor(callback, about("1"));
        QVERIFY(plugged.seq >= 0);
        QCOMPARE(plugged.args.at(1).toInt(), type);
    }
    const Kind kind{a.engine(), type};
    QCOMPARE(kind.devices().size(), 2);
    QCOMPARE(kind.devices().at(1).name, QByteArray("USB Device"));
    QCOMPARE(kind.setCurrent("usb-1"), 0);
    QCOMPARE(kind.current(), QByteArray("usb-1"));

    RtcStandInSeam::unplugDevice(mediaType, "usb-1");
    // The unplug is announced with state 8; only a's timeline is checked for it.
    QVERIFY(a.timeline().waitFor(callback, about("8")).seq >= 0);
    QCOMPARE(kind.devices().size(), 1);
    // The engine whose device went has none of its kind until another is chosen; the other keeps its own.
    QCOMPARE(kind.current(), QByteArray());
    QCOMPARE((Kind{b.engine(), type}.current().startsWith("standin-")), true);
    // Once unplugged, the id can no longer be chosen.
    QCOMPARE(kind.setCurrent("usb-1"), -kErrInvalidArgument);
}

void tst_RtcDevices::longNamesAreCut()
{
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    // A 600-byte name is longer than the buffer, so the listing must cut it to kDeviceTextBytes -
    // 1 bytes, leaving room for the terminating zero.
    RtcStandInSeam::plugDevice(kRecordingDevice, "long", std::string(600, 'n'));
    const QVector<Listed> devices = Kind{peer.engine(), kRecordingDevice}.devices();
    QCOMPARE(devices.size(), 2);
    QCOMPARE(devices.at(1).name, QByteArray(kDeviceTextBytes - 1, 'n'));
}

void tst_RtcDevices::recordingTestReportsTheMicrophone()
{
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    agora::rtc::InterfaceHandle<IAudioDeviceManager> audio;
    QVERIFY(audio.queryInterface(peer.engine(), kAudioDeviceManagerId));
    QCOMPARE(audio->startRecordingDeviceTest(5), -kErrInvalidArgument);
    QCOMPARE(audio->startRecordingDeviceTest(20), 0);

    // Outside any channel: the local level alone, as uid 0 and as the total.
    auto localOnly = [](const RtcEvent& e) {
        const QVariantMap volumes = e.args.at(0).toMap();
        // Matches an event holding exactly one level, keyed "0", that equals the total in argument
        // 1.
        return volumes.size() == 1 && volumes.value(QStringLiteral("0")).toInt() == e.args.at(1).toInt();
    };
    const RtcEvent heard = peer.timeline().waitFor(
        "AudioVolumeIndication", [&](const RtcEvent& e) { return localOnly(e) && e.args.at(1).toInt() > 0; });
    QVERIFY(heard.seq >= 0);

    // Waits for at least one indication after the mark, then requires every indication since the
    // mark to be local-only with level 0; a timeout gives false.
    auto silentAfter = [&](qint64 mark) {
        if (peer.timeline().waitFor("AudioVolumeIndication", nullptr, mark).seq < 0)
            return false;
        for (const RtcEvent& e : peer.timeline().events("AudioVolumeIndication", mark)) {
            if (!localOnly(e) || e.args.at(1).toInt() != 0)
                return false;
        }
        return true;
    };
    QCOMPARE(peer.setInt("che.audio.record.signal.volume", 0), 0);
    QVERIFY(silentAfter(peer.syncPoint()));
    QCOMPARE(peer.setInt("che.audio.record.signal.volume", 100), 0);
    // The volume is restored first, so the silence checked next can come only from the unplugged
    // microphone.
    RtcStandInSeam::unplugDevice(kRecordingDevice, "standin-microphone-0");
    QVERIFY(silentAfter(peer.syncPoint()));
    QCOMPARE(audio->stopRecordingDeviceTest(), 0);
}

void tst_RtcDevices::cameraTestRunsTheCamera()
{
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    agora::rtc::InterfaceHandle<IVideoDeviceManager> video;
    QVERIFY(video.queryInterface(peer.engine(), kVideoDeviceManagerId));
    // No preview and no channel: the test alone runs the camera.
    QCOMPARE(video->startDeviceTest(nullptr), 0);
    const RtcEvent frame = peer.timeline().waitFor("CaptureFrame");
    QVERIFY(frame.seq >= 0);
    QCOMPARE(frame.args.at(0).toInt(), 320);
    QCOMPARE(video->stopDeviceTest(), 0);
    peer.syncPoint();
    QCOMPARE(video->startDeviceTest(nullptr), 0);
    // Starting again after a stop must open the camera a second time, giving a second CameraReady.
    QTRY_COMPARE_WITH_TIMEOUT(peer.timeline().count("CameraReady"), 2, RtcTimeline::kWaitMs);
}

void tst_RtcDevices::playbackTestPlaysOutInTime()
{
    const QString wav = m_dir.filePath(QStringLiteral("second.wav"));
    QVERIFY(TestAudioFile::writeSineWav(wav, 1000));
    QAtomicInteger<qint64> now(50000);
    // The position is taken from this clock, so it can be stepped exactly; the value is atomic
    // because the clock may be read off the test's thread.
    RtcStandInSeam::setClock([&now] { return int64_t(now.loadAcquire()); });
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    agora::rtc::InterfaceHandle<IAudioDeviceManager> audio;
    QVERIFY(audio.queryInterface(peer.engine(), kAudioDeviceManagerId));
    QCOMPARE(RtcStandInSeam::playbackTestPositionMs(peer.engine()), -1);
    QCOMPARE(audio->startPlaybackDeviceTest(wav.toUtf8().constData()), 0);
    // It plays from when its file is open (off the caller's thread).
    QTRY_COMPARE_WITH_TIMEOUT(RtcStandInSeam::playbackTestPositionMs(peer.engine()), 0, RtcTimeline::kWaitMs);
    now.fetchAndAddOrdered(400);
    // The position counts from when the file opened: opened at 50000, the clock now reads 50400,
    // which gives 400.
    QCOMPARE(RtcStandInSeam::playbackTestPositionMs(peer.engine()), 400);
    now.fetchAndAddOrdered(5000);
    // The clock is now 5400 ms past the open, but the position stops at 1000, the length of the
    // file written above.
    QCOMPARE(RtcStandInSeam::playbackTestPositionMs(peer.engine()), 1000);
    QCOMPARE(audio->stopPlaybackDeviceTest(), 0);
    QCOMPARE(RtcStandInSeam::playbackTestPositionMs(peer.engine()), -1);
    RtcStandInSeam::setClock(nullptr);
}

void tst_RtcDevices::playbackTestNeedsAReadableFile_data()
{
    // A file that is missing or empty is refused by the call; one that holds no sound is found out
    // once opened, off the caller's thread, and reported with onError.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("refusedByTheCall");
    QTest::newRow("missing file") << QStringLiteral("missing.wav") << QByteArray() << true;
    QTest::newRow("text file") << QStringLiteral("notes.wav") << QByteArray("not a sound at all\n") << false;
    QTest::newRow("empty file") << QStringLiteral("empty.mp3") << QByteArray("") << true;
}

void tst_RtcDevices::playbackTestNeedsAReadableFile()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(bool, refusedByTheCall);
    const QString path = m_dir.filePath(name);
    // A null content means the file is never created; the empty but non-null row creates a
    // zero-length file.
    if (!content.isNull()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    agora::rtc::InterfaceHandle<IAudioDeviceManager> audio;
    QVERIFY(audio.queryInterface(peer.engine(), kAudioDeviceManagerId));
    QCOMPARE(audio->startPlaybackDeviceTest(path.toUtf8().constData()), refusedByTheCall ? -kErrInvalidArgument : 0);
    if (!refusedByTheCall) {
        const RtcEvent error = peer.timeline().waitFor("Error");
        QVERIFY(error.seq >= 0);
        QCOMPARE(error.args.at(0).toInt(), int(kErrInvalidArgument));
    }
    QCOMPARE(RtcStandInSeam::playbackTestPositionMs(peer.engine()), -1);
    peer.syncPoint();
    // A late failure must be reported exactly once, and a refused call not at all.
    QCOMPARE(peer.timeline().count("Error"), refusedByTheCall ? 0 : 1);
}

QTEST_GUILESS_MAIN(tst_RtcDevices)
#include "tst_rtcdevices.moc"
