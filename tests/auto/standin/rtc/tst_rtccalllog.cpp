/*
 * Checks the seam's call log: each call an engine receives is recorded with its arguments as text
 * and its result. Recording is off until asked for, per-engine logs can be read apart from the
 * combined one, and the log is cleared by reset or clearCalls. A call hook sees each call before
 * it runs. init and cleanup reset the seam around every test, so recording, refusals and hooks
 * never leak from one test into the next. The texts helper turns an engine's log into readable
 * lines that can be compared as a list.
 */
#include "RtcPeer.h"

#include "RtcStandInEngine.h"
#include "RtcStandInSeam.h"

#include <QtTest>

using namespace agora::rtc;

namespace {

// Formats each recorded call as name(args) -> result, e.g. "setChannelProfile(1) -> -7", with the
// args already in their text form.
QStringList texts(IRtcEngine* engine)
{
    QStringList result;
    for (const RtcStandInSeam::Call& call : RtcStandInSeam::calls(engine)) {
        QStringList args;
        for (const std::string& arg : call.args)
            args.append(QString::fromStdString(arg));
        result.append(QStringLiteral("%1(%2) -> %3")
                          .arg(QString::fromStdString(call.name), args.join(QStringLiteral(", ")))
                          .arg(call.result));
    }
    return result;
}

} // namespace

// The seam's record of the calls engines receive, for tests of the libraries that make them.
class tst_RtcCallLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void recordsCallsWithArgumentsAndResults();
    void offUntilAskedAndAfterReset();
    void keepsEnginesApart();
    void hookSeesEachCallBeforeItRuns();
};

void tst_RtcCallLog::init()
{
    RtcStandInSeam::reset();
}

void tst_RtcCallLog::cleanup()
{
    RtcStandInSeam::reset();
}

void tst_RtcCallLog::recordsCallsWithArgumentsAndResults()
{
    RtcPeer peer;
    // Recording starts before initialize, so the initialisation calls are in the expected list.
    RtcStandInSeam::recordCalls(true);
    QCOMPARE(peer.initialize(), 0);
    // Only the next matching setInt is refused, and it is logged with -5 instead of the engine's
    // own result.
    RtcStandInSeam::refuseCall(nullptr, "setInt:che.audio.record.signal.volume", -5);
    peer.setInt("che.audio.record.signal.volume", 200);
    peer.setObject("rtc.audio.mute_peer", R"({"uid":7,"mute":true})");
    // Outside a channel: refused as not ready.
    int streamId = 0;
    peer.engine()->createDataStream(&streamId, true, false);
    peer.engine()->sendStreamMessage(1, nullptr, 0);
    // Each parameter helper adds a queryInterface line before its call, because RtcPeer queries a
    // fresh interface every time.
    QCOMPARE(texts(peer.engine()),
             (QStringList{"initialize(tolvaneTest1) -> 0", "enableVideo() -> 0", "queryInterface(4) -> 0",
                          "registerVideoFrameObserver(observer) -> 0", "queryInterface(3) -> 0",
                          "setInt(che.audio.record.signal.volume, 200) -> -5", "queryInterface(3) -> 0",
                          R"(setObject(rtc.audio.mute_peer, {"uid":7,"mute":true}) -> 0)",
                          "createDataStream(true, false) -> -3", "sendStreamMessage(1, (null)) -> -3"}));
}

void tst_RtcCallLog::offUntilAskedAndAfterReset()
{
    RtcPeer peer;
    // initialize runs before recording is on, so none of its calls are logged.
    peer.initialize();
    QVERIFY(RtcStandInSeam::calls().empty());
    RtcStandInSeam::recordCalls(true);
    peer.engine()->enableVideo();
    QCOMPARE(RtcStandInSeam::calls().size(), size_t(1));
    // reset both clears the log and turns recording off again, as the following call shows.
    RtcStandInSeam::reset();
    QVERIFY(RtcStandInSeam::calls().empty());
    peer.engine()->enableVideo();
    QVERIFY(RtcStandInSeam::calls().empty());
}

void tst_RtcCallLog::keepsEnginesApart()
{
    RtcPeer first;
    RtcPeer second;
    RtcStandInSeam::recordCalls(true);
    // Neither peer is initialised; the check is only that each engine's log holds its own calls.
    first.engine()->setChannelProfile(1);
    second.engine()->setChannelProfile(2);
    first.engine()->setAudioProfile(0, 2);
    QCOMPARE(texts(first.engine()), (QStringList{"setChannelProfile(1) -> -7", "setAudioProfile(0, 2) -> -7"}));
    QCOMPARE(texts(second.engine()), QStringList{"setChannelProfile(2) -> -7"});
    // The engine-less calls() holds the calls of all engines together.
    QCOMPARE(RtcStandInSeam::calls().size(), size_t(3));
    RtcStandInSeam::clearCalls();
    QVERIFY(RtcStandInSeam::calls().empty());
}

void tst_RtcCallLog::hookSeesEachCallBeforeItRuns()
{
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    QStringList seen;
    bool previewWasOff = false;
    // The hook receives every call while it is set, including calls made from inside the hook.
    RtcStandInSeam::setCallHook([&](const RtcStandInSeam::Call& call) {
        seen.append(QString::fromStdString(call.name));
        if (call.name == "startPreview") {
            // The engine can be called from the hook; the preview is not on yet.
            previewWasOff = peer.engine()->stopPreview() == 0;
        }
    });
    // The hook runs before startPreview itself, so the nested stopPreview runs first.
    QCOMPARE(peer.engine()->startPreview(), 0);
    RtcStandInSeam::setCallHook(nullptr);
    peer.engine()->stopPreview();
    // The stopPreview seen must be the nested one, because the hook was cleared before the last
    // stopPreview.
    QCOMPARE(seen, (QStringList{"startPreview", "stopPreview"}));
    QVERIFY(previewWasOff);
}

QTEST_GUILESS_MAIN(tst_RtcCallLog)
#include "tst_rtccalllog.moc"
