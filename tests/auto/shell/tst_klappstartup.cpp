/*
 * Runs the application object through its whole life: inside this process through the QTest slots,
 * or in a child process started from this same executable with one option. main reads argv before
 * it constructs KLApp. With no known option it hands the object to the slots through g_app. With
 * one of the child options it runs a helper that polls for the login window, acts on it and ends
 * the event loop. initTestCase writes the role file before startLoginAndClose calls appExec. The
 * parent judges each child by its exit code and merged output, and for the error-line child also
 * by the app.log files the child leaves under a home the parent chose.
 */
#include "BusProbe.h"
#include "FileBytes.h"
#include "ShellTestMain.h"

#include "KLApp.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLHttpApi.h"
#include "KLHttpRequest.h"
#include "KLLogUploader.h"
#include "KLLogger.h"
#include "KLLoginWidget.h"

#include <QCloseEvent>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QWindow>

#include <cstdio>

namespace {

// Set in main only when the suite runs as a test runner, right before qExec. The slots queue their
// timers on it and call its appExec, so it stays null in every child mode.
KLApp* g_app = nullptr;

} // namespace

// The application object's whole life, as the program lives it: the role file beside the executable,
// start-up, a login and "CLOSE_APP" ending the event loop with 0; and, in a child process of its own
// (one application object per process), the login window's close button ending the program with 0.
class tst_KLAppStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void startLoginAndClose();
    void closeButtonEndsTheProgram_data();
    void closeButtonEndsTheProgram();
    void configurationFaultOnWindowAndLog_data();
    void configurationFaultOnWindowAndLog();
};

// Puts the role file at the path KLApp reports, before startLoginAndClose starts the event loop.
// appMode 2 here is expected to come back as role 1 and application name "Student" in the checks.
void tst_KLAppStartup::initTestCase()
{
    QFile role(KLApp::roleFilePath());
    QVERIFY(role.open(QIODevice::WriteOnly));
    role.write(R"({"appMode":2,"organization":"TolvaneStartup","url":"http://127.0.0.1:9/api/"})");
}

// Removes the role file so the next start of this executable does not find this run's
// configuration beside it.
void tst_KLAppStartup::cleanupTestCase()
{
    QFile::remove(KLApp::roleFilePath());
}

void tst_KLAppStartup::startLoginAndClose()
{
    // Moves the working directory away from the executable's folder, so the later currentDir check
    // shows the program changed it during start-up.
    QDir::setCurrent(QDir::tempPath());

    // A log folder of an earlier run, which the login sends off.
    const QString logRoot = QDir::homePath() + "/data/TolvaneStartup/Student/log";
    // The folder name follows the pattern of the program's own run folders (edition, version, then
    // a time stamp), so the uploader should take it as an earlier run. earlierRunQueued checks
    // exactly that.
    const QString earlierRun = logRoot + "/Student-3.4.3-2001-01-01-01";
    QVERIFY(QDir().mkpath(earlierRun));
    QFile earlierLog(earlierRun + "/app.log");
    QVERIFY(earlierLog.open(QIODevice::WriteOnly));
    earlierLog.write("earlier\n");
    earlierLog.close();

    // The values are collected inside the event loop because the assertions can only run after
    // appExec returns. The defaults (-1, false) make every check fail if the callback never ran.
    struct Seen
    {
        int role = -1;
        QString organization, application, baseUrl, currentDir, logFolder, loginText;
        bool loginShown = false, forgetShown = false;
        bool loginWindowGone = false, earlierRunQueued = false;
    } seen;
    BusProbe bus;
    // A QPointer, so when the login window is deleted after APP_LOGIN_SUCCESS this reads as null
    // instead of dangling.
    QPointer<KLLoginWidget> login;

    // A zero-delay timer on g_app runs on the first pass of the loop that appExec starts below,
    // after start-up has built the configuration and shown the login window.
    QTimer::singleShot(0, g_app, [&] {
        seen.role = KLAppConfig::instance()->getSelfInfo().role;
        seen.organization = QCoreApplication::organizationName();
        seen.application = QCoreApplication::applicationName();
        seen.baseUrl = KLHttpApi::getBaseUrl();
        seen.currentDir = QDir::currentPath();
        seen.logFolder = KLLogger::instance()->getLogFolder();
        login = g_app->loginWindow();
        if (login) {
            seen.loginShown = login->isVisible();
            seen.loginText = login->findChild<QPushButton*>("btnLogin")->text();
            seen.forgetShown = login->findChild<QPushButton*>("btnForget")->isVisible();
        }

        // The login window's last reply handler stores the user and fires the event.
        KLAppUserInfo self = KLAppConfig::instance()->getSelfInfo();
        // uid follows the id*8+role form the login chain stores: 17*8+1 = 137. The log check after
        // the run looks for that 137.
        self.name = QStringLiteral("Mei");
        self.id = 17;
        self.uid = 17 * 8 + 1;
        KLAppConfig::instance()->setSelfInfo(self);
        // dispatchEvent is called directly and the next lines read its effects at once. So the
        // window's removal and the queuing of the earlier run must both happen inside this call.
        MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("APP_LOGIN_SUCCESS"), MBAny(nullptr));
        seen.loginWindowGone = login.isNull() && g_app->loginWindow() == nullptr;
        KLLogUploader* uploader = KLLogger::instance()->uploader();
        // Either state counts, because the uploader may already have taken the earlier folder off
        // its pending list and started sending it.
        seen.earlierRunQueued = uploader->isUploading() || uploader->pendingFolders().contains(earlierRun);

        // No window is left; the program runs on until it is asked to close.
        QTimer::singleShot(0, g_app, [] {
            MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("CLOSE_APP"), MBAny(nullptr));
        });
    });

    // Blocks until CLOSE_APP ends the loop. The value returned is the program's exit code.
    const int code = g_app->appExec();

    QCOMPARE(code, 0);
    QCOMPARE(seen.role, 1);
    QCOMPARE(seen.organization, QStringLiteral("TolvaneStartup"));
    QCOMPARE(seen.application, QStringLiteral("Student"));
    QCOMPARE(seen.baseUrl, QStringLiteral("http://127.0.0.1:9/api/"));
    // The program is expected to switch to the executable's folder, where the role file lies,
    // overriding the temp path set at the top.
    QCOMPARE(seen.currentDir, QCoreApplication::applicationDirPath());
    QVERIFY2(seen.logFolder.startsWith(logRoot + "/Student-3.4.3-"), qPrintable(seen.logFolder));
    QVERIFY(seen.loginShown);
    QCOMPARE(seen.loginText, QStringLiteral("登录")); // the Chinese catalogue is installed
    QVERIFY(seen.forgetShown);
    QVERIFY(seen.loginWindowGone);
    QVERIFY(seen.earlierRunQueued);
    QCOMPARE(bus.events, (QStringList{"APP_LOGIN_SUCCESS", "CLOSE_APP"}));

    // The log names the user by the live uid.
    const QByteArray log = fileBytes(seen.logFolder + "/app.log");
    QVERIFY2(log.contains("logged in: Mei (role 1, user id 17, live uid 137)"), log.constData());
    QVERIFY(log.contains("screen device scale : 1 "));

    // After the close: the file log is released and no API request can be made any more.
    QVERIFY(KLLogger::instance()->getLogFolder().isEmpty());
    KLHttpRequest* request = KLHttpApi::requestNowTime();
    QSignalSpy failed(request, &KLHttpRequest::onFail);
    QVERIFY(failed.wait());
    QCOMPARE(failed.first().at(0).toInt(), 1);
}

// Each row starts this executable again with one option. main routes both options to
// closeFromLoginWindow, and byDesktop is true only for the second.
void tst_KLAppStartup::closeButtonEndsTheProgram_data()
{
    QTest::addColumn<QString>("how"); // the child's option
    QTest::newRow("close button") << "--close-from-login-window";
    // Qt's own last-window rule is off in the program: the desktop's close goes through "CLOSE_APP".
    QTest::newRow("closed by the desktop") << "--close-login-window-by-desktop";
}

void tst_KLAppStartup::closeButtonEndsTheProgram()
{
    QFETCH(QString, how);
    // A child process is needed because the one application object of this process has already
    // been run by startLoginAndClose.
    QProcess child;
    // Merged channels put the child's stdout and stderr in one buffer, so a failing check can
    // print everything the child wrote.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {how});
    // waitForFinished returns false after 60 s, which fails the row if the child hangs instead of
    // exiting.
    QVERIFY(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit, output.constData());
    QCOMPARE(child.exitCode(), 0);
    // The text comes from the program's own output. It keeps a child that exited 0 without ever
    // showing the login window from passing.
    QVERIFY2(output.contains("login window shown"), output.constData());
}

void tst_KLAppStartup::configurationFaultOnWindowAndLog_data()
{
    // A null QByteArray means the file is not written at all, while QByteArray("") writes an empty
    // file. The two are separate rows.
    QTest::addColumn<QByteArray>("roleFile"); // null: no file
    QTest::addColumn<QByteArray>("deployFile");
    QTest::addColumn<QString>("windowText"); // "<file>" stands for the role file's name
    QTest::addColumn<QString>("logLine");    // "<dir>" stands for the executable's folder

    const QByteArray role = R"({"appMode":"2","organization":"TolvaneFault","url":"http://127.0.0.1:9/api/"})";
    const QByteArray deploy = R"({"appKeyStudent":"k"})";
    QTest::newRow("no deploy.json") << role << QByteArray() << "deploy.json: no such file"
                                    << "deployment configuration deploy.json: no such file (<dir>/deploy.json)";
    QTest::newRow("empty deploy.json")
        << role << QByteArray("") << "deploy.json: the file is empty, not a JSON object"
        << "deployment configuration deploy.json: the file is empty, not a JSON object (<dir>/deploy.json)";
    QTest::newRow("broken deploy.json")
        << role << QByteArray(R"({"appKeyStudent" "k"})")
        << "deploy.json: not valid JSON (missing name separator) at byte 18"
        << "deployment configuration deploy.json: not valid JSON (missing name separator) at byte 18 "
           "(<dir>/deploy.json)";
    QTest::newRow("deploy.json appKeyStudent a number")
        << role << QByteArray(R"({"appKeyStudent":5})")
        << R"(deploy.json: "appKeyStudent" must be a text, not a number)"
        << R"(deployment configuration deploy.json: "appKeyStudent" must be a text, not a number (<dir>/deploy.json))";
    // Parses, but cannot serve the edition.
    QTest::newRow("deploy.json without the edition's key")
        << role << QByteArray(R"({"appKeyTeacher":"k"})")
        << R"(deploy.json: "appKeyStudent" (the student edition's login key) is missing)"
        << R"(deployment configuration deploy.json: "appKeyStudent" (the student edition's login key) is missing )"
           R"((<dir>/deploy.json))";
    QTest::newRow("deploy.json caFile missing")
        << role << QByteArray(R"({"appKeyStudent":"k","caFile":"ca.pem"})")
        << R"(deploy.json: "caFile" ca.pem does not exist)"
        << R"(deployment configuration deploy.json: "caFile" ca.pem does not exist (<dir>/deploy.json))";
    // The role file is missing here while deploy.json is valid, so only the role file's fault can
    // appear.
    QTest::newRow("no role file") << QByteArray() << deploy << "<file>: no such file"
                                  << "role file <dir>/<file>: no such file";
    QTest::newRow("role file not JSON") << QByteArray("appMode=2") << deploy
                                        << "<file>: not valid JSON (illegal value) at byte 1"
                                        << "role file <dir>/<file>: not valid JSON (illegal value) at byte 1";
    QTest::newRow("role file appMode 4")
        << QByteArray(R"({"appMode":"4","url":"http://127.0.0.1:9/api/"})") << deploy
        << R"(<file>: "appMode" must be 1 (teacher), 2 (student) or 3 (staff))"
        << R"(role file <dir>/<file>: "appMode" must be 1 (teacher), 2 (student) or 3 (staff))";
    // This row writes no deploy.json either, so the expected texts show the role file's fault
    // reported ahead of the missing deploy.json.
    QTest::newRow("role file without url")
        << QByteArray(R"({"appMode":"2"})") << QByteArray() << R"(<file>: "url" (the school API's address) is missing)"
        << R"(role file <dir>/<file>: "url" (the school API's address) is missing)";
}

// The installation's two files, broken: the window's error line and the log name the file and the fault.
// The program runs as a copy of this suite beside the files of the row, in a child process.
void tst_KLAppStartup::configurationFaultOnWindowAndLog()
{
    QFETCH(QByteArray, roleFile);
    QFETCH(QByteArray, deployFile);
    QFETCH(QString, windowText);
    QFETCH(QString, logLine);

    QTemporaryDir dir;
    const QString exe = dir.filePath(QStringLiteral("tolvane"));
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), exe));
    // Returns false on a short write as well as on a failed open, so a row never runs against a
    // partly written file.
    auto write = [](const QString& path, const QByteArray& content) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    };
    if (!roleFile.isNull())
        QVERIFY(write(exe + ".json", roleFile));
    if (!deployFile.isNull())
        QVERIFY(write(dir.filePath(QStringLiteral("deploy.json")), deployFile));
    windowText.replace(QLatin1String("<file>"), QLatin1String("tolvane.json"));
    // The placeholders are filled in only here because the temporary folder's path is known only
    // at run time.
    logLine.replace(QLatin1String("<file>"), QLatin1String("tolvane.json")).replace(QLatin1String("<dir>"), dir.path());

    // HOME and the three XDG folders point into the temporary folder, so the child's settings and
    // logs land there. main skips isolateHome for this option so that these folders hold.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = dir.filePath(QStringLiteral("home"));
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(exe, {QStringLiteral("--report-error-line")});
    // 120 s for a whole application start. A false return, on timeout, fails the row.
    QVERIFY(child.waitForFinished(120000));
    const QString output = QString::fromUtf8(child.readAll());
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(output));
    // The trailing '\n' anchors the expected text at the end of the printed line, so a longer
    // error line that merely starts with the expected text does not pass.
    QVERIFY2(output.contains(QStringLiteral("error line: ") + windowText + QLatin1Char('\n')), qPrintable(output));

    QString logText;
    // The run folder's name holds a time stamp that is not known in advance, so every app.log
    // under home/data is read and joined.
    QDirIterator logs(home + "/data", {"app.log"}, QDir::Files, QDirIterator::Subdirectories);
    while (logs.hasNext())
        logText += QString::fromUtf8(fileBytes(logs.next()));
    QVERIFY2(logText.contains(logLine + QLatin1Char('\n')), qPrintable(logText));
}

// The child: start, wait for the login window, print its error line, close.
int reportErrorLine(KLApp& app)
{
    // Polls every 10 ms because the login window exists only once appExec has started.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (KLLoginWidget* login = app.loginWindow()) {
            // Stopping on the first find makes the line print once.
            poll.stop();
            const bool shown = login->findChild<QWidget*>("loginErrorWidget")->isVisibleTo(login);
            const QString text = login->findChild<QLabel*>("labelLoginError")->text();
            // "(hidden)" is printed when the error widget is not visible, so a row expecting text
            // fails with that word in the output.
            std::printf("error line: %s\n", shown ? qPrintable(text) : "(hidden)");
            // Flushes stdout before the close so the line is not lost in the buffer when the
            // process exits.
            std::fflush(stdout);
            // CLOSE_APP ends appExec. Its return value becomes the exit code that the parent
            // requires to be 0.
            MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("CLOSE_APP"), MBAny(nullptr));
        }
    });
    poll.start(10);
    return app.appExec();
}

// The child: start, wait for the login window, press its close button or close it as the desktop does.
int closeFromLoginWindow(KLApp& app, bool byDesktop)
{
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        KLLoginWidget* login = app.loginWindow();
        // A desktop close needs the native window, so the poll also waits until windowHandle()
        // exists.
        if (login == nullptr || (byDesktop && login->windowHandle() == nullptr))
            return;
        poll.stop();
        if (byDesktop) {
            QCloseEvent close;
            // The close event goes to the QWindow, the way the window system delivers it, not to
            // the widget's close().
            QCoreApplication::sendEvent(login->windowHandle(), &close);
        } else {
            QTest::mouseClick(login->findChild<QPushButton*>("btnClose"), Qt::LeftButton);
        }
    });
    poll.start(10);
    const int code = app.appExec();
    // If the login window still exists after the loop ends, any value other than 0 fails the
    // parent's exit-code check. 7 is such a value.
    return app.loginWindow() == nullptr ? code : 7;
}

int main(int argc, char** argv)
{
    // The error-line child runs in the home its parent made, which reads the log afterwards.
    const bool reportChild = argc == 2 && qstrcmp(argv[1], "--report-error-line") == 0;
    // Created in every mode, but used only for the runner and the close-button children. The
    // error-line child keeps the HOME its parent set.
    QTemporaryDir home;
    if (!reportChild)
        isolateHome(home);
    const bool child = argc == 2 && qstrcmp(argv[1], "--close-from-login-window") == 0;
    const bool desktopChild = argc == 2 && qstrcmp(argv[1], "--close-login-window-by-desktop") == 0;
    // KLApp is constructed only after the options are read, and exactly once in every mode.
    KLApp app(argc, argv);
    if (reportChild)
        return reportErrorLine(app);
    if (child || desktopChild)
        return closeFromLoginWindow(app, desktopChild);
    // Only the test-runner mode publishes the object to the slots.
    g_app = &app;
    tst_KLAppStartup test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_klappstartup.moc"
