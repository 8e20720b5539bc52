#include "KLClassRecorder.h"

#include "AgoraFakes.h"
#include "KLAgoraLiveManager.h"
#include "KLAgoraMessageManager.h"
#include "KLAgoraVideoManager.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLWriterLock.h"
#include "ScreenRecStandInSeam.h"
#include "libmedia.h"

#include "../../support/LongWait.h"

#include <QtTest>
#include <QtWidgets>

#include <cstdlib>
#include <memory>

namespace {

const QString kRoom = QStringLiteral("3456");
constexpr int kUserId = 12;
const QByteArray kTitle = "Tolvane Live Room";
// Generous: ffmpeg on a loaded machine, or under the sanitizers, is slow to get going. Waited for through
// LongWait.h, which reports a wait that fails before Qt Test's 300 s for a test function run out.
constexpr int kWaitMs = 120000;
// Two seconds of pictures at the recording's 15 frames per second.
constexpr long long kTwoSecondsOfFrames = 30;

// The calls the recording library received, as "name(arg,arg)=result" in their own bytes (the sound
// input is Latin-1, the path UTF-8).
QByteArrayList libraryCalls()
{
    QByteArrayList result;
    for (const ScreenRecStandInSeam::Call& call : ScreenRecStandInSeam::calls()) {
        QByteArrayList args;
        for (const std::string& arg : call.args)
            args.append(QByteArray::fromStdString(arg));
        result.append(QByteArray::fromStdString(call.name) + '(' + args.join(',') + ")=" +
                      QByteArray::number(call.result));
    }
    return result;
}

int callCount(const QByteArray& prefix)
{
    int count = 0;
    for (const QByteArray& call : libraryCalls())
        count += call.startsWith(prefix) ? 1 : 0;
    return count;
}

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

// The engine's microphones, "Name=id,Name=id"; the first becomes the current one.
void setMicrophones(FakeMediaEngine& engine, const QString& list)
{
    QList<HYLiveDevice> microphones;
    for (const QString& device : list.split(',', Qt::SkipEmptyParts))
        microphones.append({device.section('=', 0, 0), device.section('=', 1)});
    engine.deviceManager.devices[HYLiveDeviceMicphone] = microphones;
    KLAgoraLiveManager::instance().queryDevices();
}

// ffprobe's description of a media file: {"streams": [...], "format": {...}}; empty when it cannot
// read the file.
QJsonObject probe(const QString& path)
{
    QProcess ffprobe;
    ffprobe.start("ffprobe", {"-v", "error", "-show_streams", "-show_format", "-of", "json", "file:" + path});
    if (!ffprobe.waitForFinished(kWaitMs) || ffprobe.exitCode() != 0)
        return QJsonObject();
    return QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object();
}

QJsonObject videoStream(const QJsonObject& description)
{
    for (const QJsonValue& stream : description.value("streams").toArray()) {
        if (stream.toObject().value("codec_type").toString() == "video")
            return stream.toObject();
    }
    return QJsonObject();
}

// What has the recording's final name when it stops.
enum class Occupant
{
    None,
    File,
    DanglingLink,
};

enum class Refusal
{
    Startup,     // libmedia_startup answers 0
    StartRecord, // libmedia_start_record answers the row's code
    NoWindow,    // nothing refused; no window has the title
    NoDisplay,   // nothing refused; DISPLAY names no X server
};

} // namespace

Q_DECLARE_METATYPE(Refusal)
Q_DECLARE_METATYPE(Occupant)

// The teacher's class recording, on the recording library's test seam: what it is handed and in which
// order, the file it records into, refusals, and that every recording is stopped. One real recording of
// a window titled like the classroom, read back with ffprobe. Runs on an X server of its own.
class tst_KLClassRecorder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startHandsTheLibraryTheRoom_data();
    void startHandsTheLibraryTheRoom();
    void secondStartWhileRecordingDoesNothing();
    void failedStartLeavesNoFile_data();
    void failedStartLeavesNoFile();
    void waitsForTheClassroomWindow_data();
    void waitsForTheClassroomWindow();
    void stopWhileWaitingForTheWindow();
    void recordFile_data();
    void recordFile();
    void everyExitStopsTheRecording_data();
    void everyExitStopsTheRecording();
    void finishedRecordingComesIntoPlace_data();
    void finishedRecordingComesIntoPlace();
    void takenWritingNameIsLeftAlone();
    void sameSecondRecordingsGetTheirOwnNames_data();
    void sameSecondRecordingsGetTheirOwnNames();
    void recordsTheClassroomWindow_data();
    void recordsTheClassroomWindow();

private:
    QString folder() const;
    void enterRoom(const QString& channel, bool experience);

    FakeMediaEngine* m_engine = nullptr;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_org; // the organisation folder under which "Record" lies
};

void tst_KLClassRecorder::initTestCase()
{
    QVERIFY2(!qgetenv("DISPLAY").isEmpty(), "this suite runs on an X server");
    // The live-class control keeps its engine for the rest of the run.
    static FakeMediaEngine engine;
    m_engine = &engine;
    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    live.getVideoManager()->setEngineSource([] { return &engine; });
    live.getMessageManager()->setImEngineFactory([] { return new FakeImEngine; });
    live.initAgora("app1", "signal-token", {"Ann", "Linux", "96", "Debian 12", "", "3.4.3"});
}

void tst_KLClassRecorder::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_org = m_dir->path() + "/School";
    KLConfig::setAppDataPathOverride(m_org + "/Teacher");
    KLAppUserInfo self;
    self.id = kUserId;
    self.role = 0;
    self.uid = kUserId * 8;
    KLAppConfig::instance()->setSelfInfo(self);
    enterRoom(kRoom, false);
    setMicrophones(*m_engine, QString());

    ScreenRecStandInSeam::reset();
    ScreenRecStandInSeam::recordCalls(true);
    // Answers as a started and a stopped recording would, without an encoder.
    ScreenRecStandInSeam::refuseCall("libmedia_start_record", LIBMEDIA_OK);
    ScreenRecStandInSeam::refuseCall("libmedia_stop_record", LIBMEDIA_OK);
}

void tst_KLClassRecorder::cleanup()
{
    ScreenRecStandInSeam::reset();
    KLConfig::setAppDataPathOverride(QString());
    KLAppConfig::instance()->setRoomInfo(KLAppRoomInfo());
    m_dir.reset();
}

QString tst_KLClassRecorder::folder() const
{
    return m_org + QString("/Record/tch_%1/%2/").arg(kUserId).arg(KLAppConfig::instance()->getRoomInfo().channel);
}

void tst_KLClassRecorder::enterRoom(const QString& channel, bool experience)
{
    KLAppRoomInfo room;
    room.channel = channel;
    room.experience = experience;
    KLAppConfig::instance()->setRoomInfo(room);
}

void tst_KLClassRecorder::startHandsTheLibraryTheRoom_data()
{
    QTest::addColumn<QString>("dataFolder");  // the application data folder below the test's own
    QTest::addColumn<QString>("microphones"); // "Name=id,..."; the first is the current one
    QTest::addColumn<QByteArray>("soundInput");
    QTest::addColumn<bool>("experience");

    QTest::newRow("microphone alsa:hw:1") << "School/Teacher" << "USB Mic=alsa:hw:1,Other=hw:2"
                                          << QByteArray("alsa:hw:1") << false;
    QTest::newRow("no microphone") << "School/Teacher" << "" << QByteArray() << false;
    QTest::newRow("microphone with an empty id") << "School/Teacher" << "Broken=" << QByteArray() << false;
    QTest::newRow("microphone id in Latin-1") << "School/Teacher" << QString::fromUtf8("Mikro=Mikrofon-ä")
                                              << QByteArray("Mikrofon-\xe4") << false;
    QTest::newRow("experience lesson") << "School/Teacher" << "" << QByteArray() << true;
    QTest::newRow("non-ASCII data folder") << QString::fromUtf8("Schüle 录像/Teacher") << "" << QByteArray()
                                           << false;
}

void tst_KLClassRecorder::startHandsTheLibraryTheRoom()
{
    QFETCH(QString, dataFolder);
    QFETCH(QString, microphones);
    QFETCH(QByteArray, soundInput);
    QFETCH(bool, experience);

    m_org = m_dir->path() + "/" + dataFolder.section('/', 0, 0);
    KLConfig::setAppDataPathOverride(m_dir->path() + "/" + dataFolder);
    enterRoom(kRoom, experience);
    setMicrophones(*m_engine, microphones);
    QVERIFY(!QFileInfo::exists(folder()));

    KLClassRecorder recorder;
    const QDateTime before = QDateTime::currentDateTime();
    // The folder is the one the start creates; its file name is checked below.
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression("^start record video :  \"" +
                                                       QRegularExpression::escape(folder()) + "[^\"]+\\.mp4\"$"));
    QCOMPARE(recorder.start(), KLClassRecorder::StartResult::Started);
    const QDateTime after = QDateTime::currentDateTime();
    QVERIFY(recorder.isRecording());

    const QString path = recorder.filePath();
    const QRegularExpression name("^(\\d{4}-\\d\\d-\\d\\d-\\d\\d-\\d\\d-\\d\\d)-3456" +
                                  QString(experience ? "-exp" : "") + "\\.mp4$");
    QCOMPARE(QFileInfo(path).path() + "/", folder());
    const QRegularExpressionMatch match = name.match(QFileInfo(path).fileName());
    QVERIFY2(match.hasMatch(), qPrintable(path));
    const QDateTime stamp = QDateTime::fromString(match.captured(1), "yyyy-MM-dd-hh-mm-ss");
    // The name holds whole seconds.
    const QDateTime beforeSecond = before.addMSecs(-before.time().msec());
    QVERIFY2(stamp >= beforeSecond && stamp <= after, qPrintable(match.captured(1)));
    // The recorder writes under a hidden name, created empty before it starts; the ".mp4" comes only
    // with the finished recording.
    const QString writing = recorder.writingPath();
    QCOMPARE(writing, folder() + "." + QFileInfo(path).fileName() + ".part");
    QVERIFY(QFileInfo(writing).isFile());
    QCOMPARE(QFileInfo(writing).size(), 0);
    QVERIFY(!QFileInfo::exists(path));
    // Locked for as long as it is written: no page, of this copy or another, takes it meanwhile.
    QVERIFY(KLWriterLock::isHeld(writing));

    QByteArrayList expected{"libmedia_startup()=1"};
    if (!soundInput.isEmpty())
        expected.append("libmedia_set_audioin(" + soundInput + ")=0");
    expected.append("libmedia_set_record_window_titile(" + kTitle + ")=0");
    expected.append("libmedia_start_record(" + writing.toUtf8() + ",15,0)=0");
    QCOMPARE(libraryCalls(), expected);
}

// Two students joining one after the other start one recording.
void tst_KLClassRecorder::secondStartWhileRecordingDoesNothing()
{
    KLClassRecorder recorder;
    QCOMPARE(recorder.start(), KLClassRecorder::StartResult::Started);
    const QString path = recorder.filePath();
    ScreenRecStandInSeam::clearCalls();
    QCOMPARE(recorder.start(), KLClassRecorder::StartResult::AlreadyRecording);
    QVERIFY(recorder.isRecording());
    QCOMPARE(recorder.filePath(), path);
    QCOMPARE(libraryCalls(), QByteArrayList());
    QCOMPARE(filesIn(folder()), QStringList{QFileInfo(recorder.writingPath()).fileName()});
}

void tst_KLClassRecorder::failedStartLeavesNoFile_data()
{
    QTest::addColumn<Refusal>("refusal");
    QTest::addColumn<int>("code"); // what libmedia_start_record answers
    QTest::addColumn<bool>("startupAgain");

    QTest::newRow("start-up refused") << Refusal::Startup << 0 << true;
    QTest::newRow("start_record refused: encoder") << Refusal::StartRecord << int(LIBMEDIA_ERR_ENCODER) << false;
    QTest::newRow("start_record refused: busy") << Refusal::StartRecord << int(LIBMEDIA_ERR_BUSY) << false;
    QTest::newRow("no X display") << Refusal::NoDisplay << int(LIBMEDIA_ERR_NO_DISPLAY) << false;
}

void tst_KLClassRecorder::failedStartLeavesNoFile()
{
    QFETCH(Refusal, refusal);
    QFETCH(int, code);
    QFETCH(bool, startupAgain);

    const QByteArray display = qgetenv("DISPLAY");
    switch (refusal) {
    case Refusal::Startup: ScreenRecStandInSeam::refuseCall("libmedia_startup"); break;
    case Refusal::StartRecord: ScreenRecStandInSeam::refuseCall("libmedia_start_record", code); break;
    case Refusal::NoWindow: break; // waited for: see waitsForTheClassroomWindow
    case Refusal::NoDisplay:
        ScreenRecStandInSeam::allowCall("libmedia_start_record");
        qputenv("DISPLAY", ":tolvane-no-such-display");
        break;
    }

    {
        KLClassRecorder recorder;
        const KLClassRecorder::StartResult result = recorder.start();
        qputenv("DISPLAY", display);
        QCOMPARE(result, KLClassRecorder::StartResult::Failed);
        QVERIFY(!recorder.isRecording());
        QVERIFY(recorder.filePath().isEmpty());
        // No empty recording is left for the uploader.
        QCOMPARE(filesIn(folder()), QStringList());
        if (refusal == Refusal::Startup) {
            QCOMPARE(libraryCalls(), QByteArrayList{"libmedia_startup()=0"});
        } else {
            QCOMPARE(callCount("libmedia_start_record("), 1);
            QVERIFY(libraryCalls().last().endsWith(",15,0)=" + QByteArray::number(code)));
        }

        // Nothing runs, so neither a stop nor the destructor calls the library.
        ScreenRecStandInSeam::clearCalls();
        recorder.stop();
        QCOMPARE(libraryCalls(), QByteArrayList());

        // The next start (another student joining) tries again; the start-up only while it failed.
        ScreenRecStandInSeam::allowCall("libmedia_startup");
        ScreenRecStandInSeam::refuseCall("libmedia_start_record", LIBMEDIA_OK);
        QCOMPARE(recorder.start(), KLClassRecorder::StartResult::Started);
        QCOMPARE(callCount("libmedia_startup("), startupAgain ? 1 : 0);
        QCOMPARE(callCount("libmedia_start_record("), 1);
        QCOMPARE(filesIn(folder()), QStringList{QFileInfo(recorder.writingPath()).fileName()});
        recorder.stop();
        QCOMPARE(filesIn(folder()), QStringList{QFileInfo(recorder.filePath()).fileName()});
    }
    QCOMPARE(callCount("libmedia_stop_record(1)"), 1);
}

// The classroom window is not on the screen yet when the recording is asked for (a teacher who enters
// last hears of the students while the window is being shown): the start tries again from the event
// loop, a bounded number of times, and leaves no empty file while it waits or when it gives up.
void tst_KLClassRecorder::waitsForTheClassroomWindow_data()
{
    QTest::addColumn<bool>("windowComes");
    QTest::addColumn<int>("answer"); // what the library answers once the window is there
    QTest::addColumn<bool>("realLibrary"); // the library itself on this X server, where no window has the title

    QTest::newRow("window comes after a few tries") << true << int(LIBMEDIA_OK) << false;
    QTest::newRow("encoder fails once the window is there") << true << int(LIBMEDIA_ERR_ENCODER) << false;
    QTest::newRow("window never comes") << false << 0 << false;
    QTest::newRow("no window with the title on the screen") << false << 0 << true;
}

void tst_KLClassRecorder::waitsForTheClassroomWindow()
{
    QFETCH(bool, windowComes);
    QFETCH(int, answer);
    QFETCH(bool, realLibrary);

    // Tries enough to outlast the test's own waits when the window comes; few when it never does.
    const int tries = windowComes ? 1000000 : 5;
    KLClassRecorder recorder;
    recorder.setWindowWait(1, tries);
    QSignalSpy failed(&recorder, &KLClassRecorder::startFailed);
    if (realLibrary)
        ScreenRecStandInSeam::allowCall("libmedia_start_record");
    else
        ScreenRecStandInSeam::refuseCall("libmedia_start_record", LIBMEDIA_ERR_NO_WINDOW);
    QCOMPARE(recorder.start(), KLClassRecorder::StartResult::WaitingForWindow);
    QVERIFY(recorder.isWaitingForWindow());
    QVERIFY(!recorder.isRecording());
    QCOMPARE(filesIn(folder()), QStringList());
    // A second student meanwhile starts nothing more.
    QCOMPARE(recorder.start(), KLClassRecorder::StartResult::AlreadyRecording);

    int expectedTries = tries + 1;
    if (windowComes) {
        QTRY_VERIFY(callCount("libmedia_start_record(") >= 3);
        ScreenRecStandInSeam::refuseCall("libmedia_start_record", answer);
        expectedTries = callCount("libmedia_start_record(") + 1;
    }
    QTRY_VERIFY(!recorder.isWaitingForWindow());
    const bool recording = windowComes && answer == LIBMEDIA_OK;
    QCOMPARE(recorder.isRecording(), recording);
    QCOMPARE(failed.size(), recording ? 0 : 1);
    QCOMPARE(callCount("libmedia_start_record("), expectedTries);
    if (recording) {
        QCOMPARE(filesIn(folder()), QStringList{QFileInfo(recorder.writingPath()).fileName()});
        recorder.stop();
        QCOMPARE(callCount("libmedia_stop_record(1)"), 1);
    } else {
        QCOMPARE(filesIn(folder()), QStringList());
        QVERIFY(recorder.filePath().isEmpty());
    }
}

// The class ends while the start waits for the window: no more tries, nothing to stop.
void tst_KLClassRecorder::stopWhileWaitingForTheWindow()
{
    KLClassRecorder recorder;
    recorder.setWindowWait(1, 1000000);
    ScreenRecStandInSeam::refuseCall("libmedia_start_record", LIBMEDIA_ERR_NO_WINDOW);
    QCOMPARE(recorder.start(), KLClassRecorder::StartResult::WaitingForWindow);
    QTRY_VERIFY(callCount("libmedia_start_record(") >= 2);
    recorder.stop();
    QVERIFY(!recorder.isWaitingForWindow());
    const int tries = callCount("libmedia_start_record(");
    // Whatever the event loop runs now, no try follows.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(callCount("libmedia_start_record("), tries);
    QCOMPARE(callCount("libmedia_stop_record("), 0);
    QCOMPARE(filesIn(folder()), QStringList());
}

void tst_KLClassRecorder::recordFile_data()
{
    QTest::addColumn<int>("userId");
    QTest::addColumn<QString>("channel");
    QTest::addColumn<bool>("experience");
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("file"); // below the organisation folder

    QTest::newRow("teacher 12 in room 3456") << 12 << "3456" << false
                                             << QDateTime(QDate(2019, 5, 6), QTime(14, 3, 59))
                                             << "Record/tch_12/3456/2019-05-06-14-03-59-3456.mp4";
    QTest::newRow("experience lesson") << 12 << "3456" << true << QDateTime(QDate(2019, 5, 6), QTime(14, 3, 59))
                                       << "Record/tch_12/3456/2019-05-06-14-03-59-3456-exp.mp4";
    QTest::newRow("midnight, single digits") << 7 << "98765" << false << QDateTime(QDate(2020, 1, 2), QTime(0, 0, 5))
                                             << "Record/tch_7/98765/2020-01-02-00-00-05-98765.mp4";
    QTest::newRow("evening 23:05:09") << 1234567 << "1" << false << QDateTime(QDate(2026, 12, 31), QTime(23, 5, 9))
                                      << "Record/tch_1234567/1/2026-12-31-23-05-09-1.mp4";
}

void tst_KLClassRecorder::recordFile()
{
    QFETCH(int, userId);
    QFETCH(QString, channel);
    QFETCH(bool, experience);
    QFETCH(QDateTime, time);

    KLAppConfig::instance()->getSelfInfo().id = userId;
    enterRoom(channel, experience);
    QTEST(KLClassRecorder::recordFile(time).mid(m_org.size() + 1), "file");
    QCOMPARE(KLClassRecorder::recordFolder(),
             QString("%1/Record/tch_%2/%3/").arg(m_org).arg(userId).arg(channel));
}

void tst_KLClassRecorder::everyExitStopsTheRecording_data()
{
    QTest::addColumn<bool>("start");
    QTest::addColumn<bool>("stop");
    QTest::addColumn<int>("stopCalls");

    QTest::newRow("stop") << true << true << 1;
    QTest::newRow("destructor while recording") << true << false << 1;
    QTest::newRow("never started") << false << true << 0;
    QTest::newRow("never started, destructor only") << false << false << 0;
}

void tst_KLClassRecorder::everyExitStopsTheRecording()
{
    QFETCH(bool, start);
    QFETCH(bool, stop);

    {
        KLClassRecorder recorder;
        if (start)
            QCOMPARE(recorder.start(), KLClassRecorder::StartResult::Started);
        ScreenRecStandInSeam::clearCalls();
        if (stop) {
            recorder.stop();
            QVERIFY(!recorder.isRecording());
            // A second stop (leaving twice) finds nothing to stop.
            recorder.stop();
        }
    }
    QTEST(callCount("libmedia_stop_record("), "stopCalls");
    QCOMPARE(callCount("libmedia_stop_record("), callCount("libmedia_stop_record(1)"));
}

// The recording takes its ".mp4" name only when the recorder has finished it, and never in place of
// another file; otherwise it stays, whole, under the name it was written under.
void tst_KLClassRecorder::finishedRecordingComesIntoPlace_data()
{
    QTest::addColumn<int>("stopAnswer");      // what libmedia_stop_record answers
    QTest::addColumn<Occupant>("nameTakenBy"); // what has the recording's name when it stops
    QTest::addColumn<bool>("byDestructor");
    QTest::addColumn<int>("placedLaterS"); // seconds after its own name it comes to; -1: not moved

    QTest::newRow("stop finishes the file") << int(LIBMEDIA_OK) << Occupant::None << false << 0;
    QTest::newRow("destructor finishes the file") << int(LIBMEDIA_OK) << Occupant::None << true << 0;
    QTest::newRow("recorder could not finish the file") << int(LIBMEDIA_ERR_UNFINISHED) << Occupant::None << false
                                                        << -1;
    QTest::newRow("recorder was not recording") << int(LIBMEDIA_ERR_NOT_RECORDING) << Occupant::None << true << -1;
    QTest::newRow("name taken by another file") << int(LIBMEDIA_OK) << Occupant::File << false << 1;
    QTest::newRow("name taken by a dangling link") << int(LIBMEDIA_OK) << Occupant::DanglingLink << false << 1;
}

void tst_KLClassRecorder::finishedRecordingComesIntoPlace()
{
    QFETCH(int, stopAnswer);
    QFETCH(Occupant, nameTakenBy);
    QFETCH(bool, byDestructor);
    QFETCH(int, placedLaterS);

    const QByteArray recorded = "what the recorder wrote";
    const QByteArray other = "another file";
    const QString linkTarget = m_dir->filePath("outside/target.mp4");
    QVERIFY(QDir().mkpath(QFileInfo(linkTarget).path()));
    const QDateTime startedAt(QDate(2026, 12, 15), QTime(9, 59, 59));
    QString path;
    QString writing;
    QString placed;
    {
        KLClassRecorder recorder;
        recorder.setClock([&] { return startedAt; });
        QCOMPARE(recorder.start(), KLClassRecorder::StartResult::Started);
        path = recorder.filePath();
        writing = recorder.writingPath();
        QVERIFY(writeFile(writing, recorded));
        if (nameTakenBy == Occupant::File)
            QVERIFY(writeFile(path, other));
        if (nameTakenBy == Occupant::DanglingLink)
            QVERIFY(QFile::link(linkTarget, path));
        ScreenRecStandInSeam::refuseCall("libmedia_stop_record", stopAnswer);
        if (!byDestructor) {
            recorder.stop();
            QVERIFY(!recorder.isRecording());
            QVERIFY(!recorder.holdsWritingLock());
            placed = recorder.filePath();
        }
    }
    QCOMPARE(callCount("libmedia_stop_record(1)"), 1);
    // Let go once it stops, whatever became of it.
    QVERIFY(!KLWriterLock::isHeld(writing));
    if (placedLaterS >= 0) {
        const QString expected = folder() + startedAt.addSecs(placedLaterS).toString("yyyy-MM-dd-hh-mm-ss") + "-3456.mp4";
        if (!byDestructor)
            QCOMPARE(placed, expected);
        QCOMPARE(contentOf(expected), recorded);
        QVERIFY(!QFileInfo::exists(writing));
    } else {
        QCOMPARE(contentOf(writing), recorded);
    }
    switch (nameTakenBy) {
    case Occupant::None:
        if (placedLaterS != 0)
            QVERIFY(!QFileInfo::exists(path));
        break;
    case Occupant::File: QCOMPARE(contentOf(path), other); break;
    case Occupant::DanglingLink:
        // Nothing went through the link.
        QVERIFY(QFileInfo(path).isSymLink());
        QVERIFY(!QFileInfo::exists(linkTarget));
        break;
    }
}

// The name a recording would be written under is taken (a recorder killed in the same second left
// it, or another copy of the program records the same room): that file is not touched, the recording
// goes under the next name and still comes into place as its ".mp4".
void tst_KLClassRecorder::takenWritingNameIsLeftAlone()
{
    QVERIFY(QDir().mkpath(folder()));
    const QDateTime now = QDateTime::currentDateTime();
    const QByteArray leftover = "a recording nobody finished";
    QStringList leftovers;
    // Every second the start below may fall in.
    for (int s = -1; s <= 30; ++s) {
        leftovers << KLClassRecorder::partFile(KLClassRecorder::recordFile(now.addSecs(s)));
        QVERIFY(writeFile(leftovers.last(), leftover));
    }

    KLClassRecorder recorder;
    QCOMPARE(recorder.start(), KLClassRecorder::StartResult::Started);
    QVERIFY(leftovers.contains(KLClassRecorder::partFile(recorder.filePath())));
    QCOMPARE(recorder.writingPath(), KLClassRecorder::partFile(recorder.filePath(), 2));
    QCOMPARE(QFileInfo(recorder.writingPath()).fileName(), "." + QFileInfo(recorder.filePath()).fileName() + ".2.part");
    QVERIFY(writeFile(recorder.writingPath(), "recorded"));
    recorder.stop();
    QCOMPARE(contentOf(recorder.filePath()), QByteArray("recorded"));
    for (const QString& path : qAsConst(leftovers))
        QCOMPARE(contentOf(path), leftover);
}

// A teacher enters the same lesson again within one second, in this copy of the program or another,
// while the first recording runs or after it has ended: each recording comes into place under a name of
// its own, the later one a second on.
void tst_KLClassRecorder::sameSecondRecordingsGetTheirOwnNames_data()
{
    QTest::addColumn<bool>("overlapping");
    QTest::addColumn<bool>("secondStopsFirst");
    QTest::newRow("one after the other") << false << false;
    QTest::newRow("overlapping, first stops first") << true << false;
    QTest::newRow("overlapping, second stops first") << true << true;
}

void tst_KLClassRecorder::sameSecondRecordingsGetTheirOwnNames()
{
    QFETCH(bool, overlapping);
    QFETCH(bool, secondStopsFirst);

    const QDateTime at(QDate(2026, 12, 31), QTime(23, 59, 59));
    const auto clock = [at] { return at; };
    KLClassRecorder first;
    KLClassRecorder second;
    first.setClock(clock);
    second.setClock(clock);
    QCOMPARE(first.start(), KLClassRecorder::StartResult::Started);
    QVERIFY(writeFile(first.writingPath(), "first"));
    if (!overlapping)
        first.stop();
    QCOMPARE(second.start(), KLClassRecorder::StartResult::Started);
    QVERIFY(writeFile(second.writingPath(), "second"));
    QCOMPARE(second.filePath(), KLClassRecorder::recordFile(at));
    if (overlapping) {
        QCOMPARE(second.writingPath(), KLClassRecorder::partFile(second.filePath(), 2));
        if (secondStopsFirst) {
            second.stop();
            first.stop();
        } else {
            first.stop();
            second.stop();
        }
    } else {
        second.stop();
    }

    const QString ownName = KLClassRecorder::recordFile(at);
    const QString nextSecond = folder() + "2027-01-01-00-00-00-3456.mp4";
    const bool firstKeepsItsName = !(overlapping && secondStopsFirst);
    QCOMPARE(first.filePath(), firstKeepsItsName ? ownName : nextSecond);
    QCOMPARE(second.filePath(), firstKeepsItsName ? nextSecond : ownName);
    QCOMPARE(contentOf(first.filePath()), QByteArray("first"));
    QCOMPARE(contentOf(second.filePath()), QByteArray("second"));
    QCOMPARE(filesIn(folder()), QStringList({QFileInfo(ownName).fileName(), QFileInfo(nextSecond).fileName()}));
}

// A real recording: the classroom window's title on the screen, the recorder started and stopped as
// the classroom does, and the file read back.
// The classroom window already on the screen is recorded from the recording's first frame, also with the
// microphone the live engine names, which no sound input here answers to (as in class with the stand-in
// engine): the first frame was taken while the start still ran on the main thread and the window could not
// draw, so it shows the window only when the recorder takes it as the screen shows it.
void tst_KLClassRecorder::recordsTheClassroomWindow_data()
{
    QTest::addColumn<QString>("microphones");
    // The start is asked for in the instant the window is shown, before it could draw itself (what the
    // screen shows there is still what lay under it).
    QTest::addColumn<bool>("atShow");
    QTest::newRow("no microphone") << QString() << false;
    QTest::newRow("the engine's microphone, no sound input of that name")
        << QStringLiteral("Stand-in Microphone=standin-microphone-0") << false;
    QTest::newRow("asked for as the window is shown") << QString() << true;
}

void tst_KLClassRecorder::recordsTheClassroomWindow()
{
    QFETCH(QString, microphones);
    QFETCH(bool, atShow);
    ScreenRecStandInSeam::allowCall("libmedia_start_record");
    ScreenRecStandInSeam::allowCall("libmedia_stop_record");
    setMicrophones(*m_engine, microphones);

    const QColor colour(32, 96, 192);
    QWidget window;
    window.setWindowTitle(QString::fromUtf8(kTitle));
    window.setFixedSize(320, 240);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, colour);
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    auto* label = new QLabel(&window);
    label->setGeometry(20, 20, 280, 40);
    KLClassRecorder recorder;
    QElapsedTimer recording;
    window.show();
    if (atShow) {
        // Mapped on the server (the show is sent at once), not yet exposed to the program.
        recording.start();
        const KLClassRecorder::StartResult result = recorder.start();
        QVERIFY(result == KLClassRecorder::StartResult::Started ||
                result == KLClassRecorder::StartResult::WaitingForWindow);
        TOLVANE_TRY_VERIFY(recorder.isRecording(), kWaitMs);
    } else {
        QVERIFY(QTest::qWaitForWindowExposed(&window, kWaitMs));
        recording.start();
        QCOMPARE(recorder.start(), KLClassRecorder::StartResult::Started);
    }
    QVERIFY(ScreenRecStandInSeam::isRecording());
    // The encoder writes under the hidden name; the ".mp4" is not there until it has finished.
    QCOMPARE(QByteArray::fromStdString(ScreenRecStandInSeam::encoderArguments().back()),
             "file:" + recorder.writingPath().toUtf8());
    QVERIFY(!QFileInfo::exists(recorder.filePath()));
    // Something on the window changes while it is recorded.
    QTimer ticker;
    int ticks = 0;
    connect(&ticker, &QTimer::timeout, label, [&] { label->setText(QString("Lesson minute %1").arg(++ticks)); });
    ticker.start(100);
    TOLVANE_TRY_VERIFY(ScreenRecStandInSeam::framesRecorded() >= kTwoSecondsOfFrames, kWaitMs);
    ticker.stop();

    const QString folder = QCoreApplication::applicationDirPath() + "/classroom-artefacts";
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(window.grab().save(folder + "/class-recording-window.png"));

    recorder.stop();
    const double recordedForS = recording.elapsed() / 1000.0;
    QVERIFY(!recorder.isRecording());
    QVERIFY(!ScreenRecStandInSeam::isRecording());
    QCOMPARE(libraryCalls().last(), QByteArray("libmedia_stop_record(1)=0"));
    QCOMPARE(filesIn(QFileInfo(recorder.filePath()).path()), QStringList{QFileInfo(recorder.filePath()).fileName()});

    const QJsonObject description = probe(recorder.filePath());
    QVERIFY2(!description.isEmpty(), qPrintable(recorder.filePath()));
    const QJsonObject video = videoStream(description);
    QCOMPARE(video.value("codec_name").toString(), QString("h264"));
    QCOMPARE(video.value("r_frame_rate").toString(), QString("15/1"));
    const double durationS = description.value("format").toObject().value("duration").toString().toDouble();
    // At least the two seconds waited for, and no longer than the recorder ran (a loaded machine may
    // take its time between the two).
    QVERIFY2(durationS >= 1.5 && durationS <= recordedForS + 1.0,
             qPrintable(QStringLiteral("%1 s of %2 s").arg(durationS).arg(recordedForS)));

    // The first frame, as FFmpeg reads it back: the window's colour but for the label's place.
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-i", "file:" + recorder.filePath(), "-frames:v", "1", "-f", "rawvideo",
                            "-pix_fmt", "rgb24", "pipe:1"});
    QVERIFY(ffmpeg.waitForFinished(kWaitMs));
    const QByteArray first = ffmpeg.readAllStandardOutput();
    QCOMPARE(first.size(), 320 * 240 * 3);
    int inWindow = 0;
    for (int at = 0; at < first.size(); at += 3) {
        const auto* rgb = reinterpret_cast<const uchar*>(first.constData() + at);
        if (std::abs(rgb[0] - colour.red()) <= 40 && std::abs(rgb[1] - colour.green()) <= 40 &&
            std::abs(rgb[2] - colour.blue()) <= 40)
            ++inWindow;
    }
    QVERIFY2(inWindow >= 320 * 240 * 9 / 10,
             qPrintable(QStringLiteral("%1 of %2 pixels of the first frame show the window").arg(inWindow).arg(320 * 240)));
}

QTEST_MAIN(tst_KLClassRecorder)
#include "tst_klclassrecorder.moc"
