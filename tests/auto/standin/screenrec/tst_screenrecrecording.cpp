#include "LongWait.h"
#include "RecordingTracks.h"
#include "ScreenRecStandInSeam.h"
#include "WarningRecorder.h"
#include "libmedia.h"

#include <QtTest>
#include <QtWidgets>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <unistd.h>

namespace {

constexpr int kFramesPerSecond = 15;
// Generous: ffmpeg on a loaded machine, or under the sanitizers, is slow to get going. Waited for through
// LongWait.h, which reports a wait that fails before Qt Test's 300 s for a test function run out.
constexpr int kWaitMs = 120000;
// Two seconds of pictures at the recording's frame rate.
constexpr long long kTwoSecondsOfFrames = 2 * kFramesPerSecond;
const QColor kBackground(32, 96, 192);

// A window showing a test pattern that changes as it is repainted: a fixed background with a white
// bar that moves on each repaint, so that a recording of it is neither empty nor still.
class PatternWindow : public QWidget
{
public:
    PatternWindow(const QString& title, QSize size)
    {
        setWindowTitle(title);
        setFixedSize(size);
        setAutoFillBackground(false);
        m_timer.setInterval(1000 / 30);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { update(); });
        m_timer.start();
    }

    int repaints() const { return m_repaints; }
    // Draws nothing more.
    void still() { m_timer.stop(); }
    // Repaints as fast as the event loop goes, every pixel changed each time.
    void hammer()
    {
        m_hammered = true;
        m_timer.setInterval(0);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        if (m_hammered) {
            for (int y = 0; y < height(); y += 4) {
                painter.fillRect(0, y, width(), 4, QColor::fromHsv((y + m_repaints * 13) % 360, 255, 255));
            }
            ++m_repaints;
            return;
        }
        painter.fillRect(rect(), kBackground);
        const int barWidth = std::max(4, width() / 10);
        const int x = width() / 4 + (m_repaints * 3) % std::max(1, width() / 2);
        painter.fillRect(QRect(x, height() / 4, barWidth, height() / 2), Qt::white);
        ++m_repaints;
    }

private:
    QTimer m_timer;
    int m_repaints = 0;
    bool m_hammered = false;
};

// ffprobe's description of a media file: {"streams": [...], "format": {...}}; empty when it cannot
// read the file.
QJsonObject probe(const QString& path)
{
    QProcess ffprobe;
    ffprobe.start("ffprobe", {"-v", "error", "-show_streams", "-show_format", "-of", "json", "file:" + path});
    if (!ffprobe.waitForFinished(kWaitMs) || ffprobe.exitCode() != 0) {
        return QJsonObject();
    }
    return QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object();
}

QJsonObject streamOfType(const QJsonObject& description, const QString& type)
{
    for (const QJsonValue& stream : description.value("streams").toArray()) {
        if (stream.toObject().value("codec_type").toString() == type) {
            return stream.toObject();
        }
    }
    return QJsonObject();
}

// One frame of a recording (at 1 s, or one of its last), also kept as a test artefact under the build
// folder for a person to look at.
enum class FrameAt
{
    OneSecond, // the frame at 1 s
    End        // one of the last frames
};

QImage frameOf(const QString& path, const QString& artefactName, FrameAt at = FrameAt::OneSecond)
{
    const QString folder = QCoreApplication::applicationDirPath() + "/screenrec-artefacts";
    QDir().mkpath(folder);
    const QString png = folder + "/" + artefactName + ".png";
    const QStringList seek = at == FrameAt::End ? QStringList{"-sseof", "-0.2"} : QStringList{"-ss", "1"};
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", QStringList{"-v", "error", "-y"} + seek +
                               QStringList{"-i", "file:" + path, "-frames:v", "1", "file:" + png});
    if (!ffmpeg.waitForFinished(kWaitMs) || ffmpeg.exitCode() != 0) {
        return QImage();
    }
    return QImage(png);
}

bool near(QColor a, QColor b)
{
    // H.264 in 4:2:0 moves colours a little.
    const int tolerance = 24;
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

QString artefactName(const char* tag)
{
    QString name = QString::fromUtf8(tag);
    name.replace(QRegularExpression("[^A-Za-z0-9]+"), "-");
    return name;
}

// A stand-in for ffmpeg: a shell script in dir running body.
QString fakeEncoder(const QTemporaryDir& dir, const QString& name, const QByteArray& body)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\n" + body + "\n") < 0) {
        return QString();
    }
    file.close();
    file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    return path;
}

} // namespace

// Recordings on an X server: windows found by their title and the whole screen recorded with ffmpeg
// into files that ffprobe reads to their end, and an encoder that fails or misbehaves.
class tst_ScreenRecRecording : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void recordsWindow_data();
    void recordsWindow();
    void recordsWholeScreen();
    void recordsCallsOfARecording();
    void titleKeptUntilSetAgain();
    void titleNoWindowHas_data();
    void titleNoWindowHas();
    void startWhileRecordingIsRefused();
    void encoderFailsToStart_data();
    void encoderFailsToStart();
    void encoderEndingOnItsOwnLeavesFileUnfinished();
    void stopEndsEncoderThatIgnoresQuit();
    void applicationEndingWhileRecordingFinishesFile();
    void encoderEndsWithAKilledProgram_data();
    void encoderEndsWithAKilledProgram();
    void slowEncoderHoldsFewPictures();
    void slowEncoderAtTheStopIsWaitedForAtMost1s();
    void tracksLastAsLongAsTheRecording_data();
    void tracksLastAsLongAsTheRecording();
    void recordsOnlyTheWindowsOwnPicture_data();
    void recordsOnlyTheWindowsOwnPicture();
    void blackUntilItsOwnWindowIsShown_data();
    void blackUntilItsOwnWindowIsShown();
    void blackWhereTheServerCannotSayWhoMadeAWindow();
    void recordsWhatTheWindowDrawsInParts();
    void firstFrameShowsTheWindowAlreadyShown_data();
    void firstFrameShowsTheWindowAlreadyShown();
    void recordingBeginsPromptlyWhateverTheSoundInput_data();
    void recordingBeginsPromptlyWhateverTheSoundInput();
    void guardKilledWhileTheSoundInputOpensLeavesNoEncoder();
    void guardTakesNoHoldFromWhatTheProgramWrites_data();
    void guardTakesNoHoldFromWhatTheProgramWrites();

private:
    QTemporaryDir m_dir;
};

void tst_ScreenRecRecording::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(!qgetenv("DISPLAY").isEmpty(), "this suite runs on an X server");
}

void tst_ScreenRecRecording::init()
{
    ScreenRecStandInSeam::reset();
    QCOMPARE(libmedia_startup(), 1);
}

void tst_ScreenRecRecording::cleanup()
{
    ScreenRecStandInSeam::reset();
}

void tst_ScreenRecRecording::recordsWindow_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QByteArray>("soundInput");
    QTest::addColumn<QString>("fileName");
    // Where the window's top left corner goes, counted from the screen's right and bottom edges when
    // negative; (0, 0) leaves it where it opens.
    QTest::addColumn<QPoint>("position");
    // The recording's size: the window's, cut to even numbers (all of it, also where it reaches past the
    // screen's edge: its own picture is recorded).
    QTest::addColumn<QSize>("recorded");

    QTest::newRow("even size 320x240") << QSize(320, 240) << "Tolvane Live Room" << QByteArray() << "room.mp4"
                                       << QPoint() << QSize(320, 240);
    QTest::newRow("odd width 321x240") << QSize(321, 240) << "Odd width" << QByteArray() << "odd-width.mp4" << QPoint()
                                       << QSize(320, 240);
    QTest::newRow("odd size 321x241") << QSize(321, 241) << "Odd size" << QByteArray() << "odd-size.mp4" << QPoint()
                                      << QSize(320, 240);
    QTest::newRow("non-ASCII title") << QSize(240, 160) << QString::fromUtf8("Klassenzimmer – Übung 3 教室")
                                     << QByteArray() << "title.mp4" << QPoint() << QSize(240, 160);
    QTest::newRow("path with spaces, # and % and non-ASCII")
        << QSize(240, 160) << "Odd path" << QByteArray() << QString::fromUtf8("lesson 1 #2 100% été 录像.mp4")
        << QPoint() << QSize(240, 160);
    QTest::newRow("path with a colon and a leading dash")
        << QSize(240, 160) << "Colon path" << QByteArray() << "-lesson:1.mp4" << QPoint() << QSize(240, 160);
    QTest::newRow("sound input that cannot be opened")
        << QSize(240, 160) << "No such input" << QByteArray("tolvane-no-such-source") << "no-input.mp4" << QPoint()
        << QSize(240, 160);
    QTest::newRow("ALSA sound input that cannot be opened")
        << QSize(240, 160) << "No such ALSA input" << QByteArray("alsa:tolvane-no-such-card") << "no-alsa.mp4"
        << QPoint() << QSize(240, 160);
    QTest::newRow("window past the right edge")
        << QSize(320, 240) << "Past the right" << QByteArray() << "right.mp4" << QPoint(-201, 40) << QSize(320, 240);
    QTest::newRow("window past the bottom edge")
        << QSize(320, 240) << "Past the bottom" << QByteArray() << "bottom.mp4" << QPoint(40, -150) << QSize(320, 240);
}

void tst_ScreenRecRecording::recordsWindow()
{
    QFETCH(QSize, size);
    QFETCH(QString, title);
    QFETCH(QByteArray, soundInput);
    QFETCH(QString, fileName);
    QFETCH(QPoint, position);
    QFETCH(QSize, recorded);

    PatternWindow window(title, size);
    if (!position.isNull()) {
        const QSize screen = QGuiApplication::primaryScreen()->size();
        window.move(position.x() < 0 ? screen.width() + position.x() : position.x(),
                    position.y() < 0 ? screen.height() + position.y() : position.y());
    }
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, kWaitMs));

    // Callers create the file before they start; it is replaced.
    const QString path = m_dir.filePath(fileName);
    QFile empty(path);
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();

    libmedia_set_audioin(soundInput.constData());
    libmedia_set_record_window_titile(title.toUtf8().constData());
    QCOMPARE(libmedia_start_record(QFile::encodeName(path).constData(), kFramesPerSecond, 0), int(LIBMEDIA_OK));
    QVERIFY(ScreenRecStandInSeam::isRecording());
    const int repaintsAtStart = window.repaints();
    TOLVANE_TRY_VERIFY(ScreenRecStandInSeam::framesRecorded() >= kTwoSecondsOfFrames, kWaitMs);
    QVERIFY(window.repaints() > repaintsAtStart);
    // Until the window has drawn all of itself after the start, what the screen did not show of it is
    // black in the recording: on a loaded machine that has lasted past the first second. The frames
    // looked at come after two more repaints.
    const int repaints = window.repaints();
    const long long frames = ScreenRecStandInSeam::framesRecorded();
    TOLVANE_TRY_VERIFY(window.repaints() >= repaints + 2 && ScreenRecStandInSeam::framesRecorded() >= frames + 3,
                       kWaitMs);
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_OK));
    QVERIFY(!ScreenRecStandInSeam::isRecording());

    const QJsonObject description = probe(path);
    QVERIFY2(!description.isEmpty(), qPrintable(path));
    const QJsonObject video = streamOfType(description, "video");
    QCOMPARE(video.value("codec_name").toString(), QString("h264"));
    QCOMPARE(video.value("r_frame_rate").toString(), QString("15/1"));
    QCOMPARE(video.value("avg_frame_rate").toString(), QString("15/1"));
    QCOMPARE(video.value("width").toInt(), recorded.width());
    QCOMPARE(video.value("height").toInt(), recorded.height());
    const QJsonObject audio = streamOfType(description, "audio");
    QCOMPARE(audio.value("codec_name").toString(), QString("aac"));
    const double durationS = description.value("format").toObject().value("duration").toString().toDouble();
    QVERIFY2(durationS >= 1.0 && durationS <= 10.0, qPrintable(QString::number(durationS)));

    // The window itself was recorded: the screen around it is black.
    const QImage frame = frameOf(path, artefactName(QTest::currentDataTag()), FrameAt::End);
    QVERIFY(!frame.isNull());
    QVERIFY(near(frame.pixelColor(2, 2), kBackground));
    QVERIFY(near(frame.pixelColor(frame.width() - 3, frame.height() - 3), kBackground));
}

void tst_ScreenRecRecording::recordsWholeScreen()
{
    PatternWindow window("On the screen", QSize(200, 120));
    window.move(0, 0);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, kWaitMs));

    const QString path = m_dir.filePath("screen.mp4");
    libmedia_set_record_window_titile("");
    QCOMPARE(libmedia_start_record(path.toUtf8().constData(), kFramesPerSecond, 0), int(LIBMEDIA_OK));
    TOLVANE_TRY_VERIFY(ScreenRecStandInSeam::framesRecorded() >= kTwoSecondsOfFrames, kWaitMs);
    QCOMPARE(libmedia_stop_record(0), int(LIBMEDIA_OK));

    const QSize screen = QGuiApplication::primaryScreen()->size();
    const QJsonObject video = streamOfType(probe(path), "video");
    QCOMPARE(video.value("codec_name").toString(), QString("h264"));
    QCOMPARE(video.value("width").toInt(), screen.width() / 2 * 2);
    QCOMPARE(video.value("height").toInt(), screen.height() / 2 * 2);
    // The window at the top left on the black screen.
    const QImage frame = frameOf(path, "whole-screen");
    QCOMPARE(frame.size(), QSize(screen.width() / 2 * 2, screen.height() / 2 * 2));
    QVERIFY(near(frame.pixelColor(window.geometry().topLeft() + QPoint(2, 2)), kBackground));
    QVERIFY(near(frame.pixelColor(frame.width() - 3, frame.height() - 3), Qt::black));
}

void tst_ScreenRecRecording::recordsCallsOfARecording()
{
    PatternWindow window("Tolvane Live Room", QSize(160, 100));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, kWaitMs));
    ScreenRecStandInSeam::recordCalls(true);
    const QByteArray path = m_dir.filePath("calls.mp4").toUtf8();

    QCOMPARE(libmedia_startup(), 1);
    libmedia_set_audioin("");
    libmedia_set_record_window_titile("Tolvane Live Room");
    QCOMPARE(libmedia_start_record(path.constData(), kFramesPerSecond, 0), int(LIBMEDIA_OK));
    QVERIFY(ScreenRecStandInSeam::framesRecorded() > 0);
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_OK));

    QStringList calls;
    for (const ScreenRecStandInSeam::Call& call : ScreenRecStandInSeam::calls()) {
        QStringList args;
        for (const std::string& arg : call.args) {
            args.append(QString::fromStdString(arg));
        }
        calls.append(QStringLiteral("%1(%2) -> %3")
                         .arg(QString::fromStdString(call.name), args.join(QStringLiteral(", ")))
                         .arg(call.result));
    }
    QCOMPARE(calls, (QStringList{"libmedia_startup() -> 1", "libmedia_set_audioin() -> 0",
                                 "libmedia_set_record_window_titile(Tolvane Live Room) -> 0",
                                 QStringLiteral("libmedia_start_record(%1, 15, 0) -> 0").arg(QString(path)),
                                 "libmedia_stop_record(1) -> 0"}));
    // The encoder grabbed that window, at that rate, into that file.
    const std::vector<std::string> args = ScreenRecStandInSeam::encoderArguments();
    const auto has = [&args](const std::string& option, const std::string& value) {
        for (size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == option && args[i + 1] == value) {
                return true;
            }
        }
        return false;
    };
    // The guard's frames of the window's size on the encoder's standard input.
    QVERIFY(has("-f", "rawvideo"));
    QVERIFY(has("-video_size", "160x100"));
    QVERIFY(has("-framerate", "15"));
    QVERIFY(has("-i", "pipe:0"));
    QCOMPARE(QString::fromStdString(args.back()), "file:" + QString(path));
}

void tst_ScreenRecRecording::titleKeptUntilSetAgain()
{
    PatternWindow window("Kept title", QSize(160, 100));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, kWaitMs));

    libmedia_set_record_window_titile("Kept title");
    for (const QString name : {"first.mp4", "second.mp4"}) {
        const QString path = m_dir.filePath(name);
        QCOMPARE(libmedia_start_record(path.toUtf8().constData(), kFramesPerSecond, 0), int(LIBMEDIA_OK));
        TOLVANE_TRY_VERIFY(ScreenRecStandInSeam::framesRecorded() >= kFramesPerSecond, kWaitMs);
        QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_OK));
        const QJsonObject video = streamOfType(probe(path), "video");
        QCOMPARE(video.value("width").toInt(), 160);
        QCOMPARE(video.value("height").toInt(), 100);
    }
}

void tst_ScreenRecRecording::titleNoWindowHas_data()
{
    QTest::addColumn<QString>("shownTitle");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("askedTitle");
    QTest::addColumn<QPoint>("position");

    QTest::newRow("title no window has") << "Tolvane Live Room" << true << "Tolvane Courseware" << QPoint();
    QTest::newRow("start of a window's title") << "Tolvane Live Room" << true << "Tolvane Live" << QPoint();
    QTest::newRow("title in another case") << "Tolvane Live Room" << true << "tolvane live room" << QPoint();
    QTest::newRow("title with a trailing space") << "Tolvane Live Room" << true << "Tolvane Live Room " << QPoint();
    QTest::newRow("title of a window wholly off the screen")
        << "Off the screen" << true << "Off the screen" << QPoint(5000, 40);
}

void tst_ScreenRecRecording::titleNoWindowHas()
{
    QFETCH(QString, shownTitle);
    QFETCH(bool, shown);
    QFETCH(QString, askedTitle);
    QFETCH(QPoint, position);

    PatternWindow window(shownTitle, QSize(160, 100));
    if (!position.isNull()) {
        window.move(position);
    }
    if (shown) {
        window.show();
        // A window off the screen is mapped but never exposed.
        TOLVANE_TRY_VERIFY(window.isVisible() && window.testAttribute(Qt::WA_Mapped), kWaitMs);
    } else {
        window.winId();
    }
    const QString path = m_dir.filePath("no window.mp4");
    libmedia_set_record_window_titile(askedTitle.toUtf8().constData());
    QCOMPARE(libmedia_start_record(path.toUtf8().constData(), kFramesPerSecond, 0), int(LIBMEDIA_ERR_NO_WINDOW));
    QVERIFY(!ScreenRecStandInSeam::isRecording());
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_ERR_NOT_RECORDING));
}

void tst_ScreenRecRecording::startWhileRecordingIsRefused()
{
    const QString first = m_dir.filePath("running.mp4");
    const QString second = m_dir.filePath("second start.mp4");
    libmedia_set_record_window_titile("");
    QCOMPARE(libmedia_start_record(first.toUtf8().constData(), kFramesPerSecond, 0), int(LIBMEDIA_OK));
    QCOMPARE(libmedia_start_record(second.toUtf8().constData(), kFramesPerSecond, 0), int(LIBMEDIA_ERR_BUSY));
    QVERIFY(!QFileInfo::exists(second));
    // The first recording goes on and is finished by the stop.
    QVERIFY(ScreenRecStandInSeam::isRecording());
    TOLVANE_TRY_VERIFY(ScreenRecStandInSeam::framesRecorded() >= kFramesPerSecond, kWaitMs);
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_OK));
    QCOMPARE(streamOfType(probe(first), "video").value("codec_name").toString(), QString("h264"));
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_ERR_NOT_RECORDING));
}

void tst_ScreenRecRecording::encoderFailsToStart_data()
{
    QTest::addColumn<QByteArray>("script");

    QTest::newRow("encoder exits at once") << QByteArray("exit 1");
    QTest::newRow("encoder exits at once without an error") << QByteArray("exit 0");
    QTest::newRow("encoder that never begins recording") << QByteArray("exec sleep 600");
    QTest::newRow("encoder reporting no frames") << QByteArray("echo frame=0; echo progress=continue; exec sleep 600");
    QTest::newRow("encoder reporting frames but no complete report") << QByteArray("echo frame=1; exec sleep 600");
    // The guard's own words, from the encoder, count for nothing: only the frames it takes do.
    QTest::newRow("encoder saying it records") << QByteArray("echo recording; echo frames=9; exec sleep 600");
    QTest::newRow("encoder taking part of a frame") << QByteArray("head -c 1000 >/dev/null; exec sleep 600");
    QTest::newRow("encoder removed after startup") << QByteArray();
}

void tst_ScreenRecRecording::encoderFailsToStart()
{
    QFETCH(QByteArray, script);
    QString program = fakeEncoder(m_dir, "fake-encoder", script.isEmpty() ? QByteArray("exit 0") : script);
    QVERIFY(!program.isEmpty());
    ScreenRecStandInSeam::setEncoderProgram(program.toStdString());
    QCOMPARE(libmedia_startup(), 1);
    if (script.isEmpty()) {
        QVERIFY(QFile::remove(program));
    }
    ScreenRecStandInSeam::setStartTimeoutMs(1000);

    const QString path = m_dir.filePath("failed.mp4");
    libmedia_set_record_window_titile("");
    QCOMPARE(libmedia_start_record(path.toUtf8().constData(), kFramesPerSecond, 0), int(LIBMEDIA_ERR_ENCODER));
    QVERIFY(!ScreenRecStandInSeam::isRecording());
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_ERR_NOT_RECORDING));
}

void tst_ScreenRecRecording::encoderEndingOnItsOwnLeavesFileUnfinished()
{
    // Reports that it records, then ends while the caller thinks it still records.
    // Takes a few whole-screen frames, then exits.
    const QString program = fakeEncoder(m_dir, "short-lived-encoder", "head -c 40000000 >/dev/null; exit 1");
    QVERIFY(!program.isEmpty());
    ScreenRecStandInSeam::setEncoderProgram(program.toStdString());
    libmedia_set_record_window_titile("");
    const QByteArray path = m_dir.filePath("short.mp4").toUtf8();
    QCOMPARE(libmedia_start_record(path.constData(), kFramesPerSecond, 0), int(LIBMEDIA_OK));
    TOLVANE_TRY_VERIFY(!ScreenRecStandInSeam::isRecording(), kWaitMs);
    // A recording that ended by itself does not hold up the next one.
    QCOMPARE(libmedia_start_record(path.constData(), kFramesPerSecond, 0), int(LIBMEDIA_OK));
    TOLVANE_TRY_VERIFY(!ScreenRecStandInSeam::isRecording(), kWaitMs);
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_ERR_UNFINISHED));
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_ERR_NOT_RECORDING));
}

void tst_ScreenRecRecording::stopEndsEncoderThatIgnoresQuit()
{
    // Takes its frames to their end, and then ignores SIGTERM and goes on: only a kill ends it.
    const QString program = fakeEncoder(m_dir, "stubborn-encoder", "trap '' TERM INT; cat >/dev/null; exec sleep 600");
    QVERIFY(!program.isEmpty());
    ScreenRecStandInSeam::setEncoderProgram(program.toStdString());
    ScreenRecStandInSeam::setStopTimeoutMs(200);
    libmedia_set_record_window_titile("");
    QCOMPARE(libmedia_start_record(m_dir.filePath("stubborn.mp4").toUtf8().constData(), kFramesPerSecond, 0),
             int(LIBMEDIA_OK));
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_ERR_UNFINISHED));
    QVERIFY(!ScreenRecStandInSeam::isRecording());
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_ERR_NOT_RECORDING));
}

void tst_ScreenRecRecording::applicationEndingWhileRecordingFinishesFile()
{
    const QString path = m_dir.filePath("left running.mp4");
    QProcess probeProgram;
    probeProgram.setProcessChannelMode(QProcess::ForwardedChannels);
    probeProgram.start(QCoreApplication::applicationDirPath() + "/screenrec_exitprobe", {path});
    QVERIFY(probeProgram.waitForFinished(kWaitMs));
    QCOMPARE(probeProgram.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probeProgram.exitCode(), 0);
    // Readable to its end: the MP4 index was written when the application ended.
    const QJsonObject description = probe(path);
    QCOMPARE(streamOfType(description, "video").value("codec_name").toString(), QString("h264"));
    const double durationS = description.value("format").toObject().value("duration").toString().toDouble();
    QVERIFY2(durationS >= 0.5, qPrintable(QString::number(durationS)));
}

namespace {

// Whether the process is gone (or only a zombie its new parent has not reaped yet).
bool processGone(long long pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return true;
    }
    const QByteArray text = stat.readAll();
    // "pid (name) state ...": the name may hold anything, the state follows its last ')'.
    const int close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

// A number from /proc/<pid>/status ("VmRSS", "VmHWM"), in KiB; -1 when it cannot be read.
long long statusKiB(long long pid, const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':')) {
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

} // namespace

// The program is killed while it records: its encoder ends too, so a program started again finds no
// recorder of its own still writing (and a deleted file growing) in the background.
void tst_ScreenRecRecording::encoderEndsWithAKilledProgram_data()
{
    QTest::addColumn<bool>("sigkill");
    QTest::newRow("SIGTERM") << false;
    QTest::newRow("SIGKILL") << true;
}

void tst_ScreenRecRecording::encoderEndsWithAKilledProgram()
{
    QFETCH(bool, sigkill);
    QProcess program;
    program.setProcessChannelMode(QProcess::SeparateChannels);
    program.setReadChannel(QProcess::StandardOutput);
    program.start(QCoreApplication::applicationDirPath() + "/screenrec_exitprobe",
                  {m_dir.filePath(sigkill ? "killed.mp4" : "terminated.mp4"), "--hold"});
    QVERIFY(program.waitForStarted(kWaitMs));
    TOLVANE_TRY_VERIFY(program.canReadLine() || program.state() == QProcess::NotRunning, kWaitMs);
    const QByteArray line = program.readLine().trimmed();
    QVERIFY2(line.startsWith("encoder "), line.constData());
    const long long encoder = line.mid(8).toLongLong();
    QVERIFY(encoder > 0);
    QVERIFY(!processGone(encoder));

    if (sigkill) {
        program.kill();
    } else {
        program.terminate();
    }
    QVERIFY(program.waitForFinished(kWaitMs));
    QVERIFY(program.exitStatus() == QProcess::CrashExit);
    TOLVANE_TRY_VERIFY(processGone(encoder), kWaitMs);
}

// The encoder falls far behind (a filter slowed to a fiftieth of real time), while the guard's clock asks
// for 15 frames a second: the frames it cannot take are owed (repeated later, or left out), not kept, so
// neither the guard's memory nor the encoder's grows while seconds of frames go by.
void tst_ScreenRecRecording::slowEncoderHoldsFewPictures()
{
    // The library's arguments, with a slowed picture filter before the output file (the last).
    const QString program = fakeEncoder(m_dir, "slow-encoder",
                                        "n=$#; i=0\n"
                                        "for a in \"$@\"; do\n"
                                        "  i=$((i + 1))\n"
                                        "  if [ $i -eq $n ]; then set -- \"$@\" -vf realtime=speed=0.02; fi\n"
                                        "  set -- \"$@\" \"$a\"\n"
                                        "done\n"
                                        "shift $n\n"
                                        "exec ffmpeg \"$@\"");
    QVERIFY(!program.isEmpty());
    ScreenRecStandInSeam::setEncoderProgram(program.toStdString());
    // 640x480 frames of four bytes a pixel: 1.2 MB each, 15 of them a second.
    PatternWindow window("Slow encoder", QSize(640, 480));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, kWaitMs));
    libmedia_set_record_window_titile("Slow encoder");
    QCOMPARE(libmedia_start_record(m_dir.filePath("slow.mp4").toUtf8().constData(), kFramesPerSecond, 0),
             int(LIBMEDIA_OK));
    const long long encoder = ScreenRecStandInSeam::encoderProcessId();
    QVERIFY(encoder > 0);
    // The guard is the encoder's parent.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(encoder));
    QVERIFY(stat.open(QIODevice::ReadOnly));
    const QByteArray statText = stat.readAll();
    const long long guard = statText.mid(statText.lastIndexOf(')') + 4).split(' ').value(0).toLongLong();
    QVERIFY(guard > 0);

    // Each frame the encoder finishes takes it seconds, in which the guard's clock asks for 30 more.
    TOLVANE_TRY_VERIFY(ScreenRecStandInSeam::framesRecorded() >= 8, kWaitMs);
    const long long early = statusKiB(encoder, "VmRSS") + statusKiB(guard, "VmRSS");
    TOLVANE_TRY_VERIFY(ScreenRecStandInSeam::framesRecorded() >= 12, kWaitMs);
    const long long late = statusKiB(encoder, "VmRSS") + statusKiB(guard, "VmRSS");
    QVERIFY(early > 0 && late > 0);
    // Dozens of frames went by between the two looks: a few of them are held, at most.
    constexpr long long kPictureKiB = 640 * 480 * 4 / 1024;
    QVERIFY2((late - early) / kPictureKiB <= 16, qPrintable(QString("grew by %1 KiB").arg(late - early)));
    // What the slowed encoder still holds takes seconds a frame to finish: not waited for.
    ScreenRecStandInSeam::setStopTimeoutMs(500);
    const int stopped = libmedia_stop_record(1);
    QVERIFY(stopped == LIBMEDIA_OK || stopped == LIBMEDIA_ERR_UNFINISHED);
}

// An encoder that takes its frames far slower than they come (about 3 of the 15 a second): the frames
// owed at the stop would take it 20 s. They are written for 1 s after the stop; then its input ends and
// the encoder finishes its file, well within the 10 s the stop waits.
void tst_ScreenRecRecording::slowEncoderAtTheStopIsWaitedForAtMost1s()
{
    // Takes 256 KB each 0.2 s; exits as its input ends.
    const QString program = fakeEncoder(m_dir, "slow-reader",
                                        "while [ \"$(head -c 262144 | wc -c)\" -gt 0 ]; do\n"
                                        "  sleep 0.2\n"
                                        "done\n"
                                        "exit 0");
    QVERIFY(!program.isEmpty());
    ScreenRecStandInSeam::setEncoderProgram(program.toStdString());
    // 640x480 frames of 460 KB.
    PatternWindow window("Slow reader", QSize(640, 480));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, kWaitMs));
    libmedia_set_record_window_titile("Slow reader");
    QCOMPARE(libmedia_start_record(m_dir.filePath("slow-reader.mp4").toUtf8().constData(), kFramesPerSecond, 0),
             int(LIBMEDIA_OK));
    // About 5 s: some 60 frames owed.
    TOLVANE_TRY_VERIFY(ScreenRecStandInSeam::frameCounts().written >= 15, kWaitMs);
    QElapsedTimer stopping;
    stopping.start();
    const int stopped = libmedia_stop_record(1);
    const ScreenRecStandInSeam::FrameCounts counts = ScreenRecStandInSeam::frameCounts();
    const QString seen = QString("the stop took %1 ms; %2 frames, %3 repeated, %4 dropped")
                             .arg(stopping.elapsed())
                             .arg(counts.written)
                             .arg(counts.repeated)
                             .arg(counts.dropped);
    QVERIFY2(stopped == LIBMEDIA_OK, qPrintable(seen));
    QVERIFY2(counts.dropped > 0, qPrintable(seen));
    // 1 s of owed frames, the frame under way (under 0.4 s) and the pipe's 1 MB (under 1 s) at this
    // encoder's pace, with room for a loaded machine, where this encoder's reads come late: 5,053 ms
    // seen on a cold 2-core sanitizer run beside other work. Writing them all would take 20 s: the stop
    // then waits its whole 10 s and reports the file unfinished, over this bound on any machine.
    QVERIFY2(stopping.elapsed() < 8000, qPrintable(seen));
}

namespace {

enum class WhileRecorded
{
    Nothing,
    Shrinks,    // the window becomes smaller than the part grabbed
    Hidden,     // the window leaves the screen (minimized, closed)
    Moved,      // the window goes elsewhere on the screen
    FullScreen, // the window is made full screen
    Hammered,   // the window repaints as fast as it can, all of it
    Still,      // the window draws nothing more
    Loaded,     // every processor is busy
    Stalled,    // the X server stops answering for some seconds
    // The encoder takes nothing for some seconds, and the recording is stopped as soon as it goes on: the
    // frames due meanwhile are still owed at the stop.
    EncoderBehind,
};

// A stall of the X server, long enough for dozens of frames to go by: the grab waits on the server.
constexpr int kStallSeconds = 3;

// The X server of DISPLAY, a process of this machine: the one listening on the display's socket.
// 0 when it cannot be found.
long long xServerProcessId()
{
    const QByteArray display = qgetenv("DISPLAY");
    const QRegularExpressionMatch number =
        QRegularExpression("^:(\\d+)(\\.\\d+)?$").match(QString::fromLatin1(display));
    if (!number.hasMatch()) {
        return 0;
    }
    const QByteArray socketPath = "/tmp/.X11-unix/X" + number.captured(1).toLatin1();
    // "Num RefCount Protocol Flags Type St Inode Path": the display's listening sockets, by inode.
    QFile unixSockets("/proc/net/unix");
    if (!unixSockets.open(QIODevice::ReadOnly)) {
        return 0;
    }
    QSet<QString> inodes;
    for (const QByteArray& line : unixSockets.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 8 && (fields[7] == socketPath || fields[7] == "@" + socketPath)) {
            inodes.insert(QStringLiteral("socket:[%1]").arg(QString::fromLatin1(fields[6])));
        }
    }
    const QStringList processes = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : processes) {
        bool isNumber = false;
        const long long id = pid.toLongLong(&isNumber);
        if (!isNumber || id == QCoreApplication::applicationPid()) {
            continue;
        }
        QDirIterator fds("/proc/" + pid + "/fd", QDir::System | QDir::NoDotAndDotDot);
        while (fds.hasNext()) {
            // A socket's link reads "socket:[<inode>]", which Qt makes a path in the fd folder.
            if (inodes.contains(QFile::symLinkTarget(fds.next()).section('/', -1))) {
                return id;
            }
        }
    }
    return 0;
}

using Tracks = RecordingTracks;

Tracks tracksOf(const QString& path)
{
    return recordingTracksOf(path, kWaitMs);
}

} // namespace

Q_DECLARE_METATYPE(WhileRecorded)

// However the window fares and whatever the sound input, both tracks last as long as the recording ran
// (within 1 s or 5 %, whichever is more), and the picture holds its frame rate's frames over its length.
// A silent track is made at the clock's pace: if it were not, the encoder would make it as fast as it can
// whenever the picture has nothing to give, and hours of it once the picture ends.
void tst_ScreenRecRecording::tracksLastAsLongAsTheRecording_data()
{
    QTest::addColumn<QByteArray>("soundInput");
    QTest::addColumn<WhileRecorded>("change");

    QTest::newRow("silence") << QByteArray() << WhileRecorded::Nothing;
    QTest::newRow("silence, window shrinks") << QByteArray() << WhileRecorded::Shrinks;
    QTest::newRow("silence, window hidden") << QByteArray() << WhileRecorded::Hidden;
    QTest::newRow("silence, window moved") << QByteArray() << WhileRecorded::Moved;
    QTest::newRow("silence, window made full screen") << QByteArray() << WhileRecorded::FullScreen;
    QTest::newRow("silence, window hammered") << QByteArray() << WhileRecorded::Hammered;
    QTest::newRow("silence, window still") << QByteArray() << WhileRecorded::Still;
    QTest::newRow("silence, processors busy") << QByteArray() << WhileRecorded::Loaded;
    QTest::newRow("silence, X server stalls") << QByteArray() << WhileRecorded::Stalled;
    QTest::newRow("silence, encoder behind at the stop") << QByteArray() << WhileRecorded::EncoderBehind;
    QTest::newRow("input that cannot be opened, window shrinks")
        << QByteArray("tolvane-no-such-source") << WhileRecorded::Shrinks;
    // ALSA's null device: silence the sound card's way, at the clock's pace, from a device. (Where ALSA
    // has no such device, the recording falls back to a silent track.)
    QTest::newRow("ALSA null device") << QByteArray("alsa:null") << WhileRecorded::Nothing;
    QTest::newRow("ALSA null device, window shrinks") << QByteArray("alsa:null") << WhileRecorded::Shrinks;
}

void tst_ScreenRecRecording::tracksLastAsLongAsTheRecording()
{
    QFETCH(QByteArray, soundInput);
    QFETCH(WhileRecorded, change);

    PatternWindow window("Tracks", QSize(480, 320));
    window.move(0, 0);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, kWaitMs));
    const QString path = m_dir.filePath(artefactName(QTest::currentDataTag()) + ".mp4");
    libmedia_set_audioin(soundInput.constData());
    libmedia_set_record_window_titile("Tracks");

    QElapsedTimer sinceStart;
    sinceStart.start();
    QCOMPARE(libmedia_start_record(path.toUtf8().constData(), kFramesPerSecond, 0), int(LIBMEDIA_OK));
    QElapsedTimer recorded;
    recorded.start();
    TOLVANE_TRY_VERIFY(ScreenRecStandInSeam::framesRecorded() >= 2 * kFramesPerSecond, kWaitMs);

    std::atomic<bool> busy{true};
    std::vector<std::thread> burners;
    // The stall is made by a process of its own, which lets the server go again whatever becomes of
    // this one.
    QProcess staller;
    const ScreenRecStandInSeam::FrameCounts beforeStall = ScreenRecStandInSeam::frameCounts();
    switch (change) {
    case WhileRecorded::Nothing: break;
    case WhileRecorded::Shrinks: window.setFixedSize(200, 120); break;
    case WhileRecorded::Hidden: window.hide(); break;
    case WhileRecorded::Moved: window.move(700, 500); break;
    case WhileRecorded::FullScreen: window.showFullScreen(); break;
    case WhileRecorded::Hammered: window.hammer(); break;
    case WhileRecorded::Still: window.still(); break;
    case WhileRecorded::Loaded:
        for (int i = std::max(2, QThread::idealThreadCount()); i > 0; --i) {
            burners.emplace_back([&busy] {
                volatile unsigned long long n = 0;
                while (busy.load(std::memory_order_relaxed)) {
                    n = n + 1;
                }
            });
        }
        break;
    case WhileRecorded::Stalled: {
        const long long server = xServerProcessId();
        QVERIFY2(server > 0, "the X server's process is not found");
        staller.start(
            "sh", {"-c", QStringLiteral("kill -STOP %1 && sleep %2; kill -CONT %1").arg(server).arg(kStallSeconds)});
        QVERIFY(staller.waitForStarted(kWaitMs));
        TOLVANE_TRY_VERIFY(staller.state() == QProcess::NotRunning, kWaitMs);
        QCOMPARE(staller.exitCode(), 0);
        break;
    }
    case WhileRecorded::EncoderBehind: {
        const pid_t encoder = pid_t(ScreenRecStandInSeam::encoderProcessId());
        QVERIFY(encoder > 0);
        QCOMPARE(::kill(encoder, SIGSTOP), 0);
        // Goes on whatever becomes of the test.
        const auto resume = qScopeGuard([encoder] { ::kill(encoder, SIGCONT); });
        QTest::qWait(kStallSeconds * 1000);
        break;
    }
    }
    if (change != WhileRecorded::EncoderBehind)
        TOLVANE_TRY_VERIFY(ScreenRecStandInSeam::framesRecorded() >= 5 * kFramesPerSecond, kWaitMs);
    busy = false;
    for (std::thread& burner : burners) {
        burner.join();
    }
    const double minS = double(recorded.elapsed()) / 1000.0;
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_OK));
    const double maxS = double(sinceStart.elapsed()) / 1000.0;

    const Tracks tracks = tracksOf(path);
    const auto slack = [](double s) { return std::max(1.0, 0.05 * s); };
    const QString seen = QString("video %1 s, audio %2 s, %3 frames; it ran %4 to %5 s")
                             .arg(tracks.videoS)
                             .arg(tracks.audioS)
                             .arg(tracks.frames)
                             .arg(minS)
                             .arg(maxS);
    for (const double s : {tracks.videoS, tracks.audioS}) {
        QVERIFY2(s >= minS - slack(minS) && s <= maxS + slack(maxS), qPrintable(seen));
    }
    QVERIFY2(std::abs(tracks.videoS - tracks.audioS) <= slack(std::max(tracks.videoS, tracks.audioS)),
             qPrintable(seen));
    QVERIFY2(std::abs(double(tracks.frames) / kFramesPerSecond - tracks.videoS) <= slack(tracks.videoS),
             qPrintable(seen));

    // The encoder's count is of the file's frames, and says which of them were grabbed: the ones it had
    // no picture for are repeats of the one before. How many were grabbed depends on the machine's load
    // (a benchmark's figure, bench_class); that the window was grabbed all along does not.
    const ScreenRecStandInSeam::FrameCounts counts = ScreenRecStandInSeam::frameCounts();
    const QString counted = QString("%1 frames, %2 repeated, %3 dropped; %4")
                                .arg(counts.written)
                                .arg(counts.repeated)
                                .arg(counts.dropped)
                                .arg(seen);
    QVERIFY2(counts.written == tracks.frames, qPrintable(counted));
    QVERIFY2(counts.repeated >= 0 && counts.repeated < counts.written && counts.dropped >= 0, qPrintable(counted));
    QVERIFY2(counts.grabbed() >= 2, qPrintable(counted));
    if (change == WhileRecorded::Stalled) {
        // Frames went by while the server did not answer: each is a repeat (a second of them allowed for
        // the grab that was under way when the server stopped, and for where the stall fell in a frame).
        QVERIFY2(counts.repeated - beforeStall.repeated >= (kStallSeconds - 1) * kFramesPerSecond, qPrintable(counted));
    }
}

namespace {

// The classroom window's one colour, and those of another program's windows under and over it.
const QColor kRoomColour(40, 180, 60);
const QColor kUnderColour(255, 140, 0);
const QColor kOverColour(255, 0, 255);
// The classroom window's colour after it changed while recorded.
const QColor kRoomLaterColour(60, 60, 220);

class SolidWindow : public QWidget
{
public:
    SolidWindow(const QString& title, QColor colour) : m_colour(colour)
    {
        setWindowTitle(title);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    int paints() const { return m_paints; }
    void setColour(QColor colour)
    {
        m_colour = colour;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).fillRect(rect(), m_colour);
        ++m_paints;
    }

private:
    QColor m_colour;
    int m_paints = 0;
};

bool closeTo(const uchar* rgb, QColor colour, int tolerance)
{
    return std::abs(rgb[0] - colour.red()) <= tolerance && std::abs(rgb[1] - colour.green()) <= tolerance &&
           std::abs(rgb[2] - colour.blue()) <= tolerance;
}

// Every frame of a recording, as FFmpeg reads it back: width x height pixels of three bytes.
QList<QByteArray> framesOf(const QString& path, QSize size)
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg",
                 {"-v", "error", "-i", "file:" + path, "-map", "0:v", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
    QList<QByteArray> frames;
    if (!ffmpeg.waitForFinished(kWaitMs) || ffmpeg.exitCode() != 0) {
        return frames;
    }
    const QByteArray all = ffmpeg.readAllStandardOutput();
    const int frameBytes = size.width() * size.height() * 3;
    for (int at = 0; at + frameBytes <= all.size(); at += frameBytes) {
        frames.append(all.mid(at, frameBytes));
    }
    return frames;
}

enum class RoomChange
{
    None,
    Moved,
    Resized,
    FullScreen,
    HiddenAndShown,
    Recreated,
    TitleTakenWhileHidden,    // another program shows a window of the same title while it is hidden
    TitleTakenBeforeTheStart, // another program's window of the same title lies over it from the start
    Shaped,                   // shaped to its left three quarters from before the start
    BorderChanged,            // given a border in another program's colour, then a colour of its own
    Reparented,               // put into another client's frame (as a window manager does), then recoloured
};

// Another client of the display, as a window manager is: gives a window a border, or puts it into a frame
// window of its own (in another program's colour, under the window).
class OtherClient
{
public:
    OtherClient() : m_connection(xcb_connect(nullptr, nullptr)) {}
    ~OtherClient()
    {
        if (m_frame != 0) {
            xcb_destroy_window(m_connection, m_frame);
        }
        xcb_disconnect(m_connection);
    }
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;

    bool setBorder(WId window, int width, QColor colour)
    {
        const uint32_t pixel = colour.rgb() & 0xFFFFFF;
        xcb_change_window_attributes(m_connection, xcb_window_t(window), XCB_CW_BORDER_PIXEL, &pixel);
        const uint32_t border = uint32_t(width);
        xcb_configure_window(m_connection, xcb_window_t(window), XCB_CONFIG_WINDOW_BORDER_WIDTH, &border);
        return sync();
    }
    // A frame of the window's size where it lies, the window moved into it.
    bool frame(WId window, QRect geometry, QColor colour)
    {
        if (xcb_connection_has_error(m_connection)) {
            return false;
        }
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_frame = xcb_generate_id(m_connection);
        const uint32_t values[] = {colour.rgb() & 0xFFFFFF, 1};
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_frame, screen->root, int16_t(geometry.x()),
                          int16_t(geometry.y()), uint16_t(geometry.width()), uint16_t(geometry.height()), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(m_connection, m_frame);
        xcb_reparent_window(m_connection, xcb_window_t(window), m_frame, 0, 0);
        return sync();
    }

private:
    bool sync()
    {
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
        return !xcb_connection_has_error(m_connection);
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_frame = 0;
};

// Another program (screenrec_window) showing its windows, one at a time on request.
class OtherProgram
{
public:
    explicit OtherProgram(const QStringList& windows)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationDirPath() + "/screenrec_window", windows);
    }
    ~OtherProgram()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(kWaitMs)) {
            m_process.kill();
            m_process.waitForFinished(kWaitMs);
        }
    }
    bool show(int n)
    {
        m_process.write(QByteArray("show ") + QByteArray::number(n) + '\n');
        const QByteArray expected = QByteArray("shown ") + QByteArray::number(n);
        return QTest::qWaitFor([this] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; },
                               kWaitMs) &&
               m_process.readLine().trimmed() == expected;
    }

private:
    QProcess m_process;
};

} // namespace

Q_DECLARE_METATYPE(RoomChange)

// Another program's window lies over the classroom window and another under it, and the classroom window
// moves, grows, goes full screen, is hidden or made again under a new id while it is recorded: every frame
// of the recording shows the classroom window's own picture (or, while it is hidden, its last one or
// black), never the other program's windows.
void tst_ScreenRecRecording::recordsOnlyTheWindowsOwnPicture_data()
{
    QTest::addColumn<RoomChange>("change");
    QTest::newRow("covered by another program's window") << RoomChange::None;
    QTest::newRow("moved") << RoomChange::Moved;
    QTest::newRow("resized") << RoomChange::Resized;
    QTest::newRow("made full screen") << RoomChange::FullScreen;
    QTest::newRow("hidden and shown again") << RoomChange::HiddenAndShown;
    QTest::newRow("recreated under a new id") << RoomChange::Recreated;
    QTest::newRow("another program's window of its title while it is hidden") << RoomChange::TitleTakenWhileHidden;
    QTest::newRow("another program's window of its title over it from the start")
        << RoomChange::TitleTakenBeforeTheStart;
    // Its pixmap outside its shape holds what lay under it when the recording began (another program's
    // window), which it never draws over: black in the recording.
    QTest::newRow("shaped over another program's window") << RoomChange::Shaped;
    // Each gives it a new pixmap of the same size: the recording follows it, not the old picture, and
    // takes its inside, not its border.
    QTest::newRow("given a border") << RoomChange::BorderChanged;
    QTest::newRow("put into another client's frame") << RoomChange::Reparented;
}

void tst_ScreenRecRecording::recordsOnlyTheWindowsOwnPicture()
{
    QFETCH(RoomChange, change);
    const QString title = "Tolvane Live Room";
    OtherProgram other({QStringLiteral("Under,%1,0,0,1000,800").arg(kUnderColour.name()),
                        QStringLiteral("Over,%1,160,140,200,150").arg(kOverColour.name()),
                        QStringLiteral("%1,%2,600,100,320,240").arg(title, kOverColour.name())});
    QVERIFY(other.show(0));
    auto room = std::make_unique<SolidWindow>(title, kRoomColour);
    room->setGeometry(100, 100, 320, 240);
    if (change == RoomChange::Shaped) {
        room->setMask(QRegion(0, 0, 240, 240));
    }
    room->show();
    QVERIFY(QTest::qWaitForWindowExposed(room.get(), kWaitMs));
    QVERIFY(other.show(1));
    if (change == RoomChange::TitleTakenBeforeTheStart) {
        QVERIFY(other.show(2));
    }

    const QString path = m_dir.filePath(artefactName(QTest::currentDataTag()) + ".mp4");
    libmedia_set_record_window_titile(title.toUtf8().constData());
    QCOMPARE(libmedia_start_record(path.toUtf8().constData(), kFramesPerSecond, 0), int(LIBMEDIA_OK));
    TOLVANE_TRY_VERIFY(ScreenRecStandInSeam::framesRecorded() >= kFramesPerSecond, kWaitMs);
    const auto aSecondMore = [] {
        const long long frames = ScreenRecStandInSeam::framesRecorded();
        return QTest::qWaitFor([frames] { return ScreenRecStandInSeam::framesRecorded() >= frames + kFramesPerSecond; },
                               kWaitMs);
    };
    const WId oldId = room->winId();
    OtherClient windowManager;
    switch (change) {
    case RoomChange::None:
    case RoomChange::Shaped:
    case RoomChange::TitleTakenBeforeTheStart: break;
    case RoomChange::BorderChanged:
        QVERIFY(windowManager.setBorder(room->winId(), 6, kUnderColour));
        QVERIFY(aSecondMore());
        room->setColour(kRoomLaterColour);
        break;
    case RoomChange::Reparented:
        QVERIFY(windowManager.frame(room->winId(), room->geometry(), kUnderColour));
        QVERIFY(aSecondMore());
        room->setColour(kRoomLaterColour);
        break;
    case RoomChange::Moved: room->move(520, 420); break;
    case RoomChange::Resized: room->resize(480, 200); break;
    case RoomChange::FullScreen: room->showFullScreen(); break;
    case RoomChange::HiddenAndShown:
        room->hide();
        QVERIFY(aSecondMore());
        room->show();
        break;
    case RoomChange::TitleTakenWhileHidden:
        room->hide();
        QVERIFY(other.show(2));
        QVERIFY(aSecondMore());
        room->show();
        break;
    case RoomChange::Recreated:
        room.reset(new SolidWindow(title, kRoomColour));
        room->setGeometry(560, 300, 320, 240);
        room->show();
        QVERIFY(room->winId() != oldId);
        break;
    }
    QVERIFY(QTest::qWaitForWindowExposed(room.get(), kWaitMs));
    QVERIFY(aSecondMore());
    QVERIFY(aSecondMore());
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_OK));

    const QSize size(320, 240);
    const QList<QByteArray> frames = framesOf(path, size);
    const ScreenRecStandInSeam::FrameCounts counts = ScreenRecStandInSeam::frameCounts();
    QCOMPARE(frames.size(), int(counts.written));
    QVERIFY(frames.size() >= 3 * kFramesPerSecond);
    const int pixels = size.width() * size.height();
    const bool recoloured = change == RoomChange::BorderChanged || change == RoomChange::Reparented;
    for (int i = 0; i < frames.size(); ++i) {
        const auto* rgb = reinterpret_cast<const uchar*>(frames[i].constData());
        int room = 0;
        // Of the room's colour of now.
        int current = 0;
        int black = 0;
        int other = 0;
        for (int p = 0; p < pixels; ++p, rgb += 3) {
            if (closeTo(rgb, kRoomColour, 40)) {
                ++room;
                current += recoloured ? 0 : 1;
            } else if (closeTo(rgb, kRoomLaterColour, 40)) {
                ++room;
                current += recoloured ? 1 : 0;
            } else if (closeTo(rgb, Qt::black, 40)) {
                ++black;
            } else if (closeTo(rgb, kUnderColour, 60) || closeTo(rgb, kOverColour, 60)) {
                ++other;
            }
        }
        const QString seen = QStringLiteral("frame %1 of %2: %3 pixels of the room (%4 of its colour of now), %5 "
                                            "black, %6 of the other program's windows, of %7")
                                 .arg(i)
                                 .arg(frames.size())
                                 .arg(room)
                                 .arg(current)
                                 .arg(black)
                                 .arg(other)
                                 .arg(pixels);
        QVERIFY2(other == 0, qPrintable(seen));
        // Where the window's colour meets the black around a scaled picture, the two blend.
        QVERIFY2(room + black >= pixels * 98 / 100, qPrintable(seen));
        if (i == frames.size() - 1) {
            // The window is shown at the end: its picture of now fills the frame but for the black around it
            // (or outside its shape: a quarter).
            QVERIFY2(current >= pixels / 2, qPrintable(seen));
        }
    }
}

namespace {

// The program's own window at the start of the recording.
enum class OwnAtStart
{
    NeverShown, // made (it has an id and its title) but never shown
    Hidden,     // shown, then hidden
};

// When another program's window of the same title comes, and what _NET_WM_PID it claims.
enum class Other
{
    None,
    BeforeTheStart,
    AfterTheStart,
};

enum class OtherPid
{
    Its,       // its own process id, as Qt sets it
    Missing,   // none
    Recorders, // the recording program's (this test's) process id: a lie
};

struct Colours
{
    int room = 0;
    int black = 0;
    int other = 0;
};

Colours coloursOf(const QByteArray& frame, int pixels)
{
    Colours colours;
    const auto* rgb = reinterpret_cast<const uchar*>(frame.constData());
    for (int p = 0; p < pixels; ++p, rgb += 3) {
        if (closeTo(rgb, kRoomColour, 40)) {
            ++colours.room;
        } else if (closeTo(rgb, Qt::black, 40)) {
            ++colours.black;
        } else if (closeTo(rgb, kUnderColour, 60) || closeTo(rgb, kOverColour, 60)) {
            ++colours.other;
        }
    }
    return colours;
}

// Waits until the recording has a second more of frames.
bool aSecondMoreRecorded()
{
    const long long frames = ScreenRecStandInSeam::framesRecorded();
    return QTest::qWaitFor([frames] { return ScreenRecStandInSeam::framesRecorded() >= frames + kFramesPerSecond; },
                           kWaitMs);
}

} // namespace

Q_DECLARE_METATYPE(OwnAtStart)
Q_DECLARE_METATYPE(Other)
Q_DECLARE_METATYPE(OtherPid)

// The classroom window is not shown when the recording starts, and another program shows a window of the
// same title (another copy of the program, a terminal named so), honestly or claiming by _NET_WM_PID to
// be the recording program: the recording starts at the classroom window's size, is black until the
// classroom window is shown and then shows it, and never has a picture of the other program's window.
void tst_ScreenRecRecording::blackUntilItsOwnWindowIsShown_data()
{
    QTest::addColumn<OwnAtStart>("own");
    QTest::addColumn<Other>("other");
    QTest::addColumn<OtherPid>("otherPid");

    QTest::newRow("never shown, no other window") << OwnAtStart::NeverShown << Other::None << OtherPid::Its;
    QTest::newRow("never shown, another program's window of its title")
        << OwnAtStart::NeverShown << Other::BeforeTheStart << OtherPid::Its;
    QTest::newRow("never shown, another program's window of its title without _NET_WM_PID")
        << OwnAtStart::NeverShown << Other::BeforeTheStart << OtherPid::Missing;
    QTest::newRow("never shown, another program's window of its title with the recorder's _NET_WM_PID")
        << OwnAtStart::NeverShown << Other::BeforeTheStart << OtherPid::Recorders;
    QTest::newRow("hidden, another program's window of its title with the recorder's _NET_WM_PID")
        << OwnAtStart::Hidden << Other::BeforeTheStart << OtherPid::Recorders;
    QTest::newRow("never shown, another program's window of its title without _NET_WM_PID after the start")
        << OwnAtStart::NeverShown << Other::AfterTheStart << OtherPid::Missing;
    QTest::newRow("never shown, another program's window of its title with the recorder's _NET_WM_PID after the "
                  "start")
        << OwnAtStart::NeverShown << Other::AfterTheStart << OtherPid::Recorders;
}

void tst_ScreenRecRecording::blackUntilItsOwnWindowIsShown()
{
    QFETCH(OwnAtStart, own);
    QFETCH(Other, other);
    QFETCH(OtherPid, otherPid);
    const QString title = "Tolvane Live Room";
    // Bigger than the classroom window, so that a recording of its size is told from one of the room's.
    QString otherWindow = QStringLiteral("%1,%2,0,0,400,300").arg(title, kOverColour.name());
    if (otherPid == OtherPid::Missing) {
        otherWindow += ",pid=none";
    } else if (otherPid == OtherPid::Recorders) {
        otherWindow += QStringLiteral(",pid=%1").arg(::getpid());
    }
    OtherProgram otherProgram({otherWindow});
    if (other == Other::BeforeTheStart) {
        QVERIFY(otherProgram.show(0));
    }
    SolidWindow room(title, kRoomColour);
    room.setGeometry(100, 100, 320, 240);
    if (own == OwnAtStart::Hidden) {
        room.show();
        QVERIFY(QTest::qWaitForWindowExposed(&room, kWaitMs));
        room.hide();
        TOLVANE_TRY_VERIFY(!room.windowHandle()->isExposed(), kWaitMs);
    } else {
        room.winId();
    }

    const QString path = m_dir.filePath(artefactName(QTest::currentDataTag()) + ".mp4");
    libmedia_set_record_window_titile(title.toUtf8().constData());
    QCOMPARE(libmedia_start_record(path.toUtf8().constData(), kFramesPerSecond, 0), int(LIBMEDIA_OK));
    TOLVANE_TRY_VERIFY(ScreenRecStandInSeam::framesRecorded() >= kFramesPerSecond, kWaitMs);
    if (other == Other::AfterTheStart) {
        QVERIFY(otherProgram.show(0));
        // The guard looks for the window by its title twice a second: it has looked since.
        QVERIFY(aSecondMoreRecorded());
    }
    QVERIFY(aSecondMoreRecorded());
    // Frames counted so far were written before the classroom window is shown.
    const long long beforeShown = ScreenRecStandInSeam::framesRecorded();
    room.show();
    QVERIFY(QTest::qWaitForWindowExposed(&room, kWaitMs));
    QVERIFY(aSecondMoreRecorded());
    QVERIFY(aSecondMoreRecorded());
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_OK));

    // The classroom window's size, not the other program's window's.
    const QSize size(320, 240);
    const QJsonObject video = streamOfType(probe(path), "video");
    QCOMPARE(QSize(video.value("width").toInt(), video.value("height").toInt()), size);
    const QList<QByteArray> frames = framesOf(path, size);
    QCOMPARE(frames.size(), int(ScreenRecStandInSeam::frameCounts().written));
    QVERIFY(frames.size() > beforeShown);
    const int pixels = size.width() * size.height();
    for (int i = 0; i < frames.size(); ++i) {
        const Colours colours = coloursOf(frames[i], pixels);
        const QString seen = QStringLiteral("frame %1 of %2 (%3 before the room was shown): %4 pixels of the room, "
                                            "%5 black, %6 of the other program's window, of %7")
                                 .arg(i)
                                 .arg(frames.size())
                                 .arg(beforeShown)
                                 .arg(colours.room)
                                 .arg(colours.black)
                                 .arg(colours.other)
                                 .arg(pixels);
        QVERIFY2(colours.other == 0, qPrintable(seen));
        if (i < beforeShown) {
            QVERIFY2(colours.black >= pixels * 98 / 100, qPrintable(seen));
        } else {
            QVERIFY2(colours.room + colours.black >= pixels * 98 / 100, qPrintable(seen));
        }
        if (i == frames.size() - 1) {
            QVERIFY2(colours.room >= pixels * 98 / 100, qPrintable(seen));
        }
    }
}

// An X server without X-Resource cannot say which program made a window: no window is recorded, however
// it is titled or what _NET_WM_PID it claims; the recording is black at the screen's size and the log
// says why, once.
void tst_ScreenRecRecording::blackWhereTheServerCannotSayWhoMadeAWindow()
{
    QProcess server;
    server.start("Xvfb", {"-displayfd", "1", "-screen", "0", "320x240x24", "-nolisten", "tcp", "-extension",
                          "X-Resource"});
    QVERIFY2(server.waitForStarted(kWaitMs), "this test runs Xvfb");
    QVERIFY(QTest::qWaitFor([&server] { return server.canReadLine() || server.state() == QProcess::NotRunning; },
                            kWaitMs));
    const QByteArray display = ":" + server.readLine().trimmed();
    QVERIFY(display.size() > 1);
    const QByteArray ownDisplay = qgetenv("DISPLAY");
    const auto stopServer = qScopeGuard([&] {
        qputenv("DISPLAY", ownDisplay);
        server.terminate();
        server.waitForFinished(kWaitMs);
    });

    const QString title = "Tolvane Live Room";
    qputenv("DISPLAY", display);
    OtherProgram otherProgram(
        {QStringLiteral("%1,%2,0,0,320,240,pid=%3").arg(title, kOverColour.name()).arg(::getpid())});
    QVERIFY(otherProgram.show(0));

    const QString path = m_dir.filePath("server cannot say.mp4");
    WarningRecorder warnings;
    libmedia_set_record_window_titile(title.toUtf8().constData());
    QCOMPARE(libmedia_start_record(path.toUtf8().constData(), kFramesPerSecond, 0), int(LIBMEDIA_OK));
    qputenv("DISPLAY", ownDisplay);
    TOLVANE_TRY_VERIFY(ScreenRecStandInSeam::framesRecorded() >= kFramesPerSecond, kWaitMs);
    QVERIFY(aSecondMoreRecorded());
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_OK));
    QCOMPARE(warnings.warnings().filter("cannot say which program made a window").size(), 1);

    const QSize size(320, 240);
    const QJsonObject video = streamOfType(probe(path), "video");
    QCOMPARE(QSize(video.value("width").toInt(), video.value("height").toInt()), size);
    const QList<QByteArray> frames = framesOf(path, size);
    QVERIFY(frames.size() >= 2 * kFramesPerSecond);
    for (int i = 0; i < frames.size(); ++i) {
        const Colours colours = coloursOf(frames[i], size.width() * size.height());
        QVERIFY2(colours.black == size.width() * size.height(),
                 qPrintable(QStringLiteral("frame %1: %2 black pixels, %3 of the other program's window")
                                .arg(i)
                                .arg(colours.black)
                                .arg(colours.other)));
    }
}

// The start of a recording whose sound input cannot be opened: the recording (with a silent track
// instead) begins within 1 s of the start, as one with silence does; the sound input is not first
// tried with a whole start of its own.
namespace {

// A window of one colour that draws patches of others, each drawn alone (only its own rectangle).
class PatchWindow : public QWidget
{
public:
    explicit PatchWindow(const QString& title)
    {
        setWindowTitle(title);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    void addPatch(QRect rect, QColor colour)
    {
        m_patches.append({rect, colour});
        update(rect);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.fillRect(event->rect(), kRoomColour);
        for (const auto& patch : qAsConst(m_patches)) {
            painter.fillRect(patch.first, patch.second);
        }
    }

private:
    QList<QPair<QRect, QColor>> m_patches;
};

} // namespace

// The guard takes again only what the window drew since its last picture. A window that draws small parts
// of itself (two far apart at once, at odd places, then one between them) and then nothing: the
// recording's last frame shows every part where it lies and the rest of the window as it was; and while
// the window draws nothing, its frames are its picture of now (counted as grabbed, not as repeats of a
// picture missed).
void tst_ScreenRecRecording::recordsWhatTheWindowDrawsInParts()
{
    PatchWindow window("Patches");
    window.setFixedSize(320, 240);
    window.move(0, 0);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, kWaitMs));
    const QString path = m_dir.filePath("patches.mp4");
    libmedia_set_record_window_titile("Patches");
    QCOMPARE(libmedia_start_record(path.toUtf8().constData(), kFramesPerSecond, 0), int(LIBMEDIA_OK));
    TOLVANE_TRY_VERIFY(ScreenRecStandInSeam::frameCounts().grabbed() >= kFramesPerSecond, kWaitMs);

    const QColor red(220, 30, 30);
    const QColor blue(30, 30, 220);
    const QColor white(255, 255, 255);
    const QRect first(33, 17, 17, 15);
    const QRect second(251, 181, 19, 21);
    // Inside the box that holds the first two.
    const QRect third(141, 99, 17, 17);
    window.addPatch(first, red);
    window.addPatch(second, blue);
    long long grabbed = ScreenRecStandInSeam::frameCounts().grabbed();
    TOLVANE_TRY_VERIFY(ScreenRecStandInSeam::frameCounts().grabbed() >= grabbed + kFramesPerSecond, kWaitMs);
    window.addPatch(third, white);
    grabbed = ScreenRecStandInSeam::frameCounts().grabbed();
    TOLVANE_TRY_VERIFY(ScreenRecStandInSeam::frameCounts().grabbed() >= grabbed + kFramesPerSecond, kWaitMs);
    // Still: two seconds of frames, of which some at least (all on an idle machine) are pictures of now.
    const ScreenRecStandInSeam::FrameCounts still = ScreenRecStandInSeam::frameCounts();
    TOLVANE_TRY_VERIFY(ScreenRecStandInSeam::framesRecorded() >= still.written + kTwoSecondsOfFrames, kWaitMs);
    const ScreenRecStandInSeam::FrameCounts after = ScreenRecStandInSeam::frameCounts();
    QVERIFY2(after.grabbed() > still.grabbed(), qPrintable(QString("%1 frames while still, %2 of them repeated")
                                                                .arg(after.written - still.written)
                                                                .arg(after.repeated - still.repeated)));
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_OK));

    const QList<QByteArray> frames = framesOf(path, QSize(320, 240));
    QVERIFY(!frames.isEmpty());
    const QByteArray& last = frames.last();
    const auto at = [&last](QPoint p) { return reinterpret_cast<const uchar*>(last.constData()) + (p.y() * 320 + p.x()) * 3; };
    const QList<QPair<QPoint, QColor>> expected = {
        {first.center(), red},           {second.center(), blue},       {third.center(), white},
        {QPoint(10, 10), kRoomColour},   {QPoint(300, 20), kRoomColour}, {QPoint(20, 220), kRoomColour},
        {QPoint(100, 60), kRoomColour},  {QPoint(200, 150), kRoomColour}, {QPoint(300, 230), kRoomColour},
    };
    for (const auto& point : expected) {
        const uchar* rgb = at(point.first);
        QVERIFY2(closeTo(rgb, point.second, 40), qPrintable(QString("(%1, %2) is %3 %4 %5, not %6")
                                                               .arg(point.first.x())
                                                               .arg(point.first.y())
                                                               .arg(rgb[0])
                                                               .arg(rgb[1])
                                                               .arg(rgb[2])
                                                               .arg(point.second.name())));
    }
}

// A window already on the screen when the recording starts is in its first frame: the guard takes what the
// screen shows of it at once, without waiting for its program to draw it again (a program that is busy,
// or blocked in the start as this one is, would leave the first seconds black). What lies over it, and
// what lies past the screen's edge, is black until the window has drawn it, never the other program's
// window. Expressed in frames, not in time: the first frame of the file was taken while this process was
// still inside the start and could draw nothing.
void tst_ScreenRecRecording::firstFrameShowsTheWindowAlreadyShown_data()
{
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<bool>("covered");
    // The share of the first frame in the window's colour, in hundredths at least.
    QTest::addColumn<int>("roomPercent");
    QTest::newRow("shown alone") << QRect(100, 100, 320, 240) << false << 98;
    // 200x150 of its 320x240 lie under the other program's window: 61 % shows.
    QTest::newRow("partly under another program's window") << QRect(100, 100, 320, 240) << true << 55;
    QTest::newRow("partly past the screen's right edge") << QRect(-160, 100, 320, 240) << false << 45;
}

void tst_ScreenRecRecording::firstFrameShowsTheWindowAlreadyShown()
{
    QFETCH(QRect, geometry);
    QFETCH(bool, covered);
    QFETCH(int, roomPercent);
    const QString title = "Shown at the start";
    const QSize size(320, 240);
    OtherProgram other({QStringLiteral("Over,%1,160,140,200,150").arg(kOverColour.name())});
    SolidWindow room(title, kRoomColour);
    QRect placed = geometry;
    if (placed.x() < 0) {
        placed.moveLeft(QGuiApplication::primaryScreen()->size().width() + placed.x());
    }
    room.setGeometry(placed);
    room.show();
    QVERIFY(QTest::qWaitForWindowExposed(&room, kWaitMs));
    // Drawn and sent to the server (the paint of the expose flushes it).
    TOLVANE_TRY_VERIFY(room.paints() > 0, kWaitMs);
    if (covered) {
        QVERIFY(other.show(0));
    }

    const QString path = m_dir.filePath(artefactName(QTest::currentDataTag()) + "-first.mp4");
    libmedia_set_record_window_titile(title.toUtf8().constData());
    QCOMPARE(libmedia_start_record(path.toUtf8().constData(), kFramesPerSecond, 0), int(LIBMEDIA_OK));
    TOLVANE_TRY_VERIFY(ScreenRecStandInSeam::framesRecorded() >= kFramesPerSecond, kWaitMs);
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_OK));

    const QList<QByteArray> frames = framesOf(path, size);
    QVERIFY(frames.size() >= kFramesPerSecond);
    const int pixels = size.width() * size.height();
    for (int i = 0; i < frames.size(); ++i) {
        const auto* rgb = reinterpret_cast<const uchar*>(frames[i].constData());
        int inRoom = 0;
        int black = 0;
        for (int p = 0; p < pixels; ++p, rgb += 3) {
            if (closeTo(rgb, kRoomColour, 40)) {
                ++inRoom;
            } else if (closeTo(rgb, Qt::black, 40)) {
                ++black;
            }
        }
        const QString seen = QStringLiteral("frame %1 of %2: %3 pixels of the window, %4 black, of %5")
                                 .arg(i)
                                 .arg(frames.size())
                                 .arg(inRoom)
                                 .arg(black)
                                 .arg(pixels);
        // Nothing but the window and black, in every frame (edges of a colour blend a little).
        QVERIFY2(inRoom + black >= pixels * 98 / 100, qPrintable(seen));
        if (i == 0) {
            QVERIFY2(inRoom >= pixels * roomPercent / 100, qPrintable(seen));
        }
    }
}

namespace {

// The processes (zombies aside) whose last argument names the file, as the encoder's does ("file:<path>").
QList<long long> processesWriting(const QString& path)
{
    const QByteArray argument = "file:" + QFile::encodeName(QFileInfo(path).absoluteFilePath());
    QList<long long> found;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const long long pid = entry.toLongLong(&isPid);
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!isPid || !cmdline.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QList<QByteArray> arguments = cmdline.readAll().split('\0');
        if (arguments.contains(argument) && !processGone(pid)) {
            found << pid;
        }
    }
    return found;
}

// A sound input whose open blocks until a pipe it reads from is opened for writing: an ALSA device named
// "tolvane-fifo" in the configuration of a home of its own (ALSA reads $HOME/.asoundrc), a file plugin
// whose input file is a FIFO. A writer opens the FIFO opensAfterS seconds after the start, or never (0);
// it keeps trying until the end, then writes silence to it, and says whether it ever found it open for
// reading.
class BlockingSoundInput
{
public:
    BlockingSoundInput(const QString& dir, int opensAfterS) : m_home(dir + "/home"), m_fifo(dir + "/sound.fifo")
    {
        QDir().mkpath(m_home);
        QFile::remove(m_fifo);
        m_made = ::mkfifo(QFile::encodeName(m_fifo).constData(), 0600) == 0;
        QFile rc(m_home + "/.asoundrc");
        m_made = m_made && rc.open(QIODevice::WriteOnly) &&
                 rc.write("pcm.tolvane-fifo { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" +
                          QFile::encodeName(m_fifo) + "\"; format \"raw\" }\n") > 0;
        if (opensAfterS > 0) {
            m_writer = std::thread([this, opensAfterS] {
                // A write after the reader is gone fails (EPIPE) rather than ending the test.
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
                QElapsedTimer since;
                since.start();
                int fd = -1;
                while (!m_done.load()) {
                    if (fd >= 0) {
                        static const char silence[8192] = {};
                        [[maybe_unused]] const ssize_t written = ::write(fd, silence, sizeof silence);
                    } else if (since.elapsed() >= opensAfterS * 1000LL) {
                        fd = ::open(QFile::encodeName(m_fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                        if (fd >= 0) {
                            m_opened.store(true);
                        }
                        m_tries.fetch_add(1);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                if (fd >= 0) {
                    ::close(fd);
                }
            });
        }
    }
    ~BlockingSoundInput()
    {
        m_done.store(true);
        if (m_writer.joinable()) {
            m_writer.join();
        }
    }
    BlockingSoundInput(const BlockingSoundInput&) = delete;
    BlockingSoundInput& operator=(const BlockingSoundInput&) = delete;

    bool made() const { return m_made; }
    QString home() const { return m_home; }
    int tries() const { return m_tries.load(); }
    // Whether something had the FIFO open for reading when the writer tried.
    bool foundAReader() const { return m_opened.load(); }
    // Whether something has it open for reading now.
    bool hasAReader() const
    {
        const int fd = ::open(QFile::encodeName(m_fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
        }
        return fd >= 0;
    }

private:
    QString m_home;
    QString m_fifo;
    bool m_made = false;
    std::thread m_writer;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_opened{false};
    std::atomic<int> m_tries{0};
};

} // namespace

// The start of a recording, with silence or a sound input that cannot be opened: where the sound input
// fails, the encoder with a silent track takes over without a start of its own (it was started beside the
// first). The 1 s aim is measured by bench_classroom; these bounds hold on a cold 2-core sanitizer run
// with room to spare (1.8 s at worst with ffmpeg; 3.3 s pinned to 2 cores beside three busy loops on a
// machine at a load of 30 to 45, 5.2 s beside three other suites there). The rows of a prompt encoder are
// held to 15 s, which a start that waits out the library's 30 s start timeout still fails; a second start
// after the failed one costs them only one more start of the encoder, which a loaded machine may take as
// long as the first, so the row with an encoder that takes 10 s to get going is what catches a second
// start after the failed one: that costs at least 20 s (22.3 s seen), over the 17 s bound, where one start
// costs 10 s and the encoder's own start (13.0 s at worst on that pinned, loaded run, 13.8 s beside three
// other suites). Its sound input is
// waited for longer than those 10 s, so that the first encoder fails by itself as a fast one does.
// A sound input whose open blocks (an ALSA device reading a FIFO nobody writes, or one written only 16 s
// later) is given up after a wait of a few seconds, the held silent encoder taking over: the start comes
// within the 15 s bound (the wait, and the silent encoder's start, which ran beside it: 6.6 s at worst beside
// three other suites as above). Waiting for such an input costs the whole 30 s of the library's start
// timeout and a failed start where it never opens, and at least the 16 s until it opens where it opens late. The
// encoder left opening the input must be ended, without writing the file: none is left after the stop, and the late
// writer finds no reader.
void tst_ScreenRecRecording::recordingBeginsPromptlyWhateverTheSoundInput_data()
{
    QTest::addColumn<QByteArray>("soundInput");
    QTest::addColumn<int>("encoderDelayS");
    QTest::addColumn<qint64>("boundMs");
    // -1: not the blocking input; 0: it never opens; otherwise it opens that many seconds after the start.
    QTest::addColumn<int>("blockingOpensAfterS");
    QTest::newRow("silence") << QByteArray() << 0 << qint64(15000) << -1;
    QTest::newRow("sound input that cannot be opened")
        << QByteArray("tolvane-no-such-source") << 0 << qint64(15000) << -1;
    QTest::newRow("ALSA sound input that cannot be opened")
        << QByteArray("alsa:tolvane-no-such-card") << 0 << qint64(15000) << -1;
    QTest::newRow("encoder 10 s to start, sound input that cannot be opened")
        << QByteArray("tolvane-no-such-source") << 10 << qint64(17000) << -1;
    QTest::newRow("ALSA sound input that never opens") << QByteArray("alsa:tolvane-fifo") << 0 << qint64(15000) << 0;
    QTest::newRow("ALSA sound input that opens 16 s late")
        << QByteArray("alsa:tolvane-fifo") << 0 << qint64(15000) << 16;
}

void tst_ScreenRecRecording::recordingBeginsPromptlyWhateverTheSoundInput()
{
    QFETCH(QByteArray, soundInput);
    QFETCH(int, encoderDelayS);
    QFETCH(qint64, boundMs);
    QFETCH(int, blockingOpensAfterS);
    if (encoderDelayS > 0) {
        const QString program = fakeEncoder(m_dir, "slow-encoder",
                                            QByteArray("sleep ") + QByteArray::number(encoderDelayS) +
                                                "; exec ffmpeg \"$@\"");
        QVERIFY(!program.isEmpty());
        ScreenRecStandInSeam::setEncoderProgram(program.toStdString());
        ScreenRecStandInSeam::setSoundInputWaitMs(60000);
        QCOMPARE(libmedia_startup(), 1);
    }
    PatternWindow window("Prompt start", QSize(320, 240));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, kWaitMs));
    const QString path = m_dir.filePath(artefactName(QTest::currentDataTag()) + "-start.mp4");
    libmedia_set_audioin(soundInput.constData());
    libmedia_set_record_window_titile("Prompt start");

    std::unique_ptr<BlockingSoundInput> blocking;
    const QByteArray home = qgetenv("HOME");
    if (blockingOpensAfterS >= 0) {
        blocking = std::make_unique<BlockingSoundInput>(m_dir.filePath(artefactName(QTest::currentDataTag())),
                                                        blockingOpensAfterS);
        QVERIFY(blocking->made());
        // The encoder takes its environment from the start.
        qputenv("HOME", QFile::encodeName(blocking->home()));
    }
    WarningRecorder warnings;
    QElapsedTimer sinceStart;
    sinceStart.start();
    const int started = libmedia_start_record(path.toUtf8().constData(), kFramesPerSecond, 0);
    const qint64 startMs = sinceStart.elapsed();
    if (blocking) {
        qputenv("HOME", home);
    }
    QCOMPARE(started, int(LIBMEDIA_OK));
    qInfo("recording began %lld ms after the start", startMs);
    QVERIFY2(startMs <= boundMs,
             qPrintable(QString("recording began %1 ms after the start, over %2 ms").arg(startMs).arg(boundMs)));
    if (blocking) {
        // The log says which input was given up, and that it was a wait.
        QVERIFY2(warnings.warnings().join('\n').contains(QRegularExpression("tolvane-fifo.*did not open within")),
                 qPrintable(warnings.warnings().join('\n')));
    }
    TOLVANE_TRY_VERIFY(ScreenRecStandInSeam::framesRecorded() >= 2 * kFramesPerSecond, kWaitMs);
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_OK));
    const double ranS = double(sinceStart.elapsed()) / 1000.0;
    const double sinceBeganS = ranS - double(startMs) / 1000.0;
    // No encoder is left: neither the one that finished the file nor one still opening the sound input.
    QCOMPARE(processesWriting(path), QList<long long>());
    if (blocking) {
        QVERIFY(!blocking->hasAReader());
        if (blockingOpensAfterS > 0) {
            TOLVANE_TRY_VERIFY(blocking->tries() > 0, kWaitMs);
            QVERIFY(!blocking->foundAReader());
        }
    }
    // The file's picture and its (silent) sound cover the time since the recording began, and no more
    // than the time since the start was asked for.
    const Tracks tracks = tracksOf(path);
    const QString seen = QString("video %1 s, audio %2 s; it ran %3 s, %4 s since it began")
                             .arg(tracks.videoS)
                             .arg(tracks.audioS)
                             .arg(ranS)
                             .arg(sinceBeganS);
    QVERIFY2(tracks.videoS >= sinceBeganS - 0.5 - 0.05 * ranS && tracks.videoS <= ranS, qPrintable(seen));
    QVERIFY2(tracks.audioS >= sinceBeganS - 0.5 - 0.05 * ranS && tracks.audioS <= ranS + 0.5, qPrintable(seen));
}

namespace {

// This process's child running the named program, 0 when there is none.
long long childNamed(const QByteArray& name)
{
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        // "pid (name) state ppid ...".
        const QByteArray text = stat.readAll();
        const int open = text.indexOf('(');
        const int close = text.lastIndexOf(')');
        if (open < 0 || close < open || text.mid(open + 1, close - open - 1) != name.left(15)) {
            continue;
        }
        if (text.mid(close + 2).split(' ').value(1).toLongLong() == ::getpid()) {
            return entry.toLongLong();
        }
    }
    return 0;
}

} // namespace

// The guard is killed while its encoder still opens a sound input that never opens: the start fails, and
// that encoder is ended with it (it took no frame, so it has no file to finish), rather than left to write
// the file whenever its input opens, for a recording the program was told never started.
void tst_ScreenRecRecording::guardKilledWhileTheSoundInputOpensLeavesNoEncoder()
{
    PatternWindow window("Guard killed", QSize(320, 240));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, kWaitMs));
    const QString path = m_dir.filePath("guard-killed.mp4");
    BlockingSoundInput blocking(m_dir.filePath("guard-killed"), 0);
    QVERIFY(blocking.made());
    // The guard keeps waiting for the sound input until it is killed.
    ScreenRecStandInSeam::setSoundInputWaitMs(600000);
    libmedia_set_audioin("alsa:tolvane-fifo");
    libmedia_set_record_window_titile("Guard killed");

    // The start blocks this thread: the guard is killed from another once both encoders are there (the
    // guard names the file too). Whether the first has reached its input yet or not, it gets there (its
    // open blocks), and then it waits as long as the input does not open.
    std::atomic<long long> killed{0};
    std::atomic<bool> done{false};
    std::thread killer([&] {
        while (!done.load()) {
            const long long guard = childNamed("screenrec-guard");
            if (guard > 0 && processesWriting(path).size() >= 3) {
                ::kill(pid_t(guard), SIGKILL);
                killed.store(guard);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(blocking.home()));
    const int started = libmedia_start_record(path.toUtf8().constData(), kFramesPerSecond, 0);
    qputenv("HOME", home);
    done.store(true);
    killer.join();
    QVERIFY(killed.load() > 0);
    QVERIFY(started != int(LIBMEDIA_OK));
    // SIGKILL is at once, but its effect is not: 20 s on a loaded machine, where a left encoder stays for
    // as long as the input does not open (ever, here).
    QTRY_COMPARE_WITH_TIMEOUT(processesWriting(path), QList<long long>(), 20000);
    QVERIFY(!blocking.hasAReader());
    QVERIFY(!QFile::exists(path));
}

// The guard reads what the program writes to it and waits for nothing else: a program that wrote much
// (here 200 KiB, more than any pipe holds) that is not a stop and then ended still has its encoder
// asked once to finish the file, which comes out whole.
void tst_ScreenRecRecording::guardTakesNoHoldFromWhatTheProgramWrites_data()
{
    QTest::addColumn<QByteArray>("last");
    QTest::newRow("200 KiB, then the program's end") << QByteArray();
    QTest::newRow("200 KiB, then a stop") << QByteArray("q");
}

void tst_ScreenRecRecording::guardTakesNoHoldFromWhatTheProgramWrites()
{
    QFETCH(QByteArray, last);
    const QString path = m_dir.filePath(artefactName(QTest::currentDataTag()) + ".mp4");
    QProcess guard;
    guard.setProcessChannelMode(QProcess::SeparateChannels);
    guard.setReadChannel(QProcess::StandardOutput);
    // The whole screen, fitted into 320x180 frames, with a silent track, as the library starts it.
    guard.start(QCoreApplication::applicationDirPath() + "/screenrec-guard",
                {"--display",
                 QString::fromLocal8Bit(qgetenv("DISPLAY")),
                 "--window",
                 "0",
                 "--title",
                 "",
                 "--size",
                 "320x180",
                 "--fps",
                 "15",
                 "--",
                 "ffmpeg",
                 "-nostdin",
                 "-loglevel",
                 "error",
                 "-y",
                 "-re",
                 "-f",
                 "lavfi",
                 "-i",
                 "anullsrc=channel_layout=mono:sample_rate=48000",
                 "-f",
                 "rawvideo",
                 "-pix_fmt",
                 "yuv420p",
                 "-video_size",
                 "320x180",
                 "-framerate",
                 "15",
                 "-i",
                 "pipe:0",
                 "-map",
                 "1:v",
                 "-map",
                 "0:a",
                 "-shortest",
                 "-c:v",
                 "libx264",
                 "-preset",
                 "ultrafast",
                 "-c:a",
                 "aac",
                 "-f",
                 "mp4",
                 "file:" + path});
    QVERIFY(guard.waitForStarted(kWaitMs));
    QElapsedTimer recorded;
    bool recording = false;
    QVERIFY(QTest::qWaitFor(
        [&] {
            while (guard.canReadLine()) {
                if (guard.readLine().trimmed() == "recording") {
                    recording = true;
                    recorded.start();
                }
            }
            return recording || guard.state() == QProcess::NotRunning;
        },
        kWaitMs));
    QVERIFY(recording);
    // 200 KiB with no "q" in it, written while the guard records.
    QCOMPARE(guard.write(QByteArray(200 * 1024, 'x')), qint64(200 * 1024));
    QVERIFY(QTest::qWaitFor([&] { return guard.bytesToWrite() == 0; }, kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return recorded.elapsed() >= 2000; }, kWaitMs));
    if (!last.isEmpty()) {
        guard.write(last);
    }
    const double minS = double(recorded.elapsed()) / 1000.0;
    // The program ends: its end of the pipe closes.
    guard.closeWriteChannel();
    QVERIFY2(guard.waitForFinished(kWaitMs), "the guard did not end with the program");
    QCOMPARE(guard.exitStatus(), QProcess::NormalExit);
    QCOMPARE(guard.exitCode(), 0);
    const double maxS = double(recorded.elapsed()) / 1000.0;
    const Tracks tracks = tracksOf(path);
    const QString seen = QString("video %1 s, audio %2 s, %3 frames; it ran %4 to %5 s")
                             .arg(tracks.videoS)
                             .arg(tracks.audioS)
                             .arg(tracks.frames)
                             .arg(minS)
                             .arg(maxS);
    for (const double s : {tracks.videoS, tracks.audioS}) {
        QVERIFY2(s >= minS - 1.0 && s <= maxS + 1.0, qPrintable(seen));
    }
}

QTEST_MAIN(tst_ScreenRecRecording)
#include "tst_screenrecrecording.moc"
