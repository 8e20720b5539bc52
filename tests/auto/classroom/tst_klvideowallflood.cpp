#include "AgoraFakes.h"
#include "KLAgoraLiveNotify.h"
#include "KLAgoraTrafficLog.h"
#include "KLAppConfig.h"
#include "KLToolTipView.h"
#include "KLVideoItem.h"
#include "KLVideoViewDelegate.h"
#include "ScreenRecStandInSeam.h"
#include "WallFixture.h"
#include "WarningRecorder.h"
#include "libmedia.h"

#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

// A member floods the class with what it does in the media channel (joins and leaves, microphone and
// camera switches, audio levels), each reported by the engine from its own thread as the media SDK
// does: the wall shows the last of each, and the log takes the flood as counts, not a line each.

namespace {

using F = WallFixture;
// The i-th report of a flood, emitted on the engine's thread.
using Report = std::function<void(HYLiveObject& events, int i)>;
constexpr int kFewLines = 8;
// After a failed start of the class recording, the next try comes 10 s later at the earliest.
constexpr int kRetrySpacingMs = 10000;
// A join's re-send of the class state comes 1 s after the one before at the earliest.
constexpr int kResendSpacingMs = 1000;

bool isOnline(int uid)
{
    return KLAppConfig::instance()->getRoomUser(uid).online;
}

// The level the tile's volume icon shows, 1 to 8; 0 without one.
int shownLevel(const KLVideoItem* item)
{
    const auto* mic = item->findChild<QPushButton*>("btnVoiceQuality");
    const QString style = mic == nullptr ? QString() : mic->styleSheet();
    const int at = style.indexOf("icon_yinliang_on_");
    return at < 0 ? 0 : style.mid(at + 17, 1).toInt();
}

// Emits count reports on a thread of its own and waits until the main thread has taken them all: a
// report the control passes on at once (a network quality) follows the flood, in order behind it.
bool flood(int count, const Report& report)
{
    HYLiveObject& events = F::engine().events;
    QSignalSpy done(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraLiveNetworkQuality);
    std::unique_ptr<QThread> sdk(QThread::create([&events, count, report] {
        for (int i = 0; i < count; ++i)
            report(events, i);
        emit events.onLiveNetworkQuality(6);
    }));
    sdk->start();
    const bool arrived = done.wait(120000) || done.count() > 0;
    return sdk->wait(120000) && arrived;
}

// Calls of the screen recorder's start since the last clear.
int recorderStarts()
{
    const std::vector<ScreenRecStandInSeam::Call> calls = ScreenRecStandInSeam::calls();
    return int(std::count_if(calls.cbegin(), calls.cend(), [](const ScreenRecStandInSeam::Call& call) {
        return call.name == "libmedia_start_record";
    }));
}

// The wall's clock and timers in simulated time: a task runs when the clock reaches its time, in the
// order the tasks were given; afterTask is called after each.
class SimulatedTime
{
public:
    explicit SimulatedTime(qint64 nowMs) : m_nowMs(nowMs) {}
    ~SimulatedTime()
    {
        for (const QPointer<KLVideoViewDelegate>& wall : qAsConst(m_walls)) {
            if (!wall.isNull())
                wall->setPacing(nullptr, nullptr);
        }
    }
    SimulatedTime(const SimulatedTime&) = delete;
    SimulatedTime& operator=(const SimulatedTime&) = delete;

    void install(KLVideoViewDelegate* wall)
    {
        m_walls.append(wall);
        wall->setPacing(
            [this] { return m_nowMs; },
            [this](int delayMs, std::function<void()> task) { m_due.emplace(m_nowMs + delayMs, std::move(task)); });
    }
    qint64 nowMs() const { return m_nowMs; }
    // Moves the clock to atMs, running every task due by then at its own time.
    void runUntil(qint64 atMs, const std::function<void()>& afterTask = {})
    {
        while (!m_due.empty() && m_due.begin()->first <= atMs) {
            const auto first = m_due.begin();
            m_nowMs = std::max(m_nowMs, first->first);
            const std::function<void()> task = first->second;
            m_due.erase(first);
            task();
            if (afterTask)
                afterTask();
        }
        m_nowMs = atMs;
    }
    // A clock that goes back (or jumps) runs nothing.
    void setNow(qint64 nowMs) { m_nowMs = nowMs; }
    // The tasks of a wall that is gone.
    void drop() { m_due.clear(); }

private:
    qint64 m_nowMs;
    QList<QPointer<KLVideoViewDelegate>> m_walls;
    std::multimap<qint64, std::function<void()>> m_due;
};

// A student's leave and join, as the wall hears of them.
void leaveAndJoin(int uid)
{
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserLeave(uid);
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(uid);
}

// The log lines that name uid.
QStringList linesAbout(const QStringList& lines, int uid)
{
    return lines.filter(QRegularExpression(QString("\\b%1\\b").arg(uid)));
}

} // namespace

Q_DECLARE_METATYPE(Report)

class tst_KLVideoWallFlood : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void lastReportWinsAndTheLogCounts_data();
    void lastReportWinsAndTheLogCounts();
    void aMembersLevelAndMuteSeenByTheClass();
    void joinFloodCostsOneStateResendPerSpacing_data();
    void joinFloodCostsOneStateResendPerSpacing();
    void failedRecordingRetriedOncePerSpacing();
    void failedRecordingSpacedForTheWholeClass_data();
    void failedRecordingSpacedForTheWholeClass();
    void recordingFailedAfterWaitingForTheWindowIsSpaced();
    void leftClassStartsNoRecording();
    void newClassStartsTheRecordingAfresh();

private:
    std::unique_ptr<WallFixture> m_fixture;
};

void tst_KLVideoWallFlood::init()
{
    // The class recording's start fails as on a machine without a display, whether this one has one or
    // not (with one, the recorder would wait for a classroom window the offscreen form never shows).
    ScreenRecStandInSeam::reset();
    ScreenRecStandInSeam::recordCalls(true);
    ScreenRecStandInSeam::refuseCall("libmedia_start_record", LIBMEDIA_ERR_NO_DISPLAY);
    ScreenRecStandInSeam::refuseCall("libmedia_stop_record", LIBMEDIA_OK);
    m_fixture = std::make_unique<WallFixture>();
    KLAgoraTrafficLog::instance().discard();
    // One interval for the whole test, however slow the machine.
    KLAgoraTrafficLog::instance().setIntervalMs(3600 * 1000);
}

void tst_KLVideoWallFlood::cleanup()
{
    m_fixture.reset();
    KLAgoraTrafficLog::instance().discard();
    KLAgoraTrafficLog::instance().setIntervalMs(KLAgoraTrafficLog::kIntervalMs);
    ScreenRecStandInSeam::reset();
}

void tst_KLVideoWallFlood::lastReportWinsAndTheLogCounts_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<Report>("report");
    QTest::addColumn<bool>("online");
    QTest::addColumn<QString>("tile"); // WallFixture::tileState
    QTest::addColumn<QString>("counts");

    const QString member = QString::number(F::kStudentA);
    const auto joinAndLeave = [member](HYLiveObject& events, int i) {
        if (i % 2 == 0)
            emit events.onLiveJoinSuccess(member);
        else
            emit events.onLiveUserLeave(member);
    };
    QTest::newRow("joins and leaves ending on a join")
        << 4001 << Report(joinAndLeave) << true << "mic on, pen off, reward X0, hand hidden, visible"
        << "joined the media channel x2001; left the media channel x2000";
    QTest::newRow("joins and leaves ending on a leave")
        << 4000 << Report(joinAndLeave) << false << "mic on, pen off, reward X0, hand hidden, hidden"
        << "joined the media channel x2000; left the media channel x2000";
    // The member is in the channel first; then it switches as fast as it can.
    const auto switching = [member](int kind) {
        return [member, kind](HYLiveObject& events, int i) {
            if (i == 0)
                emit events.onLiveJoinSuccess(member);
            else
                emit events.onLiveDeviceMute(member, kind, i % 2 == 1);
        };
    };
    QTest::newRow("microphone switches ending muted")
        << 4002 << Report(switching(1)) << true << "mic off, pen off, reward X0, hand hidden, visible"
        << "joined the media channel x1; muted the microphone x2001; unmuted the microphone x2000";
    QTest::newRow("microphone switches ending unmuted")
        << 4001 << Report(switching(1)) << true << "mic on, pen off, reward X0, hand hidden, visible"
        << "joined the media channel x1; muted the microphone x2000; unmuted the microphone x2000";
    QTest::newRow("camera switches ending off")
        << 4002 << Report(switching(3)) << true << "mic on, pen off, reward X0, hand hidden, visible"
        << "joined the media channel x1; turned the camera off x2001; turned the camera on x2000";
    QTest::newRow("audio levels") << 4001 << Report([member](HYLiveObject& events, int i) {
        if (i == 0)
            emit events.onLiveJoinSuccess(member);
        else
            emit events.onLiveVolumeChange(member, i % 101);
    }) << true << "mic on, pen off, reward X0, hand hidden, visible"
                                  << "audio level x4000; joined the media channel x1";
    QTest::newRow("everything at once") << 8000 << Report([member](HYLiveObject& events, int i) {
        switch (i % 4) {
        case 0: emit events.onLiveJoinSuccess(member); break;
        case 1: emit events.onLiveDeviceMute(member, 1, i % 8 == 1); break;
        case 2: emit events.onLiveVolumeChange(member, 50); break;
        default: emit events.onLiveUserLeave(member); break;
        }
    }) << false << "mic on, pen off, reward X0, hand hidden, hidden"
                                        << "audio level x2000; joined the media channel x2000; "
                                           "left the media channel x2000; muted the microphone x1000; "
                                           "unmuted the microphone x1000";
}

// The teacher's machine, where the issue was seen: a student floods each kind.
void tst_KLVideoWallFlood::lastReportWinsAndTheLogCounts()
{
    QFETCH(int, count);
    QFETCH(Report, report);

    m_fixture->enter(F::kTeacher);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    // Time stands still: what the wall paces happens once (here the class recording's start, which
    // fails, and the class state's re-send).
    wall->setPacing([] { return qint64(5000); }, [](int, std::function<void()>) {});
    const WarningRecorder log(WarningRecorder::Kinds::Everything);
    QVERIFY(flood(count, report));

    // The flood itself adds no line at all (the class recording started at the first join says so).
    QVERIFY2(log.lines().size() <= kFewLines, qPrintable(log.lines().mid(0, 2 * kFewLines).join('\n')));
    QTEST(isOnline(F::kStudentA), "online");
    QTEST(m_fixture->tileState(F::kStudentA), "tile");
    // Nothing of the flood in the log until the interval ends, then one line of counts.
    const QStringList during = linesAbout(log.lines(), F::kStudentA);
    QVERIFY2(during.isEmpty(), qPrintable(during.mid(0, 3).join('\n')));
    KLAgoraTrafficLog::instance().flush();
    const QStringList after = linesAbout(log.lines(), F::kStudentA);
    QCOMPARE(after.size(), 1);
    const QString line = after.first();
    QVERIFY2(line.startsWith(QString("class messages of %1 in ").arg(F::kStudentA)), qPrintable(line));
    QFETCH(QString, counts);
    QVERIFY2(line.endsWith(": " + counts), qPrintable(line));
}

// The legitimate paths the flood must leave working: a member's level and switch reach its tile, and
// its join and leave are counted.
void tst_KLVideoWallFlood::aMembersLevelAndMuteSeenByTheClass()
{
    m_fixture->enter(F::kStudentB);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    const QString member = QString::number(F::kTeacher);
    const WarningRecorder log(WarningRecorder::Kinds::Everything);
    QVERIFY(flood(4, [member](HYLiveObject& events, int i) {
        switch (i) {
        case 0: emit events.onLiveJoinSuccess(member); break;
        case 1: emit events.onLiveVolumeChange(member, 100); break;
        case 2: emit events.onLiveDeviceMute(member, 1, true); break;
        default: emit events.onLiveVolumeChange(member, 40); break;
        }
    }));
    QCOMPARE(m_fixture->tileState(F::kTeacher), "mic off, pen off, reward X0, hand hidden, visible");
    QCOMPARE(shownLevel(wall->videoItem(F::kTeacher)), 2);
    QVERIFY(flood(2, [member](HYLiveObject& events, int i) {
        if (i == 0)
            emit events.onLiveDeviceMute(member, 1, false);
        else
            emit events.onLiveVolumeChange(member, 100);
    }));
    QCOMPARE(m_fixture->tileState(F::kTeacher), "mic on, pen off, reward X0, hand hidden, visible");
    QCOMPARE(shownLevel(wall->videoItem(F::kTeacher)), 3);
    QVERIFY(flood(1, [member](HYLiveObject& events, int) { emit events.onLiveUserLeave(member); }));
    QCOMPARE(m_fixture->tileState(F::kTeacher), "mic on, pen off, reward X0, hand hidden, hidden");
    QVERIFY(!isOnline(F::kTeacher));

    KLAgoraTrafficLog::instance().flush();
    const QStringList lines = linesAbout(log.lines(), F::kTeacher);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().endsWith(": audio level x3; joined the media channel x1; left the media channel x1; "
                                    "muted the microphone x1; unmuted the microphone x1"),
             qPrintable(lines.first()));
}

void tst_KLVideoWallFlood::joinFloodCostsOneStateResendPerSpacing_data()
{
    QTest::addColumn<int>("own");
    QTest::addColumn<int>("joins");
    QTest::addColumn<int>("batchesAtOnce");
    QTest::addColumn<int>("batchesLater");

    QTest::newRow("one join") << F::kTeacher << 1 << 1 << 0;
    QTest::newRow("a second join within the spacing") << F::kTeacher << 2 << 1 << 1;
    QTest::newRow("flood of joins on the teacher's machine") << F::kTeacher << 2000 << 1 << 1;
    QTest::newRow("flood of joins on another student's machine") << F::kStudentB << 2000 << 1 << 1;
}

// Every client tells a newcomer the stored class state, to the whole channel: a member that leaves
// and joins without end must not make each client send a batch per join (the service would hold the
// teacher's page turns back behind its own limit). One batch at once, one when the spacing is over,
// and that last one comes after the last join.
void tst_KLVideoWallFlood::joinFloodCostsOneStateResendPerSpacing()
{
    QFETCH(int, own);
    QFETCH(int, joins);
    const QVariantMap state{
        {"class/roomId", "3456"}, {"class/micDisList", "1009,1000"}, {"class/paintEnaList", "1001"}};
    constexpr int kBatch = 3; // two OpenVolume, one CanDoodle

    // The class recording starts at the first join, so only the re-sends wait.
    ScreenRecStandInSeam::refuseCall("libmedia_start_record", LIBMEDIA_OK);
    m_fixture->enter(own, state);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    QList<std::function<void()>> later;
    QList<int> delays;
    wall->setPacing([] { return qint64(5000); },
                    [&](int delayMs, std::function<void()> task) {
                        delays.append(delayMs);
                        later.append(std::move(task));
                    });
    m_fixture->clearSent();
    const QString member = QString::number(F::kStudentA);
    QVERIFY(flood(2 * joins - 1, [member](HYLiveObject& events, int i) {
        if (i % 2 == 0)
            emit events.onLiveJoinSuccess(member);
        else
            emit events.onLiveUserLeave(member);
    }));
    QTEST(int(m_fixture->sent().size() / kBatch), "batchesAtOnce");
    QCOMPARE(m_fixture->sent().size() % kBatch, 0);
    QTEST(int(later.size()), "batchesLater");
    for (int delay : qAsConst(delays))
        QCOMPARE(delay, kResendSpacingMs);
    for (const auto& task : qAsConst(later))
        task();
    QFETCH(int, batchesAtOnce);
    QFETCH(int, batchesLater);
    QCOMPARE(m_fixture->sent().size(), (batchesAtOnce + batchesLater) * kBatch);
    QCOMPARE(m_fixture->sent().mid(0, kBatch),
             (QStringList{R"(0 {"contentType":"OpenVolume","open":0,"userId":1009})",
                          R"(0 {"contentType":"OpenVolume","open":0,"userId":1000})",
                          R"(0 {"contentType":"CanDoodle","open":1,"userId":1001})"}));
}

// The class recording cannot start: a student that leaves and joins without end makes the teacher's
// machine try once per spacing, not once per join, and another student's join waits as well; what
// joined within the spacing is served by one start when it is over.
void tst_KLVideoWallFlood::failedRecordingRetriedOncePerSpacing()
{
    m_fixture->enter(F::kTeacher);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    SimulatedTime time(5000);
    time.install(wall);
    const auto joinAndLeave = [](int uid) {
        const QString member = QString::number(uid);
        return [member](HYLiveObject& events, int i) {
            if (i % 2 == 0)
                emit events.onLiveJoinSuccess(member);
            else
                emit events.onLiveUserLeave(member);
        };
    };
    QVERIFY(flood(2001, joinAndLeave(F::kStudentA)));
    QCOMPARE(recorderStarts(), 1);
    QVERIFY(!wall->isRecording());
    time.runUntil(time.nowMs() + kRetrySpacingMs - 1);
    QVERIFY(flood(2001, joinAndLeave(F::kStudentA)));
    QCOMPARE(recorderStarts(), 1);
    QVERIFY(flood(2001, joinAndLeave(F::kStudentB)));
    QCOMPARE(recorderStarts(), 1);
    // The end of the spacing: one start for all of them.
    time.runUntil(time.nowMs() + 1);
    QCOMPARE(recorderStarts(), 2);
    QVERIFY(flood(2001, joinAndLeave(F::kStudentA)));
    QVERIFY(flood(2001, joinAndLeave(F::kStudentB)));
    QCOMPARE(recorderStarts(), 2);
    // A clock that went back does not hold the next attempt off.
    time.setNow(0);
    QVERIFY(flood(1, joinAndLeave(F::kStudentB)));
    QCOMPARE(recorderStarts(), 3);
}

void tst_KLVideoWallFlood::failedRecordingSpacedForTheWholeClass_data()
{
    QTest::addColumn<int>("students");
    QTest::addColumn<int>("stepMs"); // from one student's leave and join to the next one's

    QTest::newRow("two students in turn, every 100 ms") << 2 << 100;
    QTest::newRow("three students in turn, every 100 ms") << 3 << 100;
    QTest::newRow("two students in turn, every 3 s") << 2 << 3000;
    QTest::newRow("three students in turn, every 7 s") << 3 << 7000;
    QTest::newRow("two students in turn, every 10 s") << 2 << 10000;
    QTest::newRow("three students in turn, every 13 s") << 3 << 13000;
}

// Students take turns leaving and joining for a long time while the recording cannot start: the class
// tries at most once per spacing, whoever joins, and a join within the spacing still gets its try once
// the spacing is over. Then the recorder works again: the next try starts the recording, and the
// joins that follow never start it a second time.
void tst_KLVideoWallFlood::failedRecordingSpacedForTheWholeClass()
{
    QFETCH(int, students);
    QFETCH(int, stepMs);
    constexpr int kStudentC = 1025; // role 1
    constexpr qint64 kFloodMs = 10 * 60 * 1000;

    m_fixture->enter(F::kTeacher);
    KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
    room.users.append(F::member(kStudentC, "Cy"));
    KLAppConfig::instance()->setRoomInfo(room);
    const QList<int> turns = QList<int>{F::kStudentA, F::kStudentB, kStudentC}.mid(0, students);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    SimulatedTime time(5000);
    time.install(wall);
    QList<qint64> startsAt; // simulated times of the recorder's starts
    const auto noteStarts = [&startsAt, &time] {
        for (int n = recorderStarts(); n > 0; --n)
            startsAt.append(time.nowMs());
        ScreenRecStandInSeam::clearCalls();
    };
    // A start too soon ends the turns at once: a wall that starts on every join would take long.
    const auto tooSoon = [&startsAt] {
        const int n = startsAt.size();
        return n > 1 && startsAt.at(n - 1) - startsAt.at(n - 2) < kRetrySpacingMs;
    };
    const auto takeTurns = [&](qint64 untilMs) {
        for (int i = 0; time.nowMs() + stepMs <= untilMs && !tooSoon(); ++i) {
            time.runUntil(time.nowMs() + stepMs, noteStarts);
            leaveAndJoin(turns.at(i % turns.size()));
            noteStarts();
        }
    };

    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(turns.first());
    noteStarts();
    QCOMPARE(startsAt, QList<qint64>{5000});
    takeTurns(time.nowMs() + kFloodMs);
    QVERIFY(!wall->isRecording());
    // Never two failed starts within a spacing, and never a spacing with joins left without a try.
    QVERIFY2(startsAt.size() >= kFloodMs / (kRetrySpacingMs + stepMs), qPrintable(QString::number(startsAt.size())));
    for (int i = 1; i < startsAt.size(); ++i) {
        const qint64 gapMs = startsAt.at(i) - startsAt.at(i - 1);
        QVERIFY2(gapMs >= kRetrySpacingMs && gapMs <= kRetrySpacingMs + stepMs,
                 qPrintable(QString("start %1 came %2 ms after the one before").arg(i).arg(gapMs)));
    }

    // The recorder works again: the first try after the spacing starts the recording.
    ScreenRecStandInSeam::refuseCall("libmedia_start_record", LIBMEDIA_OK);
    const qint64 lastFailedMs = startsAt.last();
    const int failedStarts = startsAt.size();
    takeTurns(time.nowMs() + kFloodMs);
    QVERIFY(wall->isRecording());
    QCOMPARE(startsAt.size(), failedStarts + 1);
    QVERIFY2(startsAt.last() >= lastFailedMs + kRetrySpacingMs &&
                 startsAt.last() <= lastFailedMs + kRetrySpacingMs + stepMs,
             qPrintable(QString::number(startsAt.last() - lastFailedMs)));
}

// A start that waited for the window and then failed opens the spacing as one that failed at once.
void tst_KLVideoWallFlood::recordingFailedAfterWaitingForTheWindowIsSpaced()
{
    ScreenRecStandInSeam::refuseCall("libmedia_start_record", LIBMEDIA_ERR_NO_WINDOW);
    m_fixture->enter(F::kTeacher);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    SimulatedTime time(5000);
    time.install(wall);
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(F::kStudentA);
    QCOMPARE(recorderStarts(), 1);
    // While the recorder waits for the window, joins leave it alone.
    time.runUntil(40000);
    leaveAndJoin(F::kStudentB);
    QCOMPARE(recorderStarts(), 1);
    // The recorder's next look for the window fails for good.
    ScreenRecStandInSeam::refuseCall("libmedia_start_record", LIBMEDIA_ERR_ENCODER);
    QWidget* column = m_fixture->formWidget("widgetLeft");
    QTRY_COMPARE_WITH_TIMEOUT(column->findChildren<KLToolTipView*>().size(), 1, 60000);
    QCOMPARE(recorderStarts(), 2);
    leaveAndJoin(F::kStudentA);
    leaveAndJoin(F::kStudentB);
    time.runUntil(40000 + kRetrySpacingMs - 1);
    QCOMPARE(recorderStarts(), 2);
    time.runUntil(40000 + kRetrySpacingMs);
    QCOMPARE(recorderStarts(), 3);
    QVERIFY(!wall->isRecording());
}

// The class was left while a join waited for the end of the spacing: nothing starts afterwards.
void tst_KLVideoWallFlood::leftClassStartsNoRecording()
{
    m_fixture->enter(F::kTeacher);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    SimulatedTime time(5000);
    time.install(wall);
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(F::kStudentA);
    leaveAndJoin(F::kStudentB);
    QCOMPARE(recorderStarts(), 1);
    ScreenRecStandInSeam::refuseCall("libmedia_start_record", LIBMEDIA_OK);
    wall->disponse();
    time.runUntil(5000 + 3 * kRetrySpacingMs);
    leaveAndJoin(F::kStudentA);
    QCOMPARE(recorderStarts(), 1);
    QVERIFY(!wall->isRecording());
}

// Entering the class again (a new classroom window, with a new wall) starts the recording at the first
// student's join, however recently the last class's start failed.
void tst_KLVideoWallFlood::newClassStartsTheRecordingAfresh()
{
    m_fixture->enter(F::kTeacher);
    SimulatedTime time(5000);
    time.install(m_fixture->makeWall());
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(F::kStudentA);
    leaveAndJoin(F::kStudentB);
    QCOMPARE(recorderStarts(), 1);
    m_fixture->wall()->disponse();
    time.drop();

    ScreenRecStandInSeam::refuseCall("libmedia_start_record", LIBMEDIA_OK);
    time.runUntil(6000);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    time.install(wall);
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(F::kStudentB);
    QCOMPARE(recorderStarts(), 2);
    QVERIFY(wall->isRecording());
    // And the new class's recording is not started twice.
    leaveAndJoin(F::kStudentA);
    time.runUntil(6000 + 2 * kRetrySpacingMs);
    leaveAndJoin(F::kStudentB);
    QCOMPARE(recorderStarts(), 2);
}

QTEST_MAIN(tst_KLVideoWallFlood)
#include "tst_klvideowallflood.moc"
