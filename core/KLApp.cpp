#include "KLApp.h"

#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpManager.h"
#include "KLLogger.h"
#include "KLLoginWidget.h"

#include "MBEventDispatcher.h"
#include "NamedFileReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QtDebug>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A role file holds a few keys: anything far larger is none.
constexpr qint64 kMaxRoleFileBytes = 64 * 1024;

const QString kCloseApp = QStringLiteral("CLOSE_APP");
const QString kLoginSuccess = QStringLiteral("APP_LOGIN_SUCCESS");

// The write end is used by the signal handler, which may only make async-signal-safe calls.
int g_signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

KLApp::MainWindowFactory& KLApp::mainWindowFactory()
{
    static MainWindowFactory factory;
    return factory;
}

void KLApp::setMainWindowFactory(MainWindowFactory factory)
{
    mainWindowFactory() = std::move(factory);
}

float winDpiScaleEx()
{
    return 1.0f;
}

KLApp::KLApp(int& argc, char** argv) : QApplication(argc, argv)
{
    // The program ends on "CLOSE_APP" alone, never because no window that counts for Qt is left on
    // screen. During a class the main window is hidden and the classroom does not count (closing it
    // must not end the program); Qt would then take the closing of any dialog of the class (the device
    // settings, the chat, a preview, a question) for the last window closing, and ask every window to
    // close: the classroom answers that with its quit question, and the question's own box closing
    // starts it all again.
    setQuitOnLastWindowClosed(false);
    MBEventDispatcher* bus = MBEventDispatcher::instance();
    bus->addEventListener(kCloseApp, &KLApp::onCloseApp, this);
    bus->addEventListener(kLoginSuccess, &KLApp::onLoginSuccess, this);
    listening = true;
}

KLApp::~KLApp()
{
    // The bus outlives this object: a subscription left behind would call into freed memory.
    if (listening) {
        MBEventDispatcher::instance()->removeEventListener(kCloseApp, &KLApp::onCloseApp, this);
        MBEventDispatcher::instance()->removeEventListener(kLoginSuccess, &KLApp::onLoginSuccess, this);
    }
    delete loginWidget;
    delete mainWidget;
}

KLApp::Edition KLApp::editionFor(const QString& appMode)
{
    if (appMode == QLatin1String("1"))
        return {0, QStringLiteral("Teacher"), QStringLiteral(":/language_EN.qm")};
    if (appMode == QLatin1String("2"))
        return {1, QStringLiteral("Student"), QStringLiteral(":/language_CN.qm")};
    if (appMode == QLatin1String("3"))
        return {3, QStringLiteral("employee"), QStringLiteral(":/language_CN.qm")};
    return {-1, QString(), QStringLiteral(":/language_CN.qm")};
}

QString KLApp::roleFilePath()
{
    return applicationFilePath() + QStringLiteral(".json");
}

QVariantMap KLApp::readConfigFile(const QString& path, QString* fault)
{
    QString problem;
    QVariantMap values;
    // Read before any window shows: a FIFO, a device or a link at the name is refused, never waited on.
    const NamedFileReader::Result file = NamedFileReader::read(path, kMaxRoleFileBytes);
    if (file.isMissing()) {
        problem = QStringLiteral("no such file");
    } else if (file.isRefused()) {
        problem = QStringLiteral("cannot be read (%1)").arg(file.reason);
    } else {
        QByteArray bytes = file.bytes;
        const int zero = bytes.indexOf('\0');
        if (zero >= 0)
            bytes.truncate(zero);
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(QString::fromUtf8(bytes).toUtf8(), &error);
        if (bytes.trimmed().isEmpty())
            problem = QStringLiteral("the file is empty, not a JSON object");
        else if (error.error != QJsonParseError::NoError)
            problem = QStringLiteral("not valid JSON (%1) at byte %2").arg(error.errorString()).arg(error.offset);
        else if (!doc.isObject())
            problem = QStringLiteral("the top level is not a JSON object");
        else
            values = doc.object().toVariantMap();
    }
    if (fault != nullptr)
        *fault = problem;
    return values;
}

QString KLApp::roleFileFault(const QVariantMap& config)
{
    if (editionFor(configText(config, QStringLiteral("appMode"))).role == -1)
        return QStringLiteral("\"appMode\" must be 1 (teacher), 2 (student) or 3 (staff)");
    if (configText(config, QStringLiteral("url")).isEmpty())
        return QStringLiteral("\"url\" (the school API's address) is missing");
    return QString();
}

QString KLApp::configText(const QVariantMap& config, const QString& key)
{
    // QVariant prints a double by its shortest text, so 2 and "2" read alike.
    return config.value(key).toString();
}

QVariantMap KLApp::readConfig()
{
    return readConfigFile(roleFilePath());
}

int KLApp::appExec()
{
    // The names decide every data folder and the settings store: they come before the logger and before
    // anything that asks KLConfig for a folder.
    QString roleFault;
    const QVariantMap config = readConfigFile(roleFilePath(), &roleFault);
    if (roleFault.isEmpty())
        roleFault = roleFileFault(config);
    const QString appMode = configText(config, QStringLiteral("appMode"));
    const Edition edition = editionFor(appMode);

    KLAppUserInfo self = KLAppConfig::instance()->getSelfInfo();
    if (edition.role != -1)
        self.role = edition.role;
    KLAppConfig::instance()->setSelfInfo(self);
    setOrganizationName(configText(config, QStringLiteral("organization")));
    if (!edition.applicationName.isEmpty())
        setApplicationName(edition.applicationName);

    // Before the logger takes its lock in the log folder: from then on a termination signal ends the
    // program through "CLOSE_APP", whose end removes the lock, never by the signal's default action,
    // which would leave it. One that comes before the event loop runs waits in the watch until it does.
    watchTerminationSignals();
    KLLogger::instance()->init(KLConfig::logPath());
    // Both files are the installer's: the log names them in full, the login window by name.
    if (!roleFault.isEmpty())
        qWarning().noquote() << QStringLiteral("role file %1: %2").arg(roleFilePath(), roleFault);
    const KLDeployConfig deploy = KLDeployConfig::current();
    const QString deployFault = deploy.faultFor(self.role);
    if (!deployFault.isEmpty())
        qWarning().noquote() << QStringLiteral("deployment configuration %1 (%2)").arg(deployFault, deploy.filePath());
    KLHttpApi::setBaseUrl(configText(config, QStringLiteral("url")));

    const QScreen* screen = primaryScreen();
    const QRect geometry = screen != nullptr ? screen->geometry() : QRect();
    const qreal ratio = devicePixelRatio();
    qInfo().noquote() << QStringLiteral("screen device scale : %1 %2 x %3")
                             .arg(static_cast<double>(KLConfig::devicePixelRatioF()))
                             .arg(std::lround(geometry.width() * ratio))
                             .arg(std::lround(geometry.height() * ratio));

    // A catalogue that fails to load leaves the source texts, which is all that could be done anyway.
    (void)translator.load(edition.catalogue);
    installTranslator(&translator);

    QDir::setCurrent(applicationDirPath());

    loginWidget = new KLLoginWidget(nullptr);
    loginWidget->installEventFilter(this);
    if (!roleFault.isEmpty())
        loginWidget->setConfigurationError(QFileInfo(roleFilePath()).fileName() + QStringLiteral(": ") + roleFault);
    loginWidget->show();
    qInfo() << "login window shown";
    return exec();
}

void KLApp::watchTerminationSignals()
{
    if (g_signalPipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) {
        qWarning() << "no termination signal watch:" << std::strerror(errno);
        return;
    }
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(g_signalPipe[0], &byte, 1);
        qInfo() << "termination requested";
        MBEventDispatcher::instance()->dispatchEvent(kCloseApp, MBAny(nullptr));
    });

    struct sigaction action = {};
    action.sa_handler = &onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

void KLApp::onLoginSuccess(const QString& eventName, const MBAny& payload)
{
    Q_UNUSED(eventName)
    Q_UNUSED(payload)
    const KLAppUserInfo self = KLAppConfig::instance()->getSelfInfo();
    // The live uid, not the plain user id: the uploaded log folders are filed under it.
    KLLogger::instance()->setupUserID(QString::number(self.uid));
    KLLogger::instance()->setupUserName(self.name);
    KLLogger::instance()->uploadHistory();
    qInfo().noquote() << QStringLiteral("logged in: %1 (role %2, user id %3, live uid %4)")
                             .arg(self.name)
                             .arg(self.role)
                             .arg(self.id)
                             .arg(self.uid);

    // The login window fired this event as its last use of itself.
    delete loginWidget;
    loginWidget = nullptr;
    // The main window lives in a library the program links above this one; without a factory (the shell's
    // own suites) the program stays up, without a window, until "CLOSE_APP" or a termination signal.
    if (mainWindowFactory() && mainWidget == nullptr) {
        mainWidget = mainWindowFactory()();
        if (mainWidget != nullptr) {
            mainWidget->installEventFilter(this);
            mainWidget->show();
        }
    }
}

bool KLApp::eventFilter(QObject* watched, QEvent* event)
{
    // The desktop closing the login or the main window (a shortcut, the task bar) ends the program, as
    // Qt's last-window rule did before it was switched off, but through "CLOSE_APP": windows deleted,
    // log written out. Looked at once the window has handled the close: a window that refused it stays.
    if (event->type() == QEvent::Close && watched->isWidgetType() && isOwnWindow(watched)) {
        QPointer<QWidget> window(static_cast<QWidget*>(watched));
        QTimer::singleShot(0, this, [this, window] {
            if (window.isNull() || !window->isHidden() || !isOwnWindow(window.data()))
                return;
            qInfo() << "window closed by the desktop:" << window->objectName();
            MBEventDispatcher::instance()->dispatchEvent(kCloseApp, MBAny(nullptr));
        });
    }
    return QApplication::eventFilter(watched, event);
}

bool KLApp::isOwnWindow(const QObject* object) const
{
    return object != nullptr && (object == loginWidget || object == mainWidget);
}

void KLApp::onCloseApp(const QString& eventName, const MBAny& payload)
{
    Q_UNUSED(eventName)
    Q_UNUSED(payload)
    delete loginWidget;
    loginWidget = nullptr;
    delete mainWidget;
    mainWidget = nullptr;
    deInit();
    exit(0);
}

void KLApp::deInit()
{
    MBEventDispatcher::instance()->removeEventListener(kCloseApp, &KLApp::onCloseApp, this);
    MBEventDispatcher::instance()->removeEventListener(kLoginSuccess, &KLApp::onLoginSuccess, this);
    listening = false;
    KLHttpManager::instance()->dispose();
    KLLogger::instance()->unInit();
}
