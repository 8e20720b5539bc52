/*
 * Checks the library's calls where no X display can be reached, through the seam's record of each
 * call. init removes DISPLAY, resets the seam and turns call recording on before every test
 * function, and cleanup resets the seam again and puts DISPLAY back as it was, so a test that sets
 * DISPLAY leaves no trace on the next. Tests compare return codes with the library's constants and
 * compare the record, turned into text by texts(), with the calls they made in order. emptyFile
 * makes the file a caller would create before a start, in one temporary folder shared by every
 * test function.
 */
#include "ScreenRecStandInSeam.h"
#include "libmedia.h"

#include <QtTest>

namespace {

// Turns each call into "name(arguments) -> result". For example, stop_record with arguments {"1"}
// and result -8 gives "libmedia_stop_record(1) -> -8", and a call without arguments gives
// "name()".
QStringList texts(const std::vector<ScreenRecStandInSeam::Call>& calls)
{
    QStringList result;
    for (const ScreenRecStandInSeam::Call& call : calls) {
        QStringList args;
        for (const std::string& arg : call.args) {
            args.append(QString::fromStdString(arg));
        }
        // The first arg() fills %1 and %2 with the name and the joined arguments, and the second
        // fills %3 with the integer result.
        result.append(QStringLiteral("%1(%2) -> %3")
                          .arg(QString::fromStdString(call.name), args.join(QStringLiteral(", ")))
                          .arg(call.result));
    }
    return result;
}

// An empty file where a recording would go, as callers create one before they start.
QString emptyFile(const QTemporaryDir& dir, const QString& name)
{
    // WriteOnly creates the file, or empties one left by an earlier data row of the same name.
    // QFile closes it as it goes out of scope, so it stays empty. An empty path means the open
    // failed, and callers check for it.
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return QString();
    }
    return path;
}

} // namespace

// The library's calls without an X display: their record on the seam, refusals, and every way a
// start fails at once. Recordings on a display are in tst_ScreenRecRecording.
class tst_ScreenRecCalls : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void recordsCallsInOrder();
    void recordsNullArguments();
    void callsNotRecordedUntilAsked();
    void startFailsWithoutDisplay_data();
    void startFailsWithoutDisplay();
    void startBeforeStartupFails();
    void startRejectsArguments_data();
    void startRejectsArguments();
    void startupWithoutEncoder_data();
    void startupWithoutEncoder();
    void stopWithoutStartDoesNothing();
    void refusedCallsAnswerTheirResult();
    void refuseCallKnowsOnlyTheLibrarysCalls_data();
    void refuseCallKnowsOnlyTheLibrarysCalls();

private:
    // Whether DISPLAY was set is kept apart from its value, because qgetenv gives an empty array
    // both for an unset variable and for an empty one.
    QByteArray m_display;
    bool m_hadDisplay = false;
    QTemporaryDir m_dir;
};

void tst_ScreenRecCalls::init()
{
    QVERIFY(m_dir.isValid());
    m_hadDisplay = qEnvironmentVariableIsSet("DISPLAY");
    m_display = qgetenv("DISPLAY");
    qunsetenv("DISPLAY");
    // Reset comes first because it also turns call recording off, as callsNotRecordedUntilAsked
    // shows.
    ScreenRecStandInSeam::reset();
    ScreenRecStandInSeam::recordCalls(true);
}

void tst_ScreenRecCalls::cleanup()
{
    // Leaves the seam in the state reset gives, call recording off included, for whatever runs
    // next.
    ScreenRecStandInSeam::reset();
    if (m_hadDisplay) {
        qputenv("DISPLAY", m_display);
    } else {
        qunsetenv("DISPLAY");
    }
}

void tst_ScreenRecCalls::recordsCallsInOrder()
{
    const QString path = emptyFile(m_dir, "lesson.mp4");
    QVERIFY(!path.isEmpty());
    // init did not call startup, and after a reset a start answers NOT_STARTED_UP, so every test
    // that needs a start calls startup itself.
    QCOMPARE(libmedia_startup(), 1);
    libmedia_set_audioin("");
    libmedia_set_record_window_titile("Tolvane Live Room");
    // DISPLAY was removed by init, so the start fails with NO_DISPLAY, which is recorded as -4.
    // The stops that follow answer NOT_RECORDING, recorded as -8.
    QCOMPARE(libmedia_start_record(path.toUtf8().constData(), 15, 0), int(LIBMEDIA_ERR_NO_DISPLAY));
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_ERR_NOT_RECORDING));
    libmedia_set_record_window_titile("");
    QCOMPARE(libmedia_stop_record(0), int(LIBMEDIA_ERR_NOT_RECORDING));
    QCOMPARE(texts(ScreenRecStandInSeam::calls()),
             (QStringList{"libmedia_startup() -> 1", "libmedia_set_audioin() -> 0",
                          "libmedia_set_record_window_titile(Tolvane Live Room) -> 0",
                          QStringLiteral("libmedia_start_record(%1, 15, 0) -> -4").arg(path),
                          "libmedia_stop_record(1) -> -8", "libmedia_set_record_window_titile() -> 0",
                          "libmedia_stop_record(0) -> -8"}));
    ScreenRecStandInSeam::clearCalls();
    QVERIFY(ScreenRecStandInSeam::calls().empty());
}

void tst_ScreenRecCalls::recordsNullArguments()
{
    // The setters take null, and the call is recorded as "(null)". A null path makes the start
    // answer INVALID_ARGUMENT (-3) rather than NO_DISPLAY.
    libmedia_set_audioin(nullptr);
    libmedia_set_record_window_titile(nullptr);
    QCOMPARE(libmedia_startup(), 1);
    QCOMPARE(libmedia_start_record(nullptr, 15, 0), int(LIBMEDIA_ERR_INVALID_ARGUMENT));
    QCOMPARE(texts(ScreenRecStandInSeam::calls()),
             (QStringList{"libmedia_set_audioin((null)) -> 0", "libmedia_set_record_window_titile((null)) -> 0",
                          "libmedia_startup() -> 1", "libmedia_start_record((null), 15, 0) -> -3"}));
}

void tst_ScreenRecCalls::callsNotRecordedUntilAsked()
{
    ScreenRecStandInSeam::recordCalls(false);
    libmedia_startup();
    libmedia_stop_record(1);
    QVERIFY(ScreenRecStandInSeam::calls().empty());
    ScreenRecStandInSeam::recordCalls(true);
    libmedia_stop_record(1);
    QCOMPARE(texts(ScreenRecStandInSeam::calls()), QStringList{"libmedia_stop_record(1) -> -8"});
    // After reset, calls go unrecorded again until recordCalls(true) is called.
    ScreenRecStandInSeam::reset();
    libmedia_stop_record(1);
    QVERIFY(ScreenRecStandInSeam::calls().empty());
}

void tst_ScreenRecCalls::startFailsWithoutDisplay_data()
{
    QTest::addColumn<bool>("setDisplay");
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QString>("title");

    // Unset, empty, unreachable, malformed and missing-screen displays must each give NO_DISPLAY,
    // both with a title and for the whole screen (empty title).
    QTest::newRow("DISPLAY unset, window title") << false << QByteArray() << "Tolvane Live Room";
    QTest::newRow("DISPLAY unset, whole screen") << false << QByteArray() << "";
    QTest::newRow("DISPLAY empty") << true << QByteArray("") << "Tolvane Live Room";
    QTest::newRow("display :99999 that no server has") << true << QByteArray(":99999") << "Tolvane Live Room";
    QTest::newRow("display :99999 that no server has, whole screen") << true << QByteArray(":99999") << "";
    QTest::newRow("malformed display name") << true << QByteArray("not a display") << "";
    QTest::newRow("screen the server does not have") << true << QByteArray(":99999.7") << "";
}

void tst_ScreenRecCalls::startFailsWithoutDisplay()
{
    QFETCH(bool, setDisplay);
    QFETCH(QByteArray, display);
    QFETCH(QString, title);
    // Without setDisplay, DISPLAY stays removed as init left it.
    if (setDisplay) {
        qputenv("DISPLAY", display);
    }
    const QString path = emptyFile(m_dir, "no display.mp4");
    QVERIFY(!path.isEmpty());
    QCOMPARE(libmedia_startup(), 1);
    libmedia_set_record_window_titile(title.toUtf8().constData());
    QCOMPARE(libmedia_start_record(path.toUtf8().constData(), 15, 0), int(LIBMEDIA_ERR_NO_DISPLAY));
    QVERIFY(!ScreenRecStandInSeam::isRecording());
    // The caller's empty file is left as it was, and nothing was started.
    QCOMPARE(QFileInfo(path).size(), qint64(0));
    QVERIFY(ScreenRecStandInSeam::encoderArguments().empty());
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_ERR_NOT_RECORDING));
}

void tst_ScreenRecCalls::startBeforeStartupFails()
{
    const QString path = emptyFile(m_dir, "early.mp4");
    QCOMPARE(libmedia_start_record(path.toUtf8().constData(), 15, 0), int(LIBMEDIA_ERR_NOT_STARTED_UP));
    QVERIFY(!ScreenRecStandInSeam::isRecording());
}

void tst_ScreenRecCalls::startRejectsArguments_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("framesPerSecond");
    QTest::addColumn<int>("expected");

    QTest::newRow("empty path") << "" << 15 << int(LIBMEDIA_ERR_INVALID_ARGUMENT);
    // 0, -15 and 121 frames a second are refused while 15 is taken. Missing folders and paths that
    // are folders give OUTPUT instead.
    QTest::newRow("0 fps") << "a.mp4" << 0 << int(LIBMEDIA_ERR_INVALID_ARGUMENT);
    QTest::newRow("-15 fps") << "a.mp4" << -15 << int(LIBMEDIA_ERR_INVALID_ARGUMENT);
    QTest::newRow("121 fps") << "a.mp4" << 121 << int(LIBMEDIA_ERR_INVALID_ARGUMENT);
    QTest::newRow("folder that does not exist") << "missing/a.mp4" << 15 << int(LIBMEDIA_ERR_OUTPUT);
    QTest::newRow("path that is a folder") << "." << 15 << int(LIBMEDIA_ERR_OUTPUT);
}

void tst_ScreenRecCalls::startRejectsArguments()
{
    QFETCH(QString, name);
    QFETCH(int, framesPerSecond);
    QFETCH(int, expected);
    // With a display that cannot be opened, so that a rejection must come before any display lookup.
    qputenv("DISPLAY", ":99999");
    QCOMPARE(libmedia_startup(), 1);
    // The empty row passes a null QString, and toUtf8().constData() of it is "" rather than a null
    // pointer, so this row tests an empty path, not a null one.
    const QString path = name.isEmpty() ? QString() : m_dir.filePath(name);
    QCOMPARE(libmedia_start_record(path.toUtf8().constData(), framesPerSecond, 0), expected);
    QVERIFY(!ScreenRecStandInSeam::isRecording());
}

void tst_ScreenRecCalls::startupWithoutEncoder_data()
{
    QTest::addColumn<QString>("program");

    QTest::newRow("absolute path that does not exist") << "/nonexistent/ffmpeg";
    QTest::newRow("name not on PATH") << "tolvane-no-such-encoder";
    QTest::newRow("file that is not executable") << QFINDTESTDATA("tst_screenreccalls.cpp");
}

void tst_ScreenRecCalls::startupWithoutEncoder()
{
    QFETCH(QString, program);
    QVERIFY(!program.isEmpty());
    ScreenRecStandInSeam::setEncoderProgram(program.toStdString());
    // Each missing or unrunnable encoder makes startup answer 0, and the library then stays not
    // started up.
    QCOMPARE(libmedia_startup(), 0);
    const QString path = emptyFile(m_dir, "no encoder.mp4");
    QCOMPARE(libmedia_start_record(path.toUtf8().constData(), 15, 0), int(LIBMEDIA_ERR_NOT_STARTED_UP));
    // Back to the encoder on PATH.
    ScreenRecStandInSeam::setEncoderProgram("");
    QCOMPARE(libmedia_startup(), 1);
}

void tst_ScreenRecCalls::stopWithoutStartDoesNothing()
{
    // A stop answers NOT_RECORDING before startup as well as after it, whether its argument is 0
    // or 1.
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_ERR_NOT_RECORDING));
    QCOMPARE(libmedia_startup(), 1);
    QCOMPARE(libmedia_stop_record(0), int(LIBMEDIA_ERR_NOT_RECORDING));
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_ERR_NOT_RECORDING));
    QVERIFY(!ScreenRecStandInSeam::isRecording());
    QCOMPARE(ScreenRecStandInSeam::framesRecorded(), 0LL);
}

void tst_ScreenRecCalls::refusedCallsAnswerTheirResult()
{
    const QString path = emptyFile(m_dir, "refused.mp4");
    // refuseCall accepts a known call, but a refused startup still answers 0, not the 7 given. The
    // start and stop below, in contrast, answer the exact numbers given.
    QVERIFY(ScreenRecStandInSeam::refuseCall("libmedia_startup", 7));
    QCOMPARE(libmedia_startup(), 0);
    ScreenRecStandInSeam::allowCall("libmedia_startup");
    QCOMPARE(libmedia_startup(), 1);

    QVERIFY(ScreenRecStandInSeam::refuseCall("libmedia_start_record", -42));
    QVERIFY(ScreenRecStandInSeam::refuseCall("libmedia_stop_record", -43));
    QCOMPARE(libmedia_start_record(path.toUtf8().constData(), 15, 0), -42);
    QCOMPARE(libmedia_stop_record(1), -43);
    ScreenRecStandInSeam::allowCall("libmedia_start_record");
    ScreenRecStandInSeam::allowCall("libmedia_stop_record");
    QCOMPARE(libmedia_start_record(path.toUtf8().constData(), 15, 0), int(LIBMEDIA_ERR_NO_DISPLAY));
    QCOMPARE(libmedia_stop_record(1), int(LIBMEDIA_ERR_NOT_RECORDING));

    // Refused calls are recorded with the result they answered, and the allowed ones after them
    // with their real results.
    QCOMPARE(texts(ScreenRecStandInSeam::calls()),
             (QStringList{
                 "libmedia_startup() -> 0", "libmedia_startup() -> 1",
                 QStringLiteral("libmedia_start_record(%1, 15, 0) -> -42").arg(path), "libmedia_stop_record(1) -> -43",
                 QStringLiteral("libmedia_start_record(%1, 15, 0) -> -4").arg(path), "libmedia_stop_record(1) -> -8"}));
}

void tst_ScreenRecCalls::refuseCallKnowsOnlyTheLibrarysCalls_data()
{
    QTest::addColumn<QString>("call");

    // Names must match a call with a result exactly, case included, so each of these rows is
    // rejected.
    QTest::newRow("unknown name") << "libmedia_pause_record";
    QTest::newRow("empty name") << "";
    QTest::newRow("setter without a result") << "libmedia_set_audioin";
    QTest::newRow("name in another case") << "LIBMEDIA_START_RECORD";
}

void tst_ScreenRecCalls::refuseCallKnowsOnlyTheLibrarysCalls()
{
    QFETCH(QString, call);
    QVERIFY(!ScreenRecStandInSeam::refuseCall(call.toStdString(), -1));
    // A rejected refusal refuses nothing, so startup still succeeds.
    QCOMPARE(libmedia_startup(), 1);
}

// A GUI-less main is enough, since these tests make no window and need no display.
QTEST_GUILESS_MAIN(tst_ScreenRecCalls)
#include "tst_screenreccalls.moc"
