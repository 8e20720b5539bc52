// The program as the schedule's end-to-end test runs it: tolvane's start-up plus a driver acting as the
// user. It logs in with the account given, waits for the main window and the role's list, saves a
// screenshot of it, and - for a teacher or a student - presses "Enter" on the first lesson that offers it,
// waits for the classroom window, saves a screenshot of that, and ends the program with "CLOSE_APP".
// Exit status 0 when every step was reached, 3 otherwise (a message box that appears fails the run).
//
//   schedule_e2e_client ACCOUNT PASSWORD SCREENSHOT_PREFIX
#include "KLApp.h"
#include "KLLessonListItem.h"
#include "KLLoginWidget.h"
#include "KLMainWidget.h"
#include "KLMessageBox.h"
#include "KLScheduleProgram.h"
#include "ui_KLLessonListItem.h"
#include "ui_KLMainWidget.h"

#include "KLAppConfig.h"
#include "MBEventDispatcher.h"

#include <QElapsedTimer>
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

class Driver : public QObject
{
public:
    Driver(KLApp* app, QString account, QString password, QString prefix)
        : m_app(app), m_account(std::move(account)), m_password(std::move(password)), m_prefix(std::move(prefix))
    {
        connect(&m_poll, &QTimer::timeout, this, &Driver::step);
        m_poll.start(200);
        m_deadline.start();
    }
    bool done() const { return m_done; }

private:
    void say(const QString& text)
    {
        std::printf("schedule e2e: %s\n", qPrintable(text));
        std::fflush(stdout);
    }
    void step()
    {
        if (m_deadline.elapsed() > 240000) {
            say(QStringLiteral("gave up at step %1").arg(m_step));
            finish();
            return;
        }
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<KLMessageBox*>(top); box != nullptr && box->isVisible()) {
                say(QStringLiteral("a message box appeared at step %1").arg(m_step));
                finish();
                return;
            }
        }
        switch (m_step) {
        case 0:
            login();
            break;
        case 1:
            mainWindowShown();
            break;
        case 2:
            classroomShown();
            break;
        default:
            break;
        }
    }
    void login()
    {
        KLLoginWidget* window = m_app->loginWindow();
        if (window == nullptr || window->windowHandle() == nullptr || !window->windowHandle()->isExposed())
            return;
        QTest::keyClicks(window->findChild<QLineEdit*>(QStringLiteral("loginAccountText")), m_account);
        QTest::keyClicks(window->findChild<QLineEdit*>(QStringLiteral("loginPasswordText")), m_password);
        QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("btnLogin")), Qt::LeftButton);
        say(QStringLiteral("pressed Login as %1").arg(m_account));
        m_step = 1;
    }
    void mainWindowShown()
    {
        auto* window = qobject_cast<KLMainWidget*>(m_app->mainWindow());
        if (window == nullptr || !window->isVisible())
            return;
        const int role = KLAppConfig::instance()->getSelfInfo().role;
        if (role == 3) {
            if (window->form()->superListView->model() == nullptr ||
                window->form()->superListView->model()->rowCount() == 0)
                return;
            save(window, QStringLiteral("main-staff"));
            m_done = true;
            finish();
            return;
        }
        QListWidget* list = window->form()->listCourse;
        for (int i = 0; i < list->count(); ++i) {
            auto* row = qobject_cast<KLLessonListItem*>(list->itemWidget(list->item(i)));
            if (row != nullptr && row->form()->btnEnter->isEnabled()) {
                save(window, role == 0 ? QStringLiteral("main-teacher") : QStringLiteral("main-student"));
                say(QStringLiteral("entering lesson %1").arg(row->getInfo().tchLessonId));
                row->form()->btnEnter->click();
                m_step = 2;
                return;
            }
        }
    }
    void classroomShown()
    {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->inherits("QClassRoomWidget") && top->isVisible() && top->windowHandle() != nullptr &&
                top->windowHandle()->isExposed()) {
                if (++m_classTicks < 10) // let the tiles and the courseware draw for two seconds
                    return;
                save(top, QStringLiteral("class-%1").arg(KLAppConfig::instance()->getSelfInfo().role));
                m_done = true;
                finish();
                return;
            }
        }
    }
    void save(QWidget* widget, const QString& name)
    {
        const QString path = m_prefix + name + QStringLiteral(".png");
        say(QStringLiteral("screenshot %1 %2").arg(path, widget->grab().save(path) ? "saved" : "not saved"));
    }
    void finish()
    {
        m_poll.stop();
        MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("CLOSE_APP"), MBAny(nullptr));
    }

    KLApp* m_app;
    QString m_account;
    QString m_password;
    QString m_prefix;
    QTimer m_poll;
    QElapsedTimer m_deadline;
    int m_step = 0;
    int m_classTicks = 0;
    bool m_done = false;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ACCOUNT PASSWORD SCREENSHOT_PREFIX\n", argv[0]);
        return 2;
    }
    int result = 3;
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    {
        KLApp app(argc, argv);
        QWebEngineProfile::defaultProfile();
        KLApp::setMainWindowFactory([] {
            KLScheduleProgram::install();
            return new KLMainWidget(nullptr);
        });
        Driver driver(&app, QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]),
                      QString::fromLocal8Bit(argv[3]));
        const int code = app.appExec();
        result = code == 0 && driver.done() ? 0 : 3;
    }
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    ::_exit(result);
}
