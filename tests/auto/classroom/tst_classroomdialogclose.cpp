#include "KLVideoViewDelegate.h"
#include "QClassRoomWidget.h"

#include "FakeWebView.h"
#include "KLAgoraLiveManager.h"
#include "KLApp.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLCoursewareToolDelegate.h"
#include "KLCoursewareView.h"
#include "KLHttpApi.h"
#include "KLLogger.h"
#include "KLMessageBox.h"
#include "QtAVStandInSeam.h"
#include "ScreenRecStandInSeam.h"
#include "WallFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <functional>
#include <memory>

// Closing a window of the class by the desktop's close button, in the program's application object,
// with the main window hidden behind the classroom as the lesson controller leaves it: the window closes
// alone. The classroom asks its quit question only when it is closed itself, and once.

namespace {

using F = WallFixture;

const QString kQuitQuestion = QStringLiteral("Do u want to quit the class room ?");

// What the window system does when the user presses a window's close button: the close reaches the
// native window, which hands it to its widget.
void closeByDesktop(QWidget* window)
{
    QWindow* handle = window->windowHandle();
    QVERIFY(handle != nullptr);
    QCloseEvent close;
    QCoreApplication::sendEvent(handle, &close);
}

// Counts what the test is after, for the whole application: close requests reaching the classroom and
// message boxes shown, by their text.
class Watch : public QObject
{
public:
    explicit Watch(QWidget* room) : m_room(room) { qApp->installEventFilter(this); }
    ~Watch() override { qApp->removeEventFilter(this); }

    int roomCloses = 0;
    QStringList boxes;

    int quitQuestions() const { return static_cast<int>(boxes.count(kQuitQuestion)); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Close && watched == m_room)
            ++roomCloses;
        if (event->type() == QEvent::Show) {
            if (auto* box = qobject_cast<KLMessageBox*>(watched))
                boxes.append(box->findChild<QLabel*>(QStringLiteral("labelContent"))->text());
        }
        return false;
    }

private:
    QPointer<QWidget> m_room;
};

// Closes by the desktop every window that shows up beside those there at the start; polls, so that it
// also works from inside a modal dialog's own loop. The first one closed is the one under test.
class DesktopCloser : public QObject
{
public:
    DesktopCloser()
    {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->isVisible())
                m_before.append(widget);
        connect(&m_poll, &QTimer::timeout, this, [this] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (!widget->isVisible() || m_before.contains(widget) || widget->windowHandle() == nullptr ||
                    widget->windowType() == Qt::Popup || widget->windowType() == Qt::ToolTip)
                    continue;
                if (closes++ == 0) {
                    first = widget;
                    firstClass = QString::fromLatin1(widget->metaObject()->className());
                }
                closeByDesktop(widget);
                return;
            }
        });
        m_poll.start(5);
    }

    int closes = 0;
    QPointer<QWidget> first;
    QString firstClass;

private:
    QTimer m_poll;
    QList<QPointer<QWidget>> m_before;
};

// Qt applies its last-window rule only inside the application's own event loop: the body runs there.
void inApplicationLoop(const std::function<void()>& body)
{
    QTimer::singleShot(0, qApp, [&body] {
        body();
        QCoreApplication::exit(0);
    });
    QCoreApplication::exec();
}

// Everything a close may have set going: posted events (a quit request among them) and the zero timers
// they start.
void settle()
{
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

enum class Opener
{
    OwnDeviceDialog,
    StaffDeviceDialog,
    Award,
    Chat,
    ScreenshotPreview,
    RemovalQuestion,
    QuitQuestion,
};

} // namespace

Q_DECLARE_METATYPE(Opener)

class tst_ClassroomDialogClose : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void dialogClosedByDesktopClosesAlone_data();
    void dialogClosedByDesktopClosesAlone();

private:
    void open(Opener opener);

    std::unique_ptr<WallFixture> m_fixture;
    QPointer<QClassRoomWidget> m_window;
    std::unique_ptr<QWidget> m_mainWindow;
};

void tst_ClassroomDialogClose::initTestCase()
{
    // The chat dialog starts the program's logger, which takes Qt's messages: start it first and give
    // the messages back to the test.
    const QtMessageHandler testHandler = qInstallMessageHandler(nullptr);
    KLLogger::instance();
    qInstallMessageHandler(testHandler);
    QtAVStandInSeam::useFakeBackend();
    KLCoursewareView::setPageViewFactory([](QWidget* parent) { return new FakeWebView(parent); });
    KLHttpApi::setBaseUrl(QStringLiteral("http://127.0.0.1:1/"));
    KLCoursewareToolDelegate::setScreenGrabber([] {
        QPixmap picture(64, 48);
        picture.fill(Qt::darkCyan);
        return picture;
    });
}

void tst_ClassroomDialogClose::init()
{
    ScreenRecStandInSeam::reset();
    m_fixture = std::make_unique<WallFixture>();
}

void tst_ClassroomDialogClose::cleanup()
{
    KLMessageBox::setAnswerHook(nullptr);
    delete m_window.data();
    m_mainWindow.reset();
    m_fixture.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ScreenRecStandInSeam::reset();
}

void tst_ClassroomDialogClose::dialogClosedByDesktopClosesAlone_data()
{
    QTest::addColumn<int>("own");
    QTest::addColumn<Opener>("opener");
    QTest::addColumn<QString>("dialog"); // the class of the window closed

    QTest::newRow("student, device dialog of the own tile")
        << F::kStudentA << Opener::OwnDeviceDialog << "KLVideoSetting";
    QTest::newRow("staff, device dialog of a student's tile")
        << F::kStaff << Opener::StaffDeviceDialog << "KLVideoSetting";
    QTest::newRow("student, award") << F::kStudentA << Opener::Award << "KLPrizeWidget";
    QTest::newRow("student, chat") << F::kStudentA << Opener::Chat << "KLChatView";
    QTest::newRow("teacher, screenshot preview") << F::kTeacher << Opener::ScreenshotPreview << "KLRecordPreviewer";
    QTest::newRow("staff, removal question") << F::kStaff << Opener::RemovalQuestion << "KLMessageBox";
    QTest::newRow("student, the quit question itself") << F::kStudentA << Opener::QuitQuestion << "KLMessageBox";
}

void tst_ClassroomDialogClose::dialogClosedByDesktopClosesAlone()
{
    QFETCH(int, own);
    QFETCH(Opener, opener);
    QFETCH(QString, dialog);
    QVERIFY(dynamic_cast<KLApp*>(qApp) != nullptr);

    // The lesson controller hides the main window, then opens the classroom.
    m_mainWindow = std::make_unique<QWidget>();
    m_mainWindow->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_mainWindow.get()));
    m_mainWindow->hide();
    m_fixture->enter(own);
    KLConfig::setIniValue("captureFrame", "FALSE");
    KLAgoraLiveManager::instance().joinClass(QStringLiteral("3456"), QStringLiteral("channel-key"));
    m_window = new QClassRoomWidget(nullptr);
    m_window->showRoom(0);
    QTRY_VERIFY(m_window->isFullScreen());
    Watch watch(m_window);

    inApplicationLoop([&] {
        auto closer = std::make_unique<DesktopCloser>();
        open(opener);
        QTRY_VERIFY(closer->closes > 0 && (closer->first.isNull() || closer->first->isHidden()));
        settle();
        QCOMPARE(closer->firstClass, dialog);
        QCOMPARE(closer->closes, 1);

        // The class goes on: nothing asked the classroom to close.
        QCOMPARE(watch.roomCloses, opener == Opener::QuitQuestion ? 1 : 0);
        QCOMPARE(watch.quitQuestions(), opener == Opener::QuitQuestion ? 1 : 0);
        QVERIFY(m_window && m_window->isVisible());
        QVERIFY(!m_window->isClassEnded());
        closer.reset();
        if (opener == Opener::QuitQuestion)
            return;

        // The classroom closed by the desktop asks once; No keeps the class and asks nothing more.
        KLMessageBox::setAnswerHook([](const QString&) { return false; });
        closeByDesktop(m_window);
        QTRY_COMPARE(watch.quitQuestions(), 1);
        settle();
        QCOMPARE(watch.roomCloses, 1);
        QCOMPARE(watch.quitQuestions(), 1);
        QVERIFY(m_window && m_window->isVisible());
        QVERIFY(!m_window->isClassEnded());
    });
}

void tst_ClassroomDialogClose::open(Opener opener)
{
    KLVideoViewDelegate* wall = m_window->videoWall();
    KLCoursewareView* pane = m_window->coursewarePane();
    switch (opener) {
    case Opener::OwnDeviceDialog: wall->onOpenVideoSetting(F::kStudentA); break;
    case Opener::StaffDeviceDialog:
        wall->onOpenVideoSetting(F::kStudentA);
        m_fixture->receive(F::kStudentA, {{"contentType", "DeviceInfo"},
                                          {"userId", F::kStudentA},
                                          {"queryId", F::kStaff},
                                          {"audioVolume", 1},
                                          {"micVolume", 2}});
        break;
    case Opener::Award:
        m_fixture->receive(F::kTeacher, {{"contentType", "GiveAward"}, {"userId", F::kStudentA}, {"number", 1}});
        break;
    case Opener::Chat: pane->findChild<QAbstractButton*>(QStringLiteral("btnMessage"))->click(); break;
    case Opener::ScreenshotPreview: pane->findChild<QAbstractButton*>(QStringLiteral("btnScreenShot"))->click(); break;
    case Opener::RemovalQuestion: wall->onKickOffUser(F::kStudentA); break;
    case Opener::QuitQuestion: closeByDesktop(m_window); break;
    }
}

int main(int argc, char** argv)
{
    // The program's own application object: how it ends is part of what is tested.
    KLApp app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    tst_ClassroomDialogClose test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_classroomdialogclose.moc"
