#include "BusProbe.h"
#include "ShellTestMain.h"

#include "KLApp.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLHttpApi.h"
#include "KLHttpRequest.h"
#include "KLLogUploader.h"
#include "KLLogger.h"
#include "KLLoginWidget.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

namespace {

KLApp* g_app = nullptr;

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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
    void closeButtonEndsTheProgram();
};

void tst_KLAppStartup::initTestCase()
{
    QFile role(KLApp::roleFilePath());
    QVERIFY(role.open(QIODevice::WriteOnly));
    role.write(R"({"appMode":2,"organization":"TolvaneStartup","url":"http://127.0.0.1:9/api/"})");
}

void tst_KLAppStartup::cleanupTestCase()
{
    QFile::remove(KLApp::roleFilePath());
}

void tst_KLAppStartup::startLoginAndClose()
{
    QDir::setCurrent(QDir::tempPath());

    // A log folder of an earlier run, which the login sends off.
    const QString logRoot = QDir::homePath() + "/data/TolvaneStartup/Student/log";
    const QString earlierRun = logRoot + "/Student-3.4.3-2001-01-01-01";
    QVERIFY(QDir().mkpath(earlierRun));
    QFile earlierLog(earlierRun + "/app.log");
    QVERIFY(earlierLog.open(QIODevice::WriteOnly));
    earlierLog.write("earlier\n");
    earlierLog.close();

    struct Seen
    {
        int role = -1;
        QString organization, application, baseUrl, currentDir, logFolder, loginText;
        bool loginShown = false, forgetShown = false;
        bool loginWindowGone = false, earlierRunQueued = false;
    } seen;
    BusProbe bus;
    QPointer<KLLoginWidget> login;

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
        self.name = QStringLiteral("Mei");
        self.id = 17;
        self.uid = 17 * 8 + 1;
        KLAppConfig::instance()->setSelfInfo(self);
        MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("APP_LOGIN_SUCCESS"), MBAny(nullptr));
        seen.loginWindowGone = login.isNull() && g_app->loginWindow() == nullptr;
        KLLogUploader* uploader = KLLogger::instance()->uploader();
        seen.earlierRunQueued = uploader->isUploading() || uploader->pendingFolders().contains(earlierRun);

        // No window is left; the program runs on until it is asked to close.
        QTimer::singleShot(0, g_app, [] {
            MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("CLOSE_APP"), MBAny(nullptr));
        });
    });

    const int code = g_app->appExec();

    QCOMPARE(code, 0);
    QCOMPARE(seen.role, 1);
    QCOMPARE(seen.organization, QStringLiteral("TolvaneStartup"));
    QCOMPARE(seen.application, QStringLiteral("Student"));
    QCOMPARE(seen.baseUrl, QStringLiteral("http://127.0.0.1:9/api/"));
    QCOMPARE(seen.currentDir, QCoreApplication::applicationDirPath());
    QVERIFY2(seen.logFolder.startsWith(logRoot + "/Student-3.4.3-"), qPrintable(seen.logFolder));
    QVERIFY(seen.loginShown);
    QCOMPARE(seen.loginText, QStringLiteral("登录")); // the Chinese catalogue is installed
    QVERIFY(seen.forgetShown);
    QVERIFY(seen.loginWindowGone);
    QVERIFY(seen.earlierRunQueued);
    QCOMPARE(bus.events, (QStringList{"APP_LOGIN_SUCCESS", "CLOSE_APP"}));

    // The log names the user by the live uid.
    const QByteArray log = readAll(seen.logFolder + "/app.log");
    QVERIFY2(log.contains("logged in: Mei (role 1, user id 17, live uid 137)"), log.constData());
    QVERIFY(log.contains("screen device scale : 1 "));

    // After the close: the file log is released and no API request can be made any more.
    QVERIFY(KLLogger::instance()->getLogFolder().isEmpty());
    KLHttpRequest* request = KLHttpApi::requestNowTime();
    QSignalSpy failed(request, &KLHttpRequest::onFail);
    QVERIFY(failed.wait());
    QCOMPARE(failed.first().at(0).toInt(), 1);
}

void tst_KLAppStartup::closeButtonEndsTheProgram()
{
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--close-from-login-window")});
    QVERIFY(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit, output.constData());
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(output.contains("login window shown"), output.constData());
}

// The child: start, wait for the login window, press its close button.
int closeFromLoginWindow(KLApp& app)
{
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (KLLoginWidget* login = app.loginWindow()) {
            poll.stop();
            QTest::mouseClick(login->findChild<QPushButton*>("btnClose"), Qt::LeftButton);
        }
    });
    poll.start(10);
    const int code = app.appExec();
    return app.loginWindow() == nullptr ? code : 7;
}

int main(int argc, char** argv)
{
    QTemporaryDir home;
    isolateHome(home);
    const bool child = argc == 2 && qstrcmp(argv[1], "--close-from-login-window") == 0;
    KLApp app(argc, argv);
    if (child)
        return closeFromLoginWindow(app);
    g_app = &app;
    tst_KLAppStartup test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_klappstartup.moc"
