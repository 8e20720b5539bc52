// The lesson controller's staged class entry on fakes: the material source, the lesson API (a local
// server whose answers the test gives, late or never), the live joins and the classroom window.
#include "KLMainWidget.h"
#include "KLMainWidgetManager.h"
#include "KLScheduleServices.h"
#include "KLStudentLessonListDelegate.h"
#include "KLSuperCourseModel.h"
#include "KLSuperLessonListDelegate.h"
#include "KLTeacherLessonListDelegate.h"
#include "KLWeekCalendar.h"
#include "ScheduleFakes.h"
#include "ScheduleTestMain.h"
#include "ui_KLMainWidget.h"

#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLHttpApi.h"
#include "KLMessageBox.h"
#include "TestHttpServer.h"

#include <QJsonArray>
#include <QPointer>
#include <QtTest>

namespace {

// Paths of the lesson API that the tests wait for and answer; each is matched against the path of
// a request held by the server.
const QByteArray kDetail = "/course/lesson/detail.json";
const QByteArray kEnter = "/course/lesson/agoraEnter.json";
const QByteArray kWeek = "/teacher/lesson/list.json";
const QByteArray kDay = "/student/date/lesson/list.json";
const QByteArray kClassDays = "/student/info.json";
const QByteArray kCourses = "/course/employee/courselist.json";
constexpr qint64 kNow = 1800000000000; // the server time of every test here
constexpr qint64 kSoon = kNow + 60000; // a lesson start on the server's day

// Builds a compact JSON reply of the shape the lesson API answers with: a status text, a message
// and a data object.
QByteArray envelope(const QString& status, const QJsonObject& data)
{
    return QJsonDocument(QJsonObject{{"status", status}, {"msg", "from the server"}, {"data", data}})
        .toJson(QJsonDocument::Compact);
}

// One student as the list and detail replies carry it, with id 2001, which the lesson lookups
// below expect to find.
QJsonObject studentEntry()
{
    return QJsonObject{{"id", 2001}, {"englishName", "Tom"}, {"age", 9}, {"profilePictureUrl", ""}};
}

// One lesson of a teacher's week reply: the lesson id it is looked up by, its name and its start
// in milliseconds.
struct WeekLesson
{
    int tchLessonId;
    QString name;
    qint64 startMs;
};

// A teacher's week reply holding the lessons, in this order, in one course.
QByteArray weekReply(const QList<WeekLesson>& lessons, const QString& status = QStringLiteral("1"))
{
    // Each entry's own id is the lesson id plus 1000, so the lookups by tchLessonId cannot succeed
    // through that id by accident. Each lesson ends 1800000 ms after its start, and its courseware
    // "[5]" is what gives material 5 in the announced current lessons.
    QJsonArray entries;
    for (const WeekLesson& lesson : lessons)
        entries.append(QJsonObject{{"id", lesson.tchLessonId + 1000},
                                   {"name", lesson.name},
                                   {"posterUrl", ""},
                                   {"courseware", "[5]"},
                                   {"startTime", double(lesson.startMs)},
                                   {"endTime", double(lesson.startMs + 1800000)},
                                   {"tchLessonId", lesson.tchLessonId}});
    // All entries go into one course of level "L1"; status defaults to "1", and a caller passes
    // "0" for a refusal.
    return envelope(status,
                    {{"courseList", QJsonArray{QJsonObject{{"courseLevel", "L1"}, {"subLessonList", entries}}}}});
}

// The reply of path as each list reads it, about lesson 9 starting soon; status "0" is a refusal carrying
// the same data.
QByteArray listReply(const QByteArray& path, const QString& status)
{
    // The lesson as the student's day list nests it: lesson 9, named "Greetings", on material 5,
    // starting at kSoon and ending 1800000 ms later.
    const QJsonObject lesson{{"id", 1},
                             {"tchLessonId", 9},
                             {"courseware", "[5]"},
                             {"name", "Greetings"},
                             {"startTime", double(kSoon)},
                             {"endTime", double(kSoon + 1800000)},
                             {"posterUrl", ""}};
    // The teacher's week reply is built by weekReply, so a refused week still holds lesson 9 in
    // its data.
    if (path == kWeek)
        return weekReply({{9, QStringLiteral("Greetings"), kSoon}}, status);
    // A regular lesson with one student and one video file: the teacher tests expect two users,
    // one video and isRegular when this is accepted.
    if (path == kDetail)
        return envelope(
            status,
            {{"type", "regular"},
             {"studentList", QJsonArray{studentEntry()}},
             {"lesson", QJsonObject{{"videoFiles", QJsonArray{QJsonObject{{"wareUrl", "https://v.example/1.mp4"}}}}}}});
    // One class day at kSoon, which makes the student list go on to ask for that day's lessons.
    if (path == kClassDays)
        return envelope(status,
                        {{"classDateList", QJsonArray{QJsonObject{{"hasClass", true}, {"date", double(kSoon)}}}}});
    if (path == kDay)
        return envelope(status, {{"courseList",
                                  QJsonArray{QJsonObject{{"courseLevel", "L1"},
                                                         {"lesson", lesson},
                                                         {"teacher", QJsonObject{{"id", 1001}, {"firstName", "Maren"}}},
                                                         {"studentList", QJsonArray{studentEntry()}}}}}});
    // Any other path, here the staff course list, gets one course row about lesson 9 in a "data"
    // array nested inside the envelope's data.
    return envelope(status, {{"data", QJsonArray{QJsonObject{{"lessonId", 9},
                                                             {"courseLessonName", "Greetings"},
                                                             {"courseWare", "[5]"},
                                                             {"courseType", "regular"},
                                                             {"tchCourseId", 501},
                                                             {"startTime", double(kSoon)},
                                                             {"endTime", double(kSoon + 1800000)},
                                                             {"teacherName", "Maren"},
                                                             {"teacherStatus", "wait"},
                                                             {"studentList", QJsonArray{studentEntry()}}}}}});
}

// The lesson detail the class entry reads: an "experience" lesson with a teacher and two students.
QByteArray detailReply(int teacherId = 1001)
{
    // The start time carries a fraction (.9); stagesRunInOrder expects the stored room start to be
    // 1800000000000, so the fraction is dropped, not rounded up.
    const QJsonObject data{
        {"type", "experience"},
        {"lesson",
         QJsonObject{{"englishName", "Greetings"}, {"startTime", 1800000000000.9}, {"endTime", 1800001800000.0}}},
        {"teacher", QJsonObject{{"id", teacherId}, {"firstName", "Maren"}}},
        {"studentList", QJsonArray{QJsonObject{{"id", 2001}, {"englishName", "Tom"}},
                                   QJsonObject{{"id", 2002}, {"englishName", "Lily"}}}}};
    return QJsonDocument(QJsonObject{{"status", "1"}, {"msg", "ok"}, {"data", data}}).toJson(QJsonDocument::Compact);
}

// The channel key reply; an empty key or a refusal is built by the failure rows instead.
QByteArray keyReply(const QString& key)
{
    return QJsonDocument(QJsonObject{{"status", "1"}, {"data", QJsonObject{{"channelKey", key}}}})
        .toJson(QJsonDocument::Compact);
}

// The classroom: it fires the room event from inside its own handler and then still uses itself, as the
// real window's close button does.
class FakeRoom : public QWidget
{
public:
    void leave(const QString& info)
    {
        // The id "101" is the channel the entry joins for lesson 101; the room event carries it as
        // text.
        QJsonObject event{{"action", "close"}, {"id", "101"}};
        if (!info.isEmpty())
            event.insert("info", info);
        // The event is dispatched synchronously, so the manager's close handling runs before this
        // function goes on to its next line.
        MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_ROOM_EVENT"),
                                                     MBAny(QString::fromUtf8(QJsonDocument(event).toJson())));
        afterLeave = true; // must still be alive here
    }
    // Set only after the event returns; roomClosesFromItsOwnHandler reads it to prove the room was
    // not deleted inside the dispatch.
    bool afterLeave = false;
};

} // namespace

// Drives KLMainWidgetManager through its main window: the tests send the bus events the lesson
// list would send, answer the held HTTP exchanges by hand and read the overlay, the hook calls and
// the message box questions.
class tst_KLMainWidgetManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void stagesRunInOrder();
    void staffEntersMuted();
    void failures_data();
    void failures();
    void keyDecidesNotTheStatus();
    void joinFailureAtOnceIsSeen();
    void joinTimesOut();
    void cancelAtEachStage_data();
    void cancelAtEachStage();
    void newEntryDropsTheOldOnesReplies();
    void ownDownloadRequestDoesNotEndTheEntry();
    void packageFailureEndsTheEntry();
    void roomClosesFromItsOwnHandler();
    void otherRoomActionsAreIgnored();
    void completePackageOpensThePreview();
    void entryWaitsForTheLiveStart();
    void clockReloadsWhenIdle();
    void multiOutputQuestion_data();
    void multiOutputQuestion();
    void refusedListRepliesCacheNothing();
    void refusedRepliesAreNotUsed_data();
    void refusedRepliesAreNotUsed();
    void teacherWeekHoldsEachLessonOnce();
    void currentLessonsAnnouncedOnlyForToday_data();
    void currentLessonsAnnouncedOnlyForToday();
    void cacheDeletion_data();
    void cacheDeletion();
    void anotherPackageCancelledByTheEntryIsToldFailed();
    void cancelWithNothingPendingLeavesTheStaffOverlay();
    void weekLoadsWhenTheTimeWasKnownBeforeTheWindow();

private:
    // Logs in as role (0 teacher, 1 student, 3 staff in the tests here) with id 7 and builds the
    // main window; the default token has an application id, so the live engine starts.
    void buildWindow(int role, const QString& token = QStringLiteral("1:app42:sig"));
    // Sends the pre-entry event for a lesson and its material, as a lesson list row does.
    void enter(int tchLessonId, int materialId);
    // Waits until at least count requests for path are held; on time-out it logs what was held and
    // the manager's state, then returns false.
    bool waitFor(const QByteArray& path, int count);
    // Enters lesson 101 on complete material 5 and answers its detail and channel key, so the next
    // step is the signalling join.
    bool enterUpToTheLiveJoin();
    // The text of the loading overlay, which the manager sets at each stage of an entry.
    QString overlayText() const { return window->form()->loadingLabel->text(); }
    // Reads isHidden, not isVisible, so the overlay counts as shown even while the window itself
    // is hidden or was never shown.
    bool overlayShown() const { return !window->form()->loadingWidget->isHidden(); }

    // The local server; its default handler answers nothing, so every request stays open until a
    // test responds.
    TestHttpServer server;
    // Every exchange the server has held, in arrival order; QPointer turns an exchange deleted
    // after its answer into null.
    QList<QPointer<TestHttpExchange>> held;
    // The path of each held exchange, at the same index as in held.
    QList<QByteArray> heldPaths;
    QByteArray lastBody(const QByteArray& path) const
    {
        // Goes from the newest request back, so the body of the latest request for path is
        // returned; an empty array means none was made.
        const QList<TestHttpRequest> all = server.requests();
        for (int i = all.size() - 1; i >= 0; --i) {
            if (all.at(i).path() == path)
                return all.at(i).body;
        }
        return QByteArray();
    }
    // The last exchange held for path.
    TestHttpExchange* last(const QByteArray& path) const
    {
        // Searches from the end, so after a second entry the newer exchange for the same path is
        // the one answered.
        for (int i = held.size() - 1; i >= 0; --i) {
            if (heldPaths.at(i) == path)
                return held.at(i);
        }
        return nullptr;
    }
    // The material source the manager syncs packages through; its calls list records sync, cancel,
    // clear and, in cacheDeletion, the folder delete in order.
    std::unique_ptr<FakeMaterials> materials;
    // The server time for the tests; it can be set, advanced or jumped back.
    std::unique_ptr<ServerClock> clock;
    std::unique_ptr<KLMainWidget> window;
    // Every live hook call in order, such as "joinIm(101,Greetings)".
    QStringList live;
    // The texts of every message box shown; the answer hook replies Yes unless a test swaps it.
    QStringList questions;
    // The classroom the open hook made; it becomes null once the manager deletes it.
    QPointer<FakeRoom> room;
    // Each live engine start as "appId|token".
    QStringList starts;
};

void tst_KLMainWidgetManager::initTestCase()
{
    // Started once for the whole suite; each test clears what the server recorded in init.
    QVERIFY(server.start());
    // Every request is held, not answered, which lets a test answer it late, out of order or not
    // at all.
    server.setDefaultHandler([this](const TestHttpRequest& request, TestHttpExchange* exchange) {
        held << exchange;
        heldPaths << request.path();
    });
    // The HTTP API sends all its requests to this server from now on.
    KLHttpApi::setBaseUrl(server.baseUrl());
}

void tst_KLMainWidgetManager::init()
{
    // Resets the held exchanges and the recorded calls, so counts such as waitFor(kDetail, 2)
    // start from zero in each test.
    held.clear();
    heldPaths.clear();
    server.clearRequests();
    live.clear();
    questions.clear();
    starts.clear();
    materials = std::make_unique<FakeMaterials>();
    clock = std::make_unique<ServerClock>();
    // The server time is known before any window exists, as after a login;
    // weekLoadsWhenTheTimeWasKnownBeforeTheWindow depends on this.
    clock->setServerTime(kNow);
    // Reset before the hooks are set, so the hook assignments below are the only ones in force.
    KLScheduleServices::reset();
    // The cache wipe of a first showing is the main window's own suite's business.
    KLConfig::setIniValue(QStringLiteral("clearCaches"), QStringLiteral("3.4.3"));
    // The hooks record the calls instead of reaching the live engine or the file system.
    KLScheduleServices::Hooks& hooks = KLScheduleServices::hooks();
    hooks.joinIm = [this](const QString& channel, const QString& name) {
        live << "joinIm(" + channel + "," + name + ")";
    };
    hooks.joinClass = [this](const QString& channel, const QString& key) {
        live << "joinClass(" + channel + "," + key + ")";
    };
    hooks.muteAudio = [this](bool mute, int uid) { live << QStringLiteral("muteAudio(%1,%2)").arg(mute).arg(uid); };
    hooks.muteVideo = [this](bool mute, int uid) { live << QStringLiteral("muteVideo(%1,%2)").arg(mute).arg(uid); };
    // Each open makes a new FakeRoom and keeps a guarded pointer to it, so a test can see both
    // that it opened and that it was deleted.
    hooks.openClassRoom = [this](int) -> QWidget* {
        room = new FakeRoom;
        return room;
    };
    hooks.runFolderDelete = [](const QStringList&) {};
    // Every question is answered Yes unless a test installs another hook.
    KLMessageBox::setAnswerHook([this](const QString& text) {
        questions << text;
        return true;
    });
    // Records the live start in place of starting the engine; buildWindow waits on this or on a
    // question.
    KLMainWidget::setLiveStarter([this](const QString& appId, const QString& token) { starts << appId + "|" + token; });
}

void tst_KLMainWidgetManager::cleanup()
{
    // The window goes first, so the manager is gone before its hooks, material source and clock
    // are reset under it.
    window.reset();
    // A room the manager did not delete is deleted here; a null QPointer makes this a delete of
    // nullptr, which does nothing.
    delete room.data();
    KLMessageBox::setAnswerHook(nullptr);
    KLMainWidget::setLiveStarter(nullptr);
    KLScheduleServices::reset();
    materials.reset();
    clock.reset();
    // Exchanges answered or deleted during the test are skipped by the null and open checks.
    for (const QPointer<TestHttpExchange>& exchange : qAsConst(held)) {
        // Answered, not dropped: a dropped connection makes the network layer send the request again,
        // into the next test.
        if (exchange && exchange->isOpen())
            exchange->respond(500, "{}");
    }
}

void tst_KLMainWidgetManager::buildWindow(int role, const QString& token)
{
    setSelf(role, 7, QStringLiteral("Self"), token);
    // A null parent: the unique_ptr alone owns the window.
    window = std::make_unique<KLMainWidget>(nullptr);
    // The version check and the live start-up run on the first turn of the event loop.
    QTRY_VERIFY(window->manager()->isLiveStarted() || !starts.isEmpty() || !questions.isEmpty());
}

void tst_KLMainWidgetManager::enter(int tchLessonId, int materialId)
{
    // The map the pre-entry handler reads: the lesson id and the material package id.
    QVariantMap map{{"tchLessonId", tchLessonId}, {"materialId", materialId}};
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_PRE_ENTER_CLASS"), MBAny(map));
}

bool tst_KLMainWidgetManager::waitFor(const QByteArray& path, int count)
{
    // Uses QTest::qWaitFor's default timeout; the count reads held paths, so answered requests
    // still count.
    const bool ok = QTest::qWaitFor([&] { return heldPaths.count(path) >= count; });
    if (!ok)
        qDebug() << "waiting for" << path << "held" << heldPaths << "pending" << window->manager()->action().tchLessonId
                 << "overlay" << overlayText() << overlayShown() << "questions" << questions << materials->calls;
    return ok;
}

// Enters lesson 101 with its package complete and answers its detail and key: the live join is next.
bool tst_KLMainWidgetManager::enterUpToTheLiveJoin()
{
    // A complete package lets the entry go straight to the lesson detail without a sync report.
    materials->infos[5].state = KLScheduleMaterials::Complete;
    enter(101, 5);
    if (!waitFor(kDetail, 1))
        return false;
    // Answers the detail before waiting for the key request, since the manager asks for the key
    // only after the detail.
    last(kDetail)->respond(200, detailReply());
    if (!waitFor(kEnter, 1))
        return false;
    // The join itself follows asynchronously, so callers wait on live before emitting the join
    // result.
    last(kEnter)->respond(200, keyReply("k"));
    return true;
}

void tst_KLMainWidgetManager::stagesRunInOrder()
{
    buildWindow(0);
    // The application id and the whole token from buildWindow's default token reach the live
    // starter.
    QCOMPARE(starts, QStringList{"app42|1:app42:sig"});
    enter(101, 5);
    // The package is not complete, so the entry starts with a sync and does not request the detail
    // yet.
    QCOMPARE(materials->calls, QStringList{"sync(5)"});
    QVERIFY(overlayShown());
    QCOMPARE(overlayText(), QStringLiteral("Load PPT info ..."));
    // A progress of 0.375 shows as 37%: the percentage is truncated, not rounded.
    materials->report(5, 4, 0.375f);
    QCOMPARE(overlayText(), QStringLiteral("Download PPT 37% ..."));
    emit materials->onMaterialUnzip(5, 12);
    QCOMPARE(overlayText(), QStringLiteral("Extract PPT to 12 files ..."));
    // A report for package 6 leaves the overlay of the entry on package 5 as it was.
    emit materials->onMaterialUnzip(6, 99); // another package
    QCOMPARE(overlayText(), QStringLiteral("Extract PPT to 12 files ..."));
    materials->report(5, KLScheduleMaterials::Complete, 1.f);
    // The next stage starts first; the overlay then shows the package's progress until its reply.
    QCOMPARE(overlayText(), QStringLiteral("Download PPT 100% ..."));
    QVERIFY(waitFor(kDetail, 1));
    // The detail request body carries the lesson id.
    QCOMPARE(QJsonDocument::fromJson(lastBody(kDetail)).object().value("id").toInt(), 101);
    last(kDetail)->respond(200, detailReply());
    QTRY_COMPARE(overlayText(), QStringLiteral("Load channel info ..."));
    QVERIFY(waitFor(kEnter, 1));
    const QJsonObject enterBody = QJsonDocument::fromJson(lastBody(kEnter)).object();
    QCOMPARE(enterBody.value("id").toInt(), 101);
    // The expected uids in these tests fit one pattern, an id times eight plus the role number: 7
    // times 8 plus 0 is 56 for self as a teacher, 1001 times 8 for the teacher, 2002 times 8 plus
    // 1 for a student, and 7 times 8 plus 3 is 59 for staff.
    QCOMPARE(enterBody.value("uid").toInt(), 56);
    // Nothing joins before the channel key has arrived.
    QVERIFY(live.isEmpty());
    last(kEnter)->respond(200, keyReply("key-101"));
    // The signalling join uses the lesson id as channel and the detail's englishName as name.
    QTRY_COMPARE(live, QStringList{"joinIm(101,Greetings)"});
    QCOMPARE(overlayText(), QStringLiteral("Connect to Server ..."));
    // The pending action is cleared once the join starts, though the overlay stays until the join
    // result.
    QCOMPARE(window->manager()->action().tchLessonId, 0);
    const KLAppRoomInfo stored = KLAppConfig::instance()->getRoomInfo();
    QCOMPARE(stored.channel, QStringLiteral("101"));
    QCOMPARE(stored.channelKey, QStringLiteral("key-101"));
    // The fractional start of the detail reply is stored without its fraction.
    QCOMPARE(stored.startTime, qint64(1800000000000));
    QCOMPARE(stored.materialId, 5);
    // Set from the detail's type "experience".
    QVERIFY(stored.experience);
    QCOMPARE(stored.users.size(), 3);
    QCOMPARE(stored.users.at(0).uid, 1001 * 8);
    QCOMPARE(stored.users.at(0).name, QStringLiteral("Maren"));
    QCOMPARE(stored.users.at(2).uid, 2002 * 8 + 1);
    QCOMPARE(stored.users.at(2).name, QStringLiteral("Lily"));
    QVERIFY(questions.isEmpty());

    // Shown so that window->isHidden() after the join proves the manager hid it.
    window->show();
    // The class join then uses the stored key, the overlay is hidden and the classroom from the
    // open hook replaces the main window.
    emit KLAgoraLiveNotify::instance().onAgoraImJoinSuccess();
    QCOMPARE(live, (QStringList{"joinIm(101,Greetings)", "joinClass(101,key-101)"}));
    QVERIFY(!overlayShown());
    QVERIFY(window->isHidden());
    QVERIFY(room);
    QCOMPARE(window->manager()->classRoom(), room.data());
    // A second success (an automatic re-login) starts nothing more.
    emit KLAgoraLiveNotify::instance().onAgoraImJoinSuccess();
    QCOMPARE(live.size(), 2);
}

void tst_KLMainWidgetManager::staffEntersMuted()
{
    // Staff, role 3, goes through the same entry as a teacher.
    buildWindow(3);
    QVERIFY(enterUpToTheLiveJoin());
    QTRY_COMPARE(live.size(), 1);
    emit KLAgoraLiveNotify::instance().onAgoraImJoinSuccess();
    // After the class join, staff mutes its own audio and video with its uid, 59.
    QCOMPARE(live, (QStringList{"joinIm(101,Greetings)", "joinClass(101,k)", "muteAudio(1,59)", "muteVideo(1,59)"}));
}

void tst_KLMainWidgetManager::failures_data()
{
    // Each row: the path whose reply fails, the HTTP status and body it is answered with, and the
    // one question expected.
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    // A failed detail request, a non-JSON body and a refusal all give the same message; the
    // refusal's own msg is not shown.
    QTest::newRow("detail network error") << kDetail << 500 << QByteArray("{}") << "request lesson info failed !";
    QTest::newRow("detail not JSON") << kDetail << 200 << QByteArray("<html>") << "request lesson info failed !";
    QTest::newRow("detail refused") << kDetail << 200 << QByteArray(R"({"status":"0","msg":"no such lesson"})")
                                    << "request lesson info failed !";
    // A detail without a teacher object fails, though its status is "1".
    QTest::newRow("detail with no teacher")
        << kDetail << 200 << QByteArray(R"({"status":"1","data":{"studentList":[{"id":2001}]}})")
        << "request lesson info failed !";
    // A teacher id given as text fails too.
    QTest::newRow("detail teacher id as text")
        << kDetail << 200 << QByteArray(R"({"status":"1","data":{"teacher":{"id":"1001"}}})")
        << "request lesson info failed !";
    QTest::newRow("key network error") << kEnter << 503 << QByteArray("{}") << "request agora channelkey failed !";
    // An empty key gets a message other than a failed key request.
    QTest::newRow("key empty") << kEnter << 200 << keyReply(QString()) << "request agora token failed !";
    // A refusal carries no key: the reply's message is not shown.
    QTest::newRow("key refused") << kEnter << 200 << QByteArray(R"({"status":"0","msg":"lesson is over"})")
                                 << "request agora token failed !";
    // A key that is not a string counts as no key.
    QTest::newRow("key not text") << kEnter << 200 << QByteArray(R"({"status":"1","data":{"channelKey":7}})")
                                  << "request agora token failed !";
}

void tst_KLMainWidgetManager::failures()
{
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    buildWindow(0);
    // Complete, so the first request is the detail and the key request needs an answered detail.
    materials->infos[5].state = KLScheduleMaterials::Complete;
    enter(101, 5);
    QVERIFY(waitFor(kDetail, 1));
    if (path == kEnter) {
        last(kDetail)->respond(200, detailReply());
        QVERIFY(waitFor(kEnter, 1));
    }
    // Answers the failing reply; for key rows the detail was answered before the key request was
    // made.
    last(path)->respond(status, body);
    // Exactly one question: the failure is reported once and ends the entry.
    QTRY_COMPARE(questions, QStringList{message});
    QVERIFY(!overlayShown());
    QCOMPARE(window->manager()->action().tchLessonId, 0);
    // No signalling join was started.
    QVERIFY(live.isEmpty());
}

// A key that comes with a status other than "1" still opens the class: only the key decides.
void tst_KLMainWidgetManager::keyDecidesNotTheStatus()
{
    buildWindow(0);
    // The package is complete, so the entry goes straight to the detail request.
    materials->infos[5].state = KLScheduleMaterials::Complete;
    enter(101, 5);
    QVERIFY(waitFor(kDetail, 1));
    last(kDetail)->respond(200, detailReply());
    QVERIFY(waitFor(kEnter, 1));
    // Answered with status "0" and a key; no question follows, the class join starts.
    last(kEnter)->respond(200, QByteArray(R"({"status":"0","data":{"channelKey":"k"}})"));
    QTRY_COMPARE(live, QStringList{"joinIm(101,Greetings)"});
    QVERIFY(questions.isEmpty());
}

void tst_KLMainWidgetManager::joinFailureAtOnceIsSeen()
{
    buildWindow(1);
    // Emits the failure from inside the join call itself, so the manager must already be listening
    // for the result before it calls the hook.
    KLScheduleServices::hooks().joinIm = [this](const QString&, const QString&) {
        live << "joinIm";
        emit KLAgoraLiveNotify::instance().onAgoraImJoinFailed();
    };
    QVERIFY(enterUpToTheLiveJoin());
    QTRY_COMPARE(questions, QStringList{"Can't enter classroom now , suggest re-login ! "});
    // The failure ends the entry: overlay hidden and no join in progress.
    QVERIFY(!overlayShown());
    QVERIFY(!window->manager()->isJoining());
    // A success after the failure starts no class join and opens no room.
    emit KLAgoraLiveNotify::instance().onAgoraImJoinSuccess();
    QCOMPARE(live, QStringList{"joinIm"});
    QVERIFY(!room);
}

void tst_KLMainWidgetManager::joinTimesOut()
{
    buildWindow(0);
    // 5 ms, so the join times out before any result is emitted.
    window->manager()->setJoinTimeoutMs(5);
    QVERIFY(enterUpToTheLiveJoin());
    QTRY_COMPARE(live.size(), 1);
    QTRY_COMPARE(questions, QStringList{"Can't enter classroom now , suggest re-login ! "});
    QVERIFY(!overlayShown());
    // The result that comes after the time-out opens no classroom.
    emit KLAgoraLiveNotify::instance().onAgoraImJoinSuccess();
    QCOMPARE(live.size(), 1);
    QVERIFY(!room);
}

void tst_KLMainWidgetManager::cancelAtEachStage_data()
{
    // How far the entry gets before it is cancelled: 0 waiting for the package, 1 for the detail,
    // 2 for the key, 3 for the signalling join.
    QTest::addColumn<int>("stage");
    QTest::newRow("package") << 0;
    QTest::newRow("lesson detail") << 1;
    QTest::newRow("channel key") << 2;
    QTest::newRow("signalling join") << 3;
}

void tst_KLMainWidgetManager::cancelAtEachStage()
{
    QFETCH(int, stage);
    buildWindow(0);
    // Only stage 0 waits for the package; the other stages start with it complete.
    if (stage > 0)
        materials->infos[5].state = KLScheduleMaterials::Complete;
    enter(101, 5);
    if (stage >= 1)
        QVERIFY(waitFor(kDetail, 1));
    if (stage >= 2) {
        last(kDetail)->respond(200, detailReply());
        QVERIFY(waitFor(kEnter, 1));
    }
    if (stage >= 3) {
        last(kEnter)->respond(200, keyReply("k"));
        QTRY_COMPARE(live.size(), 1);
    }
    QVERIFY(overlayShown());
    // The overlay's cancel button ends the entry at once.
    window->form()->btnCancelEnter->click();
    QVERIFY(!overlayShown());
    QCOMPARE(window->manager()->action().tchLessonId, 0);
    // The material source's work is cancelled for stages 0 to 2 but not once the signalling join
    // has started.
    QCOMPARE(materials->calls.contains("cancel"), stage < 3);
    // Whatever still arrives for the abandoned entry changes nothing.
    if (stage == 0)
        materials->report(5, KLScheduleMaterials::Complete, 1.f);
    if (stage == 1)
        last(kDetail)->respond(200, detailReply());
    if (stage == 2)
        last(kEnter)->respond(200, keyReply("k"));
    if (stage == 3)
        emit KLAgoraLiveNotify::instance().onAgoraImJoinSuccess();
    // Lets queued replies and deferred calls run before the checks.
    QTest::qWait(0);
    QCoreApplication::processEvents();
    // A detail answered after the cancel makes no key request, so stages 0 and 1 make none and
    // stages 2 and 3 only the one made before the cancel.
    QCOMPARE(server.requestCount(kEnter), stage >= 2 ? 1 : 0);
    // A join result after the cancel starts no class join; stage 3 keeps its one signalling join.
    QCOMPARE(live.size(), stage >= 3 ? 1 : 0);
    QVERIFY(!overlayShown());
    QVERIFY(!room);
    QVERIFY(questions.isEmpty());
}

void tst_KLMainWidgetManager::newEntryDropsTheOldOnesReplies()
{
    buildWindow(0);
    // Both packages are complete, so each entry goes straight to its detail request.
    materials->infos[5].state = KLScheduleMaterials::Complete;
    materials->infos[6].state = KLScheduleMaterials::Complete;
    enter(101, 5);
    QVERIFY(waitFor(kDetail, 1));
    QPointer<TestHttpExchange> first = last(kDetail);
    // A second entry while the first waits for its detail replaces it.
    enter(102, 6);
    QVERIFY(waitFor(kDetail, 2));
    QPointer<TestHttpExchange> second = last(kDetail);
    first->respond(200, detailReply());
    // The late reply for 101 is dropped: 102 still waits for its own detail.
    QTRY_VERIFY(!first || !first->isOpen());
    QTest::qWait(0);
    QCOMPARE(server.requestCount(kEnter), 0);
    // The overlay still shows the second entry's detail stage.
    QCOMPARE(overlayText(), QStringLiteral("Load lesson info ..."));
    second->respond(200, detailReply());
    QVERIFY(waitFor(kEnter, 1));
    // Only the second entry's detail makes a key request, and it is for 102.
    QCOMPARE(QJsonDocument::fromJson(lastBody(kEnter)).object().value("id").toInt(), 102);
}

void tst_KLMainWidgetManager::ownDownloadRequestDoesNotEndTheEntry()
{
    buildWindow(0);
    // Asking for the download cancels the running step of the same package, which reports it failed.
    materials->onSync = [this](int id) { materials->report(id, KLScheduleMaterials::Failed); };
    // Records tooltip events, to check that this failure shows no tooltip.
    BusRecorder tips({QStringLiteral("EVT_SHOW_TOOLTIPS")});
    enter(101, 5);
    // The entry is still pending after the failure from its own sync.
    QCOMPARE(window->manager()->action().tchLessonId, 101);
    QVERIFY(overlayShown());
    QVERIFY(tips.events.isEmpty());
    // Cleared before the real completion, so the report below does not fail again.
    materials->onSync = nullptr;
    materials->report(5, KLScheduleMaterials::Complete, 1.f);
    // Completion after the ignored failure goes on to the detail as usual.
    QVERIFY(waitFor(kDetail, 1));
}

void tst_KLMainWidgetManager::packageFailureEndsTheEntry()
{
    buildWindow(0);
    BusRecorder tips({QStringLiteral("EVT_SHOW_TOOLTIPS")});
    enter(101, 5);
    // A failure of a package other than the entry's own still shows the download tooltip.
    materials->report(9, KLScheduleMaterials::InfoFailed); // another package: a tooltip only
    QCOMPARE(tips.texts, QStringList{"PPT download failed"});
    QVERIFY(overlayShown());
    // The entry's own package failing shows the tooltip again and ends the entry without a
    // question.
    materials->report(5, KLScheduleMaterials::Failed);
    QCOMPARE(tips.texts.size(), 2);
    QVERIFY(!overlayShown());
    QCOMPARE(window->manager()->action().tchLessonId, 0);
    QVERIFY(questions.isEmpty());
}

void tst_KLMainWidgetManager::roomClosesFromItsOwnHandler()
{
    buildWindow(0);
    window->show();
    QVERIFY(enterUpToTheLiveJoin());
    QTRY_COMPARE(live.size(), 1);
    emit KLAgoraLiveNotify::instance().onAgoraImJoinSuccess();
    QVERIFY(room);
    QVERIFY(window->isHidden());
    // The close event carries an info text, which is shown as a question later, not from inside
    // the room's handler.
    room->leave(QStringLiteral("removed by staff"));
    QVERIFY(room); // still alive right after its handler: deleted on the event loop
    QVERIFY(room->afterLeave);
    QVERIFY(questions.isEmpty());
    // The main window comes back at once, during the dispatch.
    QVERIFY(!window->isHidden());
    // The question appears only after the event loop runs.
    QTRY_COMPARE(questions, QStringList{"removed by staff"});
    // The manager forgets the room at once; the QTRY below waits for its deferred deletion.
    QVERIFY(!window->manager()->classRoom());
    QTRY_VERIFY(!room);
}

void tst_KLMainWidgetManager::otherRoomActionsAreIgnored()
{
    buildWindow(0);
    // A room made before the entry; the hook returns this one, so the test holds its address for
    // the comparison below.
    auto* classroom = new FakeRoom;
    room = classroom;
    KLScheduleServices::hooks().openClassRoom = [classroom](int) -> QWidget* { return classroom; };
    QVERIFY(enterUpToTheLiveJoin());
    QTRY_COMPARE(live.size(), 1);
    emit KLAgoraLiveNotify::instance().onAgoraImJoinSuccess();
    // An action other than "close" leaves the classroom open.
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_ROOM_EVENT"),
                                                 MBAny(QStringLiteral(R"({"action":"open"})")));
    // A payload that is not JSON is ignored too.
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_ROOM_EVENT"), MBAny(QStringLiteral("not json")));
    // A payload of the wrong type is dropped, not thrown through the bus.
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_ROOM_EVENT"), MBAny(42));
    // Lets any deferred deletion run, so the checks below would see it.
    QCoreApplication::processEvents();
    QVERIFY(room);
    QCOMPARE(window->manager()->classRoom(), classroom);
    // A close with no "id" still closes the room.
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_ROOM_EVENT"),
                                                 MBAny(QStringLiteral(R"({"action":"close"})")));
    QVERIFY(questions.isEmpty()); // no "info", no message
    QTRY_VERIFY(!room);
}

void tst_KLMainWidgetManager::completePackageOpensThePreview()
{
    buildWindow(0);
    QStringList previews;
    // Records previews instead of opening a window.
    KLScheduleServices::hooks().runPreview = [&previews](const QString& path) { previews << path; };
    materials->infos[5].state = KLScheduleMaterials::Complete;
    materials->infos[5].htmlPath = QStringLiteral("/x/5/template.html");
    QVariantMap map{{"tchLessonId", 101}, {"materialId", 5}};
    // A complete package previews at once, without an entry or the overlay.
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_PREVIEW_COURSEWARE"), MBAny(map));
    QCOMPARE(previews, QStringList{"/x/5/template.html"});
    QCOMPARE(window->manager()->action().tchLessonId, 0);
    QVERIFY(!overlayShown());
    // A package still to fetch: the preview runs once it completes.
    map.insert("materialId", 6);
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_PREVIEW_COURSEWARE"), MBAny(map));
    // An incomplete package first shows the package stage of the overlay, as an entry does.
    QCOMPARE(overlayText(), QStringLiteral("Load PPT info ..."));
    materials->infos[6].htmlPath = QStringLiteral("/x/6/template.html");
    // Its htmlPath is set before the completion report, and the preview runs from that report.
    materials->report(6, KLScheduleMaterials::Complete, 1.f);
    QCOMPARE(previews.size(), 2);
    QCOMPARE(previews.last(), QStringLiteral("/x/6/template.html"));
}

void tst_KLMainWidgetManager::entryWaitsForTheLiveStart()
{
    // A token without an application id: the live engine is not started, and the user is told.
    buildWindow(0, QStringLiteral("no-app-id"));
    QCOMPARE(questions, QStringList{"Can't enter classroom now , suggest re-login ! "});
    QVERIFY(starts.isEmpty());
    QVERIFY(!window->manager()->isLiveStarted());
    // The entry itself still runs up to the join.
    QVERIFY(enterUpToTheLiveJoin());
    QTRY_COMPARE(overlayText(), QStringLiteral("Connect to Server ..."));
    // Processes pending events, so a deferred join would show up here.
    QCoreApplication::processEvents();
    QVERIFY(live.isEmpty());
    // Starting the live engine later runs the join that was waiting.
    window->manager()->onLiveStarted();
    QCOMPARE(live, QStringList{"joinIm(101,Greetings)"});
}

void tst_KLMainWidgetManager::clockReloadsWhenIdle()
{
    buildWindow(0);
    window->show();
    // The idle reload only runs for the active window, so the test waits for activation.
    QApplication::setActiveWindow(window.get());
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    KLMainWidgetManager* manager = window->manager();
    // The reload moments are read as server times; this is the server's time now.
    const qint64 first = KLAppConfig::instance()->getNowTime();
    manager->tick();
    // The first tick reloads, setting the last refresh to the current time.
    QCOMPARE(manager->lastRefresh(), first);
    QVERIFY(!window->form()->timeLabel->text().isEmpty());
    // 180000 ms later: exactly the limit, which the manager does not yet count as past.
    clock->advance(180000);
    manager->tick();
    QCOMPARE(manager->lastRefresh(), first); // not more than 180000 ms yet
    // 180001 ms is past the limit, but the shown overlay holds back the reload for now.
    clock->advance(1);
    window->form()->loadingWidget->show(); // an entry in progress: no reload, retried each tick
    manager->tick();
    QCOMPARE(manager->lastRefresh(), first);
    window->form()->loadingWidget->hide();
    // With the overlay hidden the next tick reloads and records the new time, first plus 180001.
    manager->tick();
    QCOMPARE(manager->lastRefresh(), first + 180001);
    // A server time that jumps backwards reloads too.
    clock->setServerTime(first);
    // A server time earlier than the last refresh also reloads, so lastRefresh drops back to
    // first.
    manager->tick();
    QCOMPARE(manager->lastRefresh(), first);
}

void tst_KLMainWidgetManager::multiOutputQuestion_data()
{
    // Each row: whether a multi-output device is possible here, the default output's name, the
    // answer given, whether the question is asked and whether the entry goes on.
    QTest::addColumn<bool>("possible");
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("entered");
    // With no such device possible, no question is asked and the entry goes on.
    QTest::newRow("no such device here") << false << "Built-in Output" << false << false << true;
    // With the multi-output device already the default output, no question is asked.
    QTest::newRow("multi-output in use") << true << "Multi-Output Device" << false << false << true;
    // Yes to the question lets the entry go on.
    QTest::newRow("other output, Yes") << true << "Built-in Output" << true << true << true;
    // No to the question cancels the entry before any sync.
    QTest::newRow("other output, No") << true << "Built-in Output" << false << true << false;
    // The name match is case sensitive, so the lower-case name still asks.
    QTest::newRow("lower case is another name") << true << "multi-output device" << false << true << false;
}

void tst_KLMainWidgetManager::multiOutputQuestion()
{
    QFETCH(bool, possible);
    QFETCH(QString, output);
    QFETCH(bool, yes);
    QFETCH(bool, asked);
    QFETCH(bool, entered);
    buildWindow(0);
    KLScheduleServices::hooks().multiOutputPossible = [possible] { return possible; };
    KLScheduleServices::hooks().defaultOutputName = [output] { return output; };
    // Overrides the init hook to give this row's answer.
    KLMessageBox::setAnswerHook([this, yes](const QString& text) {
        questions << text;
        return yes;
    });
    enter(101, 5);
    // The question comes synchronously within the pre-entry event.
    QCOMPARE(questions.size(), asked ? 1 : 0);
    if (asked)
        QVERIFY(questions.first().startsWith(QStringLiteral("The platform can`t record student`s audio")));
    QCOMPARE(window->manager()->action().tchLessonId, entered ? 101 : 0);
    // Entering syncs the package once; the No row makes no material calls.
    QCOMPARE(materials->calls.size(), entered ? 1 : 0);
}

void tst_KLMainWidgetManager::refusedListRepliesCacheNothing()
{
    buildWindow(1);
    // Role 1 makes the list delegate the student one, so the cast fits.
    auto* list = static_cast<KLStudentLessonListDelegate*>(window->manager()->listDelegate());
    // An explicit day; the checks look for that day in the cache.
    const QDate day(2027, 1, 4);
    list->refreshDate(day);
    QVERIFY(waitFor("/student/date/lesson/list.json", 1));
    // A refusal whose data does hold lesson 9.
    last("/student/date/lesson/list.json")
        ->respond(200,
                  R"({"status":"0","msg":"session expired","data":{"courseList":[{"lesson":{"tchLessonId":9}}]}})");
    // Waits until the reply is handled before checking the cache.
    QTRY_VERIFY(!list->isDayRequestPending());
    QVERIFY(!list->cache().contains(day));
    // The refused data gives no lesson to look up either.
    QCOMPARE(list->getLessonInfoByTchID(9), nullptr);
}

void tst_KLMainWidgetManager::refusedRepliesAreNotUsed_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QByteArray>("refused"); // the reply answered with "status" "0"; empty: none
    QTest::newRow("teacher, every reply accepted") << 0 << QByteArray();
    QTest::newRow("teacher week refused") << 0 << kWeek;
    QTest::newRow("teacher lesson detail refused") << 0 << kDetail;
    QTest::newRow("student, every reply accepted") << 1 << QByteArray();
    QTest::newRow("student class days refused") << 1 << kClassDays;
    QTest::newRow("student lesson detail refused") << 1 << kDetail;
    QTest::newRow("staff, course list accepted") << 3 << QByteArray();
    QTest::newRow("staff course list refused") << 3 << kCourses;
}

void tst_KLMainWidgetManager::refusedRepliesAreNotUsed()
{
    QFETCH(int, role);
    QFETCH(QByteArray, refused);
    BusRecorder bus({QStringLiteral("EVT_CLASS_TEA_DATE_LIST"), QStringLiteral("EVT_CLASS_DATE_LIST")});
    // Built after the recorder, so events from the first list load are caught.
    buildWindow(role);
    // The replies in the order the list asks for them; after a refused week no detail is asked for.
    const QList<QByteArray> order = role == 0   ? QList<QByteArray>{kWeek, kDetail}
                                    : role == 1 ? QList<QByteArray>{kClassDays, kDay, kDetail}
                                                : QList<QByteArray>{kCourses};
    for (const QByteArray& path : order) {
        QVERIFY(waitFor(path, 1));
        // Only the reply named by the row is refused; the others are accepted.
        last(path)->respond(200, listReply(path, path == refused ? QStringLiteral("0") : QStringLiteral("1")));
        // A refused week leaves no lesson to ask a detail for, so the loop stops there.
        if (path == refused && path == kWeek)
            break;
    }
    // Each reply has been handled once its request is no longer outstanding.
    if (role == 0) {
        auto* list = static_cast<KLTeacherLessonListDelegate*>(window->manager()->listDelegate());
        // Handled when no week request and no detail is outstanding.
        QTRY_VERIFY(!list->isWeekRequestPending() && list->pendingDetails() == 0);
        const KLAppLessonInfo* lesson = list->getLessonInfoByTchID(9);
        // A refused week gives no lesson and no week event; a refused detail keeps the lesson from
        // the week.
        QCOMPARE(lesson != nullptr, refused != kWeek);
        QCOMPARE(bus.events.contains("EVT_CLASS_TEA_DATE_LIST"), refused != kWeek);
        if (lesson) {
            // Without the detail the lesson keeps its week data: no users, no videos and not
            // regular.
            QCOMPARE(lesson->users.size(), refused == kDetail ? 0 : 2);
            QCOMPARE(lesson->videoFiles.size(), refused == kDetail ? 0 : 1);
            QCOMPARE(lesson->isRegular, refused != kDetail);
        }
    } else if (role == 1) {
        auto* list = static_cast<KLStudentLessonListDelegate*>(window->manager()->listDelegate());
        // All three student requests must be done.
        QTRY_VERIFY(!list->isClassDaysRequestPending() && !list->isDayRequestPending() && list->pendingDetails() == 0);
        // A refused class day list sends no class days event, but the day's lessons are still
        // asked for and found.
        QCOMPARE(bus.events.contains("EVT_CLASS_DATE_LIST"), refused != kClassDays);
        const KLAppLessonInfo* lesson = list->getLessonInfoByTchID(9);
        QVERIFY(lesson);
        // A refused detail leaves hasDetail false and no videos.
        QCOMPARE(lesson->hasDetail, refused != kDetail);
        QCOMPARE(lesson->videoFiles.size(), refused == kDetail ? 0 : 1);
    } else {
        auto* list = static_cast<KLSuperLessonListDelegate*>(window->manager()->listDelegate());
        // The staff list hides the overlay once its course list is handled.
        QTRY_VERIFY(window->form()->loadingWidget->isHidden());
        // An accepted course list gives one row; a refused one, none.
        QCOMPARE(list->model()->rowCount(), refused == kCourses ? 0 : 1);
    }
}

void tst_KLMainWidgetManager::teacherWeekHoldsEachLessonOnce()
{
    buildWindow(0);
    auto* list = static_cast<KLTeacherLessonListDelegate*>(window->manager()->listDelegate());
    // The first week request comes from building the window.
    QVERIFY(waitFor(kWeek, 1));
    // Twice in one reply: the first copy stays.
    last(kWeek)->respond(200,
                         weekReply({{9, QStringLiteral("First"), kSoon}, {9, QStringLiteral("Second"), kSoon + 1}}));
    // Within one reply, the first copy of lesson 9 wins and the second is dropped.
    QTRY_VERIFY(!list->isWeekRequestPending());
    // Again in the next week's reply, on another day: still the first copy, once.
    const QDate today = KLWeekCalendar::localDate(kNow);
    // Shows a date a week on, which makes a second week request.
    list->showWeekLessonByDate(today.addDays(7));
    QVERIFY(waitFor(kWeek, 2));
    // Lesson 9 again a week later, with the new lesson 10 on the same day.
    last(kWeek)->respond(200, weekReply({{9, QStringLiteral("Third"), kSoon + 7 * 86400000LL},
                                         {10, QStringLiteral("Other"), kSoon + 7 * 86400000LL}}));
    QTRY_VERIFY(!list->isWeekRequestPending());
    int copies = 0;
    // Counts the copies of lesson 9 over every cached day.
    for (const QVector<KLAppLessonInfo>& day : list->cache()) {
        for (const KLAppLessonInfo& info : day)
            copies += info.tchLessonId == 9 ? 1 : 0;
    }
    QCOMPARE(copies, 1);
    // The first copy's name and start stay, not the later copy's.
    QCOMPARE(list->getLessonInfoByTchID(9)->name, QStringLiteral("First"));
    QCOMPARE(list->getLessonInfoByTchID(9)->startTime, kSoon);
    // The lesson new in the second reply is added.
    QVERIFY(list->getLessonInfoByTchID(10));
}

void tst_KLMainWidgetManager::currentLessonsAnnouncedOnlyForToday_data()
{
    // The shown date as days from the server's today.
    QTest::addColumn<int>("dayOffset"); // the shown date, from the server's today
    QTest::addColumn<bool>("timeKnown");
    QTest::addColumn<bool>("announced");
    QTest::newRow("today") << 0 << true << true;
    QTest::newRow("yesterday") << -1 << true << false;
    QTest::newRow("a day next week") << 7 << true << false;
    // Today, but with the server time reset before the reply is handled: nothing is announced.
    QTest::newRow("today, server time unknown") << 0 << false << false;
}

void tst_KLMainWidgetManager::currentLessonsAnnouncedOnlyForToday()
{
    QFETCH(int, dayOffset);
    QFETCH(bool, timeKnown);
    QFETCH(bool, announced);
    buildWindow(0);
    auto* list = static_cast<KLTeacherLessonListDelegate*>(window->manager()->listDelegate());
    QVERIFY(waitFor(kWeek, 1));
    // An empty first week, so only the reply below can announce lesson 9.
    last(kWeek)->respond(200, weekReply({}));
    QTRY_VERIFY(!list->isWeekRequestPending());
    // Records from here, after the first week's reply has been handled.
    BusRecorder bus({QStringLiteral("EVT_CURLESSON_CHANGE")});
    // The lesson list goes to the day to show, which makes a second week request.
    list->refreshDate(KLWeekCalendar::localDate(kNow).addDays(dayOffset));
    QVERIFY(waitFor(kWeek, 2));
    if (!timeKnown)
        KLAppConfig::instance()->resetServerTime();
    // The lesson starts on the shown day, dayOffset days of 86400000 ms from kSoon.
    last(kWeek)->respond(200, weekReply({{9, QStringLiteral("Greetings"), kSoon + dayOffset * 86400000LL}}));
    QTRY_VERIFY(!list->isWeekRequestPending());
    // One current lesson event only when the shown day is today and the server time is known.
    QCOMPARE(bus.events.size(), announced ? 1 : 0);
    if (announced) {
        // The payload is a vector of maps, one map per current lesson.
        const auto lessons = bus.payloads.first().cast<QVector<QVariantMap>>();
        QCOMPARE(lessons.size(), 1);
        QCOMPARE(lessons.first().value("tchLessonId").toInt(), 9);
        // Material 5 comes from the week entry's courseware "[5]".
        QCOMPARE(lessons.first().value("materialId").toInt(), 5);
        QCOMPARE(lessons.first().value("name").toString(), QStringLiteral("Greetings"));
    }
}

void tst_KLMainWidgetManager::cacheDeletion_data()
{
    QTest::addColumn<bool>("yes");
    QTest::newRow("Yes") << true;
    QTest::newRow("No") << false;
}

void tst_KLMainWidgetManager::cacheDeletion()
{
    QFETCH(bool, yes);
    buildWindow(1);
    // Records the folder delete into the material calls, so its order against cancel and clear can
    // be checked.
    KLScheduleServices::hooks().runFolderDelete = [this](const QStringList& folders) {
        materials->calls << "delete(" + folders.join(',') + ")";
    };
    // Package 5 is not complete, so the entry waits for it and its overlay stays shown.
    enter(101, 5); // an entry waiting for its package
    QVERIFY(overlayShown());
    // Drops the sync call of the entry, leaving only the calls made by the cache deletion.
    materials->calls.clear();
    // Overrides the init hook to give this row's answer.
    KLMessageBox::setAnswerHook([this, yes](const QString& text) {
        questions << text;
        return yes;
    });
    window->form()->btnClearCaches->click();
    QCOMPARE(questions, QStringList{"Do you want to delete all ppt caches ?"});
    if (!yes) {
        // No leaves the package work and the entry as they were.
        QVERIFY(materials->calls.isEmpty());
        QVERIFY(overlayShown());
        QCOMPARE(window->manager()->action().tchLessonId, 101);
        return;
    }
    // The running work stops before the folders go; the packages are forgotten after, which ends the entry.
    QCOMPARE(materials->calls,
             (QStringList{"cancel", "delete(" + KLConfig::videoCachePath() + "," + KLConfig::materialBasePath() + ")",
                          "clear"}));
    QVERIFY(!overlayShown());
    // Forgetting the packages ends the waiting entry.
    QCOMPARE(window->manager()->action().tchLessonId, 0);
}

void tst_KLMainWidgetManager::anotherPackageCancelledByTheEntryIsToldFailed()
{
    buildWindow(0);
    // Asking for the download cancels another package's running step, which reports it failed.
    materials->onSync = [this](int) { materials->report(9, KLScheduleMaterials::Failed); };
    BusRecorder tips({QStringLiteral("EVT_SHOW_TOOLTIPS")});
    enter(101, 5);
    // The other package's failure is told by a tooltip.
    QCOMPARE(tips.texts, QStringList{"PPT download failed"});
    // The entry on package 5 is not ended by it.
    QCOMPARE(window->manager()->action().tchLessonId, 101);
    QVERIFY(overlayShown());
    QCOMPARE(overlayText(), QStringLiteral("Load PPT info ..."));
}

void tst_KLMainWidgetManager::cancelWithNothingPendingLeavesTheStaffOverlay()
{
    buildWindow(3);
    // Staff's course list request shows a generic loading overlay.
    QVERIFY(waitFor(kCourses, 1));
    QVERIFY(overlayShown());
    QCOMPARE(overlayText(), QStringLiteral("Loading..."));
    // A cancel with no entry pending leaves that overlay and cancels no package.
    window->form()->btnCancelEnter->click();
    QVERIFY(overlayShown());
    QCOMPARE(overlayText(), QStringLiteral("Loading..."));
    QVERIFY(materials->calls.isEmpty());
    last(kCourses)->respond(200, listReply(kCourses, QStringLiteral("1")));
    // The overlay goes only when the course list is answered.
    QTRY_VERIFY(!overlayShown());
}

void tst_KLMainWidgetManager::weekLoadsWhenTheTimeWasKnownBeforeTheWindow()
{
    // init() made the server time known before the window exists, as the login does.
    buildWindow(0);
    // Today as the server's time gives it, read the way the list reads it.
    const QDate today = KLWeekCalendar::localDate(KLAppConfig::instance()->getNowTime());
    auto* list = static_cast<KLTeacherLessonListDelegate*>(window->manager()->listDelegate());
    // The teacher list shows the server's today from its start.
    QCOMPARE(list->shownDate(), today);
    // And it asks for the week at once.
    QVERIFY(waitFor("/teacher/lesson/list.json", 1));
}

// The shared test main for the schedule tests runs this suite.
TOLVANE_SCHEDULE_TEST_MAIN(tst_KLMainWidgetManager)
#include "tst_klmainwidgetmanager.moc"
