/*
 * Runs KLVideoViewDelegate against a WallFixture in three ways: it feeds received control content,
 * presses the wall's button slots, and emits a media-channel join. Each test first enters the
 * fixture as one role's uid and builds the wall. It then clears the recorded engine calls and sent
 * envelopes, so that only the effects of the step under test are compared. Those effects are the
 * ordered engine calls, the sent lines, the five-part tile state string and the config.ini class
 * lists. Most test slots are data-driven: each _data row fills the columns that the matching slot
 * reads with QFETCH and checks with QTEST.
 */
#include "AgoraFakes.h"
#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"
#include "KLClassState.h"
#include "KLConfig.h"
#include "KLMessageBox.h"
#include "KLVideoViewDelegate.h"
#include "ScreenRecStandInSeam.h"
#include "WallFixture.h"
#include "libmedia.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>

// The wall's "classcontrol" messages: what a received message does on each role's client (through the
// membership and role checks of the real dispatch), what the tile buttons send, and the class-state
// lists that newcomers are told about.

namespace {

using F = WallFixture;

// Expected tileState text for a tile that a row leaves alone: the microphone is on, the pen is
// off, the reward is X0 and the hand is hidden. The trailing "hidden" belongs to the fixture's
// format, and tile() appends it as well.
const QString kUntouched = QStringLiteral("mic on, pen off, reward X0, hand hidden, hidden");

// Builds the same five-part text with the first four parts filled in, so tile("off", "off", "X0",
// "hidden") gives "mic off, pen off, reward X0, hand hidden, hidden".
QString tile(const char* mic, const char* pen, const char* reward, const char* hand)
{
    return QString("mic %1, pen %2, reward %3, hand %4, hidden").arg(mic, pen, reward, hand);
}

// contentType and userId are inserted after `more` is copied, so they override any same-named keys
// in it. For example, control("OpenVolume", 1001, {{"open", 0}}) gives {open: 0, contentType:
// "OpenVolume", userId: 1001}.
QVariantMap control(const QString& kind, int about, const QVariantMap& more = {})
{
    QVariantMap content = more;
    content.insert("contentType", kind);
    content.insert("userId", about);
    return content;
}

// A sent envelope in short: "target kind about[ query <queryId>]".
QString brief(const QString& sentLine)
{
    // A sent line is the target uid, one space, then the JSON content, so everything after the
    // first space is parsed as the object.
    const int space = sentLine.indexOf(' ');
    const QJsonObject content = QJsonDocument::fromJson(sentLine.mid(space + 1).toUtf8()).object();
    // The two-string arg() fills %1 and %2 together, and the following int arg() fills the lowest
    // remaining marker, %3. A reply to staff therefore shortens to "1003 DeviceInfo 1001 query
    // 1003".
    QString text = QString("%1 %2 %3")
                       .arg(sentLine.left(space), content.value("contentType").toString())
                       .arg(content.value("userId").toInt());
    // The " query" suffix is added only when the content carries a queryId, so rows for other
    // kinds compare without it.
    if (content.contains("queryId"))
        text += QString(" query %1").arg(content.value("queryId").toInt());
    return text;
}

// Reads a config.ini key as one comparable string, so the rows can write lists as "1009,1000" and
// an unset key as "".
QString iniText(const QString& key)
{
    const QVariant value = KLConfig::getIniValue(key);
    // A comma-separated value may come back as a QStringList; joining it with commas restores the
    // text form the rows use.
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(',');
    return value.toString();
}

} // namespace

// QtTest runs init before and cleanup after every test function, and again for every data row.
class tst_KLVideoViewDelegateControl : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void receive_data();
    void receive();
    void senders_data();
    void senders();
    void kickOffQuestion_data();
    void kickOffQuestion();
    void listsAreSetsOnEveryPath_data();
    void listsAreSetsOnEveryPath();
    void notifyRepeatsNoUidOfTheRecord();
    void newcomerHearsTheStoredState_data();
    void newcomerHearsTheStoredState();

private:
    // Recreated in init and destroyed in cleanup, so engine calls, sent lines and wall state never
    // carry over between rows.
    std::unique_ptr<WallFixture> m_fixture;
};

void tst_KLVideoViewDelegateControl::init()
{
    // A student's join on the teacher's machine starts the class recording: it fails as on a machine
    // without a display, whether this one has one or not (with one, the recorder would wait for the
    // classroom window, or record a window of that title that another program shows).
    ScreenRecStandInSeam::reset();
    // The seam is reset before the refusal is registered, and both happen before the fixture
    // exists, so any recording start during the fixture's life fails with LIBMEDIA_ERR_NO_DISPLAY.
    ScreenRecStandInSeam::refuseCall("libmedia_start_record", LIBMEDIA_ERR_NO_DISPLAY);
    m_fixture = std::make_unique<WallFixture>();
}

void tst_KLVideoViewDelegateControl::cleanup()
{
    // The fixture is destroyed before the seam is reset, so anything the wall does while being
    // torn down still meets the refused call.
    m_fixture.reset();
    ScreenRecStandInSeam::reset();
}

void tst_KLVideoViewDelegateControl::receive_data()
{
    // own is the uid this client enters as; sender is the uid the transport reports for the
    // received message.
    QTest::addColumn<int>("own");
    QTest::addColumn<int>("sender");
    QTest::addColumn<QVariantMap>("content");
    // calls holds the engine calls in the order made; sent holds envelopes shortened by brief();
    // micList is class/micDisList afterwards.
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<QString>("tile"); // of the uid the content is about
    QTest::addColumn<QString>("micList");

    // One shared empty list for every row that expects no calls or no sends.
    const QStringList none;
    // Microphones: only "open" 1 means on; only the teacher's client keeps the list.
    QTest::newRow("OpenVolume off, own tile, from the teacher")
        << F::kStudentA << F::kTeacher << control("OpenVolume", F::kStudentA, {{"open", 0}})
        << QStringList{"muteLocalAudio(1)"} << none << tile("off", "off", "X0", "hidden") << "";
    // "open" 2 counts as off just like 0, and staff may send it as well as the teacher; the own
    // tile mutes with muteLocalAudio(1).
    QTest::newRow("OpenVolume open 2, own tile, from staff")
        << F::kStudentA << F::kStaff << control("OpenVolume", F::kStudentA, {{"open", 2}})
        << QStringList{"muteLocalAudio(1)"} << none << tile("off", "off", "X0", "hidden") << "";
    // Only "open" 1 unmutes the local microphone, and the tile stays in its untouched state.
    QTest::newRow("OpenVolume on, own tile")
        << F::kStudentA << F::kTeacher << control("OpenVolume", F::kStudentA, {{"open", 1}})
        << QStringList{"muteLocalAudio(0)"} << none << kUntouched << "";
    // About another uid, only that uid's tile changes; a student viewer makes no engine call and
    // keeps no list.
    QTest::newRow("OpenVolume off, other tile, student viewer")
        << F::kStudentA << F::kTeacher << control("OpenVolume", F::kStudentB, {{"open", 0}}) << none << none
        << tile("off", "off", "X0", "hidden") << "";
    // On the teacher's client a staff "off" about student A is kept, which stores uid 1001 in
    // class/micDisList.
    QTest::newRow("OpenVolume off from staff, teacher viewer keeps it")
        << F::kTeacher << F::kStaff << control("OpenVolume", F::kStudentA, {{"open", 0}}) << none << none
        << tile("off", "off", "X0", "hidden") << "1001";
    // The teacher's own tile is muted locally and the teacher's own uid, 1000, is kept in the
    // list.
    QTest::newRow("OpenVolume off from staff, the teacher's own tile")
        << F::kTeacher << F::kStaff << control("OpenVolume", F::kTeacher, {{"open", 0}})
        << QStringList{"muteLocalAudio(1)"} << none << tile("off", "off", "X0", "hidden") << "1000";
    // A student may not switch microphones, so nothing is called, shown or stored.
    QTest::newRow("OpenVolume from a student is refused")
        << F::kStudentB << F::kStudentA << control("OpenVolume", F::kStudentB, {{"open", 0}}) << none << none
        << kUntouched << "";
    // A sender outside this lesson is dropped before any role check could apply.
    QTest::newRow("OpenVolume from a teacher of another lesson is dropped")
        << F::kStudentA << F::kOutsider << control("OpenVolume", F::kStudentA, {{"open", 0}}) << none << none
        << kUntouched << "";
    // Even on the teacher's client, a uid with no tile is neither shown nor added to the list.
    QTest::newRow("OpenVolume about a uid without a tile")
        << F::kTeacher << F::kStaff << control("OpenVolume", F::kAbsent, {{"open", 0}}) << none << none << "no tile"
        << "";

    // Drawing rights: anything but 0 means on; nothing stored.
    QTest::newRow("CanDoodle open 2 gives drawing rights")
        << F::kStudentA << F::kTeacher << control("CanDoodle", F::kStudentB, {{"open", 2}}) << none << none
        << tile("on", "on", "X0", "hidden") << "";
    // Unlike OpenVolume, CanDoodle from staff is refused.
    QTest::newRow("CanDoodle from staff is refused")
        << F::kStudentA << F::kStaff << control("CanDoodle", F::kStudentB, {{"open", 1}}) << none << none << kUntouched
        << "";

    // Awards and hands.
    QTest::newRow("GiveAward on the own tile")
        << F::kStudentA << F::kTeacher << control("GiveAward", F::kStudentA, {{"number", 3}, {"open", 1}}) << none
        << none << tile("on", "off", "X3", "hidden") << "";
    // Awards from a student are refused.
    QTest::newRow("GiveAward from a student is refused")
        << F::kStudentB << F::kStudentA << control("GiveAward", F::kStudentB, {{"number", 5}, {"open", 1}}) << none
        << none << kUntouched << "";
    // A student may raise only their own hand: the sender and the userId are the same here, and
    // the teacher sees the hand shown.
    QTest::newRow("HandUp raised by the student")
        << F::kTeacher << F::kStudentA << control("HandUp", F::kStudentA, {{"open", 1}}) << none << none
        << tile("on", "off", "X0", "shown") << "";
    // The sender is student B but the message is about student A, so it is refused.
    QTest::newRow("HandUp about another student is refused")
        << F::kTeacher << F::kStudentB << control("HandUp", F::kStudentA, {{"open", 1}}) << none << none << kUntouched
        << "";

    // Device questions: answered to the uid the transport vouches for.
    QTest::newRow("QueryDevice about the own tile, from staff")
        << F::kStudentA << F::kStaff << control("QueryDevice", F::kStudentA, {{"queryId", F::kStaff}}) << none
        << QStringList{"1003 DeviceInfo 1001 query 1003"} << kUntouched << "";
    // The queryId in the content (the teacher's uid) is ignored; the answer still goes to and
    // names the transport's sender.
    QTest::newRow("QueryDevice naming another asker is answered to the sender")
        << F::kStudentA << F::kStaff << control("QueryDevice", F::kStudentA, {{"queryId", F::kTeacher}}) << none
        << QStringList{"1003 DeviceInfo 1001 query 1003"} << kUntouched << "";
    // Device questions are accepted only from staff, so the teacher gets no answer.
    QTest::newRow("QueryDevice from the teacher is refused")
        << F::kStudentA << F::kTeacher << control("QueryDevice", F::kStudentA, {{"queryId", F::kTeacher}}) << none
        << none << kUntouched << "";
    // Only the client whose own tile is named answers.
    QTest::newRow("QueryDevice about another tile")
        << F::kStudentA << F::kStaff << control("QueryDevice", F::kStudentB, {{"queryId", F::kStaff}}) << none << none
        << kUntouched << "";
    // Staff have no tile of their own, so a question about them from uid 1011 gets no reply.
    QTest::newRow("QueryDevice to staff, who have no tile")
        << F::kStaff << 1011 << control("QueryDevice", F::kStaff, {{"queryId", 1011}}) << none << none << "no tile"
        << "";

    // Remote device settings.
    QTest::newRow("SetDevice camera from staff")
        << F::kStudentA << F::kStaff << control("SetDevice", F::kStudentA, {{"type", "setCamera"}, {"deviceId", "c2"}})
        << QStringList{"setCurCameraDevice(c2)"} << none << kUntouched << "";
    // setAudio selects the speaker with setCurAudioDevice.
    QTest::newRow("SetDevice speaker from staff")
        << F::kStudentA << F::kStaff << control("SetDevice", F::kStudentA, {{"type", "setAudio"}, {"deviceId", "s2"}})
        << QStringList{"setCurAudioDevice(s2)"} << none << kUntouched << "";
    // The id c2 is expected to be a camera's, so the setMicphone request makes no engine call.
    QTest::newRow("SetDevice microphone id of another kind")
        << F::kStudentA << F::kStaff
        << control("SetDevice", F::kStudentA, {{"type", "setMicphone"}, {"deviceId", "c2"}}) << none << none
        << kUntouched << "";
    // Device settings are accepted only from staff.
    QTest::newRow("SetDevice from the teacher is refused")
        << F::kStudentA << F::kTeacher
        << control("SetDevice", F::kStudentA, {{"type", "setCamera"}, {"deviceId", "c2"}}) << none << none << kUntouched
        << "";
    // Only the client named by userId applies the setting.
    QTest::newRow("SetDevice about another tile")
        << F::kStudentA << F::kStaff << control("SetDevice", F::kStudentB, {{"type", "setCamera"}, {"deviceId", "c2"}})
        << none << none << kUntouched << "";
    // A volume of 3 is scaled by 100, so setRecordVolume(300) is called.
    QTest::newRow("SetDevice microphone volume 3")
        << F::kStudentA << F::kStaff << control("SetDevice", F::kStudentA, {{"type", "micphoneVolume"}, {"volume", 3}})
        << QStringList{"setRecordVolume(300)"} << none << kUntouched << "";
    // The volume is snapped to a step of 0.25 before scaling: 0.3 becomes 0.25, and playback is
    // set to 25.
    QTest::newRow("SetDevice speaker volume 0.3 snaps to 0.25")
        << F::kStudentA << F::kStaff << control("SetDevice", F::kStudentA, {{"type", "audioVolume"}, {"volume", 0.3}})
        << QStringList{"setPlayBackVolume(25)"} << none << kUntouched << "";
    // The upper bound is 4.0, so 1e9 becomes 400.
    QTest::newRow("SetDevice volume 1e9 is clamped")
        << F::kStudentA << F::kStaff << control("SetDevice", F::kStudentA, {{"type", "audioVolume"}, {"volume", 1e9}})
        << QStringList{"setPlayBackVolume(400)"} << none << kUntouched << "";
    // The lower bound is 0.25, so -5 becomes 25.
    QTest::newRow("SetDevice volume -5 is clamped")
        << F::kStudentA << F::kStaff << control("SetDevice", F::kStudentA, {{"type", "micphoneVolume"}, {"volume", -5}})
        << QStringList{"setRecordVolume(25)"} << none << kUntouched << "";
    // The volume must be a number; the text "3" is ignored entirely.
    QTest::newRow("SetDevice volume as text is ignored")
        << F::kStudentA << F::kStaff
        << control("SetDevice", F::kStudentA, {{"type", "micphoneVolume"}, {"volume", "3"}}) << none << none
        << kUntouched << "";
    // A missing volume makes no call.
    QTest::newRow("SetDevice without a volume is ignored")
        << F::kStudentA << F::kStaff << control("SetDevice", F::kStudentA, {{"type", "micphoneVolume"}}) << none << none
        << kUntouched << "";
    // Unknown type values, such as setVolume, are ignored.
    QTest::newRow("SetDevice of another type")
        << F::kStudentA << F::kStaff << control("SetDevice", F::kStudentA, {{"type", "setVolume"}, {"volume", 2}})
        << none << none << kUntouched << "";

    // Not the wall's.
    QTest::newRow("kickOff") << F::kStudentA << F::kStaff << control("kickOff", F::kStudentA) << none << none
                             << kUntouched << "";
    // Kinds match case-sensitively, so "openvolume" is not treated as OpenVolume; kickOff above is
    // likewise left to other handlers.
    QTest::newRow("kind in lower case") << F::kStudentA << F::kTeacher
                                        << control("openvolume", F::kStudentA, {{"open", 0}}) << none << none
                                        << kUntouched << "";
}

void tst_KLVideoViewDelegateControl::receive()
{
    QFETCH(int, own);
    QFETCH(int, sender);
    QFETCH(QVariantMap, content);

    // The wall is built after entering, and calls and sends are cleared after building, so setup
    // traffic never reaches the expectations.
    m_fixture->enter(own);
    m_fixture->makeWall();
    m_fixture->clearCalls();
    m_fixture->clearSent();

    m_fixture->receive(sender, content);

    QTEST(m_fixture->engineCalls(), "calls");
    QStringList sent;
    for (const QString& line : m_fixture->sent())
        sent.append(brief(line));
    QTEST(sent, "sent");
    // Checks the tile of the uid the content is about, which is not always the sender's or own
    // tile.
    QTEST(m_fixture->tileState(content.value("userId").toInt()), "tile");
    QTEST(iniText("class/micDisList"), "micList");
}

// Rows store presses as ints inside QList<int>, and the slot casts each one back in its switch.
enum class Press
{
    MicOff,
    MicOn,
    PaintOn,
    PaintOff,
    Award,
    DeviceButton,
};

void tst_KLVideoViewDelegateControl::senders_data()
{
    QTest::addColumn<int>("own");
    // Every press in a row acts on the same "about" uid.
    QTest::addColumn<QList<int>>("presses"); // Press values, each about the "about" uid
    QTest::addColumn<int>("about");
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("tile");
    // Only the listed keys are checked, so an empty map checks none.
    QTest::addColumn<QVariantMap>("keys"); // config.ini keys after

    const QStringList none;
    // Switches broadcast to target 0. The JSON keys come out in sorted order, and lines are
    // compared whole, so that order is part of the expectation.
    QTest::newRow("teacher switches a student's microphone off")
        << F::kTeacher << QList<int>{int(Press::MicOff)} << F::kStudentA
        << QStringList{R"(0 {"contentType":"OpenVolume","open":0,"userId":1001})"} << none << kUntouched
        << QVariantMap{{"class/micDisList", "1001"}};
    // The teacher's own tile is also muted and unmuted locally, and the final "on" leaves the list
    // empty.
    QTest::newRow("teacher switches the own microphone off and on")
        << F::kTeacher << QList<int>{int(Press::MicOff), int(Press::MicOn)} << F::kTeacher
        << QStringList{R"(0 {"contentType":"OpenVolume","open":0,"userId":1000})",
                       R"(0 {"contentType":"OpenVolume","open":1,"userId":1000})"}
        << QStringList{"muteLocalAudio(1)", "muteLocalAudio(0)"} << kUntouched << QVariantMap{{"class/micDisList", ""}};
    // Staff send the switch, but only the teacher's client keeps class/micDisList.
    QTest::newRow("staff switch a microphone off: sent, not kept")
        << F::kStaff << QList<int>{int(Press::MicOff)} << F::kStudentA
        << QStringList{R"(0 {"contentType":"OpenVolume","open":0,"userId":1001})"} << none << kUntouched
        << QVariantMap{{"class/micDisList", ""}};
    // A drawing grant from the teacher stores student B's uid, 1009, in class/paintEnaList.
    QTest::newRow("teacher gives drawing rights")
        << F::kTeacher << QList<int>{int(Press::PaintOn)} << F::kStudentB
        << QStringList{R"(0 {"contentType":"CanDoodle","open":1,"userId":1009})"} << none << kUntouched
        << QVariantMap{{"class/paintEnaList", "1009"}};
    // Each award sends the running total as "number" (1, then 2), and class/prize keeps it as
    // uid@count, here "1001@2".
    QTest::newRow("teacher gives two awards")
        << F::kTeacher << QList<int>{int(Press::Award), int(Press::Award)} << F::kStudentA
        << QStringList{R"(0 {"contentType":"GiveAward","number":1,"open":1,"userId":1001})",
                       R"(0 {"contentType":"GiveAward","number":2,"open":1,"userId":1001})"}
        << none << tile("on", "off", "X2", "hidden") << QVariantMap{{"class/prize", "1001@2"}};
    // An award for a uid without a tile sends nothing and stores no prize.
    QTest::newRow("award for a uid without a tile") << F::kTeacher << QList<int>{int(Press::Award)} << F::kAbsent
                                                    << none << none << "no tile" << QVariantMap{{"class/prize", ""}};
    // The device button sends a QueryDevice whose queryId is the presser's own uid, 1003.
    QTest::newRow("staff device button asks the participant")
        << F::kStaff << QList<int>{int(Press::DeviceButton)} << F::kStudentB
        << QStringList{R"(0 {"contentType":"QueryDevice","queryId":1003,"userId":1009})"} << none << kUntouched
        << QVariantMap();
}

void tst_KLVideoViewDelegateControl::senders()
{
    QFETCH(int, own);
    QFETCH(QList<int>, presses);
    QFETCH(int, about);
    QFETCH(QVariantMap, keys);

    m_fixture->enter(own);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    m_fixture->clearCalls();
    m_fixture->clearSent();
    // Presses run in row order, so row order determines the sent and call sequences.
    for (int press : presses) {
        switch (Press(press)) {
        case Press::MicOff: wall->onEnableAudio(false, about); break;
        case Press::MicOn: wall->onEnableAudio(true, about); break;
        case Press::PaintOn: wall->onEnablePaint(true, about); break;
        case Press::PaintOff: wall->onEnablePaint(false, about); break;
        case Press::Award: wall->onPrizeUser(about); break;
        case Press::DeviceButton: wall->onOpenVideoSetting(about); break;
        }
    }
    // Unlike receive(), these sent lines are compared raw rather than shortened.
    QTEST(m_fixture->sent(), "sent");
    QTEST(m_fixture->engineCalls(), "calls");
    QTEST(m_fixture->tileState(about), "tile");
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        QCOMPARE(iniText(it.key()), it.value().toString());
}

// The question names the participant exactly as the room lists them; only Yes sends.
void tst_KLVideoViewDelegateControl::kickOffQuestion_data()
{
    // answer is what the stubbed confirmation returns; question is the exact text it must be
    // shown.
    QTest::addColumn<int>("about");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QString>("question");
    QTest::addColumn<QStringList>("sent");

    // The question embeds the display name in quotes with its markup kept as is, and the kickOff
    // is addressed to the participant's uid, not broadcast to 0.
    QTest::newRow("yes") << F::kStudentA << true << QString::fromUtf8("是否将\"Ann <b>Lee</b>\"踢出教室？")
                         << QStringList{R"(1001 {"contentType":"kickOff","userId":1001})"};
    QTest::newRow("no") << F::kStudentA << false << QString::fromUtf8("是否将\"Ann <b>Lee</b>\"踢出教室？")
                        << QStringList();
    // A uid missing from the room gets an empty name in the question, but a Yes still sends to
    // 1017.
    QTest::newRow("uid not in the room") << F::kAbsent << true << QString::fromUtf8("是否将\"\"踢出教室？")
                                         << QStringList{R"(1017 {"contentType":"kickOff","userId":1017})"};
}

void tst_KLVideoViewDelegateControl::kickOffQuestion()
{
    QFETCH(int, about);
    QFETCH(bool, answer);

    // The kick-off is started from a staff client.
    m_fixture->enter(F::kStaff);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    m_fixture->clearSent();
    QStringList asked;
    // The hook stands in for the dialog and records every question text, so one call that asked
    // twice would fail the comparison below.
    KLMessageBox::setAnswerHook([&asked, answer](const QString& text) {
        asked.append(text);
        return answer;
    });
    wall->onKickOffUser(about);
    QFETCH(QString, question);
    QCOMPARE(asked, QStringList{question});
    QTEST(m_fixture->sent(), "sent");
    // After the answer, no dialog may stay open on the wall.
    QCOMPARE(wall->openDialogCount(), 0);
}

// Steps are stored as ints in rows and cast back in the switch, the same way as Press.
enum class Step
{
    OwnMicOff,
    OwnMicOn,
    StaffMicOff,
    StaffMicOn,
    PaintOn,
    PaintOff,
};

// On the teacher's client the microphone list is changed by the own switch and by staff messages, the
// drawing list by the switch; whatever the mix, a uid is listed once and "on" frees it.
void tst_KLVideoViewDelegateControl::listsAreSetsOnEveryPath_data()
{
    QTest::addColumn<QList<int>>("steps"); // Step values, all about student A
    QTest::addColumn<QString>("micList");
    QTest::addColumn<QString>("paintList");
    // Lists the messages a later joiner, student B, is sent from the stored lists.
    QTest::addColumn<QStringList>("notified"); // what a newcomer is sent afterwards

    const QString micOff = R"(0 {"contentType":"OpenVolume","open":0,"userId":1001})";
    const QString paintOn = R"(0 {"contentType":"CanDoodle","open":1,"userId":1001})";
    // A uid switched off by the teacher and then by staff still appears once, and the newcomer
    // hears one OpenVolume off.
    QTest::newRow("own switch off, then staff off")
        << QList<int>{int(Step::OwnMicOff), int(Step::StaffMicOff)} << "1001"
        << "" << QStringList{micOff};
    // The teacher's own "on" frees a uid that two staff "off" messages put in.
    QTest::newRow("staff off twice, own switch on")
        << QList<int>{int(Step::StaffMicOff), int(Step::StaffMicOff), int(Step::OwnMicOn)} << ""
        << "" << QStringList();
    // Likewise, a staff "on" frees a uid the teacher's switch added twice.
    QTest::newRow("own switch off twice, staff on")
        << QList<int>{int(Step::OwnMicOff), int(Step::OwnMicOff), int(Step::StaffMicOn)} << ""
        << "" << QStringList();
    // Granting drawing twice stores the uid once.
    QTest::newRow("drawing on twice") << QList<int>{int(Step::PaintOn), int(Step::PaintOn)} << ""
                                      << "1001" << QStringList{paintOn};
    // A single "off" removes the uid no matter how many grants came before.
    QTest::newRow("drawing on twice, off once")
        << QList<int>{int(Step::PaintOn), int(Step::PaintOn), int(Step::PaintOff)} << ""
        << "" << QStringList();
}

void tst_KLVideoViewDelegateControl::listsAreSetsOnEveryPath()
{
    QFETCH(QList<int>, steps);

    m_fixture->enter(F::kTeacher);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    for (int step : steps) {
        switch (Step(step)) {
        case Step::OwnMicOff: wall->onEnableAudio(false, F::kStudentA); break;
        case Step::OwnMicOn: wall->onEnableAudio(true, F::kStudentA); break;
        case Step::StaffMicOff:
            // Staff steps go through the received-message path rather than a button slot.
            m_fixture->receive(F::kStaff, control("OpenVolume", F::kStudentA, {{"open", 0}}));
            break;
        case Step::StaffMicOn: m_fixture->receive(F::kStaff, control("OpenVolume", F::kStudentA, {{"open", 1}})); break;
        case Step::PaintOn: wall->onEnablePaint(true, F::kStudentA); break;
        case Step::PaintOff: wall->onEnablePaint(false, F::kStudentA); break;
        }
    }
    // The ini list and the room record's micDisabledUids are both compared with the same column,
    // so the two stores must agree.
    QTEST(iniText("class/micDisList"), "micList");
    QTEST(iniText("class/paintEnaList"), "paintList");
    QTEST(KLClassState::uidsToText(KLAppConfig::instance()->getRoomInfo().micDisabledUids), "micList");
    // Sends are cleared so that only the notify to the newcomer is compared.
    m_fixture->clearSent();
    wall->sendUserNotify(F::kStudentB);
    QTEST(m_fixture->sent(), "notified");
}

// Whoever else writes the room record, a newcomer hears of each uid once.
void tst_KLVideoViewDelegateControl::notifyRepeatsNoUidOfTheRecord()
{
    m_fixture->enter(F::kTeacher);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    // Duplicates are written straight into the room record, bypassing the wall's own updates.
    KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
    room.micDisabledUids = {1001, 1009, 1001};
    room.paintEnabledUids = {1009, 1009};
    KLAppConfig::instance()->setRoomInfo(room);
    m_fixture->clearSent();
    wall->sendUserNotify(F::kStudentB);
    // Each uid is told once, in first-seen order: microphones 1001 and 1009 first, then drawing
    // for 1009.
    QCOMPARE(m_fixture->sent(), QStringList({R"(0 {"contentType":"OpenVolume","open":0,"userId":1001})",
                                             R"(0 {"contentType":"OpenVolume","open":0,"userId":1009})",
                                             R"(0 {"contentType":"CanDoodle","open":1,"userId":1009})"}));
}

// A join on the media channel makes every client tell the newcomer its stored state, in this order.
void tst_KLVideoViewDelegateControl::newcomerHearsTheStoredState_data()
{
    QTest::addColumn<int>("own");
    QTest::addColumn<QVariantMap>("ini");
    QTest::addColumn<int>("joined");
    QTest::addColumn<QStringList>("sent");

    // Stored class state in the room 3456: two muted uids, one drawing grant and a raised hand.
    const QVariantMap state{{"class/roomId", "3456"},
                            {"class/micDisList", "1009,1000"},
                            {"class/paintEnaList", "1001"},
                            {"class/handup", "TRUE"}};
    // Muted uids go out in stored order (1009, then 1000), then drawing grants, then the own
    // raised hand about 1001.
    QTest::newRow("student with a raised hand, another joins")
        << F::kStudentA << state << F::kStudentB
        << QStringList{R"(0 {"contentType":"OpenVolume","open":0,"userId":1009})",
                       R"(0 {"contentType":"OpenVolume","open":0,"userId":1000})",
                       R"(0 {"contentType":"CanDoodle","open":1,"userId":1001})",
                       R"(0 {"contentType":"HandUp","open":1,"userId":1001})"};
    // A client does not notify on its own join.
    QTest::newRow("own join tells nobody") << F::kStudentA << state << F::kStudentA << QStringList();
    // The stored roomId "77" differs from the room the other rows use, so its lists are not told.
    QTest::newRow("state of another room is not told")
        << F::kTeacher << QVariantMap{{"class/roomId", "77"}, {"class/micDisList", "1009"}} << F::kStudentB
        << QStringList();
}

void tst_KLVideoViewDelegateControl::newcomerHearsTheStoredState()
{
    QFETCH(int, own);
    QFETCH(QVariantMap, ini);
    QFETCH(int, joined);

    // The ini state is put in place at entry, before the wall is built and reads it.
    m_fixture->enter(own, ini);
    m_fixture->makeWall();
    m_fixture->clearSent();
    // The join is emitted on the notify singleton directly, as the media layer would, and every
    // wall connected to it responds.
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(joined);
    QTEST(m_fixture->sent(), "sent");
}

// The .moc include is needed because the Q_OBJECT test class is declared in this .cpp file.
QTEST_MAIN(tst_KLVideoViewDelegateControl)
#include "tst_klvideoviewdelegate_control.moc"
