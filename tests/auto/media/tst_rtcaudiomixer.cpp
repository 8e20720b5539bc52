/*
 * Drives the audio mixer of an RtcEngine through RtcStandInSeam and checks three things. The first
 * is the calls it makes on the media SDK's parameter interface, recorded as text. The second is
 * the audio_mix_event reports it emits through onLivePrivateSignal, and the third is the positions
 * it derives from the seam's clock. init builds a fresh engine per test, then clears the recorded
 * signals and starts recording calls, so each test sees only the mixer's own traffic; cleanup
 * destroys the engine before the recorder. Error results are checked as the mixer returns them: -2
 * for a parameter text that is too long, and -7 when the parameter interface cannot be had.
 */
#include "MediaSignalRecorder.h"
#include "MediaTestKit.h"
#include "SlowMediaJudge.h"

#include "IHYLiveAudioMixer.h"
#include "RtcEngine.h"

#include "RtcStandInEngine.h"
#include "RtcStandInSeam.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

using MediaTestKit::callTexts;
using MediaTestKit::callTextsWithResults;

namespace {

// The length in ms of every written WAV; the duration the mixer reports must equal it.
constexpr int kFileMs = 2000;

// Matches a private signal whose first argument is "audio_mix_event" and whose second is a map
// with the given type.
bool isMixEvent(const MediaSignalRecorder::Signal& s, const QString& type)
{
    return s.args.at(0).toString() == QLatin1String("audio_mix_event") &&
           s.args.at(1).toMap().value(QStringLiteral("type")).toString() == type;
}

} // namespace

// Mixing a file into the call: the parameter texts, the states it reports and the positions.
class tst_RtcAudioMixer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void startSendsThePathAsJsonText_data();
    void startSendsThePathAsJsonText();
    void overLongPathIsRefusedNotCut();
    void statesFollowTheCalls();
    void unreadableFileFails();
    void hostileFileHoldsNoCaller();
    void positionsFollowTheClock();
    void volumeRefusedLocallyIsNotPublished();
    void missingParameterInterfaceAnswersNotInitialised();

private:
    bool waitForMixEvent(const QString& type, int from);
    // init checks that getAudioMixer is not null, so this dereference holds inside a test.
    IHYLiveAudioMixer& mixer() { return *m_engine->getAudioMixer(); }

    QTemporaryDir m_dir;
    std::unique_ptr<RtcEngine> m_engine;
    std::unique_ptr<MediaSignalRecorder> m_recorder;
    // The value the seam's clock returns; tests move it forward by hand, and positions come from
    // differences, not from the starting value.
    std::atomic<qint64> m_nowMs{1000000};
};

void tst_RtcAudioMixer::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void tst_RtcAudioMixer::init()
{
    RtcStandInSeam::reset();
    // The seam's clock is m_nowMs, so mixing positions change only when a test moves it.
    RtcStandInSeam::setClock([this] { return int64_t(m_nowMs.load()); });
    m_engine = std::make_unique<RtcEngine>();
    m_recorder = std::make_unique<MediaSignalRecorder>(m_engine->object());
    m_engine->setInitParams({QString::fromLatin1(MediaTestKit::kAppId)});
    m_engine->init();
    QVERIFY(m_engine->getAudioMixer() != nullptr);
    // Signals from init are dropped and calls are recorded only from here on, so each list starts
    // with the mixer's first call.
    m_recorder->clear();
    RtcStandInSeam::recordCalls(true);
}

void tst_RtcAudioMixer::cleanup()
{
    // The engine first: it reports from its own threads until it goes.
    m_engine.reset();
    m_recorder.reset();
    RtcStandInSeam::reset();
}

bool tst_RtcAudioMixer::waitForMixEvent(const QString& type, int from)
{
    // waitFor gives the index of the first matching signal at or after from, and a negative value
    // otherwise.
    return m_recorder->waitFor(
               "onLivePrivateSignal", [&](const MediaSignalRecorder::Signal& s) { return isMixEvent(s, type); },
               from) >= 0;
}

void tst_RtcAudioMixer::startSendsThePathAsJsonText_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("escaped");
    // Each row pairs a file name with how it must appear inside the JSON text. Quotes and
    // backslashes are escaped, the third row's injected keys stay inside the string, and non-ASCII
    // characters pass unescaped.
    QTest::newRow("plain name") << "lesson.wav"
                                << "lesson.wav";
    QTest::newRow("quote and backslash") << R"(say "hi"\there.wav)"
                                         << R"(say \"hi\"\\there.wav)";
    QTest::newRow("quote and brace") << R"(a","replace":true,"x":".wav)"
                                     << R"(a\",\"replace\":true,\"x\":\".wav)";
    QTest::newRow("chinese name") << QString::fromUtf8("课程 音频.wav") << QString::fromUtf8("课程 音频.wav");
}

void tst_RtcAudioMixer::startSendsThePathAsJsonText()
{
    QFETCH(QString, name);
    QFETCH(QString, escaped);
    const QString path = m_dir.filePath(name);
    QVERIFY(MediaTestKit::writeSineWav(path, kFileMs));
    // The arguments are path, loopback, replace and cycle, and they appear in that order in the
    // JSON text.
    QCOMPARE(mixer().startAudioMixing(path.toUtf8().constData(), true, false, 1), 0);
    const QString escapedPath = m_dir.path() + QLatin1Char('/') + escaped;
    // Getting the parameter interface is the first call, before setObject.
    QCOMPARE(callTexts(m_engine->rtcEngine()),
             (QStringList{"queryInterface(3)",
                          QStringLiteral(R"(setObject(che.audio.start_file_as_playout, {"filePath":"%1",)"
                                         R"("loopback":true,"replace":false,"cycle":1}))")
                              .arg(escapedPath)}));
    // The stand-in found the file by the path it read from the text.
    QVERIFY(waitForMixEvent(QStringLiteral("playing"), 0));
    QCOMPARE(mixer().getAudioMixingDuration(), kFileMs);
}

void tst_RtcAudioMixer::overLongPathIsRefusedNotCut()
{
    // The media SDK takes parameter texts of at most 511 characters.
    const int overhead = QByteArray(R"({"filePath":"","loopback":false,"replace":false,"cycle":1})").size();
    // 1 + 452 gives 453 characters, so the whole text is 453 + 58 = 511, the largest allowed.
    const QByteArray longest = "/" + QByteArray(511 - overhead - 1, 'a');
    QCOMPARE(mixer().startAudioMixing(longest.constData(), false, false, 1), 0);
    QCOMPARE(callTexts(m_engine->rtcEngine(), {"setObject"}),
             QStringList{QStringLiteral(R"(setObject(che.audio.start_file_as_playout, {"filePath":"%1",)"
                                        R"("loopback":false,"replace":false,"cycle":1}))")
                             .arg(QString::fromLatin1(longest))});
    RtcStandInSeam::clearCalls();
    const QByteArray tooLong = longest + "a";
    // One more character makes 512, which is refused with -2 rather than cut short.
    QCOMPARE(mixer().startAudioMixing(tooLong.constData(), false, false, 1), -2);
    // An escape counts with its backslash.
    const QByteArray quoted = longest.left(longest.size() - 1) + "\"";
    QCOMPARE(mixer().startAudioMixing(quoted.constData(), false, false, 1), -2);
    // Refused starts make no SDK call at all, not even queryInterface.
    QVERIFY(RtcStandInSeam::calls().empty());
}

void tst_RtcAudioMixer::statesFollowTheCalls()
{
    const QString path = m_dir.filePath(QStringLiteral("states.wav"));
    QVERIFY(MediaTestKit::writeSineWav(path, kFileMs));
    QCOMPARE(mixer().startAudioMixing(path.toUtf8().constData(), false, false, 1), 0);
    QVERIFY(waitForMixEvent(QStringLiteral("playing"), 0));
    QCOMPARE(mixer().pauseAudioMixing(), 0);
    QVERIFY(waitForMixEvent(QStringLiteral("paused"), 0));
    QCOMPARE(mixer().resumeAudioMixing(), 0);
    // Searching from the last recorded signal, the paused one, skips the first "playing".
    QVERIFY(waitForMixEvent(QStringLiteral("playing"), m_recorder->size() - 1));
    QCOMPARE(mixer().stopAudioMixing(), 0);
    QVERIFY(waitForMixEvent(QStringLiteral("stoped"), 0));
    // Each state is reported once, in call order.
    QCOMPARE(m_recorder->texts(), (QStringList{R"(onLivePrivateSignal("audio_mix_event", {type="playing"}))",
                                               R"(onLivePrivateSignal("audio_mix_event", {type="paused"}))",
                                               R"(onLivePrivateSignal("audio_mix_event", {type="playing"}))",
                                               R"(onLivePrivateSignal("audio_mix_event", {type="stoped"}))"}));
    // Resuming is the pause key set to false.
    QCOMPARE(callTexts(m_engine->rtcEngine(), {"setBool"}),
             (QStringList{"setBool(che.audio.pause_file_as_playout, true)",
                          "setBool(che.audio.pause_file_as_playout, false)",
                          "setBool(che.audio.stop_file_as_playout, true)"}));
}

void tst_RtcAudioMixer::unreadableFileFails()
{
    const QString path = m_dir.filePath(QStringLiteral("missing.wav"));
    // The start itself returns 0; the missing file is reported later as a "failed" event.
    QCOMPARE(mixer().startAudioMixing(path.toUtf8().constData(), false, false, 1), 0);
    QVERIFY(waitForMixEvent(QStringLiteral("failed"), 0));
    // After failure the duration is negative.
    QVERIFY(mixer().getAudioMixingDuration() < 0);
}

// A courseware sound whose judgement takes the judge's limit of 8 s, as a hostile file's does: the
// program starts and stops the mixing on its GUI thread, and neither call waits for the judgement. The
// stop is reported, ends the judgement at once, and the file never plays.
void tst_RtcAudioMixer::hostileFileHoldsNoCaller()
{
    const QString path = m_dir.filePath(QStringLiteral("hostile.wav"));
    QVERIFY(MediaTestKit::writeSineWav(path, kFileMs));
    // The judge is installed through the seam's setMediaJudgeProgram, and isValid tells whether
    // that set-up worked.
    SlowMediaJudge judge(&RtcStandInSeam::setMediaJudgeProgram);
    QVERIFY(judge.isValid());
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(mixer().startAudioMixing(path.toUtf8().constData(), false, false, 1), 0);
    // Sanity bounds: the fault holds each call for the judgement's 8 s; 3 s holds on a loaded 2-core
    // machine under the sanitizer.
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QStringLiteral("the start took %1 ms").arg(clock.elapsed())));
    // started() gives the judge process's pid once it runs, and 0 before that.
    QTRY_VERIFY_WITH_TIMEOUT(judge.started() > 0, MediaSignalRecorder::kWaitMs);
    const pid_t child = judge.started();
    // The judgement must still be running when stop is called, or the stop would not be the thing
    // that ends it.
    QVERIFY2(SlowMediaJudge::runs(child), "the judgement is over already");
    clock.restart();
    QCOMPARE(mixer().stopAudioMixing(), 0);
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QStringLiteral("the stop took %1 ms").arg(clock.elapsed())));
    QVERIFY(waitForMixEvent(QStringLiteral("stoped"), 0));
    // The judge process must end within 3 s of the stop.
    QTRY_VERIFY2_WITH_TIMEOUT(!SlowMediaJudge::runs(child), "the judge still runs 3 s after the stop", 3000);

    // Released, the engine has ended every open and made its last callback; what it reported waits in
    // the main thread's queue.
    m_engine->release();
    // Queued signal deliveries are posted as MetaCall events; sending them now puts every report
    // in the recorder.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    QStringList mixEvents;
    for (const MediaSignalRecorder::Signal& s : m_recorder->named("onLivePrivateSignal"))
        mixEvents << MediaSignalRecorder::text(s);
    // Only "stoped" arrives: the file was never reported as playing, nor as failed.
    QCOMPARE(mixEvents, QStringList{R"(onLivePrivateSignal("audio_mix_event", {type="stoped"}))"});
}

void tst_RtcAudioMixer::positionsFollowTheClock()
{
    const QString path = m_dir.filePath(QStringLiteral("clock.wav"));
    QVERIFY(MediaTestKit::writeSineWav(path, kFileMs));
    QCOMPARE(mixer().startAudioMixing(path.toUtf8().constData(), false, false, 1), 0);
    QVERIFY(waitForMixEvent(QStringLiteral("playing"), 0));
    QCOMPARE(mixer().getAudioMixingDuration(), kFileMs);
    // Position is 0 at start; moving the clock by 750 gives 750, 500 ms paused adds nothing, and
    // 250 more after resume gives 1000.
    QCOMPARE(mixer().getAudioMixingCurrentPosition(), 0);
    m_nowMs += 750;
    QCOMPARE(mixer().getAudioMixingCurrentPosition(), 750);
    QCOMPARE(mixer().pauseAudioMixing(), 0);
    m_nowMs += 500;
    QCOMPARE(mixer().getAudioMixingCurrentPosition(), 750);
    QCOMPARE(mixer().resumeAudioMixing(), 0);
    m_nowMs += 250;
    QCOMPARE(mixer().getAudioMixingCurrentPosition(), 1000);
    // The length was read through getInt, which returned 0.
    QCOMPARE(callTextsWithResults(m_engine->rtcEngine()).filter(QStringLiteral("getInt")).first(),
             QStringLiteral("getInt(che.audio.get_mixing_file_length_ms) -> 0"));
}

void tst_RtcAudioMixer::volumeRefusedLocallyIsNotPublished()
{
    // At 30 the mixer sets both the local and the published volume.
    mixer().addjustMixAudioVolume(30);
    // From now on the seam refuses the local-volume setInt.
    RtcStandInSeam::refuseCall(nullptr, "setInt:che.audio.set_file_as_playout_volume");
    mixer().addjustMixAudioVolume(60);
    // At 60 the refused local call returns -1 and the published volume is not set; each volume
    // call first gets interface 3.
    QCOMPARE(callTextsWithResults(m_engine->rtcEngine()),
             (QStringList{"queryInterface(3) -> 0", "setInt(che.audio.set_file_as_playout_volume, 30) -> 0",
                          "setInt(che.audio.set_file_as_playout_publish_volume, 30) -> 0", "queryInterface(3) -> 0",
                          "setInt(che.audio.set_file_as_playout_volume, 60) -> -1"}));
}

void tst_RtcAudioMixer::missingParameterInterfaceAnswersNotInitialised()
{
    // Without the parameter interface, every mixer call answers -7 and makes no parameter call;
    // the volume call returns nothing, so it is checked by the calls it does not make.
    RtcStandInSeam::refuseCall(nullptr, "queryInterface:3");
    QCOMPARE(mixer().startAudioMixing("/tmp/x.wav", false, false, 1), -7);
    QCOMPARE(mixer().stopAudioMixing(), -7);
    QCOMPARE(mixer().pauseAudioMixing(), -7);
    QCOMPARE(mixer().resumeAudioMixing(), -7);
    QCOMPARE(mixer().getAudioMixingDuration(), -7);
    QCOMPARE(mixer().getAudioMixingCurrentPosition(), -7);
    mixer().addjustMixAudioVolume(50);
    // Only setters and getters are listed, so the refused queryInterface calls are left out.
    QCOMPARE(callTexts(m_engine->rtcEngine(), {"setInt", "setObject", "setBool", "getInt"}), QStringList());
}

QTEST_GUILESS_MAIN(tst_RtcAudioMixer)
#include "tst_rtcaudiomixer.moc"
