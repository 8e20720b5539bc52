/*
 * Tests the tool bar that drives the courseware pane's generated form. The tests cover the buttons
 * each role sees, how the teacher's presence toggles the page controls, the colour palette and its
 * starting colour, debouncing of the page buttons, the page box, the signals each button emits,
 * the chat window, screenshots and screen recordings. The clock, random source, screen grabber and
 * preview runner are static hooks. init fixes them (a set moment, draw 0, a 64x48 red picture, no
 * runner) and cleanup sets them back to null. Recording calls are logged by the seam and read back
 * through callNames.
 */
#include "KLCoursewareToolDelegate.h"

#include "KLRecordPreviewer.h"
#include "ui_KLCoursewareView.h"

#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"
#include "KLChatView.h"
#include "KLConfig.h"

#include "QtAVStandInSeam.h"
#include "ScreenRecStandInSeam.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <climits>
#include <memory>
#include <sys/stat.h>

namespace {

// Room teacher 1000, a student 1001 and a second student 1009 of the room; staff 2003 (not listed);
// 1017 is nobody of this room.
constexpr int kTeacher = 1000;
constexpr int kStudent = 1001;
constexpr int kStudent2 = 1009;
constexpr int kStaff = 2003;
constexpr int kStranger = 1017;

// Role and id come from the uid: role = uid % 8, id = uid / 8. So 1000 gives role 0, 1001 and 1009
// give role 1, and 2003 gives role 3. The stranger 1017 also gets role 1 but is not in the room's
// list.
KLAppUserInfo user(int uid)
{
    KLAppUserInfo info;
    info.uid = uid;
    info.role = uid % 8;
    info.id = uid / 8;
    return info;
}

void setRoom(bool handUp = false)
{
    // Only the teacher and the two students are members; staff 2003 and 1017 stay out, which
    // teacherPresence relies on.
    KLAppRoomInfo room;
    room.channel = QStringLiteral("77");
    room.handUp = handUp;
    for (int uid : {kTeacher, kStudent, kStudent2})
        room.users.append(user(uid));
    KLAppConfig::instance()->setRoomInfo(room);
}

void setOwnRole(int role)
{
    // Any role other than 0 or 1 maps to the staff member, so role 3 and any other number give the
    // same user.
    KLAppConfig::instance()->setSelfInfo(user(role == 0 ? kTeacher : role == 1 ? kStudent : kStaff));
}

// 2026-03-04 10:20:30.000 local time.
qint64 fixedNowMs = 0;
// Built from a local QDateTime, so the file names derived from it show the local second on any
// machine.
qint64 baseMs()
{
    return QDateTime(QDate(2026, 3, 4), QTime(10, 20, 30)).toMSecsSinceEpoch();
}

// The colours as the pen offers them, in button order.
const QStringList& expectedPalette()
{
    // Button id i must carry entry i; paletteStart checks each button's style sheet against this
    // list.
    static const QStringList colors = {"#DA3636", "#FF63A1", "#FF86FC", "#C74DEF", "#7442EE",
                                       "#5261EF", "#6BD9F1", "#2FCB8D", "#50EA64", "#F8E835",
                                       "#F69548", "#FF5B2C", "#FFFFFF", "#959595", "#000000"};
    return colors;
}

// Each logged call becomes name(arg1,arg2), so tests compare calls with plain strings such as
// libmedia_stop_record(0).
QStringList callNames()
{
    QStringList names;
    for (const ScreenRecStandInSeam::Call& call : ScreenRecStandInSeam::calls()) {
        QStringList args;
        for (const std::string& arg : call.args)
            args.append(QString::fromStdString(arg));
        names.append(QString::fromStdString(call.name) + "(" + args.join(",") + ")");
    }
    return names;
}

} // namespace

class tst_KLCoursewareToolDelegate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void layoutPerRole_data();
    void layoutPerRole();
    void teacherPresence_data();
    void teacherPresence();
    void pageCounterOutlivesTheTeachersRejoin_data();
    void pageCounterOutlivesTheTeachersRejoin();
    void paletteStart_data();
    void paletteStart();
    void paletteStartFollowsTheSecondOfTheDay_data();
    void paletteStartFollowsTheSecondOfTheDay();
    void paletteClickReportsColour();
    void pageDebounce_data();
    void pageDebounce();
    void pageInfoAndBox();
    void pageBoxReturn_data();
    void pageBoxReturn();
    void buttonSignals_data();
    void buttonSignals();
    void paneCallsEmitNothing();
    void handUpFlagOfTheRoom();
    void versionLabel_data();
    void versionLabel();
    void chatPlacementAndToggle();
    void chatBadgeAndClose_data();
    void chatBadgeAndClose();
    void chatDialogGoesWithToolBar();
    void screenshotsOfOneSecondKeepBothFiles();
    void screenshotRunsPreviewerModally();
    void recordingCallOrderAndPreview();
    void recordingsOfOneSecondKeepBothFiles();
    void recordingNameTaken_data();
    void recordingNameTaken();
    void recordingStoppedWhenToolBarDestroyed();
    void toolBarDeletedWhilePreviewerRuns_data();
    void toolBarDeletedWhilePreviewerRuns();

private:
    KLCoursewareToolDelegate* make(int role);

    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<QWidget> m_pane;
    std::unique_ptr<Ui_KLCoursewareView> m_ui;
    std::unique_ptr<KLCoursewareToolDelegate> m_bar;
};

void tst_KLCoursewareToolDelegate::initTestCase()
{
    // The recording library fails at once without a display: no real encoder runs here.
    qunsetenv("DISPLAY");
    // The player seam uses its fake backend for the whole run, before any previewer builds a
    // player.
    QtAVStandInSeam::useFakeBackend();
}

void tst_KLCoursewareToolDelegate::init()
{
    // A fresh folder per test, so no screenshot or recording left by one test can make the next
    // test's names collide.
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(m_data->isValid());
    KLConfig::setAppDataPathOverride(m_data->path() + "/School/Staff");
    setRoom();
    fixedNowMs = baseMs();
    // The lambda reads fixedNowMs at each call, so a test moves time by assigning it.
    KLCoursewareToolDelegate::setClock([] { return fixedNowMs; });
    // Draw 0 starts the palette on button 0 unless a test sets its own source before make.
    KLCoursewareToolDelegate::setRandomSource([] { return 0; });
    KLCoursewareToolDelegate::setScreenGrabber([] {
        QPixmap picture(64, 48);
        picture.fill(Qt::red);
        return picture;
    });
    // Tests that set no runner get the default, which screenshotRunsPreviewerModally expects to
    // show the previewer modally.
    KLCoursewareToolDelegate::setPreviewRunner(nullptr);
    ScreenRecStandInSeam::reset();
    ScreenRecStandInSeam::recordCalls(true);
}

void tst_KLCoursewareToolDelegate::cleanup()
{
    // The bar goes first, then the form and the pane it was built on: the reverse of make.
    m_bar.reset();
    m_ui.reset();
    m_pane.reset();
    KLCoursewareToolDelegate::setClock(nullptr);
    KLCoursewareToolDelegate::setRandomSource(nullptr);
    KLCoursewareToolDelegate::setScreenGrabber(nullptr);
    KLCoursewareToolDelegate::setPreviewRunner(nullptr);
    ScreenRecStandInSeam::reset();
    // The empty path clears the override before the folder is removed.
    KLConfig::setAppDataPathOverride(QString());
    m_data.reset();
}

// The pane's form on a shown widget (what is visible depends on the window being shown), then the
// tool bar for the given own role.
KLCoursewareToolDelegate* tst_KLCoursewareToolDelegate::make(int role)
{
    setOwnRole(role);
    // make replaces m_pane and m_ui, so a test that calls it twice resets m_bar first and the old
    // bar never outlives its form.
    m_pane = std::make_unique<QWidget>();
    m_ui = std::make_unique<Ui_KLCoursewareView>();
    m_ui->setupUi(m_pane.get());
    m_pane->show();
    m_bar = std::make_unique<KLCoursewareToolDelegate>(m_ui.get());
    return m_bar.get();
}

void tst_KLCoursewareToolDelegate::layoutPerRole_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<bool>("teacherJoined");
    QTest::addColumn<bool>("pptOpen");
    // Order: handup, record, shot, clear, text, ppt, pen enabled, page controls.
    QTest::addColumn<QString>("expected");

    // Each expected string holds eight 0/1 flags in the column's order. For example, "staff,
    // teacher present" means record and shot visible, pen disabled and page controls hidden.
    QTest::newRow("teacher before joining") << 0 << false << false << "0 0 0 1 1 1 1 1";
    QTest::newRow("teacher joined, courseware closed") << 0 << true << false << "0 0 0 1 1 1 1 0";
    QTest::newRow("teacher joined, courseware open") << 0 << true << true << "0 0 0 1 1 1 1 1";
    QTest::newRow("student, no teacher") << 1 << false << false << "1 0 0 0 0 0 0 1";
    QTest::newRow("student, teacher present") << 1 << true << false << "1 0 0 0 0 0 0 0";
    QTest::newRow("staff, no teacher") << 3 << false << false << "0 1 1 0 0 0 0 1";
    QTest::newRow("staff, teacher present") << 3 << true << false << "0 1 1 0 0 0 0 0";
}

void tst_KLCoursewareToolDelegate::layoutPerRole()
{
    QFETCH(int, role);
    QFETCH(bool, teacherJoined);
    QFETCH(bool, pptOpen);
    QFETCH(QString, expected);

    make(role);
    // For the teacher's own bar, its join makes the page controls follow the courseware button:
    // hidden while it is closed, shown once btnPPT opens it.
    if (teacherJoined)
        emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(kTeacher);
    if (pptOpen)
        m_ui->btnPPT->click();

    // One "1" or "0" per check, joined with spaces to match the row's string.
    const auto bit = [](bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); };
    const QStringList seen = {bit(m_ui->btnHandup->isVisible()),     bit(m_ui->btnScreenRecord->isVisible()),
                              bit(m_ui->btnScreenShot->isVisible()), bit(m_ui->btnClear->isVisible()),
                              bit(m_ui->btnText->isVisible()),       bit(m_ui->btnPPT->isVisible()),
                              bit(m_ui->btnPen->isEnabled()),        bit(m_ui->btnPrevPage->isVisible())};
    QCOMPARE(seen.join(' '), expected);

    // The last flag is the previous-page button; the other page widgets must agree with it.
    const bool pageControls = expected.endsWith('1');
    QCOMPARE(m_ui->btnNextPage->isVisible(), pageControls);
    QCOMPARE(m_ui->lineEditPage->isVisible(), pageControls);
    QCOMPARE(m_ui->labelPage->isVisible(), pageControls);
    // Whatever the role: no refresh, always the pen (maybe disabled) and the chat; the palette only
    // with a drawing tool on.
    QVERIFY(!m_ui->btnRefresh->isVisible());
    QVERIFY(m_ui->btnPen->isVisible());
    QVERIFY(m_ui->btnMessage->isVisible());
    QVERIFY(!m_ui->colorBox->isVisible());
    QVERIFY(!m_ui->labelMessage->isVisible());
}

void tst_KLCoursewareToolDelegate::teacherPresence_data()
{
    QTest::addColumn<QList<int>>("joins");
    QTest::addColumn<QList<int>>("leaves");
    QTest::addColumn<bool>("pageControls");

    // Only kTeacher's join hides the page controls. Joins by a stranger, another student or staff
    // change nothing. Once the teacher is in, only the teacher's own leave brings the controls
    // back; a student, a stranger or uid -1 leaving does not.
    QTest::newRow("nobody") << QList<int>{} << QList<int>{} << true;
    QTest::newRow("stranger joins") << QList<int>{kStranger} << QList<int>{} << true;
    QTest::newRow("student joins") << QList<int>{kStudent2} << QList<int>{} << true;
    QTest::newRow("staff joins") << QList<int>{kStaff} << QList<int>{} << true;
    QTest::newRow("teacher joins") << QList<int>{kTeacher} << QList<int>{} << false;
    QTest::newRow("teacher joins and leaves") << QList<int>{kTeacher} << QList<int>{kTeacher} << true;
    QTest::newRow("teacher joins, student leaves") << QList<int>{kTeacher} << QList<int>{kStudent2} << false;
    QTest::newRow("teacher joins, stranger leaves") << QList<int>{kTeacher} << QList<int>{kStranger} << false;
    QTest::newRow("uid -1 leaves after teacher") << QList<int>{kTeacher} << QList<int>{-1} << false;
}

void tst_KLCoursewareToolDelegate::teacherPresence()
{
    QFETCH(QList<int>, joins);
    QFETCH(QList<int>, leaves);
    QFETCH(bool, pageControls);

    make(1);
    for (int uid : joins)
        emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(uid);
    for (int uid : leaves)
        emit KLAgoraLiveNotify::instance().onAgoraLiveUserLeave(uid);
    // Viewed with the student's own role, from make(1).
    QCOMPARE(m_ui->btnPrevPage->isVisible(), pageControls);
    QCOMPARE(m_ui->btnNextPage->isVisible(), pageControls);
    QCOMPARE(m_ui->lineEditPage->isVisible(), pageControls);
    QCOMPARE(m_ui->labelPage->isVisible(), pageControls);
}

void tst_KLCoursewareToolDelegate::pageCounterOutlivesTheTeachersRejoin_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QList<int>>("joins");  // after the courseware opened on page 2 of 4
    QTest::addColumn<QList<int>>("leaves"); // before the joins
    QTest::newRow("student, the teacher seen joining again") << 1 << QList<int>{kTeacher} << QList<int>{};
    QTest::newRow("student, the teacher seen leaving and joining again")
        << 1 << QList<int>{kTeacher} << QList<int>{kTeacher};
    QTest::newRow("student, the teacher seen joining twice") << 1 << QList<int>{kTeacher, kTeacher} << QList<int>{};
    QTest::newRow("staff, the teacher seen leaving and joining again")
        << 3 << QList<int>{kTeacher} << QList<int>{kTeacher};
}

// A member in class when the live service restarts (or the network drops) sees the teacher join again
// after its re-login: the open courseware's page counter stays, with the page it shows.
void tst_KLCoursewareToolDelegate::pageCounterOutlivesTheTeachersRejoin()
{
    QFETCH(int, role);
    QFETCH(QList<int>, joins);
    QFETCH(QList<int>, leaves);
    KLCoursewareToolDelegate* bar = make(role);
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(kTeacher);
    // With onPageInfo(4, 2, 0) the label reads current/total, here 2/4.
    bar->showPageLabel(true); // the teacher's courseware state arrived: open
    bar->onPageInfo(4, 2, 0);
    QVERIFY(m_ui->labelPage->isVisible());
    QCOMPARE(m_ui->labelPage->text(), QStringLiteral("2/4"));

    for (int uid : leaves)
        emit KLAgoraLiveNotify::instance().onAgoraLiveUserLeave(uid);
    for (int uid : joins)
        emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(uid);
    QVERIFY(m_ui->labelPage->isVisible());
    QCOMPARE(m_ui->labelPage->text(), QStringLiteral("2/4"));
    // The page controls are the teacher's while it is there.
    QVERIFY(!m_ui->btnNextPage->isVisible());

    // Closed by the teacher: the counter goes, and a join does not bring it back.
    bar->showPageLabel(false);
    // After the close, a further teacher join must not bring the counter back.
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(kTeacher);
    QVERIFY(!m_ui->labelPage->isVisible());
}

void tst_KLCoursewareToolDelegate::paletteStart_data()
{
    // draw is what the random source returns; start is the id of the checked button.
    QTest::addColumn<int>("draw");
    QTest::addColumn<int>("start");

    QTest::newRow("draw 0") << 0 << 0;
    QTest::newRow("draw 7") << 7 << 7;
    QTest::newRow("draw 14") << 14 << 14;
    // The start is the draw reduced modulo 15: 15 gives 0, 31 gives 1, and INT_MAX gives 7.
    QTest::newRow("draw 15 wraps") << 15 << 0;
    QTest::newRow("draw 31") << 31 << 1;
    QTest::newRow("draw INT_MAX") << INT_MAX << 7;
    // A source is not bound to the C library's range: the start still names a button.
    QTest::newRow("draw -1") << -1 << 14;
    // For negative draws the remainder is moved up by 15. In C++, -1 % 15 is -1, giving 14;
    // INT_MIN % 15 is -8, giving 7.
    QTest::newRow("draw INT_MIN") << INT_MIN << 7;
}

void tst_KLCoursewareToolDelegate::paletteStart()
{
    QFETCH(int, draw);
    QFETCH(int, start);

    int draws = 0;
    KLCoursewareToolDelegate::setRandomSource([&draws, draw] {
        ++draws;
        return draw;
    });
    KLCoursewareToolDelegate* bar = make(0);
    // The source is called exactly once, while the bar is being built, so it must be set before
    // make.
    QCOMPARE(draws, 1);

    const QList<QRadioButton*> buttons = m_ui->colorBox->findChildren<QRadioButton*>();
    // Fifteen radio buttons in one exclusive group, with ids 0..14 in palette order.
    QCOMPARE(buttons.size(), 15);
    auto* group = buttons.first()->group();
    QVERIFY(group);
    QVERIFY(group->exclusive());
    int checked = 0;
    for (int id = 0; id < 15; ++id) {
        auto* button = qobject_cast<QRadioButton*>(group->button(id));
        QVERIFY(button);
        // Each button is 20x18. Only the first rounds its left end and only the last its right, so
        // the row reads as one bar.
        QCOMPARE(button->size(), QSize(20, 18));
        QVERIFY2(button->styleSheet().startsWith("background-color:" + expectedPalette().at(id) + ";"),
                 qPrintable(button->styleSheet()));
        QCOMPARE(button->styleSheet().contains("left-radius"), id == 0);
        QCOMPARE(button->styleSheet().contains("right-radius"), id == 14);
        checked += button->isChecked() ? 1 : 0;
    }
    // Exactly one button is checked at the start.
    QCOMPARE(checked, 1);
    QCOMPARE(group->checkedId(), start);
    QCOMPARE(bar->getColor(), QColor(expectedPalette().at(start)));
    const QMargins margins = m_ui->colorBox->layout()->contentsMargins();
    // Margins of 4 at the left and right with no spacing, so the buttons touch.
    QCOMPARE(margins, QMargins(4, 0, 4, 0));
    QCOMPARE(m_ui->colorBox->layout()->spacing(), 0);
}

void tst_KLCoursewareToolDelegate::paletteStartFollowsTheSecondOfTheDay_data()
{
    QTest::addColumn<QTime>("now"); // local time
    QTest::addColumn<QString>("colour");
    // Without a source, the bar seeds its generator with the local second of the day. 10:00:00 and
    // 10:00:00.999 share second 36000 and so the colour, while 10:00:01 moves on.
    QTest::newRow("10:00:00") << QTime(10, 0, 0) << "#DA3636";
    QTest::newRow("10:00:01") << QTime(10, 0, 1) << "#FF63A1";
    QTest::newRow("10:00:00.999") << QTime(10, 0, 0, 999) << "#DA3636";
    QTest::newRow("23:59:59") << QTime(23, 59, 59) << "#2FCB8D";
    QTest::newRow("midnight") << QTime(0, 0, 0) << "#FF63A1";
}

// The tool bar's own generator, without a random source set.
void tst_KLCoursewareToolDelegate::paletteStartFollowsTheSecondOfTheDay()
{
    QFETCH(QTime, now);
    QFETCH(QString, colour);
    // Clearing the source that init set makes the bar use its own generator.
    KLCoursewareToolDelegate::setRandomSource(nullptr);
    // Only the time of day changes between rows.
    fixedNowMs = QDateTime(QDate(2026, 3, 4), now).toMSecsSinceEpoch();
    KLCoursewareToolDelegate* bar = make(0);
    QCOMPARE(bar->getColor(), QColor(colour));

    // The same colour as qsrand()/qrand() of this Qt give for that second.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    qsrand(uint(now.msecsSinceStartOfDay() / 1000));
    const int draw = qrand();
    QT_WARNING_POP
    QCOMPARE(bar->getColor(), QColor(expectedPalette().at(draw % 15)));
}

void tst_KLCoursewareToolDelegate::paletteClickReportsColour()
{
    KLCoursewareToolDelegate* bar = make(0);
    QSignalSpy changed(bar, &KLCoursewareToolDelegate::onColorChanged);
    auto* group = m_ui->colorBox->findChild<QRadioButton*>()->group();

    // The button already checked reports too.
    group->button(0)->click();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(bar->getColor(), QColor("#DA3636"));

    group->button(9)->click();
    QCOMPARE(changed.count(), 2);
    QCOMPARE(bar->getColor(), QColor("#F8E835"));
    // The exclusive group unchecked button 0 when button 9 was clicked.
    QVERIFY(!group->button(0)->isChecked());
}

void tst_KLCoursewareToolDelegate::pageDebounce_data()
{
    QTest::addColumn<QStringList>("presses"); // "next@ms" or "prev@ms", ms after the start
    QTest::addColumn<QStringList>("emitted");

    QTest::newRow("single next") << QStringList{"next@0"} << QStringList{"next"};
    // A press counts only when at least 1000 ms have passed since the last accepted press of
    // either button. So 999 ms is dropped, 1000 ms passes, and a next press 500 ms after a prev
    // emits nothing.
    QTest::newRow("next twice 999 ms apart") << QStringList{"next@0", "next@999"} << QStringList{"next"};
    QTest::newRow("next twice 1000 ms apart") << QStringList{"next@0", "next@1000"} << QStringList{"next", "next"};
    QTest::newRow("prev then next 500 ms later") << QStringList{"prev@0", "next@500"} << QStringList{"prev"};
    QTest::newRow("next then prev 1000 ms later") << QStringList{"next@0", "prev@1000"} << QStringList{"next", "prev"};
    // An ignored press does not move the time the next one is measured from.
    QTest::newRow("ignored press keeps the stored time")
        << QStringList{"next@0", "next@800", "next@1000"} << QStringList{"next", "next"};
    // With the clock stepped back from 5000 to 1000, the second press is dropped. The third, at
    // 6000, comes 1000 ms after the stored 5000 and passes.
    QTest::newRow("clock stepping back") << QStringList{"prev@5000", "prev@1000", "prev@6000"}
                                         << QStringList{"prev", "prev"};
}

void tst_KLCoursewareToolDelegate::pageDebounce()
{
    QFETCH(QStringList, presses);
    QFETCH(QStringList, emitted);

    KLCoursewareToolDelegate* bar = make(0);
    QStringList seen;
    connect(bar, &KLCoursewareToolDelegate::onNextPage, this, [&seen] { seen.append("next"); });
    connect(bar, &KLCoursewareToolDelegate::onPrevPage, this, [&seen] { seen.append("prev"); });
    for (const QString& press : presses) {
        const QStringList parts = press.split('@');
        // The bar reads fixedNowMs through the clock hook, so each press sees its own time.
        fixedNowMs = baseMs() + parts.at(1).toLongLong();
        (parts.at(0) == "next" ? m_ui->btnNextPage : m_ui->btnPrevPage)->click();
    }
    QCOMPARE(seen, emitted);
}

void tst_KLCoursewareToolDelegate::pageInfoAndBox()
{
    KLCoursewareToolDelegate* bar = make(0);
    // Before any page info the label reads 0/0.
    QCOMPARE(m_ui->labelPage->text(), QString("0/0"));
    bar->onPageInfo(12, 3, 0);
    QCOMPARE(m_ui->labelPage->text(), QString("3/12"));
    QCOMPARE(m_ui->lineEditPage->text(), QString("3"));
    // The third argument does not enter the label: (12, 4, 7) still reads 4/12.
    bar->onPageInfo(12, 4, 7);
    QCOMPARE(m_ui->labelPage->text(), QString("4/12"));

    bar->showPageLabel(false);
    QVERIFY(!m_ui->labelPage->isVisible());
    bar->showPageLabel(true);
    QVERIFY(m_ui->labelPage->isVisible());
}

void tst_KLCoursewareToolDelegate::pageBoxReturn_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("page"); // -1: nothing emitted

    QTest::newRow("7") << "7" << 7;
    QTest::newRow("0") << "0" << 0;
    QTest::newRow("999") << "999" << 999;
    // The box keeps at most three characters, so typing 1000 leaves 100.
    QTest::newRow("1000 keeps three digits") << "1000" << 100;
    QTest::newRow("empty") << "" << -1;
    // Empty text or letters emit nothing.
    QTest::newRow("letters") << "abc" << -1;
    // The minus sign is not taken, so -5 leaves 5.
    QTest::newRow("minus sign") << "-5" << 5;
}

void tst_KLCoursewareToolDelegate::pageBoxReturn()
{
    QFETCH(QString, typed);
    QFETCH(int, page);

    KLCoursewareToolDelegate* bar = make(0);
    QSignalSpy gotoPage(bar, &KLCoursewareToolDelegate::onGotoPage);
    // Cleared first so only the typed text is in the box.
    m_ui->lineEditPage->clear();
    QTest::keyClicks(m_ui->lineEditPage, typed);
    QTest::keyClick(m_ui->lineEditPage, Qt::Key_Return);
    if (page < 0) {
        QCOMPARE(gotoPage.count(), 0);
    } else {
        QCOMPARE(gotoPage.count(), 1);
        // onGotoPage carries the page and a second argument of 0.
        QCOMPARE(gotoPage.first(), (QVariantList{page, 0}));
    }
}

void tst_KLCoursewareToolDelegate::buttonSignals_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("clicks");
    QTest::addColumn<QString>("emitted");

    // Pen and text emit onOpenPaint(open, isText). Pen, courseware and hand toggle with each
    // click, so two clicks emit true and then false.
    QTest::newRow("pen") << "btnPen" << 1 << "paint(true,false)";
    QTest::newRow("pen twice") << "btnPen" << 2 << "paint(true,false) paint(false,false)";
    QTest::newRow("text") << "btnText" << 1 << "paint(true,true)";
    QTest::newRow("courseware") << "btnPPT" << 1 << "ppt(true)";
    QTest::newRow("courseware twice") << "btnPPT" << 2 << "ppt(true) ppt(false)";
    QTest::newRow("clear") << "btnClear" << 1 << "clear";
    QTest::newRow("hand") << "btnHandup" << 1 << "hand(true)";
    QTest::newRow("hand twice") << "btnHandup" << 2 << "hand(true) hand(false)";
    // Refresh emits none of the four signals listened to here.
    QTest::newRow("refresh") << "btnRefresh" << 1 << "";
}

void tst_KLCoursewareToolDelegate::buttonSignals()
{
    QFETCH(QString, button);
    QFETCH(int, clicks);
    QFETCH(QString, emitted);

    KLCoursewareToolDelegate* bar = make(0);
    QStringList seen;
    const auto b = [](bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); };
    connect(bar, &KLCoursewareToolDelegate::onOpenPaint, this,
            [&](bool open, bool isText) { seen.append(QString("paint(%1,%2)").arg(b(open), b(isText))); });
    connect(bar, &KLCoursewareToolDelegate::onOpenPPT, this,
            [&](bool open) { seen.append(QString("ppt(%1)").arg(b(open))); });
    connect(bar, &KLCoursewareToolDelegate::onClearPaint, this, [&] { seen.append("clear"); });
    connect(bar, &KLCoursewareToolDelegate::onHandup, this,
            [&](bool up) { seen.append(QString("hand(%1)").arg(b(up))); });
    // Buttons are found through the pane by their object names in the form.
    auto* target = m_pane->findChild<QPushButton*>(button);
    QVERIFY(target);
    for (int i = 0; i < clicks; ++i)
        target->click();
    QCOMPARE(seen.join(' '), emitted);
}

void tst_KLCoursewareToolDelegate::paneCallsEmitNothing()
{
    // The pen and the text tool exclude each other, and the palette follows them.
    KLCoursewareToolDelegate* bar = make(0);
    m_ui->btnPen->click();
    QVERIFY(m_ui->colorBox->isVisible());
    m_ui->btnText->click();
    QVERIFY(!m_ui->btnPen->isChecked());
    QVERIFY(m_ui->btnText->isChecked());
    m_ui->btnText->click();
    QVERIFY(!m_ui->colorBox->isVisible());

    // A student's tool bar driven by the pane: the pen is disabled, but checked from outside.
    m_bar.reset();
    bar = make(1);
    QSignalSpy paint(bar, &KLCoursewareToolDelegate::onOpenPaint);
    QSignalSpy hand(bar, &KLCoursewareToolDelegate::onHandup);
    QSignalSpy penToggled(m_ui->btnPen, &QPushButton::toggled);
    // enablePaintTool(open, isText) sets one tool's state from outside. The palette stays while
    // either tool is open: pen on, text on, pen off (still shown), text off (hidden).
    bar->enablePaintTool(true, false);
    QVERIFY(m_ui->btnPen->isChecked());
    QVERIFY(!m_ui->btnPen->isEnabled());
    QVERIFY(m_ui->colorBox->isVisible());
    bar->enablePaintTool(true, true);
    bar->enablePaintTool(false, false);
    QVERIFY2(m_ui->colorBox->isVisible(), "the text tool still holds the palette");
    bar->enablePaintTool(false, true);
    QVERIFY(!m_ui->colorBox->isVisible());

    bar->showHandup(true);
    QVERIFY(m_ui->btnHandup->isChecked());
    bar->showHandup(false);
    QVERIFY(!m_ui->btnHandup->isChecked());
    QCOMPARE(paint.count(), 0);
    QCOMPARE(hand.count(), 0);
    // None of these calls emitted anything: neither the bar's signals nor the pen's toggled.
    QCOMPARE(penToggled.count(), 0);
}

void tst_KLCoursewareToolDelegate::handUpFlagOfTheRoom()
{
    // The hand button takes its checked state from the room's handUp flag when the bar is built.
    setRoom(true);
    make(1);
    QVERIFY(m_ui->btnHandup->isChecked());
    m_bar.reset();
    setRoom(false);
    make(1);
    QVERIFY(!m_ui->btnHandup->isChecked());
}

void tst_KLCoursewareToolDelegate::versionLabel_data()
{
    QTest::addColumn<QVariant>("coreMode"); // invalid: no key
    QTest::addColumn<QString>("label");

    // Only the exact string "TRUE" selects the C label; anything else, a missing key included,
    // gives V.
    QTest::newRow("TRUE") << QVariant("TRUE") << "MacOS C 3.4.3";
    QTest::newRow("true") << QVariant("true") << "MacOS V 3.4.3";
    QTest::newRow("TRUE with a blank") << QVariant("TRUE ") << "MacOS V 3.4.3";
    QTest::newRow("missing") << QVariant() << "MacOS V 3.4.3";
    QTest::newRow("1") << QVariant(1) << "MacOS V 3.4.3";
}

void tst_KLCoursewareToolDelegate::versionLabel()
{
    QFETCH(QVariant, coreMode);
    QFETCH(QString, label);

    if (coreMode.isValid())
        KLConfig::setIniValue("CoreMode", coreMode);
    else
        KLConfig::removeIniValue("CoreMode");
    make(0);
    QCOMPARE(m_ui->labelVersion->text(), label);
}

void tst_KLCoursewareToolDelegate::chatPlacementAndToggle()
{
    KLCoursewareToolDelegate* bar = make(1);
    KLChatView* chat = bar->chatView();
    QVERIFY(chat);
    // With no parent, the chat is its own top-level window.
    QVERIFY(!chat->parent());
    QVERIFY(chat->isHidden());

    // The expected spot is the content widget's bottom-right corner in screen coordinates, less
    // the chat's own size and 10 px from each edge.
    const auto expectedCorner = [&] {
        QWidget* content = m_ui->contentWidget;
        const QSize size = chat->geometry().size();
        return content->mapToGlobal(
            QPoint(content->width() - size.width() - 10, content->height() - size.height() - 10));
    };

    m_ui->btnMessage->click();
    QVERIFY(m_ui->btnMessage->isChecked());
    QVERIFY(chat->isVisible());
    QCOMPARE(chat->pos(), expectedCorner());

    m_ui->btnMessage->click();
    QVERIFY(!m_ui->btnMessage->isChecked());
    QVERIFY(chat->isHidden());

    // The user moved it; reopening places it again in the corner.
    chat->move(expectedCorner() - QPoint(200, 150));
    // Moving the pane as well shows that the corner is worked out again from the content's current
    // screen position.
    m_pane->move(m_pane->pos() + QPoint(30, 40));
    m_ui->btnMessage->click();
    QVERIFY(chat->isVisible());
    QCOMPARE(chat->pos(), expectedCorner());
}

void tst_KLCoursewareToolDelegate::chatBadgeAndClose_data()
{
    QTest::addColumn<QString>("closer");
    QTest::newRow("its own close button") << "button";
    QTest::newRow("the desktop's close") << "desktop";
    QTest::newRow("the tool bar's button again") << "toggle";
    QTest::newRow("hidden by the program") << "hide";
}

void tst_KLCoursewareToolDelegate::chatBadgeAndClose()
{
    QFETCH(QString, closer);
    KLCoursewareToolDelegate* bar = make(1);
    KLChatView* chat = bar->chatView();
    QVERIFY(m_ui->labelMessage->isHidden());
    // Two receipts still show one badge; reading hides it.
    emit chat->onRcvMessage();
    QVERIFY(m_ui->labelMessage->isVisible());
    emit chat->onRcvMessage();
    QVERIFY(m_ui->labelMessage->isVisible());
    emit chat->onReadMessage();
    QVERIFY(m_ui->labelMessage->isHidden());

    m_ui->btnMessage->click();
    QVERIFY(m_ui->btnMessage->isChecked());
    // The chat needs a native window before the desktop-close case can send its close event.
    QVERIFY(QTest::qWaitForWindowExposed(chat));
    if (closer == "button") {
        auto* close = chat->findChild<QPushButton*>("btnClose");
        QVERIFY(close);
        close->click();
    } else if (closer == "desktop") {
        // What the window system does for its close button: the close reaches the native window.
        QWindow* handle = chat->windowHandle();
        QVERIFY(handle);
        QCloseEvent event;
        QCoreApplication::sendEvent(handle, &event);
    } else if (closer == "toggle") {
        m_ui->btnMessage->click();
    } else {
        chat->hide();
    }
    // Every way of closing must uncheck the tool bar's button.
    QVERIFY(chat->isHidden());
    QVERIFY(!m_ui->btnMessage->isChecked());

    // Opened again, it shows once more and the button follows.
    m_ui->btnMessage->click();
    QVERIFY(chat->isVisible());
    QVERIFY(m_ui->btnMessage->isChecked());
}

void tst_KLCoursewareToolDelegate::chatDialogGoesWithToolBar()
{
    KLCoursewareToolDelegate* bar = make(0);
    // QPointer turns null when the chat is deleted, so the check below shows the chat dies with
    // the bar even though it has no parent.
    QPointer<KLChatView> chat = bar->chatView();
    m_ui->btnMessage->click();
    m_bar.reset();
    QVERIFY(chat.isNull());
}

void tst_KLCoursewareToolDelegate::screenshotsOfOneSecondKeepBothFiles()
{
    QStringList shown;
    // The runner records the image path instead of showing the dialog.
    KLCoursewareToolDelegate::setPreviewRunner(
        [&shown](KLRecordPreviewer* previewer) { shown.append(previewer->imageFile()); });
    make(3);
    m_ui->btnScreenShot->click();
    // Within the same second the name gets a _1 suffix; one more ms reaches the next second and a
    // plain name.
    fixedNowMs += 999; // still 10:20:30
    m_ui->btnScreenShot->click();
    fixedNowMs += 1;
    m_ui->btnScreenShot->click();

    const QString folder = KLConfig::tempPath();
    QCOMPARE(shown, (QStringList{folder + "/20260304_102030.jpg", folder + "/20260304_102030_1.jpg",
                                 folder + "/20260304_102031.jpg"}));
    for (const QString& file : shown) {
        QImage picture(file, "jpg");
        QCOMPARE(picture.size(), QSize(64, 48));
        // JPEG is lossy, so the red channel is checked for more than 200 rather than exactly 255.
        QVERIFY(qRed(picture.pixel(32, 24)) > 200);
    }
}

void tst_KLCoursewareToolDelegate::screenshotRunsPreviewerModally()
{
    make(3);
    QPointer<QWidget> seen;
    // singleShot(0) fires inside the dialog's own event loop, where it finds the modal previewer
    // and clicks its close button.
    QTimer::singleShot(0, this, [&seen] {
        seen = QApplication::activeModalWidget();
        if (seen)
            seen->findChild<QPushButton*>("btnClose")->click();
    });
    m_ui->btnScreenShot->click();
    QVERIFY(seen.isNull()); // shown modally, and destroyed once closed
    QVERIFY(QFileInfo::exists(KLConfig::tempPath() + "/20260304_102030.jpg"));
    QVERIFY(!QApplication::activeModalWidget());
    // Top-level widgets remain, but none of them is a previewer.
    QVERIFY(QApplication::topLevelWidgets().size() >= 1);
    for (QWidget* widget : QApplication::topLevelWidgets())
        QVERIFY(!qobject_cast<KLRecordPreviewer*>(widget));
}

void tst_KLCoursewareToolDelegate::recordingCallOrderAndPreview()
{
    QStringList shown;
    bool hadPlayer = false;
    KLCoursewareToolDelegate::setPreviewRunner([&](KLRecordPreviewer* previewer) {
        shown.append(previewer->videoFile());
        hadPlayer = previewer->player() != nullptr;
    });
    KLCoursewareToolDelegate* bar = make(3);

    m_ui->btnScreenRecord->click();
    // Recordings go to a subfolder named after the room's channel, "77", and are named after the
    // clock's second.
    const QString file = KLConfig::tempPath() + "/77/20260304_102030.mp4";
    QVERIFY(bar->isRecording());
    QCOMPARE(bar->recordFile(), file);
    QVERIFY(QFileInfo(file).isFile());
    // The file exists, empty, as soon as recording starts.
    QCOMPARE(QFileInfo(file).size(), 0);
    QVERIFY(shown.isEmpty());
    // Start sequence: startup, audio input, then start_record with the file path.
    QCOMPARE(callNames(),
             (QStringList{"libmedia_startup()", "libmedia_set_audioin()", "libmedia_start_record(" + file + ",15,0)"}));

    // The log is cleared so that only the stop's calls are compared.
    ScreenRecStandInSeam::clearCalls();
    m_ui->btnScreenRecord->click();
    QVERIFY(!bar->isRecording());
    QCOMPARE(callNames(), QStringList{"libmedia_stop_record(0)"});
    // The preview runs only after the stop, with the recorded file and a player made for it.
    QCOMPARE(shown, QStringList{file});
    QVERIFY(hadPlayer);
}

void tst_KLCoursewareToolDelegate::recordingsOfOneSecondKeepBothFiles()
{
    QStringList shown;
    KLCoursewareToolDelegate::setPreviewRunner(
        [&shown](KLRecordPreviewer* previewer) { shown.append(previewer->videoFile()); });
    make(3);
    // Two start-stop cycles within one clock second, so the second recording gets the _1 name.
    for (int i = 0; i < 2; ++i) {
        m_ui->btnScreenRecord->click();
        m_ui->btnScreenRecord->click();
    }
    const QString folder = KLConfig::tempPath() + "/77";
    QCOMPARE(shown, (QStringList{folder + "/20260304_102030.mp4", folder + "/20260304_102030_1.mp4"}));
}

void tst_KLCoursewareToolDelegate::recordingNameTaken_data()
{
    QTest::addColumn<QString>("planted"); // what stands at the recording's first name
    QTest::newRow("dangling link") << "dangling link";
    QTest::newRow("link to a file") << "link";
    QTest::newRow("fifo") << "fifo";
}

// Something standing at the name a recording would take (another user's link in a shared temp folder):
// the recording goes to the next free name, a regular file, and the link's target is neither made nor
// written.
void tst_KLCoursewareToolDelegate::recordingNameTaken()
{
    QFETCH(QString, planted);
    QStringList shown;
    KLCoursewareToolDelegate::setPreviewRunner(
        [&shown](KLRecordPreviewer* previewer) { shown.append(previewer->videoFile()); });
    const QString folder = KLConfig::tempPath() + "/77";
    QVERIFY(QDir().mkpath(folder));
    const QString first = folder + "/20260304_102030.mp4";
    // A path inside the test's folder but outside the temp path; only the "link" row creates it,
    // holding 300 bytes.
    const QString outside = m_data->path() + "/outside";
    const QByteArray outsideBytes(300, 'o');
    if (planted == "link") {
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(outsideBytes), qint64(outsideBytes.size()));
    }
    // The fifo row makes a named pipe with owner-only mode 0600 at the first name; the other rows
    // put a symlink there pointing at outside.
    if (planted == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(first).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(outside, first));

    make(3);
    m_ui->btnScreenRecord->click();
    m_ui->btnScreenRecord->click();
    // The linked file keeps its bytes unchanged; in the other rows outside must still not exist.
    if (planted == "link") {
        QFile file(outside);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), outsideBytes);
    } else {
        QVERIFY(!QFileInfo::exists(outside));
    }
    QCOMPARE(shown, QStringList{folder + "/20260304_102030_1.mp4"});
    // The recording itself is a regular file, not a link.
    QVERIFY(QFileInfo(shown.first()).isFile() && !QFileInfo(shown.first()).isSymLink());
}

void tst_KLCoursewareToolDelegate::recordingStoppedWhenToolBarDestroyed()
{
    int previews = 0;
    KLCoursewareToolDelegate::setPreviewRunner([&previews](KLRecordPreviewer*) { ++previews; });
    make(3);
    m_ui->btnScreenRecord->click();
    ScreenRecStandInSeam::clearCalls();
    m_bar.reset();
    // Destroying the bar during a recording stops it without showing a preview.
    QCOMPARE(callNames(), QStringList{"libmedia_stop_record(0)"});
    QCOMPARE(previews, 0);

    // Nothing to stop: nothing called.
    make(3);
    ScreenRecStandInSeam::clearCalls();
    m_bar.reset();
    QVERIFY(callNames().isEmpty());
}

void tst_KLCoursewareToolDelegate::toolBarDeletedWhilePreviewerRuns_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("screenshot") << "btnScreenShot";
    QTest::newRow("recording") << "btnScreenRecord";
}

void tst_KLCoursewareToolDelegate::toolBarDeletedWhilePreviewerRuns()
{
    QFETCH(QString, button);

    make(3);
    // In the recording row this click starts the recording; the click below then stops it and
    // opens the previewer.
    if (button == "btnScreenRecord")
        m_ui->btnScreenRecord->click();
    bool ran = false;
    // The class is left while the dialog's loop runs: the pane deletes the tool bar.
    KLCoursewareToolDelegate::setPreviewRunner([this, &ran](KLRecordPreviewer* previewer) {
        ran = true;
        m_bar.reset();
        // The previewer has no parent, so deleting the bar does not delete it while the runner is
        // using it.
        QVERIFY(!previewer->parent());
    });
    m_pane->findChild<QPushButton*>(button)->click();
    QVERIFY(ran);
    // The click returned even though the bar was deleted inside the runner.
    QVERIFY(!m_bar);
}

QTEST_MAIN(tst_KLCoursewareToolDelegate)
#include "tst_klcoursewaretooldelegate.moc"
