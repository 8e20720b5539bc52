/*
 * Drives QClassRoomWidget through QtTest in the room that WallFixture sets up. Each test enters as
 * a chosen user, joins the media channel and builds the window, then checks one of these: its
 * widgets, clock, network and CPU labels, help button, or translated texts. The exit tests end the
 * class by btnOver, by a staff kickOff message or by the synchronised quit signal.
 * RoomEventReceiver records what the window looked like when the room event came, and may delete
 * it then. init() gives each test a fresh fixture, receiver and yes-saying answer hook, and
 * cleanup() tears these down and flushes deferred deletes.
 */
#include "QClassRoomWidget.h"

#include "KLClassRoomLayout.h"
#include "KLVideoItem.h"
#include "KLVideoViewDelegate.h"

#include "AgoraFakes.h"
#include "FakeWebView.h"
#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLCoursewareView.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLLogger.h"
#include "KLMessageBox.h"
#include "MBEventDispatcher.h"
#include "QtAVStandInSeam.h"
#include "ScreenRecStandInSeam.h"
#include "WallFixture.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTranslator>
#include <QWindow>
#include <QtTest>

#include <functional>
#include <memory>

// The classroom window: what it builds, its head bar, full screen, and the three ways a class ends, with
// the event each fires and what its receiver may do with the window.

namespace {

using F = WallFixture;

// open() joins this channel, and every close event the tests expect carries it as its id.
const QString kChannel = QStringLiteral("3456"); // the fixture's room

// Counts the logged libmedia_stop_record calls. init() resets the log and turns logging on, so the
// count starts at zero in each test.
int stopRecordCalls()
{
    int count = 0;
    for (const ScreenRecStandInSeam::Call& call : ScreenRecStandInSeam::calls())
        count += call.name == "libmedia_stop_record" ? 1 : 0;
    return count;
}

// The lesson controller's side of "EVT_ROOM_EVENT": records each text and what the window looked like
// when it came, then deletes the window as told.
class RoomEventReceiver
{
public:
    // Sets what onRoomEvent does with the window once it has taken its snapshot. No leaves the
    // window alone. Later posts a deferred delete. AtOnce destroys it inside the handler, while
    // the window is still sending the event.
    enum class Delete
    {
        No,
        Later,
        AtOnce,
    };

    // A snapshot taken inside the handler. When the window pointer is already null, tiles stays -1
    // and hidden stays false, so a gone window can be told from an empty wall.
    struct Seen
    {
        QString text;
        int tiles = -1;
        bool hidden = false;
        int stopRecordCalls = 0;
        bool liveLeft = false;
    };

    // Registers with the process-wide dispatcher under the window's event name. The destructor
    // must remove the same pair again, because a new receiver is made for every test.
    RoomEventReceiver()
    {
        MBEventDispatcher::instance()->addEventListener(QClassRoomWidget::roomEventName(),
                                                        &RoomEventReceiver::onRoomEvent, this);
    }
    ~RoomEventReceiver()
    {
        MBEventDispatcher::instance()->removeEventListener(QClassRoomWidget::roomEventName(),
                                                           &RoomEventReceiver::onRoomEvent, this);
    }

    // The stop-record count and the engine's leave() call are read at the moment of the event.
    // This lets exits() prove that both happened before the window sent it.
    void onRoomEvent(const QString&, const MBAny& payload)
    {
        Seen seen;
        seen.text = payload.cast<QString>();
        if (window) {
            seen.tiles = window->videoWall()->videoItemCount();
            seen.hidden = window->isHidden();
        }
        seen.stopRecordCalls = stopRecordCalls();
        seen.liveLeft = WallFixture::engine().calls.contains("leave()");
        events.append(seen);
        // Once the window is destroyed by any path, the QPointer reads null and there is nothing
        // to delete.
        if (!window)
            return;
        // AtOnce deletes the window from within its own event, which receiverDeletesTheWindow
        // relies on to show that nothing of the window is touched afterwards.
        if (mode == Delete::Later)
            window->deleteLater();
        else if (mode == Delete::AtOnce)
            delete window.data();
    }

    QStringList texts() const
    {
        QStringList list;
        for (const Seen& seen : events)
            list.append(seen.text);
        return list;
    }

    // Set by open(). As a QPointer it turns null whether the window is deleted here, in cleanup or
    // by itself.
    QPointer<QClassRoomWidget> window;
    Delete mode = Delete::No;
    QList<Seen> events;
};

// Stands in for the system browser.
class UrlRecorder : public QObject
{
    Q_OBJECT
public slots:
    // help() registers this as the QDesktopServices handler for https, http and file, so each URL
    // the help button opens is only appended here.
    void open(const QUrl& url) { opened.append(url.toString()); }

public:
    QStringList opened;
};

// The three ways leave() ends a class: clicking btnOver, a staff kickOff message naming the own
// uid, and the synchronised quit signal.
enum class Exit
{
    Close,
    KickOff,
    SyncQuit,
};

} // namespace

// QTest data columns of these enum types need registered metatypes.
Q_DECLARE_METATYPE(Exit)
Q_DECLARE_METATYPE(RoomEventReceiver::Delete)

class tst_QClassRoomWidget : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void buildsTheClassroom();
    void titleIsPlainText();
    void handlersGoWithTheWindow();
    void showRoom_data();
    void showRoom();
    void bodyFollowsTheScreenNotTheWindow();
    void clock_data();
    void clock();
    void clockRunsOnItsTimer();
    void networkQuality_data();
    void networkQuality();
    void cpuLoad();
    void closeDeclinedKeepsTheClass();
    void exits_data();
    void exits();
    void closeEventStaysOneObject_data();
    void closeEventStaysOneObject();
    void kickOffIgnored_data();
    void kickOffIgnored();
    void receiverDeletesTheWindow_data();
    void receiverDeletesTheWindow();
    void kickOffWhileTheCloseQuestionIsOpen_data();
    void kickOffWhileTheCloseQuestionIsOpen();
    void closeReachedAgainAsksOnce();
    void closingDoesNotQuitTheProgram();
    void minimiseAndBack();
    void help_data();
    void help();
    void chineseEdition();

private:
    // Enters the fixture's room as own, in the media channel too, and opens the window on it.
    QClassRoomWidget* open(int own);
    // Ends the class the given way; for Close the answer hook says yes.
    void leave(Exit exit);

    // Made in init() and reset in cleanup(), so each test starts from a fresh room and a fresh
    // receiver.
    std::unique_ptr<WallFixture> m_fixture;
    std::unique_ptr<RoomEventReceiver> m_receiver;
    // A QPointer, so cleanup() can delete whatever window a test left. If the receiver already
    // deleted it, the pointer is null and delete does nothing.
    QPointer<QClassRoomWidget> m_window;
    // Every text asked through KLMessageBox's answer hook, in order. Tests compare it to see how
    // many questions were asked and in which language.
    QStringList m_questions;
};

void tst_QClassRoomWidget::initTestCase()
{
    // The chat dialog of the courseware tool bar would start the program's logger, which takes Qt's
    // messages: start it first and give the messages back to the test.
    const QtMessageHandler testHandler = qInstallMessageHandler(nullptr);
    // The logger is created while no handler is installed, and the saved test handler is put back
    // afterwards; the two calls must stay in this order.
    KLLogger::instance();
    qInstallMessageHandler(testHandler);
    // Set once for the whole run, before any window builds its video tiles or courseware pane.
    QtAVStandInSeam::useFakeBackend();
    // Every courseware pane created from here on gets a FakeWebView as its page view.
    KLCoursewareView::setPageViewFactory([](QWidget* parent) { return new FakeWebView(parent); });
    // The leave report goes nowhere here (a closed port); its arrival is the devcloud suite's part.
    KLHttpApi::setBaseUrl(QStringLiteral("http://127.0.0.1:1/"));
}

void tst_QClassRoomWidget::init()
{
    ScreenRecStandInSeam::reset();
    ScreenRecStandInSeam::recordCalls(true);
    // A recording that starts and stops at once, without an encoder.
    ScreenRecStandInSeam::refuseCall("libmedia_start_record", 0);
    // Stop is refused as well, so the one stop call each exit makes is logged without touching any
    // encoder.
    ScreenRecStandInSeam::refuseCall("libmedia_stop_record", 0);
    m_fixture = std::make_unique<WallFixture>();
    m_receiver = std::make_unique<RoomEventReceiver>();
    m_questions.clear();
    // The default answer records the question and says yes. Tests that need a no or a reentrant
    // answer replace the hook after init().
    KLMessageBox::setAnswerHook([this](const QString& text) {
        m_questions.append(text);
        return true;
    });
}

void tst_QClassRoomWidget::cleanup()
{
    // The window is deleted before the receiver and fixture that open() built it on. If the
    // receiver already removed it, m_window is null and this does nothing.
    delete m_window.data();
    m_receiver.reset();
    m_fixture.reset();
    // Runs any deleteLater still queued, such as a window deleted by Delete::Later, so it dies
    // inside this test and not in the next.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    KLMessageBox::setAnswerHook(nullptr);
    // An empty deployment config drops the help and back-office hosts that help() loaded.
    KLDeployConfig::loadFromJson(QJsonObject());
    ScreenRecStandInSeam::reset();
}

QClassRoomWidget* tst_QClassRoomWidget::open(int own)
{
    // Enters the fixture's room as the given user, so KLAppConfig holds the room and self info
    // before the window reads them.
    m_fixture->enter(own);
    KLConfig::setIniValue("captureFrame", "FALSE");
    KLAgoraLiveManager::instance().joinClass(kChannel, QStringLiteral("channel-key"));
    // The engine's log is cleared only after joining, so any leave() counted later comes from the
    // window and not from setup.
    WallFixture::engine().calls.clear();
    m_window = new QClassRoomWidget(nullptr);
    // Points the receiver at this window, so its snapshots and delete modes act on it.
    m_receiver->window = m_window;
    return m_window;
}

void tst_QClassRoomWidget::leave(Exit exit)
{
    switch (exit) {
    // The click asks through KLMessageBox, so the current answer hook decides whether the class
    // ends.
    case Exit::Close: QTest::mouseClick(m_window->findChild<QPushButton*>("btnOver"), Qt::LeftButton); break;
    case Exit::KickOff:
        // Staff naming the own uid is the sender and uid pair that kickOffIgnored shows to end the
        // class.
        m_fixture->receive(F::kStaff,
                           {{"contentType", "kickOff"}, {"userId", KLAppConfig::instance()->getSelfInfo().uid}});
        break;
    case Exit::SyncQuit:
        // The text carries markup, an ampersand and double quotes. exits() expects them back
        // unchanged in the info field, with only the quotes escaped for JSON.
        emit KLAgoraLiveNotify::instance().onAgoraLiveSyncQuit("Lesson over <b>now</b> & \"bye\"");
        break;
    }
}

void tst_QClassRoomWidget::buildsTheClassroom()
{
    QClassRoomWidget* window = open(F::kStudentA);
    window->showRoom(0);

    QCOMPARE(window->objectName(), QString("KLClassRoomView"));
    QCOMPARE(window->windowTitle(), QString("Tolvane Live Room"));
    // (Off macOS, Qt gives a window with a customised minimise button a frame again; full screen has none.)
    const Qt::WindowFlags flags = window->windowFlags();
    // Both hints must be set together; the existing note explains how this interacts with the
    // frame.
    QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
    // Hidden for good, even once the window shows.
    QVERIFY(window->findChild<QPushButton*>("btnHide")->isHidden());
    QVERIFY(!window->findChild<QPushButton*>("btnHelp")->isHidden());
    QVERIFY(!window->findChild<QPushButton*>("btnOver")->isHidden());

    // The wall has a tile per room user in the left column; the pane sits in the right one.
    QCOMPARE(window->videoWall()->videoItemCount(), 3);
    QVERIFY(window->videoWall()->videoItem(F::kTeacher) != nullptr);
    QCOMPARE(window->videoWall()->videoItem(F::kTeacher)->parentWidget()->objectName(), QString("widgetLeft"));
    KLCoursewareView* pane = window->coursewarePane();
    QVERIFY(pane != nullptr);
    QWidget* right = window->findChild<QWidget*>("widgetRight");
    QCOMPARE(pane->parentWidget(), right);
    // Being a child is not enough: the pane must also be placed in the right column's layout to be
    // laid out.
    QVERIFY(right->layout()->indexOf(pane) >= 0);

    QCOMPARE(window->findChild<QLabel*>("labelTitle")->text(), QString("Reading"));
    QCOMPARE(window->findChild<QLabel*>("labelTimer")->text(), QString("00:00:00"));
    // supportType compares case-sensitively: only lower-case classcontrol is taken, and
    // chatcontrol is not a type this window takes.
    QVERIFY(window->supportType("classcontrol"));
    QVERIFY(!window->supportType("ClassControl"));
    QVERIFY(!window->supportType("chatcontrol"));
    // A freshly built window has not ended its class, so isClassEnded() stays false until one of
    // the three exits runs.
    QVERIFY(!window->isClassEnded());
}

void tst_QClassRoomWidget::titleIsPlainText()
{
    m_fixture->enter(F::kStudentA);
    // The room's English name holds an image tag and bold markup. Set before the window is built,
    // it must come through as literal characters.
    KLAppConfig::instance()->getRoomInfo().englishName = "<img src=\"file:///etc/x.png\"><b>Reading</b>";
    m_window = new QClassRoomWidget(nullptr);
    auto* title = m_window->findChild<QLabel*>("labelTitle");
    // With Qt::PlainText the label loads no image and renders no markup, and text() returns the
    // name unchanged.
    QCOMPARE(title->textFormat(), Qt::PlainText);
    QCOMPARE(title->text(), QString("<img src=\"file:///etc/x.png\"><b>Reading</b>"));
}

void tst_QClassRoomWidget::handlersGoWithTheWindow()
{
    m_fixture->enter(F::kStudentA);
    // Read before the window exists, so the difference counts only the handlers the window
    // registers.
    const int before = KLAgoraLiveNotify::instance().handlerCount();
    m_window = new QClassRoomWidget(nullptr);
    // The wall, the chat, the pane and the window.
    QCOMPARE(KLAgoraLiveNotify::instance().handlerCount(), before + 4);
    delete m_window.data();
    // Deleting the window must unregister all four handlers, bringing the count back to where it
    // was.
    QCOMPARE(KLAgoraLiveNotify::instance().handlerCount(), before);
    // Nothing of the window answers any more.
    m_fixture->receive(F::kStaff, {{"contentType", "kickOff"}, {"userId", F::kStudentA}});
    QVERIFY(m_receiver->events.isEmpty());
}

void tst_QClassRoomWidget::showRoom_data()
{
    // Screen numbers past the count, or below zero, place the window on the primary screen, while
    // screenNumber() still reports the number as asked.
    QTest::addColumn<int>("screen");
    QTest::newRow("screen 0") << 0;
    QTest::newRow("no such screen 7: the primary") << 7;
    QTest::newRow("negative screen: the primary") << -1;
}

void tst_QClassRoomWidget::showRoom()
{
    QFETCH(int, screen);
    QClassRoomWidget* window = open(F::kStudentA);
    QVERIFY(window->isHidden());
    window->showRoom(screen);
    QCOMPARE(window->screenNumber(), screen);
    // The offscreen screen (800x600) is smaller than the window's minimum size (900x600).
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // The frame's top-left sits at the available area's top-left. The size is the available size
    // grown to the minimum, so 800x600 becomes 900x600.
    QCOMPARE(window->frameGeometry().topLeft(), available.topLeft());
    QCOMPARE(window->size(), available.size().expandedTo(window->minimumSize()));
    // Checks the native window itself and not only the widget's geometry.
    QCOMPARE(window->windowHandle()->screen(), QGuiApplication::primaryScreen());
    QVERIFY(window->isVisible());
    // Full screen comes on the next turn of the event loop.
    QVERIFY(!window->isFullScreen());
    QTRY_VERIFY(window->isFullScreen());
}

void tst_QClassRoomWidget::bodyFollowsTheScreenNotTheWindow()
{
    QClassRoomWidget* window = open(F::kStudentA);
    window->showRoom(0);
    QTRY_VERIFY(window->isFullScreen());
    QWidget* head = window->findChild<QWidget*>("widgetHead");
    QWidget* right = window->findChild<QWidget*>("widgetRight");
    // Computed once, from the screen's available area and the 50-pixel head, while the window is
    // full screen.
    const KLClassRoomLayout::Sizes expected =
        KLClassRoomLayout::forScreen(QGuiApplication::primaryScreen()->availableGeometry(), head->height());
    QCOMPARE(head->height(), 50);
    QCOMPARE(right->minimumWidth(), expected.coursewareWidth);
    QCOMPARE(right->maximumWidth(), expected.coursewareWidth);

    // After leaving full screen and resizing to 1000x700, the courseware column keeps the width
    // derived from the screen. It stays fixed as both minimum and maximum, not following the
    // window.
    window->showNormal();
    window->resize(1000, 700);
    QTRY_COMPARE(window->size(), QSize(1000, 700));
    QCOMPARE(right->minimumWidth(), expected.coursewareWidth);
    QCOMPARE(right->maximumWidth(), expected.coursewareWidth);
}

void tst_QClassRoomWidget::clock_data()
{
    // Times are in milliseconds. A now of 0 means no server time yet, and a now before the start
    // shows zero. start + 3723000 is 3723 s, that is 1 h 2 min 3 s, shown as 01:02:03.
    QTest::addColumn<qint64>("now");
    QTest::addColumn<QString>("text");
    const qint64 start = 1765000000000;
    QTest::newRow("server time not received") << qint64(0) << "00:00:00";
    QTest::newRow("ten minutes before the start") << start - 600000 << "00:00:00";
    QTest::newRow("1:02:03 after the start") << start + 3723000 << "01:02:03";
}

void tst_QClassRoomWidget::clock()
{
    QFETCH(qint64, now);
    m_fixture->enter(F::kStudentA);
    // Set before the window is built, so the clock measures from this start.
    KLAppConfig::instance()->getRoomInfo().startTime = 1765000000000;
    m_window = new QClassRoomWidget(nullptr);
    // Something else first, so the step has to write the label.
    m_window->findChild<QLabel*>("labelTimer")->setText("--");
    // The time source replaces the clock's reading of now. updateClock() then shows the time
    // elapsed since the room's startTime, as hours, minutes and seconds.
    m_window->setTimeSource([now] { return now; });
    m_window->updateClock();
    QTEST(m_window->findChild<QLabel*>("labelTimer")->text(), "text");
}

void tst_QClassRoomWidget::clockRunsOnItsTimer()
{
    // Nothing here calls updateClock(). The label reaching 00:00:07, that is 7000 ms after the
    // start, within QTRY's wait shows that the window's own timer runs the step.
    m_fixture->enter(F::kStudentA);
    KLAppConfig::instance()->getRoomInfo().startTime = 1765000000000;
    m_window = new QClassRoomWidget(nullptr);
    m_window->setTimeSource([] { return qint64(1765000000000) + 7000; });
    QTRY_COMPARE(m_window->findChild<QLabel*>("labelTimer")->text(), QString("00:00:07"));
}

void tst_QClassRoomWidget::networkQuality_data()
{
    // Quality 2 to 4 gives three bars and green, 5 gives two bars, Normal and yellow, and 6 gives
    // one bar, Bad and red. 1, 0 and anything out of range give the full icon and Good but leave
    // the colour alone, so an earlier red or yellow stays and an untouched label keeps its initial
    // style.
    QTest::addColumn<int>("before"); // a quality reported first; -1 none
    QTest::addColumn<int>("quality");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("labelStyle");

    const QString full = "img_signal_4", three = "img_signal_3", two = "img_signal_2", one = "img_signal_1";
    QTest::newRow("1 excellent: full signal, colour as it was") << -1 << 1 << full << "Good"
                                                                << "color : green;";
    QTest::newRow("0 unknown") << -1 << 0 << full << "Good"
                               << "color : green;";
    QTest::newRow("2 good") << -1 << 2 << three << "Good"
                            << "color:green";
    QTest::newRow("3 poor") << -1 << 3 << three << "Good"
                            << "color:green";
    QTest::newRow("4 bad") << -1 << 4 << three << "Good"
                           << "color:green";
    QTest::newRow("5 very bad") << -1 << 5 << two << "Normal"
                                << "color:yellow";
    QTest::newRow("6 down") << -1 << 6 << one << "Bad"
                            << "color:red";
    QTest::newRow("1 after 6 keeps red") << 6 << 1 << full << "Good"
                                         << "color:red";
    QTest::newRow("0 after 5 keeps yellow") << 5 << 0 << full << "Good"
                                            << "color:yellow";
    QTest::newRow("7 out of range after 6") << 6 << 7 << full << "Good"
                                            << "color:red";
    QTest::newRow("-3 out of range") << -1 << -3 << full << "Good"
                                     << "color : green;";
    QTest::newRow("2 after 6 back to green") << 6 << 2 << three << "Good"
                                             << "color:green";
}

void tst_QClassRoomWidget::networkQuality()
{
    QFETCH(int, before);
    QFETCH(int, quality);
    QFETCH(QString, icon);
    QClassRoomWidget* window = open(F::kStudentA);
    KLAgoraLiveNotify& notify = KLAgoraLiveNotify::instance();
    // A before of -1 sends nothing first, so the label still has its initial stylesheet.
    if (before >= 0)
        emit notify.onAgoraLiveNetworkQuality(before);
    emit notify.onAgoraLiveNetworkQuality(quality);

    // The icon name is put into a border-image url in the widget's stylesheet, with a transparent
    // background.
    QCOMPARE(window->findChild<QWidget*>("widgetNet")->styleSheet(),
             QString("background-color:transparent;border-image: url(://image/%1.png);").arg(icon));
    auto* label = window->findChild<QLabel*>("labelNet");
    QTEST(label->text(), "text");
    QTEST(label->styleSheet(), "labelStyle");
}

void tst_QClassRoomWidget::cpuLoad()
{
    QClassRoomWidget* window = open(F::kStudentA);
    // The label shows the first argument with a percent sign; 37 becomes 37%, and 100 shows in
    // full as 100%.
    emit KLAgoraLiveNotify::instance().onAgoraLiveRtcStatus(37, 1200, 800);
    QCOMPARE(window->findChild<QLabel*>("labelCpu")->text(), QString("37%"));
    emit KLAgoraLiveNotify::instance().onAgoraLiveRtcStatus(100, 0, 0);
    QCOMPARE(window->findChild<QLabel*>("labelCpu")->text(), QString("100%"));
}

void tst_QClassRoomWidget::closeDeclinedKeepsTheClass()
{
    // Replaces init()'s hook with one that records the question and answers no.
    KLMessageBox::setAnswerHook([this](const QString& text) {
        m_questions.append(text);
        return false;
    });
    QClassRoomWidget* window = open(F::kStudentA);
    window->showRoom(0);
    QTRY_VERIFY(window->isFullScreen());
    leave(Exit::Close);
    QTRY_COMPARE(m_questions, QStringList{"Do u want to quit the class room ?"});

    // A no must leave the whole class in place: no event, no engine leave(), no IM logout, and the
    // channel still set.
    QVERIFY(m_receiver->events.isEmpty());
    QVERIFY(!window->isClassEnded());
    QVERIFY(window->isVisible());
    QCOMPARE(window->videoWall()->videoItemCount(), 3);
    QVERIFY(!WallFixture::engine().calls.contains("leave()"));
    QVERIFY(!m_fixture->im()->calls.contains("logout()"));
    QCOMPARE(KLAppConfig::instance()->getRoomInfo().channel, kChannel);
}

void tst_QClassRoomWidget::exits_data()
{
    // Close's text has a space after the brace and a bare numeric id. The other two quote the id
    // and add an info field, and only Close asks a question.
    QTest::addColumn<Exit>("exit");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("questions");

    QTest::newRow("close, confirmed") << Exit::Close << R"({ "action":"close", "id":3456})"
                                      << QStringList{"Do u want to quit the class room ?"};
    QTest::newRow("kick-off by staff") << Exit::KickOff
                                       << R"({"action":"close","id":"3456","info":"you has been ejected by system!"})"
                                       << QStringList();
    QTest::newRow("synchronised quit") << Exit::SyncQuit
                                       << R"({"action":"close","id":"3456","info":"Lesson over <b>now</b> & \"bye\""})"
                                       << QStringList();
}

void tst_QClassRoomWidget::exits()
{
    QFETCH(Exit, exit);
    // The teacher's wall records the class once a student is in.
    QClassRoomWidget* window = open(F::kTeacher);
    window->showRoom(0);
    QTRY_VERIFY(window->isFullScreen());
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(F::kStudentA);
    // The student joining the teacher's wall starts the recording, so each exit has exactly one
    // recording to stop.
    QVERIFY(window->videoWall()->isRecording());

    leave(exit);
    // QTRY, since an exit may deliver its event through the event loop.
    QTRY_COMPARE(m_receiver->events.size(), 1);
    QTEST(m_receiver->texts().first(), "text");
    QTEST(m_questions, "questions");

    // By the time the event comes, every way out has left the live class, torn the wall down and
    // finished the recording, and closed the window.
    const RoomEventReceiver::Seen seen = m_receiver->events.first();
    QVERIFY(seen.liveLeft);
    QCOMPARE(seen.tiles, 0);
    QCOMPARE(seen.stopRecordCalls, 1);
    QVERIFY(seen.hidden);

    QVERIFY(window->isClassEnded());
    QVERIFY(m_fixture->im()->calls.contains("logout()"));
    // Exactly one engine leave() per exit, so the window never leaves the live class twice.
    QCOMPARE(WallFixture::engine().calls.count("leave()"), 1);
    // The exit also clears the room's channel and user list in the shared KLAppConfig.
    QCOMPARE(KLAppConfig::instance()->getRoomInfo().channel, QString());
    QVERIFY(KLAppConfig::instance()->getRoomInfo().users.isEmpty());

    // A later message or signal finds nothing to end.
    leave(Exit::SyncQuit);
    // One turn of the loop, so a queued second event would arrive before the count is checked.
    QCoreApplication::processEvents();
    QCOMPARE(m_receiver->events.size(), 1);
}

void tst_QClassRoomWidget::closeEventStaysOneObject_data()
{
    // The id is written bare for 98765 and 0. It is quoted for a leading zero, an empty or
    // negative value, embedded quotes and a number past 64 bits, with inner quotes escaped, so no
    // channel can add members to the object or lose digits.
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("text");
    QTest::newRow("lesson id") << "98765"
                               << R"({ "action":"close", "id":98765})";
    QTest::newRow("zero") << "0"
                          << R"({ "action":"close", "id":0})";
    // Never made by the lesson controller; the text must still be one object with the id as given.
    QTest::newRow("leading zero") << "0042"
                                  << R"({ "action":"close", "id":"0042"})";
    QTest::newRow("empty") << ""
                           << R"({ "action":"close", "id":""})";
    QTest::newRow("negative") << "-5"
                              << R"({ "action":"close", "id":"-5"})";
    QTest::newRow("injected member") << R"(1, "action":"open")"
                                     << R"({ "action":"close", "id":"1, \"action\":\"open\""})";
    QTest::newRow("past 64 bits") << "123456789012345678901"
                                  << R"({ "action":"close", "id":"123456789012345678901"})";
}

void tst_QClassRoomWidget::closeEventStaysOneObject()
{
    QFETCH(QString, channel);
    QClassRoomWidget* window = open(F::kStudentA);
    // Changed after the window is built, so onClose() must read the channel when it makes the
    // event.
    KLAppConfig::instance()->getRoomInfo().channel = channel;
    // Called directly, with the hook saying yes. The size check right after shows that the event
    // is sent before onClose() returns, with no event loop needed.
    window->onClose();
    QCOMPARE(m_receiver->events.size(), 1);
    const QString text = m_receiver->texts().first();
    QTEST(text, "text");
    QJsonParseError error{};
    // Parsing back proves the text is a single valid object whose id, read as text, is the channel
    // unchanged.
    const QJsonObject event = QJsonDocument::fromJson(text.toUtf8(), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(event.value("action").toString(), QString("close"));
    QCOMPARE(event.value("id").toVariant().toString(), channel);
}

void tst_QClassRoomWidget::kickOffIgnored_data()
{
    // The class ends only for messages from kStaff about the own uid, as number or text, with
    // contentType exactly kickOff and type classcontrol. Rows with throughDispatch false call
    // onRcvImMessage directly, skipping the fixture's routing.
    QTest::addColumn<int>("own");
    QTest::addColumn<int>("sender");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QVariantMap>("content");
    QTest::addColumn<bool>("throughDispatch"); // else straight to the handlers
    QTest::addColumn<bool>("ends");

    const QVariantMap kickA{{"contentType", "kickOff"}, {"userId", F::kStudentA}};
    QTest::newRow("staff removes the own uid") << F::kStudentA << F::kStaff << "classcontrol" << kickA << true << true;
    QTest::newRow("staff removes the own uid, uid as text")
        << F::kStudentA << F::kStaff << "classcontrol"
        << QVariantMap{{"contentType", "kickOff"}, {"userId", QString::number(F::kStudentA)}} << true << true;
    QTest::newRow("staff removes someone else")
        << F::kStudentB << F::kStaff << "classcontrol" << kickA << true << false;
    QTest::newRow("teacher removes the own uid")
        << F::kStudentA << F::kTeacher << "classcontrol" << kickA << true << false;
    QTest::newRow("student removes the own uid")
        << F::kStudentA << F::kStudentB << "classcontrol" << kickA << true << false;
    QTest::newRow("teacher of another lesson")
        << F::kStudentA << F::kOutsider << "classcontrol" << kickA << true << false;
    QTest::newRow("staff, no userId") << F::kStudentA << F::kStaff << "classcontrol"
                                      << QVariantMap{{"contentType", "kickOff"}} << true << false;
    QTest::newRow("staff, kind in other letter case")
        << F::kStudentA << F::kStaff << "classcontrol"
        << QVariantMap{{"contentType", "KickOff"}, {"userId", F::kStudentA}} << true << false;
    QTest::newRow("staff, another kind about the own uid")
        << F::kStudentA << F::kStaff << "classcontrol"
        << QVariantMap{{"contentType", "OpenVolume"}, {"userId", F::kStudentA}, {"open", 1}} << true << false;
    // The handler itself holds the line too, when a message reaches it without the dispatch's check.
    QTest::newRow("straight to the handler from the teacher")
        << F::kStudentA << F::kTeacher << "classcontrol" << kickA << false << false;
    QTest::newRow("straight to the handler from a student")
        << F::kStudentA << F::kStudentB << "classcontrol" << kickA << false << false;
    QTest::newRow("straight to the handler from staff")
        << F::kStudentA << F::kStaff << "classcontrol" << kickA << false << true;
    QTest::newRow("chat message shaped as a removal")
        << F::kStudentA << F::kStaff << "chatcontrol" << kickA << false << false;
}

void tst_QClassRoomWidget::kickOffIgnored()
{
    QFETCH(int, own);
    QFETCH(int, sender);
    QFETCH(QString, type);
    QFETCH(QVariantMap, content);
    QFETCH(bool, throughDispatch);
    QFETCH(bool, ends);

    QClassRoomWidget* window = open(own);
    // receive() routes from sender through the fixture. The else branch emits the notify signal by
    // hand with the row's type and a last argument of 0.
    if (throughDispatch)
        m_fixture->receive(sender, content);
    else
        KLAgoraLiveNotify::instance().onRcvImMessage(type, content, sender, 0);

    QCOMPARE(window->isClassEnded(), ends);
    QCOMPARE(m_receiver->events.size(), ends ? 1 : 0);
    QCOMPARE(WallFixture::engine().calls.contains("leave()"), ends);
    // No removal, accepted or not, may ask the user anything.
    QVERIFY(m_questions.isEmpty());
}

void tst_QClassRoomWidget::receiverDeletesTheWindow_data()
{
    // Each exit is crossed with both delete modes, giving six rows.
    QTest::addColumn<Exit>("exit");
    QTest::addColumn<RoomEventReceiver::Delete>("mode");
    const std::pair<const char*, Exit> exits[] = {
        {"close", Exit::Close}, {"kick-off", Exit::KickOff}, {"synchronised quit", Exit::SyncQuit}};
    for (const auto& [name, exit] : exits) {
        QTest::newRow(qPrintable(QString("%1, deleted later").arg(name))) << exit << RoomEventReceiver::Delete::Later;
        QTest::newRow(qPrintable(QString("%1, deleted at once").arg(name)))
            << exit << RoomEventReceiver::Delete::AtOnce;
    }
}

void tst_QClassRoomWidget::receiverDeletesTheWindow()
{
    QFETCH(Exit, exit);
    QFETCH(RoomEventReceiver::Delete, mode);
    m_receiver->mode = mode;
    // Read before open(), so the later check covers every handler the window added.
    const int handlersBefore = KLAgoraLiveNotify::instance().handlerCount();
    QClassRoomWidget* window = open(F::kTeacher);
    window->showRoom(0);
    QTRY_VERIFY(window->isFullScreen());
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(F::kStudentA);

    leave(exit);
    QTRY_COMPARE(m_receiver->events.size(), 1);
    // QTRY, since a deferred delete runs only when the loop turns.
    QTRY_VERIFY(m_window.isNull());
    QCOMPARE(KLAgoraLiveNotify::instance().handlerCount(), handlersBefore);
    // What the window does after the event is on process-wide services only.
    QCOMPARE(KLAppConfig::instance()->getRoomInfo().channel, QString());

    // Later messages and signals reach nothing of the gone window.
    leave(Exit::SyncQuit);
    // A removal aimed at the own uid, and then a network report, must reach no handler of the
    // destroyed window.
    m_fixture->receive(F::kStaff, {{"contentType", "kickOff"}, {"userId", F::kTeacher}});
    emit KLAgoraLiveNotify::instance().onAgoraLiveNetworkQuality(6);
    QCOMPARE(m_receiver->events.size(), 1);
}

void tst_QClassRoomWidget::kickOffWhileTheCloseQuestionIsOpen_data()
{
    QTest::addColumn<RoomEventReceiver::Delete>("mode");
    QTest::newRow("receiver keeps the window") << RoomEventReceiver::Delete::No;
    QTest::newRow("receiver deletes it later") << RoomEventReceiver::Delete::Later;
    QTest::newRow("receiver deletes it at once") << RoomEventReceiver::Delete::AtOnce;
}

void tst_QClassRoomWidget::kickOffWhileTheCloseQuestionIsOpen()
{
    QFETCH(RoomEventReceiver::Delete, mode);
    m_receiver->mode = mode;
    // The hook removes the user from inside the close question and then says yes. The class ends
    // by kick-off while the question is still open.
    KLMessageBox::setAnswerHook([this](const QString& text) {
        m_questions.append(text);
        // Staff removes the user while the question is open; the user then says yes.
        m_fixture->receive(F::kStaff, {{"contentType", "kickOff"}, {"userId", F::kStudentA}});
        return true;
    });
    QClassRoomWidget* window = open(F::kStudentA);
    window->showRoom(0);
    leave(Exit::Close);
    QTRY_COMPARE(m_questions.size(), 1);
    QTRY_COMPARE(m_receiver->events.size(), 1);
    // One more turn, so a deferred delete or a second close started by the late yes would run
    // before the checks.
    QCoreApplication::processEvents();

    // Only the kick-off event is sent. The yes to the close question adds neither a second event
    // nor a second engine leave().
    QCOMPARE(m_receiver->texts(),
             QStringList{R"({"action":"close","id":"3456","info":"you has been ejected by system!"})"});
    QCOMPARE(WallFixture::engine().calls.count("leave()"), 1);
    if (mode == RoomEventReceiver::Delete::No)
        QVERIFY(!m_window.isNull());
    else
        QTRY_VERIFY(m_window.isNull());
}

void tst_QClassRoomWidget::closeReachedAgainAsksOnce()
{
    m_receiver->mode = RoomEventReceiver::Delete::Later;
    QClassRoomWidget* window = open(F::kStudentA);
    window->showRoom(0);
    QTRY_VERIFY(window->isFullScreen());
    KLMessageBox::setAnswerHook([this](const QString& text) {
        m_questions.append(text);
        // Close again while its question is open.
        if (m_questions.size() == 1 && m_window)
            m_window->onClose();
        return true;
    });
    QTest::mouseClick(window->findChild<QPushButton*>("btnOver"), Qt::LeftButton);
    QTRY_VERIFY(m_window.isNull());
    QCOMPARE(m_questions.size(), 1);
    QCOMPARE(m_receiver->events.size(), 1);
    QCOMPARE(WallFixture::engine().calls.count("leave()"), 1);
}

void tst_QClassRoomWidget::closingDoesNotQuitTheProgram()
{
    // Qt's default is checked first, since the test proves nothing if quitting on the last closed
    // window is off.
    QVERIFY(QGuiApplication::quitOnLastWindowClosed());
    QClassRoomWidget* window = open(F::kStudentA);
    window->showRoom(0);
    QTRY_VERIFY(window->isFullScreen());
    // The main window is hidden during the class: this window is the only one showing.
    const QWidgetList shown = [] {
        QWidgetList list;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->isVisible())
                list.append(widget);
        return list;
    }();
    QCOMPARE(shown, QWidgetList{window});

    // Qt ends the program on its last window closing only inside the application's own event loop.
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    // The kick-off runs inside exec(), the application's own loop, where a last-window close would
    // quit.
    QTimer::singleShot(0, window, [this] {
        leave(Exit::KickOff);
        // Runs after anything the close posted (a quit among it).
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(42); });
    });
    // exec() returns 42 only through the exit posted after the close. A quit posted by the close
    // itself would have ended the loop first with 0.
    QCOMPARE(QCoreApplication::exec(), 42);
    // The window may end up hidden or already destroyed; both count as closed.
    QVERIFY(m_window.isNull() || m_window->isHidden());
    QCOMPARE(m_receiver->events.size(), 1);
    // No lastWindowClosed signal, even though this was the only visible window.
    QCOMPARE(lastClosed.count(), 0);
}

void tst_QClassRoomWidget::minimiseAndBack()
{
    QClassRoomWidget* window = open(F::kStudentA);
    QList<bool> sizeEvents;
    // The listener's address is the key the dispatcher removes it by, so it is removed while still
    // in scope.
    struct Listener
    {
        QList<bool>* seen;
        void onEvent(const QString&, const MBAny& payload) { seen->append(payload.cast<bool>()); }
    } listener{&sizeEvents};
    MBEventDispatcher::instance()->addEventListener("EVT_ROOMSIZE_CHANGED", &Listener::onEvent, &listener);

    window->showRoom(0);
    QTRY_VERIFY(window->isFullScreen());
    window->onShowMinimized();
    MBEventDispatcher::instance()->removeEventListener("EVT_ROOMSIZE_CHANGED", &Listener::onEvent, &listener);
    // Minimising sends EVT_ROOMSIZE_CHANGED once, with true, and also minimises the wall.
    QCOMPARE(sizeEvents, QList<bool>{true});
    QVERIFY(window->isMinimized());
    QVERIFY(window->videoWall()->isMinimized());

    // Brought back from the task bar, it goes full screen again by itself.
    window->showNormal();
    QTRY_VERIFY(window->isFullScreen());
}

void tst_QClassRoomWidget::help_data()
{
    // Students and staff open helpHost plus a fixed path, with http raised to https, and a file
    // address opens nothing. Teachers open backOfficeHost as an https root, and nothing when it is
    // empty.
    QTest::addColumn<int>("own");
    QTest::addColumn<QString>("helpHost");
    QTest::addColumn<QString>("backOfficeHost");
    QTest::addColumn<QStringList>("opened");

    const QString help = "https://help.example:8443/files/help";
    const QString news = "news.example:8443";
    QTest::newRow("student") << F::kStudentA << help << news
                             << QStringList{"https://help.example:8443/files/help/web/question/help/index.html"};
    QTest::newRow("staff") << F::kStaff << help << news
                           << QStringList{"https://help.example:8443/files/help/web/question/help/index.html"};
    QTest::newRow("teacher") << F::kTeacher << help << news << QStringList{"https://news.example:8443/"};
    QTest::newRow("student, http help address") << F::kStudentA << "http://help.example" << news
                                                << QStringList{"https://help.example/web/question/help/index.html"};
    QTest::newRow("student, file address") << F::kStudentA << "file:///etc" << news << QStringList();
    QTest::newRow("teacher, nothing configured") << F::kTeacher << help << "" << QStringList();
}

void tst_QClassRoomWidget::help()
{
    QFETCH(int, own);
    QFETCH(QString, helpHost);
    QFETCH(QString, backOfficeHost);
    // Both hosts are loaded before the window is built. cleanup() resets the config to empty
    // afterwards.
    KLDeployConfig::loadFromJson(QJsonObject{{"helpHost", helpHost}, {"backOfficeHost", backOfficeHost}});
    UrlRecorder browser;
    for (const char* scheme : {"https", "http", "file"})
        QDesktopServices::setUrlHandler(scheme, &browser, "open");

    QClassRoomWidget* window = open(own);
    QTest::mouseClick(window->findChild<QPushButton*>("btnHelp"), Qt::LeftButton);
    // Handlers are removed before the comparison, so a failing row leaves none behind for later
    // tests.
    for (const char* scheme : {"https", "http", "file"})
        QDesktopServices::unsetUrlHandler(scheme);
    QTEST(browser.opened, "opened");
}

void tst_QClassRoomWidget::chineseEdition()
{
    QTranslator chinese;
    // The catalogue path comes from a macro the build defines.
    QVERIFY(chinese.load(QStringLiteral(TOLVANE_CN_CATALOGUE)));
    // Removed again by its destructor, whatever happens below.
    QVERIFY(QCoreApplication::installTranslator(&chinese));
    // The translator is installed before open(), so the window translates its texts as it builds.
    QClassRoomWidget* window = open(F::kStudentA);

    QCOMPARE(window->windowTitle(), QString::fromUtf8("教室"));
    QCOMPARE(window->findChild<QPushButton*>("btnHelp")->text(), QString::fromUtf8("帮助"));
    QCOMPARE(window->findChild<QPushButton*>("btnOver")->text(), QString::fromUtf8("关闭"));
    auto* net = window->findChild<QLabel*>("labelNet");
    QCOMPARE(net->text(), QString::fromUtf8("良好"));
    // The network texts follow the same mapping as networkQuality: 5 gives Normal, 6 gives Bad and
    // 2 gives Good again, each translated.
    emit KLAgoraLiveNotify::instance().onAgoraLiveNetworkQuality(5);
    QCOMPARE(net->text(), QString::fromUtf8("一般"));
    emit KLAgoraLiveNotify::instance().onAgoraLiveNetworkQuality(6);
    QCOMPARE(net->text(), QString::fromUtf8("差"));
    emit KLAgoraLiveNotify::instance().onAgoraLiveNetworkQuality(2);
    QCOMPARE(net->text(), QString::fromUtf8("良好"));

    KLMessageBox::setAnswerHook([this](const QString& text) {
        m_questions.append(text);
        return false;
    });
    // The hook says no, so the translated question is asked and the class continues, leaving the
    // kick-off below to end it.
    window->onClose();
    QCOMPARE(m_questions, QStringList{QString::fromUtf8("是否退出课堂？")});

    leave(Exit::KickOff);
    // The info text in the removal event is translated as well.
    QCOMPARE(m_receiver->texts(),
             QStringList{QString::fromUtf8(R"({"action":"close","id":"3456","info":"你已被系统弹出！"})")});
}

// Creates the QApplication the widgets need and runs every test slot of the class.
QTEST_MAIN(tst_QClassRoomWidget)
#include "tst_qclassroomwidget.moc"
