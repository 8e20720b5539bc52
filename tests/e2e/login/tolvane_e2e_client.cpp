// The program as the end-to-end test runs it: the same start-up as tolvane's main (application object,
// web engine, role file, login window), plus a driver that acts as the user. It types the account and
// password given on its command line into the login window, presses Login, and closes the program with
// "CLOSE_APP" once the login went through. Exit status 0 after a login, 3 after a shown login error or
// no login within two minutes.
//
//   tolvane_e2e_client ACCOUNT PASSWORD
#include "KLApp.h"
#include "KLLoginWidget.h"
#include "KLPageCompositing.h"

#include "MBEventDispatcher.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWindow>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

class LoginDriver : public QObject
{
public:
    LoginDriver(KLApp* app, QString account, QString password)
        : m_app(app), m_account(std::move(account)), m_password(std::move(password))
    {
        MBEventDispatcher::instance()->addEventListener(QStringLiteral("APP_LOGIN_SUCCESS"), &LoginDriver::onLogin,
                                                        this);
        connect(&m_poll, &QTimer::timeout, this, &LoginDriver::step);
        m_poll.start(100);
        m_deadline.start();
    }
    ~LoginDriver() override
    {
        MBEventDispatcher::instance()->removeEventListener(QStringLiteral("APP_LOGIN_SUCCESS"), &LoginDriver::onLogin,
                                                           this);
    }

    bool loggedIn() const { return m_loggedIn; }

private:
    void step()
    {
        if (m_deadline.elapsed() > 120000) {
            std::fprintf(stderr, "e2e client: no login within two minutes\n");
            close();
            return;
        }
        KLLoginWidget* window = m_app->loginWindow();
        if (window == nullptr || window->windowHandle() == nullptr || !window->windowHandle()->isExposed())
            return;
        if (!m_pressed) {
            auto* account = window->findChild<QLineEdit*>(QStringLiteral("loginAccountText"));
            auto* password = window->findChild<QLineEdit*>(QStringLiteral("loginPasswordText"));
            account->clear();
            password->clear();
            QTest::keyClicks(account, m_account);
            QTest::keyClicks(password, m_password);
            QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("btnLogin")), Qt::LeftButton);
            m_pressed = true;
            std::printf("e2e client: pressed Login as %s\n", qPrintable(m_account));
            std::fflush(stdout);
            return;
        }
        auto* error = window->findChild<QLabel*>(QStringLiteral("labelLoginError"));
        if (window->findChild<QWidget*>(QStringLiteral("loginErrorWidget"))->isVisible()) {
            std::fprintf(stderr, "e2e client: login failed: %s\n", qPrintable(error->text()));
            close();
        }
    }

    void onLogin(const QString&, const MBAny&)
    {
        m_loggedIn = true;
        // The login window is being deleted during this dispatch; close on the next turn.
        QTimer::singleShot(0, this, &LoginDriver::close);
    }

    void close()
    {
        m_poll.stop();
        MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("CLOSE_APP"), MBAny(nullptr));
    }

    KLApp* m_app;
    QString m_account;
    QString m_password;
    QTimer m_poll;
    QElapsedTimer m_deadline;
    bool m_pressed = false;
    bool m_loggedIn = false;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ACCOUNT PASSWORD\n", argv[0]);
        return 2;
    }
    const QString account = QString::fromLocal8Bit(argv[1]);
    const QString password = QString::fromLocal8Bit(argv[2]);

    int result = 3;
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    {
        KLApp app(argc, argv);
        KLPageCompositing::choose();
        QWebEngineProfile::defaultProfile();
        LoginDriver driver(&app, account, password);
        const int code = app.appExec();
        result = code == 0 && driver.loggedIn() ? 0 : 3;
    }
    // Ends as tolvane does: the process-wide services (and the web engine's own) are not torn down.
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    // _exit skips LeakSanitizer's check at exit: run it here (a leak ends the process with its exit code).
    __lsan_do_leak_check();
#endif
    ::_exit(result);
}
