// The program's main window under the program's application object: the desktop closing it ends the
// program through "CLOSE_APP" (the window deleted, the event loop left), while closing any other window,
// or the main window hiding behind a class, ends nothing.
#include "KLMainWidget.h"
#include "ScheduleFakes.h"

#include "KLApp.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLMessageBox.h"
#include "MBEventDispatcher.h"

#include <QCloseEvent>
#include <QDialog>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

const QString kCloseApp = QStringLiteral("CLOSE_APP");
const QString kLoginSuccess = QStringLiteral("APP_LOGIN_SUCCESS");

// What the window system does when the user presses a window's close button: the close reaches the
// native window, which hands it to its widget.
void closeByDesktop(QWidget* window)
{
    QWindow* handle = window->windowHandle();
    QVERIFY(handle != nullptr);
    QCloseEvent close;
    QCoreApplication::sendEvent(handle, &close);
}

KLApp* app()
{
    return static_cast<KLApp*>(qApp);
}

// Runs body inside the application's own event loop, as the program does, then leaves the loop with
// code 1. The program's own end leaves it with 0 (the body may not see its end); a loop nobody leaves
// is left with 2 after a minute, so a program that fails to end fails the test instead of hanging it.
int runInLoop(const std::function<void()>& body, bool leaveAfterBody)
{
    QTimer::singleShot(0, qApp, [&body, leaveAfterBody] {
        body();
        if (leaveAfterBody)
            QCoreApplication::exit(1);
    });
    QTimer stuck;
    stuck.setSingleShot(true);
    QObject::connect(&stuck, &QTimer::timeout, qApp, [] { QCoreApplication::exit(2); });
    stuck.start(60000);
    return QCoreApplication::exec();
}

enum class Closed
{
    Dialog,         // a window of the program beside the main window
    QuestionBox,    // a question over the hidden main window
    MainWindowHides // the main window hidden as a class opens, then shown again
};

} // namespace

Q_DECLARE_METATYPE(Closed)

class tst_KLAppMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void otherWindowsEndNothing_data();
    void otherWindowsEndNothing();
    // Last: it ends the program's application object.
    void desktopClosingTheMainWindowEndsTheProgram();

private:
    std::unique_ptr<FakeMaterials> m_materials;
    QStringList m_questions;
    int m_closeApps = 0;
    void onCloseApp(const QString&, const MBAny&) { ++m_closeApps; }
};

void tst_KLAppMainWindow::initTestCase()
{
    m_materials = std::make_unique<FakeMaterials>();
    KLConfig::setIniValue(QStringLiteral("clearCaches"), QStringLiteral("3.4.3"));
    KLMessageBox::setAnswerHook([this](const QString& text) {
        m_questions << text;
        return false;
    });
    KLMainWidget::setLiveStarter([](const QString&, const QString&) {});
    setSelf(1, 7, QStringLiteral("Ann"), QStringLiteral("1:app42:sig"));
    // The program's own factory makes the real window; the one made here is the same class.
    KLApp::setMainWindowFactory([] { return new KLMainWidget(nullptr); });
    MBEventDispatcher::instance()->addEventListener(kCloseApp, &tst_KLAppMainWindow::onCloseApp, this);
    MBEventDispatcher::instance()->dispatchEvent(kLoginSuccess, MBAny(nullptr));
    QVERIFY(qobject_cast<KLMainWidget*>(app()->mainWindow()) != nullptr);
    QVERIFY(QTest::qWaitForWindowExposed(app()->mainWindow()));
}

void tst_KLAppMainWindow::otherWindowsEndNothing_data()
{
    QTest::addColumn<Closed>("closed");
    QTest::newRow("a dialog beside it closed by the desktop") << Closed::Dialog;
    QTest::newRow("a question over it, while it is hidden, closed by the desktop") << Closed::QuestionBox;
    QTest::newRow("the main window hidden for a class, then shown") << Closed::MainWindowHides;
}

void tst_KLAppMainWindow::otherWindowsEndNothing()
{
    QFETCH(Closed, closed);
    QPointer<QWidget> main = app()->mainWindow();
    QVERIFY(main);
    const int closeAppsBefore = m_closeApps;

    runInLoop([&] {
        switch (closed) {
        case Closed::Dialog: {
            QDialog dialog;
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            closeByDesktop(&dialog);
            QTRY_VERIFY(dialog.isHidden());
            break;
        }
        case Closed::QuestionBox: {
            main->hide();
            QDialog question;
            question.setModal(true);
            question.show();
            QVERIFY(QTest::qWaitForWindowExposed(&question));
            closeByDesktop(&question);
            QTRY_VERIFY(question.isHidden());
            break;
        }
        case Closed::MainWindowHides: main->hide(); break;
        }
        // Whatever the close set going (a posted check among it) is done with.
        for (int round = 0; round < 3; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        main->show();
        QVERIFY(QTest::qWaitForWindowExposed(main.data()));
    }, true);
    QCOMPARE(m_closeApps, closeAppsBefore);
    QVERIFY(main);
    QCOMPARE(app()->mainWindow(), main.data());
}

void tst_KLAppMainWindow::desktopClosingTheMainWindowEndsTheProgram()
{
    QPointer<QWidget> main = app()->mainWindow();
    QVERIFY(main && main->isVisible());
    const int questionsBefore = m_questions.size();
    const int code = runInLoop([&] { closeByDesktop(main); }, false);
    QVERIFY2(code == 0, "the desktop closed the main window and the program went on");
    QCOMPARE(m_closeApps, 1);
    QVERIFY2(main.isNull(), "the main window outlived the program's end");
    QCOMPARE(app()->mainWindow(), nullptr);
    // The desktop's close is the user's own: nothing more is asked.
    QCOMPARE(m_questions.size(), questionsBefore);
    MBEventDispatcher::instance()->removeEventListener(kCloseApp, &tst_KLAppMainWindow::onCloseApp, this);
}

int main(int argc, char** argv)
{
    QTemporaryDir home;
    const QByteArray root = home.path().toUtf8();
    qputenv("HOME", root);
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("XDG_DATA_HOME", root + "/data");
    qputenv("XDG_CACHE_HOME", root + "/cache");
    // The program's own application object: how it ends is what is tested.
    KLApp app(argc, argv);
    app.setOrganizationName(QStringLiteral("TolvaneTest"));
    app.setApplicationName(QStringLiteral("Teacher"));
    tst_KLAppMainWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_klappmainwindow.moc"
