#include "AgoraFakes.h"
#include "KLAgoraLiveNotify.h"
#include "KLAgoraTrafficLog.h"
#include "KLAppConfig.h"
#include "KLVideoItem.h"
#include "KLVideoViewDelegate.h"
#include "ScreenRecStandInSeam.h"
#include "WallFixture.h"
#include "WarningRecorder.h"

#include <QPushButton>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <functional>
#include <memory>

// A member floods the class with what it does in the media channel (joins and leaves, microphone and
// camera switches, audio levels), each reported by the engine from its own thread as the media SDK
// does: the wall shows the last of each, and the log takes the flood as counts, not a line each.

namespace {

using F = WallFixture;
// The i-th report of a flood, emitted on the engine's thread.
using Report = std::function<void(HYLiveObject& events, int i)>;
constexpr int kFewLines = 8;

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

private:
    std::unique_ptr<WallFixture> m_fixture;
};

void tst_KLVideoWallFlood::init()
{
    ScreenRecStandInSeam::reset();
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
    // fails without a display, and the class state's re-send).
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
        QCOMPARE(delay, KLVideoViewDelegate::kNotifySpacingMs);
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

// Without a display the class recording cannot start: a student that leaves and joins without end
// makes the teacher's machine try once per spacing, not once per join; another student's join still
// tries at once.
void tst_KLVideoWallFlood::failedRecordingRetriedOncePerSpacing()
{
    m_fixture->enter(F::kTeacher);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    qint64 nowMs = 5000;
    wall->setPacing([&nowMs] { return nowMs; }, [](int, std::function<void()>) {});
    const WarningRecorder log(WarningRecorder::Kinds::Everything);
    const auto attempts = [&log] { return log.lines().filter("start record video").size(); };
    const QString member = QString::number(F::kStudentA);
    const Report joinAndLeave = [member](HYLiveObject& events, int i) {
        if (i % 2 == 0)
            emit events.onLiveJoinSuccess(member);
        else
            emit events.onLiveUserLeave(member);
    };
    QVERIFY(flood(2001, joinAndLeave));
    QCOMPARE(attempts(), 1);
    QVERIFY(!wall->isRecording());
    nowMs += KLVideoViewDelegate::kRecordRetrySpacingMs - 1;
    QVERIFY(flood(2001, joinAndLeave));
    QCOMPARE(attempts(), 1);
    nowMs += 1;
    QVERIFY(flood(2001, joinAndLeave));
    QCOMPARE(attempts(), 2);
    // A clock that went back does not hold the next attempt off.
    nowMs = 0;
    QVERIFY(flood(1, joinAndLeave));
    QCOMPARE(attempts(), 3);
    // Another student's join tries again at once, and then that student's joins are held off.
    const QString other = QString::number(F::kStudentB);
    QVERIFY(flood(2001, [other](HYLiveObject& events, int i) {
        if (i % 2 == 0)
            emit events.onLiveJoinSuccess(other);
        else
            emit events.onLiveUserLeave(other);
    }));
    QCOMPARE(attempts(), 4);
}

QTEST_MAIN(tst_KLVideoWallFlood)
#include "tst_klvideowallflood.moc"
