/*
 * Drives KLVideoViewDelegate, the video wall, through a WallFixture that builds the classroom
 * form, logs the wall's engine calls and sets what the screen recorder's calls answer. Each test
 * enters a room as one user, optionally with ini values, makes the wall, and then fires notifier
 * signals, bus events or messages at it before checking tiles, sizes and logged calls. init resets
 * the recorder seam and turns its call log on before the fixture exists. cleanup drops the fixture
 * before it resets the tooltip clock and the seam. Recording cases pin the wall's clock through
 * setPacing, so the spacing between start attempts can be stepped without waiting.
 */
#include "AgoraFakes.h"
#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLToolTipView.h"
#include "KLVideoItem.h"
#include "KLVideoViewDelegate.h"
#include "MBEventDispatcher.h"
#include "ScreenRecStandInSeam.h"
#include "WallFixture.h"
#include "libmedia.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <functional>
#include <memory>

// The video wall as the classroom window uses it: tiles, layout, presence, bus events, the volume
// factors, the restored class state and the teacher's class recording.

namespace {

using F = WallFixture;

// Reads a key back from the ini for comparison as text. A value that comes back as a string list
// is joined with commas, so a stored value containing commas still compares as one string.
QString iniText(const QString& key)
{
    const QVariant value = KLConfig::getIniValue(key);
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(',');
    return value.toString();
}

// Counts the recorder calls of one name in the seam's log. It only sees calls made since init
// reset the log and switched logging on.
int callCount(const std::string& name)
{
    int count = 0;
    for (const ScreenRecStandInSeam::Call& call : ScreenRecStandInSeam::calls())
        count += call.name == name ? 1 : 0;
    return count;
}

// The uids of the visible tiles, in uid order.
QList<int> visibleTiles(const KLVideoViewDelegate& wall)
{
    QList<int> uids;
    // Only the fixture's three room members are looked at, so a tile for any other uid never
    // appears here, and a missing tile counts as not visible.
    for (int uid : {F::kTeacher, F::kStudentA, F::kStudentB}) {
        if (KLVideoItem* item = wall.videoItem(uid); item != nullptr && !item->isHidden())
            uids.append(uid);
    }
    return uids;
}

// Reads presence from the app config rather than from the tiles, in the room's user order, so
// presence can be checked apart from what the wall shows.
QList<int> onlineUsers()
{
    QList<int> uids;
    for (const KLAppUserInfo& user : KLAppConfig::instance()->getRoomUsers()) {
        if (user.online)
            uids.append(user.uid);
    }
    return uids;
}

} // namespace

// Each slot gets a fresh fixture from init, so the wall, form and recorder seam start over for
// every test and every data row.
class tst_KLVideoViewDelegate : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void formAsTheWallAndRecorderNeedIt();
    void tilesFollowTheRoom();
    void layout_data();
    void layout();
    void presence_data();
    void presence();
    void staffOwnJoinMutes_data();
    void staffOwnJoinMutes();
    void busEvents();
    void listenersEndWithTheWall();
    void disponseDeletesTheTiles();
    void volumeFactorsLoad_data();
    void volumeFactorsLoad();
    void restoredStateOnTheTiles_data();
    void restoredStateOnTheTiles();
    void recording_data();
    void recording();
    void recordingFinishedWhenTheWallGoes();
    void refusedRecordingNoticeGoesAway();

private:
    // Owns the form window and, until releaseWall hands it over, the wall; reset in cleanup.
    std::unique_ptr<WallFixture> m_fixture;
};

// The seam is reset and its log switched on before the fixture is built, so calls the wall makes
// while it is constructed are already logged.
void tst_KLVideoViewDelegate::init()
{
    ScreenRecStandInSeam::reset();
    ScreenRecStandInSeam::recordCalls(true);
    m_fixture = std::make_unique<WallFixture>();
}

// The fixture goes first, so anything the wall does while being destroyed still meets the seam and
// the tooltip clock the test set. Only then are the clock and the seam put back.
void tst_KLVideoViewDelegate::cleanup()
{
    m_fixture.reset();
    KLToolTipView::setClock(nullptr);
    ScreenRecStandInSeam::reset();
}

// What others rely on: the recorder finds the window by its title, the layout arithmetic takes the
// column's spacing, the window hides btnHide and fills widgetRight.
void tst_KLVideoViewDelegate::formAsTheWallAndRecorderNeedIt()
{
    QWidget& window = m_fixture->window();
    QCOMPARE(window.objectName(), QString("KLClassRoomView"));
    QCOMPARE(window.windowTitle(), QString("Tolvane Live Room"));
    QCOMPARE(window.minimumSize(), QSize(900, 600));
    QCOMPARE(window.size(), QSize(1048, 777));
    // Spacing and margins per named layout: the right column has no spacing, while the others use
    // 10.
    const QList<std::tuple<QString, int, QMargins>> layouts{{"verticalLayout", 10, QMargins(0, 0, 0, 10)},
                                                            {"horizontalLayout", 10, QMargins()},
                                                            {"bodyLayout", 10, QMargins()},
                                                            {"leftLayout", 10, QMargins()},
                                                            {"rightLayout", 0, QMargins()}};
    for (const auto& [name, spacing, margins] : layouts) {
        auto* layout = window.findChild<QLayout*>(name);
        QVERIFY2(layout != nullptr, qPrintable(name));
        QCOMPARE(layout->spacing(), spacing);
        QCOMPARE(layout->contentsMargins(), margins);
    }
    QCOMPARE(m_fixture->formWidget("widgetLeft")->layout()->objectName(), QString("leftLayout"));
    QCOMPARE(m_fixture->formWidget("widgetRight")->layout()->objectName(), QString("rightLayout"));
    // Both side columns keep a fixed width and stretch vertically; the layout test shows the left
    // column's width limits being set from the tile width.
    for (const char* name : {"widgetLeft", "widgetRight"}) {
        QCOMPARE(m_fixture->formWidget(name)->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(m_fixture->formWidget(name)->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    }
    QCOMPARE(m_fixture->formWidget("widgetHead")->minimumHeight(), 50);
    // These are the texts the form starts with. They are read through the generic text property,
    // so labels and buttons share one check.
    const QList<QPair<QString, QString>> texts{{"labelTimer", "00:00:00"}, {"labelCpu", "40%"}, {"labelNet", "Good"},
                                               {"btnHelp", "Help"},        {"btnHide", "Hide"}, {"btnOver", "Close"}};
    for (const auto& text : texts) {
        QWidget* widget = m_fixture->formWidget(text.first);
        QVERIFY2(widget != nullptr, qPrintable(text.first));
        QCOMPARE(widget->property("text").toString(), text.second);
    }
}

void tst_KLVideoViewDelegate::tilesFollowTheRoom()
{
    m_fixture->enter(F::kStudentA);
    // The handler count is taken before the wall exists. Building the wall must add exactly one
    // handler, and listenersEndWithTheWall expects it to be removed again.
    const int handlers = KLAgoraLiveNotify::instance().handlerCount();
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    QCOMPARE(KLAgoraLiveNotify::instance().handlerCount(), handlers + 1);
    QCOMPARE(wall->videoItemCount(), 3);
    QWidget* column = m_fixture->formWidget("widgetLeft");
    // Direct children only: the tiles must sit straight in widgetLeft, not in a nested widget.
    const QList<KLVideoItem*> tiles = column->findChildren<KLVideoItem*>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(tiles.size(), 3);
    // In the room's order, teacher first, each hidden until its user joins.
    auto* layout = qobject_cast<QBoxLayout*>(column->layout());
    QVERIFY(layout != nullptr);
    QCOMPARE(layout->alignment(), Qt::Alignment(Qt::AlignTop));
    const QList<int> order{F::kTeacher, F::kStudentA, F::kStudentB};
    for (int i = 0; i < order.size(); ++i) {
        // For each slot, the layout position, the tile's uid and the wall's lookup by uid must
        // agree.
        auto* item = qobject_cast<KLVideoItem*>(layout->itemAt(i)->widget());
        QVERIFY(item != nullptr);
        QCOMPARE(item->uid(), order.at(i));
        QCOMPARE(item, wall->videoItem(order.at(i)));
        QVERIFY(item->isHidden());
    }
}

// An invalid expected size means no resize: tiles keep a zero minimum size and the column keeps
// its width limits. The three-tile rows split the height minus 90 three ways at 4:3, capped by the
// width. For example, 400 x 900 gives 810 / 3 = 270 high and 360 wide, while at 300 wide the width
// wins and gives 300 x 225. Likewise, 441 x 807 gives 717 / 3 = 239 high and 318 wide after
// truncation.
void tst_KLVideoViewDelegate::layout_data()
{
    QTest::addColumn<int>("tiles");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QSize>("tile"); // invalid: left as it was

    QTest::newRow("3 tiles, 400 x 900") << 3 << 400 << 900 << QSize(360, 270);
    QTest::newRow("3 tiles, 300 x 900") << 3 << 300 << 900 << QSize(300, 225);
    QTest::newRow("3 tiles, 200 x 900") << 3 << 200 << 900 << QSize(200, 150);
    QTest::newRow("5 tiles, 200 x 1000") << 5 << 200 << 1000 << QSize(200, 150);
    QTest::newRow("5 tiles, 1000 x 1000") << 5 << 1000 << 1000 << QSize(200, 150);
    QTest::newRow("1 tile, 641 x 490") << 1 << 641 << 490 << QSize(640, 480);
    QTest::newRow("3 tiles, 441 x 807") << 3 << 441 << 807 << QSize(318, 239);
    // For three tiles, a height of 90 leaves nothing and a height of 60 leaves less than nothing.
    // Both must leave the tiles untouched rather than size them to zero or below.
    QTest::newRow("3 tiles, free 0") << 3 << 400 << 90 << QSize();
    QTest::newRow("3 tiles, free below 0") << 3 << 400 << 60 << QSize();
    QTest::newRow("3 tiles, width 0") << 3 << 0 << 900 << QSize();
    // A width of 1 gives less than one pixel of height at 4:3, so it counts as no room as well.
    QTest::newRow("3 tiles, width 1") << 3 << 1 << 900 << QSize();
    // With no tiles there is nothing to share out, and the column must keep its limits.
    QTest::newRow("no tiles") << 0 << 400 << 900 << QSize();
}

void tst_KLVideoViewDelegate::layout()
{
    QFETCH(int, tiles);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QSize, tile);

    m_fixture->enter(F::kStudentA);
    // The room is rebuilt with exactly the row's number of members, uids 8 apart from 1001, before
    // the wall is made, so the tile count follows the row.
    KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
    room.users.clear();
    for (int i = 0; i < tiles; ++i)
        room.users.append(F::member(1001 + 8 * i, QString("S%1").arg(i)));
    KLAppConfig::instance()->setRoomInfo(room);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    QCOMPARE(wall->videoItemCount(), tiles);
    QWidget* column = m_fixture->formWidget("widgetLeft");
    // This is the column's maximum width before layout, which it must keep whenever the row
    // expects no resize.
    const int columnMax = column->maximumWidth();

    // Width and height are the space the wall may use. On success, each tile is fixed to one size,
    // and the column's minimum and maximum width follow the tile width.
    wall->setupVideoWidth(width, height);

    for (const KLAppUserInfo& user : room.users) {
        KLVideoItem* item = wall->videoItem(user.uid);
        if (tile.isValid()) {
            QCOMPARE(item->minimumSize(), tile);
            QCOMPARE(item->maximumSize(), tile);
            QCOMPARE(item->size(), tile);
        } else {
            QCOMPARE(item->minimumSize(), QSize(0, 0));
        }
    }
    QCOMPARE(column->maximumWidth(), tile.isValid() ? tile.width() : columnMax);
    QCOMPARE(column->minimumWidth(), tile.isValid() ? tile.width() : 0);
}

// Steps: "join <uid>", "leave <uid>", "minimised <0|1>".
void tst_KLVideoViewDelegate::presence_data()
{
    // visible lists the tiles shown at the end, and online the users the app config marks online.
    // In these rows the two differ only after a join while minimised.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<int>>("visible");
    QTest::addColumn<QList<int>>("online");

    QTest::newRow("join shows the tile") << QStringList{"join 1001"} << QList<int>{1001} << QList<int>{1001};
    QTest::newRow("own join shows the own tile") << QStringList{"join 1009"} << QList<int>{1009} << QList<int>{1009};
    QTest::newRow("leave hides it") << QStringList{"join 1001", "join 1000", "leave 1001"} << QList<int>{1000}
                                    << QList<int>{1000};
    QTest::newRow("join while minimised stays hidden")
        << QStringList{"minimised 1", "join 1001"} << QList<int>() << QList<int>{1001};
    // While minimised, joins and leaves only update presence. Restoring then shows exactly the
    // users online at that moment, so 1000, which joined and then left, stays hidden.
    QTest::newRow("restoring shows who is online")
        << QStringList{"minimised 1", "join 1001", "join 1000", "leave 1000", "minimised 0"} << QList<int>{1001}
        << QList<int>{1001};
    QTest::newRow("minimising keeps visible tiles")
        << QStringList{"join 1001", "minimised 1"} << QList<int>{1001} << QList<int>{1001};
    QTest::newRow("leave while minimised hides")
        << QStringList{"join 1001", "minimised 1", "leave 1001"} << QList<int>() << QList<int>();
    // A uid outside the room's users is neither shown nor added as a user, which the room-size
    // check in presence also covers.
    QTest::newRow("join of a uid outside the room") << QStringList{"join 1017"} << QList<int>() << QList<int>();
}

void tst_KLVideoViewDelegate::presence()
{
    QFETCH(QStringList, steps);

    m_fixture->enter(F::kStudentB);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    for (const QString& step : steps) {
        // Each step is a word and a number: section 0 is the word and the rest is parsed as an
        // int. minimised sends the room-size event with a bool, where 0 restores and anything else
        // minimises.
        const QString what = step.section(' ', 0, 0);
        const int value = step.section(' ', 1).toInt();
        if (what == "join")
            emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(value);
        else if (what == "leave")
            emit KLAgoraLiveNotify::instance().onAgoraLiveUserLeave(value);
        else
            MBEventDispatcher::instance()->dispatchEvent("EVT_ROOMSIZE_CHANGED", MBAny(value != 0));
    }
    QTEST(visibleTiles(*wall), "visible");
    QTEST(onlineUsers(), "online");
    // Joins must only mark existing room users online, never append new users.
    QCOMPARE(KLAppConfig::instance()->getRoomUsers().size(), 3);
}

void tst_KLVideoViewDelegate::staffOwnJoinMutes_data()
{
    QTest::addColumn<int>("own");
    QTest::addColumn<int>("joined");
    QTest::addColumn<QStringList>("calls");

    // Only a staff client muting itself on its own join is expected. Another user's join, or a
    // student's own join, leaves the engine alone.
    QTest::newRow("staff, own join") << F::kStaff << F::kStaff << QStringList{"muteLocalAudio(1)", "muteLocalVideo(1)"};
    QTest::newRow("staff, a student joins") << F::kStaff << F::kStudentA << QStringList();
    QTest::newRow("student, own join") << F::kStudentA << F::kStudentA << QStringList();
}

void tst_KLVideoViewDelegate::staffOwnJoinMutes()
{
    QFETCH(int, own);
    QFETCH(int, joined);

    m_fixture->enter(own);
    m_fixture->makeWall();
    // Engine calls made while the wall is built, such as the volume setup, are cleared, so only
    // the join's calls are compared.
    m_fixture->clearCalls();
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(joined);
    QTEST(m_fixture->engineCalls(), "calls");
}

void tst_KLVideoViewDelegate::busEvents()
{
    m_fixture->enter(F::kStudentA);
    m_fixture->makeWall();
    MBEventDispatcher* bus = MBEventDispatcher::instance();

    // The colour event carries a sender uid and a colour. The sender's tile shows the colour as a
    // rounded dot through its style sheet.
    bus->dispatchEvent("EVT_RCV_COLOR", MBAny(QVariantMap{{"sender", F::kStudentB}, {"color", "#ff0000"}}));
    auto* dot = m_fixture->wall()->videoItem(F::kStudentB)->findChild<QWidget*>("widgetColor");
    QVERIFY(dot != nullptr);
    QCOMPARE(dot->styleSheet(), QString("background-color : #ff0000;border-radius : 5px;"));
    // A colour for somebody without a tile changes nothing.
    bus->dispatchEvent("EVT_RCV_COLOR", MBAny(QVariantMap{{"sender", F::kAbsent}, {"color", "#00ff00"}}));

    // The hand-up event toggles only the own tile's hand, and student B's stays hidden both times.
    // tileState reads mic, pen, reward, hand and visibility, in that order.
    bus->dispatchEvent("EVT_SHOW_HANDUP", MBAny(true));
    QCOMPARE(m_fixture->tileState(F::kStudentA), QString("mic on, pen off, reward X0, hand shown, hidden"));
    QCOMPARE(m_fixture->tileState(F::kStudentB), QString("mic on, pen off, reward X0, hand hidden, hidden"));
    bus->dispatchEvent("EVT_SHOW_HANDUP", MBAny(false));
    QCOMPARE(m_fixture->tileState(F::kStudentA), QString("mic on, pen off, reward X0, hand hidden, hidden"));
}

// After the wall is gone neither the bus, the notifier's signals nor a message reach it.
void tst_KLVideoViewDelegate::listenersEndWithTheWall()
{
    m_fixture->enter(F::kStaff);
    const int handlers = KLAgoraLiveNotify::instance().handlerCount();
    m_fixture->makeWall();
    // releaseWall hands over ownership, so deleting here runs the wall's destructor while the
    // fixture and form stay alive.
    delete m_fixture->releaseWall();
    QCOMPARE(KLAgoraLiveNotify::instance().handlerCount(), handlers);
    MBEventDispatcher* bus = MBEventDispatcher::instance();
    // No listener may be left behind for these events, so they must pass without touching the
    // deleted wall.
    bus->dispatchEvent("EVT_SHOW_HANDUP", MBAny(true));
    bus->dispatchEvent("EVT_ROOMSIZE_CHANGED", MBAny(false));
    bus->dispatchEvent("EVT_RCV_COLOR", MBAny(QVariantMap{{"sender", F::kStudentB}, {"color", "red"}}));
    m_fixture->clearCalls();
    // A staff member's own join is the case that makes mute calls on a live wall (see
    // staffOwnJoinMutes), so an empty list shows the slot was disconnected.
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(F::kStaff);
    QCOMPARE(m_fixture->engineCalls(), QStringList());
    // The tiles stay with the form's widgets.
    QCOMPARE(m_fixture->formWidget("widgetLeft")->findChildren<KLVideoItem*>().size(), 3);
}

void tst_KLVideoViewDelegate::disponseDeletesTheTiles()
{
    m_fixture->enter(F::kStudentA);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(F::kStudentB);
    // disponse deletes the tiles and empties the wall's lookup, unlike deleting the wall, which
    // leaves the tiles with the form.
    wall->disponse();
    QCOMPARE(wall->videoItemCount(), 0);
    QCOMPARE(m_fixture->formWidget("widgetLeft")->findChildren<KLVideoItem*>().size(), 0);
    // Later events find no tile.
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserLeave(F::kStudentB);
    // Layout with no tiles and an award message for a removed tile must both find nothing to
    // touch.
    wall->setupVideoWidth(400, 900);
    m_fixture->receive(F::kTeacher, {{"contentType", "GiveAward"}, {"userId", F::kStudentA}, {"number", 1}});
}

void tst_KLVideoViewDelegate::volumeFactorsLoad_data()
{
    QTest::addColumn<QVariantMap>("ini");
    QTest::addColumn<float>("record");
    QTest::addColumn<float>("playback");
    QTest::addColumn<QString>("recordText");
    QTest::addColumn<QString>("playbackText");
    QTest::addColumn<QStringList>("calls");

    // record and playback are the factors the wall holds, and the texts are what the ini holds
    // afterwards. calls gives the engine volumes as the factor times 100: 2 gives 200, 0.25 gives
    // 25 and 4 gives 400.
    QTest::newRow("fresh installation") << QVariantMap() << 2.0f << 1.0f << "2"
                                        << "1" << QStringList{"setRecordVolume(200)", "setPlayBackVolume(100)"};
    // Zero and unreadable stored values fall back to the defaults 2 and 1, and those defaults are
    // written back to the ini.
    QTest::newRow("stored zeros") << QVariantMap{{"devices/recordVolume", "0"}, {"devices/playbackVolume", "0"}} << 2.0f
                                  << 1.0f << "2"
                                  << "1" << QStringList{"setRecordVolume(200)", "setPlayBackVolume(100)"};
    QTest::newRow("stored quarter and four")
        << QVariantMap{{"devices/recordVolume", "0.25"}, {"devices/playbackVolume", "4"}} << 0.25f << 4.0f << "0.25"
        << "4" << QStringList{"setRecordVolume(25)", "setPlayBackVolume(400)"};
    QTest::newRow("unreadable text") << QVariantMap{{"devices/recordVolume", "loud"}} << 2.0f << 1.0f << "2"
                                     << "1" << QStringList{"setRecordVolume(200)", "setPlayBackVolume(100)"};
}

void tst_KLVideoViewDelegate::volumeFactorsLoad()
{
    QFETCH(QVariantMap, ini);

    // The ini map is applied as the client enters, so the wall reads it while being constructed.
    m_fixture->enter(F::kStudentA, ini);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    QTEST(wall->getRecordVolume(), "record");
    QTEST(wall->getPlaybackVolume(), "playback");
    QTEST(iniText("devices/recordVolume"), "recordText");
    QTEST(iniText("devices/playbackVolume"), "playbackText");
    QTEST(m_fixture->engineCalls(), "calls");
}

void tst_KLVideoViewDelegate::restoredStateOnTheTiles_data()
{
    // A saved class state applies only when its roomId matches the room being entered. The first
    // two rows use the entered room's id, and the last row does not.
    QTest::addColumn<int>("own");
    QTest::addColumn<QString>("roomId");
    QTest::addColumn<QStringList>("tiles"); // teacher, student A, student B
    QTest::addColumn<QStringList>("calls");

    const QString kUntouched = "mic on, pen off, reward X0, hand hidden, hidden";
    // The own student is on the mic-disabled list, so the wall also mutes local audio before the
    // volume setup.
    QTest::newRow("student re-entering the same room")
        << F::kStudentA << "3456"
        << QStringList{kUntouched, "mic off, pen on, reward X2, hand shown, hidden",
                       "mic on, pen off, reward X1, hand hidden, hidden"}
        << QStringList{"muteLocalAudio(1)", "setRecordVolume(200)", "setPlayBackVolume(100)"};
    // The saved raised hand belongs to the own client, so a teacher's client shows no hand on any
    // tile, while mic, pen and rewards still apply.
    QTest::newRow("teacher re-entering: no raised hand of a teacher")
        << F::kTeacher << "3456"
        << QStringList{kUntouched, "mic off, pen on, reward X2, hand hidden, hidden",
                       "mic on, pen off, reward X1, hand hidden, hidden"}
        << QStringList{"setRecordVolume(200)", "setPlayBackVolume(100)"};
    QTest::newRow("state of another room") << F::kStudentA << "77" << QStringList{kUntouched, kUntouched, kUntouched}
                                           << QStringList{"setRecordVolume(200)", "setPlayBackVolume(100)"};
}

void tst_KLVideoViewDelegate::restoredStateOnTheTiles()
{
    QFETCH(int, own);
    QFETCH(QString, roomId);
    QFETCH(QStringList, tiles);

    // micDisList and paintEnaList name uids, prize holds uid@count pairs that show as reward
    // Xcount, and handup is the own raised hand.
    m_fixture->enter(own, {{"class/roomId", roomId},
                           {"class/micDisList", "1001"},
                           {"class/paintEnaList", "1001"},
                           {"class/prize", "1001@2,1009@1"},
                           {"class/handup", "TRUE"}});
    m_fixture->makeWall();
    QCOMPARE((QStringList{m_fixture->tileState(F::kTeacher), m_fixture->tileState(F::kStudentA),
                          m_fixture->tileState(F::kStudentB)}),
             tiles);
    QTEST(m_fixture->engineCalls(), "calls");
}

// Joins on the own client, in order, gapMs apart on the wall's clock; "answer" is what the recorder's
// start answers (0 a recording, -6 the encoder failed, -5 no window to record yet).
void tst_KLVideoViewDelegate::recording_data()
{
    QTest::addColumn<int>("own");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QList<int>>("joins");
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<int>("starts");
    QTest::addColumn<bool>("recording");
    QTest::addColumn<bool>("notice");

    // Only the first student join on a teacher's client starts recording; later joins find a
    // recording already running.
    QTest::newRow("first student join starts, the second does not")
        << F::kTeacher << 0 << QList<int>{F::kStudentA, F::kStudentB} << 0 << 1 << true << false;
    QTest::newRow("own, staff and unknown joins do not record")
        << F::kTeacher << 0 << QList<int>{F::kTeacher, F::kStaff, F::kAbsent} << 0 << 0 << false << false;
    QTest::newRow("a student's client never records")
        << F::kStudentA << 0 << QList<int>{F::kTeacher, F::kStudentB} << 0 << 0 << false << false;
    QTest::newRow("staff never record") << F::kStaff << 0 << QList<int>{F::kStudentA} << 0 << 0 << false << false;
    // A refused start shows a notice and holds further attempts for 10 s on the wall's clock, so
    // 9999 ms still waits and 10000 ms tries again.
    QTest::newRow("refused start: notice, and another student's join at once waits")
        << F::kTeacher << -6 << QList<int>{F::kStudentA, F::kStudentB} << 0 << 1 << false << true;
    QTest::newRow("refused start: notice, and another student's join 9.999 s later waits")
        << F::kTeacher << -6 << QList<int>{F::kStudentA, F::kStudentB} << 9999 << 1 << false << true;
    QTest::newRow("refused start: notice, and another student's join 10 s later tries again")
        << F::kTeacher << -6 << QList<int>{F::kStudentA, F::kStudentB} << 10000 << 2 << false << true;
    // Here the retry is left to a deferred call that the no-op scheduler given to setPacing drops,
    // so starts stays at 1.
    QTest::newRow("window not shown yet: the start waits for it, without a notice")
        << F::kTeacher << -5 << QList<int>{F::kStudentA, F::kStudentB} << 0 << 1 << false << false;
}

void tst_KLVideoViewDelegate::recording()
{
    QFETCH(int, own);
    QFETCH(int, answer);
    QFETCH(QList<int>, joins);
    QFETCH(int, gapMs);

    // Sets what the recorder's start and stop return for this row; the seam logs each call either
    // way.
    ScreenRecStandInSeam::refuseCall("libmedia_start_record", answer);
    ScreenRecStandInSeam::refuseCall("libmedia_stop_record", 0);
    m_fixture->enter(own);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    // What waits for the end of a spacing is not run here.
    const auto nowMs = std::make_shared<qint64>(5000);
    wall->setPacing([nowMs] { return *nowMs; }, [](int, std::function<void()>) {});
    for (int uid : joins) {
        emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(uid);
        *nowMs += gapMs;
    }

    QTEST(callCount("libmedia_start_record"), "starts");
    QTEST(wall->isRecording(), "recording");
    QWidget* column = m_fixture->formWidget("widgetLeft");
    // Notices are looked up in the left column, and at most one may exist there.
    const QList<KLToolTipView*> notices = column->findChildren<KLToolTipView*>();
    QFETCH(bool, notice);
    QCOMPARE(notices.size(), notice ? 1 : 0);
    if (notice) {
        QVERIFY(!notices.first()->isHidden());
        auto* label = notices.first()->findChild<QLabel*>("labelTips");
        QVERIFY(label != nullptr);
        QCOMPARE(label->text(), KLVideoViewDelegate::recordFailedText());
        QCOMPARE(KLVideoViewDelegate::recordFailedText(), QString("The class recording could not start."));
    }

    // Leaving the class finishes a running recording.
    const bool wasRecording = wall->isRecording();
    wall->disponse();
    QVERIFY(!wall->isRecording());
    QCOMPARE(callCount("libmedia_stop_record"), wasRecording ? 1 : 0);
}

void tst_KLVideoViewDelegate::recordingFinishedWhenTheWallGoes()
{
    // With start and stop both answering 0, one student join starts a recording that deleting the
    // wall must end.
    ScreenRecStandInSeam::refuseCall("libmedia_start_record", 0);
    ScreenRecStandInSeam::refuseCall("libmedia_stop_record", 0);
    m_fixture->enter(F::kTeacher);
    m_fixture->makeWall();
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(F::kStudentA);
    QVERIFY(m_fixture->wall()->isRecording());
    QCOMPARE(callCount("libmedia_stop_record"), 0);
    delete m_fixture->releaseWall();
    QCOMPARE(callCount("libmedia_stop_record"), 1);
    // The stop is the last recorder call, and it is logged with the single argument 1.
    const std::vector<ScreenRecStandInSeam::Call> calls = ScreenRecStandInSeam::calls();
    QCOMPARE(calls.back().name, std::string("libmedia_stop_record"));
    QCOMPARE(calls.back().args, std::vector<std::string>{"1"});
}

void tst_KLVideoViewDelegate::refusedRecordingNoticeGoesAway()
{
    qint64 now = 1000000;
    // The tooltip's clock is separate from the wall's clock, and it is the one that decides when
    // the notice goes away.
    KLToolTipView::setClock([&now] { return now; });
    ScreenRecStandInSeam::refuseCall("libmedia_start_record", LIBMEDIA_ERR_ENCODER);
    m_fixture->enter(F::kTeacher);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    const auto wallNowMs = std::make_shared<qint64>(5000);
    wall->setPacing([wallNowMs] { return *wallNowMs; }, [](int, std::function<void()>) {});
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(F::kStudentA);
    QWidget* column = m_fixture->formWidget("widgetLeft");
    // The QPointer turns null once the notice is deleted, which the final wait relies on.
    QPointer<KLToolTipView> notice = column->findChild<KLToolTipView*>();
    QVERIFY(notice);
    // A second failure, once the spacing (10 s) is over, reuses the notice.
    *wallNowMs += 10000;
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(F::kStudentB);
    QCOMPARE(callCount("libmedia_start_record"), 2);
    QCOMPARE(column->findChildren<KLToolTipView*>().size(), 1);
    // Moving the tooltip clock on by a minute lets the notice expire. QTRY_VERIFY keeps the event
    // loop running until the deletion has happened or its timeout passes.
    now += 60000;
    QTRY_VERIFY(notice.isNull());
}

// QTEST_MAIN provides main with a QApplication, which these widget-building tests need.
QTEST_MAIN(tst_KLVideoViewDelegate)
#include "tst_klvideoviewdelegate.moc"
