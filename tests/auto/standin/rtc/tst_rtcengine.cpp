#include "NamedFileAdversary.h"
#include "RtcPeer.h"

#include "RtcStandInEngine.h"
#include "RtcStandInSeam.h"

#include <QAtomicInteger>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <sys/stat.h>

using namespace agora::rtc;

using EngineCall = std::function<int(IRtcEngine*)>;
// Lets std::function values sit in QTest data columns and be read back with QFETCH.
Q_DECLARE_METATYPE(EngineCall)

namespace {

// Nothing listens on port 1 of the loopback: joins are accepted and keep trying to connect.
const char* const kDeadService = "ws://127.0.0.1:1";

// Queries by hand with a raw out pointer, gives whatever came back to a handle, and returns the
// raw result code so rows can compare it with an expected error; out starts null, so a refused
// query leaves the handle empty.
int queryParameters(IRtcEngine* engine)
{
    agora::rtc::InterfaceHandle<IEngineParameter> parameters;
    void* out = nullptr;
    const int rc = engine->queryInterface(kEngineParameterId, &out);
    parameters.reset(static_cast<IEngineParameter*>(out));
    return rc;
}

} // namespace

// The engine's calls as far as they need no service: their checks, their results before
// initialisation, refusals through the seam, and the data stream's limits.
class tst_RtcEngine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void callsBeforeInitializeAnswerNotInitialised_data();
    void callsBeforeInitializeAnswerNotInitialised();
    void initializeChecksTheApplicationId_data();
    void initializeChecksTheApplicationId();
    void secondInitializeIsRefused();
    void queryInterfaceHandsOutEachInterface_data();
    void queryInterfaceHandsOutEachInterface();
    void interfacesOutliveTheEngine();
    void refusedCallAnswersItsResult_data();
    void refusedCallAnswersItsResult();
    void refusalForEveryEngineReachesLaterOnes();
    void joinChecks_data();
    void joinChecks();
    void videoProfileChecks_data();
    void videoProfileChecks();
    void previewNeedsVideo();
    void streamMessageChecks_data();
    void streamMessageChecks();
    void streamRateLimits();
    void streamCountLimit();
    void streamNeedsAChannel();
    void logFileNeverHoldsTheKey();
    void logFileNameTaken_data();
    void logFileNameTaken();
};

void tst_RtcEngine::init()
{
    RtcStandInSeam::reset();
    RtcStandInSeam::setServiceUrl(nullptr, kDeadService);
}

void tst_RtcEngine::cleanup()
{
    RtcStandInSeam::reset();
}

void tst_RtcEngine::callsBeforeInitializeAnswerNotInitialised_data()
{
    // Each row makes one call on an engine that was created but never initialised, and every row
    // must answer -kErrNotInitialized.
    QTest::addColumn<EngineCall>("call");
    QTest::newRow("setChannelProfile") << EngineCall([](IRtcEngine* e) { return e->setChannelProfile(0); });
    QTest::newRow("setAudioProfile") << EngineCall([](IRtcEngine* e) { return e->setAudioProfile(0, 2); });
    QTest::newRow("enableVideo") << EngineCall([](IRtcEngine* e) { return e->enableVideo(); });
    QTest::newRow("setVideoProfile") << EngineCall([](IRtcEngine* e) { return e->setVideoProfile(40, false); });
    QTest::newRow("startPreview") << EngineCall([](IRtcEngine* e) { return e->startPreview(); });
    QTest::newRow("stopPreview") << EngineCall([](IRtcEngine* e) { return e->stopPreview(); });
    QTest::newRow("joinChannel") << EngineCall([](IRtcEngine* e) { return e->joinChannel("k", "c", nullptr, 1); });
    QTest::newRow("leaveChannel") << EngineCall([](IRtcEngine* e) { return e->leaveChannel(); });
    QTest::newRow("createDataStream") << EngineCall([](IRtcEngine* e) {
        int id = 0;
        return e->createDataStream(&id, true, true);
    });
    QTest::newRow("sendStreamMessage") << EngineCall([](IRtcEngine* e) { return e->sendStreamMessage(1, "x", 1); });
    QTest::newRow("queryInterface") << EngineCall(queryParameters);
}

void tst_RtcEngine::callsBeforeInitializeAnswerNotInitialised()
{
    QFETCH(EngineCall, call);
    RtcPeer peer;
    // RtcPeer's engine exists before initialize, so the call reaches the engine's own check for
    // it.
    QCOMPARE(call(peer.engine()), -kErrNotInitialized);
}

void tst_RtcEngine::initializeChecksTheApplicationId_data()
{
    QTest::addColumn<QByteArray>("appId");
    QTest::addColumn<bool>("null");
    QTest::addColumn<int>("expected");
    // Only letters and digits pass; null, empty, a dash or a colon each give -kErrInvalidAppId.
    QTest::newRow("letters and digits") << QByteArray("tolvane42") << false << 0;
    QTest::newRow("null") << QByteArray() << true << int(-kErrInvalidAppId);
    QTest::newRow("empty") << QByteArray("") << false << int(-kErrInvalidAppId);
    QTest::newRow("with a dash") << QByteArray("tol-vane") << false << int(-kErrInvalidAppId);
    QTest::newRow("with a colon") << QByteArray("1:tolvane") << false << int(-kErrInvalidAppId);
}

void tst_RtcEngine::initializeChecksTheApplicationId()
{
    QFETCH(QByteArray, appId);
    QFETCH(bool, null);
    QFETCH(int, expected);
    RtcPeer peer;
    RtcEngineContext context;
    // The null row passes nullptr explicitly, because constData of a null QByteArray still points
    // to an empty string.
    context.appId = null ? nullptr : appId.constData();
    QCOMPARE(peer.engine()->initialize(context), expected);
    // Only a successful initialisation makes the engine usable.
    QCOMPARE(peer.engine()->enableVideo(), expected == 0 ? 0 : int(-kErrNotInitialized));
}

void tst_RtcEngine::secondInitializeIsRefused()
{
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    RtcEngineContext context;
    context.appId = "other1";
    QCOMPARE(peer.engine()->initialize(context), -kErrRefused);
    // getVersion fills build through the pointer, and a positive value shows it was written.
    int build = 0;
    QVERIFY(QByteArray(peer.engine()->getVersion(&build)).startsWith("2.4.0"));
    QVERIFY(build > 0);
}

void tst_RtcEngine::queryInterfaceHandsOutEachInterface_data()
{
    QTest::addColumn<int>("iid");
    QTest::addColumn<int>("expected");
    QTest::newRow("audio device manager") << int(kAudioDeviceManagerId) << 0;
    QTest::newRow("video device manager") << int(kVideoDeviceManagerId) << 0;
    QTest::newRow("engine parameters") << int(kEngineParameterId) << 0;
    QTest::newRow("media engine") << int(kMediaEngineId) << 0;
    // Ids outside the four known interfaces, here 5 and 0, are not supported.
    QTest::newRow("unknown 5") << 5 << int(-kErrNotSupported);
    QTest::newRow("unknown 0") << 0 << int(-kErrNotSupported);
}

void tst_RtcEngine::queryInterfaceHandsOutEachInterface()
{
    QFETCH(int, iid);
    QFETCH(int, expected);
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    // Starts as a non-null marker, so the next check sees whether a refused query clears it to
    // null.
    void* out = reinterpret_cast<void*>(0x1);
    QCOMPARE(peer.engine()->queryInterface(static_cast<InterfaceId>(iid), &out), expected);
    QCOMPARE(out != nullptr, expected == 0);
    // Each handed-out interface is released through its own type, since out is only a void
    // pointer.
    switch (iid) {
    case kAudioDeviceManagerId: static_cast<IAudioDeviceManager*>(out)->release(); break;
    case kVideoDeviceManagerId: static_cast<IVideoDeviceManager*>(out)->release(); break;
    case kEngineParameterId: static_cast<IEngineParameter*>(out)->release(); break;
    case kMediaEngineId: static_cast<agora::media::IMediaHub*>(out)->release(); break;
    default: break;
    }
    // A null out pointer is refused as an invalid argument even for a known interface.
    QCOMPARE(peer.engine()->queryInterface(kMediaEngineId, nullptr), -kErrInvalidArgument);
}

void tst_RtcEngine::interfacesOutliveTheEngine()
{
    // Created without RtcPeer so the test itself decides when the engine is released, while
    // interfaces are still held.
    IRtcEngine* engine = createAgoraRtcEngine();
    RtcEngineContext context;
    context.appId = RtcPeer::kAppId;
    QCOMPARE(engine->initialize(context), 0);
    agora::rtc::InterfaceHandle<IEngineParameter> parameters;
    agora::rtc::InterfaceHandle<IAudioDeviceManager> audio;
    agora::rtc::InterfaceHandle<IVideoDeviceManager> video;
    agora::rtc::InterfaceHandle<agora::media::IMediaHub> media;
    QVERIFY(parameters.queryInterface(engine, kEngineParameterId));
    QVERIFY(audio.queryInterface(engine, kAudioDeviceManagerId));
    QVERIFY(video.queryInterface(engine, kVideoDeviceManagerId));
    QVERIFY(media.queryInterface(engine, kMediaEngineId));
    engine->release();

    // Each interface still held stays callable after the engine's release and answers as if
    // uninitialised: -kErrNotInitialized, or a null collection for enumerations.
    QCOMPARE(parameters->setBool("rtc.audio.mute_me", true), -kErrNotInitialized);
    int value = 0;
    QCOMPARE(parameters->getInt("che.audio.record.signal.volume", value), -kErrNotInitialized);
    QVERIFY(audio->enumerateRecordingDevices() == nullptr);
    QCOMPARE(audio->startRecordingDeviceTest(50), -kErrNotInitialized);
    QVERIFY(video->enumerateVideoDevices() == nullptr);
    QCOMPARE(video->startDeviceTest(nullptr), -kErrNotInitialized);
    QCOMPARE(media->registerVideoFrameObserver(nullptr), -kErrNotInitialized);
    // The released engine is gone from the seam's list although its interfaces are still held.
    QVERIFY(RtcStandInSeam::engines().empty());
}

void tst_RtcEngine::refusedCallAnswersItsResult_data()
{
    QTest::addColumn<QByteArray>("refused");
    QTest::addColumn<EngineCall>("call");
    QTest::addColumn<EngineCall>("neighbour"); // a call the refusal must not reach
    // Wraps a call on the parameter interface; -1000 marks a failed query, so it cannot be
    // mistaken for the refusal's -42 or for success.
    auto parameter = [](std::function<int(IEngineParameter&)> f) {
        return EngineCall([f](IRtcEngine* e) {
            agora::rtc::InterfaceHandle<IEngineParameter> p;
            return p.queryInterface(e, kEngineParameterId) ? f(*p.get()) : -1000;
        });
    };
    auto audio = [](std::function<int(IAudioDeviceManager&)> f) {
        return EngineCall([f](IRtcEngine* e) {
            agora::rtc::InterfaceHandle<IAudioDeviceManager> m;
            return m.queryInterface(e, kAudioDeviceManagerId) ? f(*m.get()) : -1000;
        });
    };
    // A null collection becomes -42, the value the refusal is given, so a refused enumeration
    // compares equal to it; a real collection is released and gives 0.
    auto collection = [](IAudioDeviceList* c) {
        if (c == nullptr)
            return -42;
        c->release();
        return 0;
    };

    // A refusal is filed under the call's name, optionally followed by a colon and the one
    // argument it is limited to, as the setInt, setParameters and queryInterface rows show.
    QTest::newRow("joinChannel") << QByteArray("joinChannel")
                                 << EngineCall([](IRtcEngine* e) { return e->joinChannel("k", "c", nullptr, 7); })
                                 << EngineCall([](IRtcEngine* e) { return e->startPreview(); });
    QTest::newRow("setInt of one key")
        << QByteArray("setInt:che.audio.record.signal.volume")
        << parameter([](IEngineParameter& p) { return p.setInt("che.audio.record.signal.volume", 50); })
        << parameter([](IEngineParameter& p) { return p.setInt("che.audio.playout.signal.volume", 50); });
    // A JSON text naming the refused member among others is refused as a whole, while setBool on
    // that same key must not be caught.
    QTest::newRow("setParameters of one member")
        << QByteArray("setParameters:che.audio.mute_me") << parameter([](IEngineParameter& p) {
               return p.setParameters("{\"rtc.audio.mute_me\":true,\"che.audio.mute_me\":true}");
           })
        << parameter([](IEngineParameter& p) { return p.setBool("che.audio.mute_me", true); });
    // Refusing the query for one interface id leaves queries for other interfaces working.
    QTest::newRow("queryInterface of parameters") << QByteArray("queryInterface:3") << EngineCall(queryParameters)
                                                  << audio([](IAudioDeviceManager&) { return 0; });
    QTest::newRow("enumerateRecordingDevices")
        << QByteArray("enumerateRecordingDevices")
        << audio([=](IAudioDeviceManager& m) { return collection(m.enumerateRecordingDevices()); })
        << audio([=](IAudioDeviceManager& m) { return collection(m.enumeratePlaybackDevices()); });
    QTest::newRow("startRecordingDeviceTest")
        << QByteArray("startRecordingDeviceTest")
        << audio([](IAudioDeviceManager& m) { return m.startRecordingDeviceTest(100); })
        << audio([](IAudioDeviceManager& m) { return m.stopRecordingDeviceTest(); });
}

void tst_RtcEngine::refusedCallAnswersItsResult()
{
    QFETCH(QByteArray, refused);
    QFETCH(EngineCall, call);
    QFETCH(EngineCall, neighbour);
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    // The refused call must return the -42 given here instead of running, and the neighbour must
    // run normally.
    RtcStandInSeam::refuseCall(peer.engine(), refused.toStdString(), -42);
    QCOMPARE(call(peer.engine()), -42);
    QCOMPARE(neighbour(peer.engine()), 0);
    // Allowing the name again restores the normal result for the same call.
    RtcStandInSeam::allowCall(peer.engine(), refused.toStdString());
    QCOMPARE(call(peer.engine()), 0);
}

void tst_RtcEngine::refusalForEveryEngineReachesLaterOnes()
{
    // With a null engine the refusal covers every engine, including those created after it.
    RtcStandInSeam::refuseCall(nullptr, "initialize", -3);
    {
        RtcPeer peer;
        QCOMPARE(peer.initialize(), -3);
    }
    RtcStandInSeam::allowCall(nullptr, "initialize");
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
}

void tst_RtcEngine::joinChecks_data()
{
    QTest::addColumn<QByteArray>("channel");
    QTest::addColumn<QByteArray>("serviceUrl");
    QTest::addColumn<bool>("joinTwice");
    QTest::addColumn<int>("expected");
    QTest::newRow("accepted") << QByteArray("room1") << QByteArray(kDeadService) << false << 0;
    // The channel name must be 1 to 64 bytes: empty and 65 bytes are refused, 64 is accepted.
    QTest::newRow("empty channel") << QByteArray("") << QByteArray(kDeadService) << false
                                   << int(-kErrInvalidChannelName);
    QTest::newRow("65-byte channel") << QByteArray(65, 'c') << QByteArray(kDeadService) << false
                                     << int(-kErrInvalidChannelName);
    QTest::newRow("64-byte channel") << QByteArray(64, 'c') << QByteArray(kDeadService) << false << 0;
    QTest::newRow("already in a channel")
        << QByteArray("room1") << QByteArray(kDeadService) << true << int(-kErrAlreadyInChannel);
    // An http address is refused with -kErrNotReady, while the ws address at the same port is
    // accepted.
    QTest::newRow("http address") << QByteArray("room1") << QByteArray("http://127.0.0.1:1") << false
                                  << int(-kErrNotReady);
}

void tst_RtcEngine::joinChecks()
{
    QFETCH(QByteArray, channel);
    QFETCH(QByteArray, serviceUrl);
    QFETCH(bool, joinTwice);
    QFETCH(int, expected);
    // Set before the peer exists, so this engine uses the row's address.
    RtcStandInSeam::setServiceUrl(nullptr, serviceUrl.toStdString());
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    // A first join to another channel makes the row's join find the engine already in one.
    if (joinTwice)
        QCOMPARE(peer.engine()->joinChannel("key", "other", nullptr, 5), 0);
    QCOMPARE(peer.engine()->joinChannel("key", channel.constData(), nullptr, 5), expected);
    // A leave ends the join, so the next one is accepted again.
    QCOMPARE(peer.engine()->leaveChannel(), 0);
    // A LeaveChannel event follows only when some join was accepted, either the row's own or the
    // first one in the twice row.
    if (expected == 0 || joinTwice) {
        QVERIFY(peer.timeline().waitFor("LeaveChannel").seq >= 0);
        QCOMPARE(peer.engine()->joinChannel("key", "room2", nullptr, 5), 0);
    }
}

void tst_RtcEngine::videoProfileChecks_data()
{
    QTest::addColumn<int>("profile");
    QTest::addColumn<int>("expected");
    // Only the listed values 20, 40 and 60 pass; 45, which lies between them, and -1 are refused.
    QTest::newRow("20") << 20 << 0;
    QTest::newRow("40") << 40 << 0;
    QTest::newRow("60") << 60 << 0;
    QTest::newRow("45") << 45 << int(-kErrInvalidArgument);
    QTest::newRow("-1") << -1 << int(-kErrInvalidArgument);
}

void tst_RtcEngine::videoProfileChecks()
{
    QFETCH(int, profile);
    QFETCH(int, expected);
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    QCOMPARE(peer.engine()->setVideoProfile(profile, false), expected);
}

void tst_RtcEngine::previewNeedsVideo()
{
    IRtcEngine* engine = createAgoraRtcEngine();
    RtcEngineContext context;
    context.appId = RtcPeer::kAppId;
    QCOMPARE(engine->initialize(context), 0);
    // startPreview is refused with -kErrNotReady until enableVideo has been called on this engine.
    QCOMPARE(engine->startPreview(), -kErrNotReady);
    QCOMPARE(engine->enableVideo(), 0);
    QCOMPARE(engine->startPreview(), 0);
    engine->release();
}

void tst_RtcEngine::streamMessageChecks_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("knownStream");
    QTest::addColumn<bool>("nullData");
    QTest::addColumn<int>("expected");
    // The length must be 1 to 1024 bytes, the data non-null and the stream one this engine
    // created.
    QTest::newRow("1 byte") << 1 << true << false << 0;
    QTest::newRow("1024 bytes") << 1024 << true << false << 0;
    QTest::newRow("1025 bytes") << 1025 << true << false << int(-kErrInvalidArgument);
    QTest::newRow("empty") << 0 << true << false << int(-kErrInvalidArgument);
    QTest::newRow("null data") << 4 << true << true << int(-kErrInvalidArgument);
    QTest::newRow("unknown stream") << 4 << false << false << int(-kErrInvalidArgument);
}

void tst_RtcEngine::streamMessageChecks()
{
    QFETCH(int, length);
    QFETCH(bool, knownStream);
    QFETCH(bool, nullData);
    QFETCH(int, expected);
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    QCOMPARE(peer.engine()->joinChannel("key", "room", nullptr, 9), 0);
    int streamId = -1;
    QCOMPARE(peer.engine()->createDataStream(&streamId, true, true), 0);
    // At least one byte is allocated, so the empty row still passes a non-null pointer and is
    // refused for its length alone.
    const QByteArray data(std::max(length, 1), 'm');
    // streamId + 1 was never handed out, since only one stream exists.
    QCOMPARE(peer.engine()->sendStreamMessage(knownStream ? streamId : streamId + 1,
                                              nullData ? nullptr : data.constData(), size_t(length)),
             expected);
}

void tst_RtcEngine::streamRateLimits()
{
    QAtomicInteger<qint64> now(1000000);
    // The limits are measured on this clock, so each budget renews exactly when the test steps it.
    RtcStandInSeam::setClock([&now] { return int64_t(now.loadAcquire()); });
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    QCOMPARE(peer.engine()->joinChannel("key", "room", nullptr, 9), 0);
    int small = -1;
    int large = -1;
    QCOMPARE(peer.engine()->createDataStream(&small, true, true), 0);
    QCOMPARE(peer.engine()->createDataStream(&large, true, true), 0);

    // 30 messages a second on one stream; the others have budgets of their own.
    for (int i = 0; i < 30; ++i)
        QCOMPARE(peer.engine()->sendStreamMessage(small, "x", 1), 0);
    // The 31st message within the same second is refused.
    QCOMPARE(peer.engine()->sendStreamMessage(small, "x", 1), -kErrTooOften);
    // 6144 bytes a second.
    const QByteArray kilobyte(1024, 'k');
    // Six 1024-byte messages reach 6144 bytes exactly, and seven messages is far below the
    // 30-message limit, so the refusal that follows can come only from the byte budget.
    for (int i = 0; i < 6; ++i)
        QCOMPARE(peer.engine()->sendStreamMessage(large, kilobyte.constData(), 1024), 0);
    QCOMPARE(peer.engine()->sendStreamMessage(large, "x", 1), -kErrTooOften);

    now.fetchAndAddOrdered(999);
    // 999 ms after the first sends the second has not passed; one more ms, at 1001000, renews the
    // budget of 30 messages and 6144 bytes.
    QCOMPARE(peer.engine()->sendStreamMessage(small, "x", 1), -kErrTooOften);
    now.fetchAndAddOrdered(1);
    QCOMPARE(peer.engine()->sendStreamMessage(small, "x", 1), 0);
    // The large stream's byte budget renews at the same moment.
    QCOMPARE(peer.engine()->sendStreamMessage(large, kilobyte.constData(), 1024), 0);
    // Hands back the real clock, so later tests do not read the stepped one.
    RtcStandInSeam::setClock(nullptr);
}

void tst_RtcEngine::streamCountLimit()
{
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    QCOMPARE(peer.engine()->joinChannel("key", "room", nullptr, 9), 0);
    QSet<int> ids;
    // Five streams can be made, each with a distinct id; a sixth is refused, as is a null id
    // pointer.
    for (int i = 0; i < 5; ++i) {
        int id = -1;
        QCOMPARE(peer.engine()->createDataStream(&id, true, true), 0);
        ids.insert(id);
    }
    QCOMPARE(ids.size(), 5);
    int id = -1;
    QCOMPARE(peer.engine()->createDataStream(&id, true, true), -kErrInvalidArgument);
    QCOMPARE(peer.engine()->createDataStream(nullptr, true, true), -kErrInvalidArgument);
}

void tst_RtcEngine::streamNeedsAChannel()
{
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    int id = -1;
    // A stream needs a join in progress; before any join the call is not ready.
    QCOMPARE(peer.engine()->createDataStream(&id, true, true), -kErrNotReady);
    QCOMPARE(peer.engine()->joinChannel("key", "room", nullptr, 9), 0);
    QCOMPARE(peer.engine()->createDataStream(&id, true, true), 0);
    QCOMPARE(peer.engine()->leaveChannel(), 0);
    // The streams of a join end with it.
    QCOMPARE(peer.engine()->sendStreamMessage(id, "x", 1), -kErrNotReady);
    QCOMPARE(peer.engine()->joinChannel("key", "room", nullptr, 9), 0);
    // After a new join the old id is unknown, so the answer changes from not ready to invalid
    // argument.
    QCOMPARE(peer.engine()->sendStreamMessage(id, "x", 1), -kErrInvalidArgument);
}

void tst_RtcEngine::logFileNeverHoldsTheKey()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("rtc.log"));
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    // The log file is set before the join so the join and leave are written to it.
    QCOMPARE(peer.setString("rtc.log_file", path.toUtf8().constData()), 0);
    // The key contains "secretmac"; the checks below require that text and the app id to be absent
    // from the log while the join and leave lines are present.
    QCOMPARE(peer.engine()->joinChannel("1:tolvaneTest1:99:secretmac", "logroom", nullptr, 9), 0);
    QCOMPARE(peer.engine()->leaveChannel(), 0);
    QVERIFY(peer.timeline().waitFor("LeaveChannel").seq >= 0);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // QVERIFY2 prints the whole log text if the line is missing.
    QVERIFY2(text.contains("joinChannel logroom"), text.constData());
    QVERIFY(text.contains("left the channel"));
    QVERIFY(!text.contains("secretmac"));
    QVERIFY(!text.contains(RtcPeer::kAppId));
    // A folder that does not exist cannot take the log; the call says so.
    QCOMPARE(peer.setString("rtc.log_file", dir.filePath(QStringLiteral("missing/rtc.log")).toUtf8().constData()),
             -kErrInvalidArgument);
}

void tst_RtcEngine::logFileNameTaken_data()
{
    // Each row names, in column planted, the kind of object placed at the log's path before the
    // engine is told to use it.
    NamedFileAdversary::addWrittenNameRows();
}

// The log is never written through a link standing at its name (its target neither made nor written)
// nor into a FIFO, which would hold the call: the call refuses the name.
void tst_RtcEngine::logFileNameTaken()
{
    QFETCH(QString, planted);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("rtc.log"));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    // 300 bytes of known content let the test tell whether a link's target was written to.
    const QByteArray outsideBytes(300, 'o');
    // An empty string back means the object is in place; otherwise the failing compare shows the
    // message.
    QCOMPARE(NamedFileAdversary::placeAtWrittenName(planted, path, outside, outsideBytes), QString());
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    // The result is checked only at the end, after a join and a leave, so any write through the
    // planted name would already have happened.
    const int set = peer.setString("rtc.log_file", path.toUtf8().constData());
    QCOMPARE(peer.engine()->joinChannel("key", "logroom", nullptr, 9), 0);
    QCOMPARE(peer.engine()->leaveChannel(), 0);
    QVERIFY(peer.timeline().waitFor("LeaveChannel").seq >= 0);
    // For a link the target must still hold exactly its 300 original bytes; for other kinds
    // nothing may have appeared at the outside path.
    if (planted == "link") {
        QFile file(outside);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), outsideBytes);
    } else {
        QVERIFY(!QFileInfo::exists(outside));
    }
    QCOMPARE(set, -kErrInvalidArgument);
}

QTEST_GUILESS_MAIN(tst_RtcEngine)
#include "tst_rtcengine.moc"
