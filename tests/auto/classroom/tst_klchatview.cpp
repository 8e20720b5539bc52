// The chat window against the live-class control on fake engines: sending, the input limit,
// received lines and the unread signals, and the staff panel's attribute lines.
#include "KLChatView.h"

#include "KLChatInfo.h"
#include "support/ChatSupport.h"

#include "AgoraFakes.h"
#include "KLAgoraEnvelope.h"
#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveNotify.h"
#include "KLAgoraMessageManager.h"
#include "KLAgoraVideoManager.h"
#include "KLAppConfig.h"
#include "KLConfig.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <memory>

namespace {

constexpr int kTeacher = 1000;
constexpr int kAmy = 1001;
constexpr int kBob = 1009;
// The staff uid is not in the room's user list, yet its lines are shown (see "staff line"); it is
// the own uid in init.
constexpr int kStaff = 2003;
constexpr int kOutsider = 2001; // a student of another lesson

// Lets every zero-delay timer queued so far run: one queued after them fires after them.
bool drainZeroTimers()
{
    // done lives on this stack frame. qWaitFor spins the event loop until the flag is set, or
    // returns false once its default timeout passes. enterSends uses it so anything the view
    // deferred on Return has run before the checks.
    bool done = false;
    QTimer::singleShot(0, qApp, [&done] { done = true; });
    return QTest::qWaitFor([&done] { return done; });
}

} // namespace

// The fake signalling engine is joined once in initTestCase and serves every test function. Each
// function builds its own view through makeView, and cleanup destroys it and checks that no notify
// handler is left behind.
class tst_KLChatView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void enterSends_data();
    void enterSends();
    void inputLimit_data();
    void inputLimit();
    void supportType_data();
    void supportType();
    void receivedLines_data();
    void receivedLines();
    void unreadWhileHiddenReadOnShow();
    void closeButtonHidesAndTells();
    void pickersListTheRoomAsGiven();
    void staffPanelOnlyForStaff_data();
    void staffPanelOnlyForStaff();
    void attributeLines_data();
    void attributeLines();
    void logButtonAsksTheChosenUid();

private:
    std::unique_ptr<KLChatView> makeView(int ownUid);
    QStringList sent() const;
    void receive(const QString& type, const QJsonObject& content, int sender, int target);
    // Looks widgets up by object name and returns null when the name is absent; enterSends
    // verifies what it finds before using it.
    template <typename T> T* child(const char* name) const { return m_view->findChild<T*>(name); }

    QTemporaryDir m_data;
    // Filled by joinChatClass. Its sent and calls lists record what views hand the engine; init
    // empties both before each function.
    QPointer<FakeImEngine> m_im;
    // Reset in cleanup before the handler count is read, since destroying the view is what is
    // expected to unregister its handler.
    std::unique_ptr<KLChatView> m_view;
};

void tst_KLChatView::initTestCase()
{
    QVERIFY(m_data.isValid());
    // Redirects the app data path into the temporary folder, which lives for the whole run, so
    // nothing is written outside it.
    KLConfig::setAppDataPathOverride(m_data.path() + "/School/Staff");
    KLAppRoomInfo room;
    room.channel = QStringLiteral("77");
    // Bob's name carries markup so the pickers can be checked to list names as characters.
    room.users = {chatMember(kTeacher, "Teacher"), chatMember(kAmy, "Amy"), chatMember(kBob, "<b>Bob</b>")};
    KLAppConfig::instance()->setRoomInfo(room);
    // The own uid is staff before joining, so the join happens as the staff member.
    setChatSelf(kStaff);

    QVERIFY(joinChatClass(&m_im, "Self", kStaff, room.channel));
}

void tst_KLChatView::init()
{
    // makeView may have switched the own uid in the previous function, so it is put back to staff
    // first.
    setChatSelf(kStaff);
    m_im->sent.clear();
    m_im->calls.clear();
}

void tst_KLChatView::cleanup()
{
    m_view.reset();
    // Every handler a view registered must be gone once it is destroyed; a leftover would receive
    // the next function's messages.
    QCOMPARE(KLAgoraLiveNotify::instance().handlerCount(), 0);
}

std::unique_ptr<KLChatView> tst_KLChatView::makeView(int ownUid)
{
    // The own uid is set before construction so the view sees it as it is built;
    // staffPanelOnlyForStaff reads the panel's visibility straight after.
    setChatSelf(ownUid);
    return std::make_unique<KLChatView>(nullptr);
}

QStringList tst_KLChatView::sent() const
{
    // Hidden leaves the sender out, so each entry reads "type target json", as in the expected
    // strings.
    return describeSent(*m_im, EnvelopeSender::Hidden);
}

void tst_KLChatView::receive(const QString& type, const QJsonObject& content, int sender, int target)
{
    // Delivers a message through the fake engine as if sender had sent it to target.
    receiveChatMessage(m_im, type, content, sender, target);
}

void tst_KLChatView::enterSends_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("line");   // empty: nothing is sent
    QTest::addColumn<QString>("editor"); // the editor afterwards

    QTest::newRow("one word") << "hello"
                              << ""
                              << "hello"
                              << "";
    QTest::newRow("two spaces each side kept") << "  a  "
                                               << ""
                                               << "  a  "
                                               << "";
    QTest::newRow("markup stays characters") << ""
                                             << "<b>x</b>"
                                             << "<b>x</b>"
                                             << "";
    // Line breaks are removed from the sent text instead of splitting it: "one\ntwo\n" goes out as
    // one line, "onetwo".
    QTest::newRow("pasted line breaks removed") << ""
                                                << "one\ntwo\n"
                                                << "onetwo"
                                                << "";
    // Whitespace-only input sends nothing and stays in the editor, with Return's own newline
    // added: three spaces become "   \n", and " \n \n" below becomes " \n \n\n".
    QTest::newRow("spaces only") << "   "
                                 << ""
                                 << ""
                                 << "   \n";
    QTest::newRow("spaces and line breaks only") << ""
                                                 << " \n \n"
                                                 << ""
                                                 << " \n \n\n";
}

void tst_KLChatView::enterSends()
{
    QFETCH(QString, typed);
    QFETCH(QString, pasted);
    QFETCH(QString, line);
    QFETCH(QString, editor);

    m_view = makeView(kStaff);
    m_view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
    auto* edit = child<QTextEdit>("textEdit");
    auto* list = child<QListView>("listView");
    QVERIFY(edit && list);
    edit->setFocus();

    if (!typed.isEmpty())
        QTest::keyClicks(edit, typed);
    if (!pasted.isEmpty())
        edit->insertPlainText(pasted);
    // Return is the send key; when nothing is sent, it is typed into the editor as a newline.
    QTest::keyClick(edit, Qt::Key_Return);
    QVERIFY(drainZeroTimers());

    if (line.isEmpty()) {
        QCOMPARE(chatLines(list), QStringList());
        QCOMPARE(sent(), QStringList());
    } else {
        // The view shows its own line with the "me:" prefix.
        QCOMPARE(chatLines(list), QStringList{"me: " + line});
        // The payload is compact JSON. QJsonObject keeps its keys sorted, so "content" comes
        // before "userId" in the expected text, and the target is 0.
        const QJsonObject content{{"userId", kStaff}, {"content", line}};
        QCOMPARE(sent(), QStringList{"chatcontrol 0 " +
                                     QString::fromUtf8(QJsonDocument(content).toJson(QJsonDocument::Compact))});
    }
    // After a send the editor is emptied.
    QCOMPARE(edit->toPlainText(), editor);
}

void tst_KLChatView::inputLimit_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("cursorBefore"); // -1: at the end
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("cursorAfter");

    QString letters;
    // Letters cycle a..z over 250 characters, so a cut at 200 is visible as letters.left(200).
    for (int i = 0; i < 250; ++i)
        letters += QChar('a' + i % 26);
    const QString full(200, QLatin1Char('f'));
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80"); // one emoji, two UTF-16 units
    const QString markup = QStringLiteral("<b>x</b>") + QString(245, QLatin1Char('y'));

    QTest::newRow("paste 250 ascii into empty") << "" << -1 << letters << "" << letters.left(200) << 200;
    QTest::newRow("paste 200 fits") << "" << -1 << letters.left(200) << "" << letters.left(200) << 200;
    QTest::newRow("type into full") << full << -1 << ""
                                    << "z" << full << 200;
    // Typing into a full editor changes nothing, and the cursor stays where it was, at 50.
    QTest::newRow("type into the middle of full") << full << 50 << ""
                                                  << "zz" << full << 50;
    // 190 f's with the cursor at 10 leave room for 10 of the 20 p's. Those go in at the cursor,
    // the rest are dropped, and the cursor ends at 20.
    QTest::newRow("paste into the middle keeps what fits")
        << QString(190, QLatin1Char('f')) << 10 << QString(20, QLatin1Char('p')) << ""
        << QString(10, QLatin1Char('f')) + QString(10, QLatin1Char('p')) + QString(180, QLatin1Char('f')) << 20;
    // 199 units leave room for one, but the emoji needs two, so it is dropped whole rather than
    // leaving half a surrogate pair.
    QTest::newRow("emoji at the boundary dropped whole")
        << QString(199, QLatin1Char('a')) << -1 << smile << "" << QString(199, QLatin1Char('a')) << 199;
    // 198 + "b" makes 199, and the emoji would make 201, so the paste is cut before it; the "c"
    // after it is lost too.
    QTest::newRow("emoji straddling the cut inside a paste")
        << QString(198, QLatin1Char('a')) << -1 << "b" + smile + "c"
        << "" << QString(198, QLatin1Char('a')) + "b" << 199;
    // 198 plus the emoji's two units is exactly 200, so the emoji stays and only "c" is dropped.
    QTest::newRow("emoji that fits is kept") << QString(198, QLatin1Char('a')) << -1 << smile + "c"
                                             << "" << QString(198, QLatin1Char('a')) + smile << 200;
    QTest::newRow("rich-text-looking paste stays characters") << "" << -1 << markup << "" << markup.left(200) << 200;
    // 195 a's leave room for 5 units, so only the first five characters of the markup, "<b>x<",
    // are kept as plain text.
    QTest::newRow("markup cut in a nearly full editor") << QString(195, QLatin1Char('a')) << -1 << "<b>x</b>"
                                                        << "" << QString(195, QLatin1Char('a')) + "<b>x<" << 200;
}

void tst_KLChatView::inputLimit()
{
    QFETCH(QString, before);
    QFETCH(int, cursorBefore);
    QFETCH(QString, pasted);
    QFETCH(QString, typed);
    QFETCH(QString, after);
    QFETCH(int, cursorAfter);

    m_view = makeView(kStaff);
    m_view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
    auto* edit = child<QTextEdit>("textEdit");
    edit->setFocus();
    edit->setPlainText(before);
    QTextCursor cursor = edit->textCursor();
    // cursorBefore -1 puts the cursor after the preset text.
    cursor.setPosition(cursorBefore < 0 ? before.size() : cursorBefore);
    edit->setTextCursor(cursor);

    if (!pasted.isEmpty())
        edit->insertPlainText(pasted);
    if (!typed.isEmpty())
        QTest::keyClicks(edit, typed);

    QCOMPARE(edit->toPlainText(), after);
    QCOMPARE(edit->textCursor().position(), cursorAfter);
    // Editing alone never sends.
    QCOMPARE(sent(), QStringList());
}

void tst_KLChatView::supportType_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("supported");

    QTest::newRow("chatcontrol") << "chatcontrol" << true;
    QTest::newRow("cmdcontrol") << "cmdcontrol" << true;
    // Only these two type names are handled, matched case-sensitively; an empty type is refused.
    QTest::newRow("ChatControl") << "ChatControl" << false;
    QTest::newRow("classcontrol") << "classcontrol" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_KLChatView::supportType()
{
    QFETCH(QString, type);
    QFETCH(bool, supported);
    m_view = makeView(kAmy);
    QCOMPARE(m_view->supportType(type), supported);
}

void tst_KLChatView::receivedLines_data()
{
    QTest::addColumn<int>("sender");
    QTest::addColumn<QJsonObject>("content");
    QTest::addColumn<QStringList>("shown");

    QTest::newRow("another member's line")
        << kTeacher << QJsonObject{{"userId", kTeacher}, {"content", "hello"}} << QStringList{"other: hello"};
    // The content's userId is not trusted: a line from the teacher that claims Amy's uid still
    // shows as another member's.
    QTest::newRow("content claims the own uid")
        << kTeacher << QJsonObject{{"userId", kAmy}, {"content", "forged"}} << QStringList{"other: forged"};
    QTest::newRow("markup stays characters")
        << kBob << QJsonObject{{"userId", kBob}, {"content", "<img src=x><b>hi</b>"}}
        << QStringList{"other: <img src=x><b>hi</b>"};
    // Staff lines are shown even though staff is not in the room list, and the content needs no
    // userId.
    QTest::newRow("staff line") << kStaff << QJsonObject{{"content", "from staff"}} << QStringList{"other: from staff"};
    // Missing content shows as an empty line rather than being dropped.
    QTest::newRow("no content") << kBob << QJsonObject{{"userId", kBob}} << QStringList{"other: "};
    // A sender not taken as part of this lesson adds no line.
    QTest::newRow("outsider dropped") << kOutsider << QJsonObject{{"content", "spam"}} << QStringList();
    // A cmdcontrol kind the chat does not show adds no line.
    QTest::newRow("other cmdcontrol kind ignored") << kStaff << QJsonObject{{"type", "mute"}} << QStringList();
}

void tst_KLChatView::receivedLines()
{
    QFETCH(int, sender);
    QFETCH(QJsonObject, content);
    QFETCH(QStringList, shown);

    m_view = makeView(kAmy);
    // Rows whose content has a "type" key go as cmdcontrol, the others as chatcontrol.
    const QString type = content.contains("type") ? "cmdcontrol" : "chatcontrol";
    receive(type, content, sender, 0);
    QCOMPARE(chatLines(child<QListView>("listView")), shown);

    // The own line, as the dispatch would hand it over (the signalling echo itself is dropped there).
    KLAgoraLiveNotify::instance().onRcvImMessage("chatcontrol", {{"content", "mine"}}, kAmy, 0);
    QCOMPARE(chatLines(child<QListView>("listView")), shown + QStringList{"me: mine"});
}

void tst_KLChatView::unreadWhileHiddenReadOnShow()
{
    m_view = makeView(kAmy);
    // onRcvMessage counts unread lines and onReadMessage marks them read.
    QSignalSpy unread(m_view.get(), &KLChatView::onRcvMessage);
    QSignalSpy read(m_view.get(), &KLChatView::onReadMessage);

    receive("chatcontrol", {{"content", "one"}}, kTeacher, 0);
    receive("chatcontrol", {{"content", "two"}}, kBob, 0);
    // Two lines while hidden give two unread signals and no read signal.
    QCOMPARE(unread.count(), 2);
    QCOMPARE(read.count(), 0);

    m_view->show();
    // Showing the view emits one read signal at once.
    QCOMPARE(read.count(), 1);
    receive("chatcontrol", {{"content", "three"}}, kTeacher, 0);
    // A line received while shown raises no unread signal, so the count stays at 2.
    QCOMPARE(unread.count(), 2);

    m_view->hide();
    receive("chatcontrol", {{"content", "four"}}, kTeacher, 0);
    // Hidden again, the fourth line raises the third unread signal, and the next show the second
    // read signal.
    QCOMPARE(unread.count(), 3);
    m_view->show();
    QCOMPARE(read.count(), 2);
    QCOMPARE(chatLines(child<QListView>("listView")),
             (QStringList{"other: one", "other: two", "other: three", "other: four"}));
    // A command is no chat line.
    receive("cmdcontrol", {{"type", "returnLogUrl"}, {"logurl", "https://x.test/a"}}, kTeacher, kAmy);
    m_view->hide();
    receive("cmdcontrol", {{"type", "getlog"}}, kTeacher, kTeacher);
    // Neither command adds an unread signal, whether the view is shown or hidden, so the count
    // stays at 3.
    QCOMPARE(unread.count(), 3);
}

void tst_KLChatView::closeButtonHidesAndTells()
{
    m_view = makeView(kAmy);
    m_view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
    QSignalSpy hidden(m_view.get(), &KLChatView::onHideChatView);
    // One click both hides the view and emits onHideChatView exactly once.
    QTest::mouseClick(child<QPushButton>("btnClose"), Qt::LeftButton);
    QCOMPARE(hidden.count(), 1);
    QVERIFY(!m_view->isVisible());
}

void tst_KLChatView::pickersListTheRoomAsGiven()
{
    m_view = makeView(kStaff);
    for (const char* name : {"cmbInfo", "cmbLog"}) {
        auto* picker = child<QComboBox>(name);
        QVERIFY(picker);
        // Both staff pickers list the room's users in the order given, with each uid as item data
        // and Bob's markup name as characters.
        QCOMPARE(picker->count(), 3);
        QCOMPARE(picker->itemText(0), QString("Teacher"));
        QCOMPARE(picker->itemText(2), QString("<b>Bob</b>"));
        QCOMPARE(picker->itemData(1).toInt(), kAmy);
        QCOMPARE(picker->itemData(2).toInt(), kBob);
    }
}

void tst_KLChatView::staffPanelOnlyForStaff_data()
{
    QTest::addColumn<int>("ownUid");
    QTest::addColumn<bool>("panel");

    QTest::newRow("staff") << kStaff << true;
    QTest::newRow("teacher") << kTeacher << false;
    QTest::newRow("student") << kAmy << false;
}

void tst_KLChatView::staffPanelOnlyForStaff()
{
    QFETCH(int, ownUid);
    QFETCH(bool, panel);
    m_view = makeView(ownUid);
    // isVisibleTo judges the panel against the view, which is still hidden at this point.
    QCOMPARE(child<QWidget>("widgetSupervision")->isVisibleTo(m_view.get()), panel);
    // Staff pickers open rounded pop-ups without a system shadow.
    for (const char* name : {"cmbInfo", "cmbLog"}) {
        const Qt::WindowFlags popup = child<QComboBox>(name)->view()->window()->windowFlags();
        // The pop-up gets the no-shadow hint only when the panel is visible, which is for staff.
        QCOMPARE(popup.testFlag(Qt::NoDropShadowWindowHint), panel);
    }
    // Every role gets a 320 px frameless, stay-on-top, translucent window that starts hidden.
    QCOMPARE(m_view->width(), 320);
    QVERIFY(m_view->windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(m_view->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(m_view->testAttribute(Qt::WA_TranslucentBackground));
    QVERIFY(m_view->isHidden());
}

void tst_KLChatView::attributeLines_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("attributes");
    QTest::addColumn<QStringList>("shown");

    // Attributes become one "key:value\n" per key in ascending key order, booleans as true, shown
    // as the view's own line.
    QTest::newRow("keys ascending") << "1001"
                                    << R"({"b":2,"a":1})" << QStringList{"me: a:1\nb:2\n"};
    QTest::newRow("texts and flags") << "1001"
                                     << R"({"name":"Amy","ver":"3.4.3","cam":true})"
                                     << QStringList{"me: cam:true\nname:Amy\nver:3.4.3\n"};
    // An empty object, unreadable JSON and a JSON array all give the same fallback line, which
    // carries the member's name.
    QTest::newRow("no attributes") << "1001"
                                   << "{}" << QStringList{"me: Amy:用户不在线"};
    QTest::newRow("unreadable json") << "1001"
                                     << "{\"a\":" << QStringList{"me: Amy:用户不在线"};
    QTest::newRow("json array") << "1001"
                                << "[1,2]" << QStringList{"me: Amy:用户不在线"};
    // An answer for a uid other than the one asked for (1001) is dropped, and so is an account
    // that is not a number.
    QTest::newRow("answer for another uid dropped") << "1009"
                                                    << R"({"a":1})" << QStringList();
    QTest::newRow("account not a uid dropped") << "Amy"
                                               << R"({"a":1})" << QStringList();
}

void tst_KLChatView::attributeLines()
{
    QFETCH(QString, account);
    QFETCH(QString, attributes);
    QFETCH(QStringList, shown);

    m_view = makeView(kStaff);
    auto* picker = child<QComboBox>("cmbInfo");
    // Index 1 is Amy (1001), so the click asks the engine for her attributes; the call is recorded
    // under its name as written.
    picker->setCurrentIndex(1);
    QTest::mouseClick(child<QPushButton>("btnInfo"), Qt::LeftButton);
    QCOMPARE(m_im->calls, QStringList{"getUserAtrr(1001)"});

    // The answer is emitted straight from the fake engine's signal, as if the engine had replied.
    emit m_im->onUserAtrr(account, attributes);
    QCOMPARE(chatLines(child<QListView>("listView")), shown);
    // Showing attributes sends nothing to anyone.
    QCOMPARE(sent(), QStringList());
}

void tst_KLChatView::logButtonAsksTheChosenUid()
{
    m_view = makeView(kStaff);
    // Index 2 is Bob (1009). The log request goes to him alone as a cmdcontrol and adds no chat
    // line.
    child<QComboBox>("cmbLog")->setCurrentIndex(2);
    QTest::mouseClick(child<QPushButton>("btnLog"), Qt::LeftButton);
    QCOMPARE(sent(), QStringList{R"(cmdcontrol 1009 {"type":"getlog"})"});
    QCOMPARE(chatLines(child<QListView>("listView")), QStringList());
}

QTEST_MAIN(tst_KLChatView)
#include "tst_klchatview.moc"
