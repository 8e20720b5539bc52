/*
 * Checks the live service's event log by catching every message logged under the
 * "tolvane.devcloud.live" category into a list instead of printing it, then counting the lines
 * that contain an expected part. init installs the catching handler before each row and cleanup
 * restores the one it replaced afterwards. Each row starts its own service, connects clients
 * through the fixture helpers, sends protocol messages and waits for the matching lines. The flood
 * test replaces the service's clock so the 10 s window moves only when the test advances it.
 */
#include "LiveFixture.h"
#include "LiveTestClient.h"

#include "LiveService.h"

#include <QTest>

#include <algorithm>
#include <memory>

using liveproto::Kind;
using namespace LiveFixture;

// The live service logs a line for each join, leave and mute change on either endpoint, so a pulled log
// tells when each member came, went and opened its microphone; a member that changes more than 20 times
// in 10 s gets its first 20 lines and then one line counting the rest.

namespace {

// The channel every row uses, which is why each expected line ends in "lesson".
const QString kChannel = QStringLiteral("lesson");

// Points at the running test's m_lines only between init and cleanup; while it is null, every
// message is passed on.
QStringList* g_lines = nullptr;
// The handler that was installed before init; messages outside the live category still reach it.
QtMessageHandler g_previous = nullptr;

// Keeps live-category messages and returns without passing them on, so they are counted and not
// printed; every other message goes to the earlier handler.
void keepLiveLines(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (g_lines != nullptr && context.category != nullptr &&
        QLatin1String(context.category) == QLatin1String("tolvane.devcloud.live")) {
        g_lines->append(message);
        return;
    }
    g_previous(type, context, message);
}

// Matches by substring, so one part can match several lines; a test asking for a count of 1 means
// exactly one captured line contains the part.
int countOf(const QStringList& lines, const QString& part)
{
    return int(std::count_if(lines.begin(), lines.end(), [&](const QString& line) { return line.contains(part); }));
}

QJsonObject mutes(bool audioMuted, bool videoMuted)
{
    return QJsonObject{{QStringLiteral("audioMuted"), audioMuted}, {QStringLiteral("videoMuted"), videoMuted}};
}

} // namespace

// QtTest calls init and cleanup around every data row, so each row starts with an empty capture.
class tst_LiveEventLog : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void normalClassEventsAreEachALine_data();
    void normalClassEventsAreEachALine();
    void floodIsLoggedUpToTheBoundThenCounted_data();
    void floodIsLoggedUpToTheBoundThenCounted();

private:
    QStringList m_lines;
};

void tst_LiveEventLog::init()
{
    m_lines.clear();
    g_lines = &m_lines;
    g_previous = qInstallMessageHandler(keepLiveLines);
}

void tst_LiveEventLog::cleanup()
{
    qInstallMessageHandler(g_previous);
    g_lines = nullptr;
}

void tst_LiveEventLog::normalClassEventsAreEachALine_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("line"); // a part of the line it makes
    QTest::newRow("media join") << "media join" << "uid 1001 joined lesson";
    QTest::newRow("media join muted") << "media join muted" << "uid 1001 joined lesson on /rtc 127.0.0.1";
    QTest::newRow("media leave") << "media leave" << "uid 1001 left lesson";
    QTest::newRow("media drop") << "media drop" << "uid 1001 dropped out of lesson";
    QTest::newRow("microphone opened") << "microphone opened" << "uid 1001 audio open, video muted in lesson";
    QTest::newRow("camera opened") << "camera opened" << "uid 1001 audio muted, video open in lesson";
    QTest::newRow("signalling login") << "signalling login" << "account 1001 logged in on /signaling";
    QTest::newRow("signalling logout") << "signalling logout" << "account 1001 logged out";
    QTest::newRow("channel join") << "channel join" << "account 1001 joined lesson";
    QTest::newRow("channel leave") << "channel leave" << "account 1001 left lesson";
}

void tst_LiveEventLog::normalClassEventsAreEachALine()
{
    QFETCH(QString, event);
    QFETCH(QString, line);
    auto service = startService();
    QVERIFY(service);
    // The rows that open a microphone or camera need an RTC member, so the teacher and student
    // join media for those rows just as for the media rows.
    const bool media = event.startsWith(QLatin1String("media")) || event.contains(QLatin1String("opened"));
    auto teacher = media ? joined(*service, kChannel, 1000) : inChannel(*service, QStringLiteral("1000"), kChannel);
    QVERIFY(teacher);

    std::unique_ptr<LiveTestClient> student;
    // The login row stops at logging in, so its expected line comes from that step; in the join
    // rows, the joining step itself makes the line.
    if (event == QLatin1String("signalling login")) {
        student = loggedIn(*service, QStringLiteral("1001"));
    } else if (media) {
        student = joined(*service, kChannel, 1001, true, true);
    } else {
        student = inChannel(*service, QStringLiteral("1001"), kChannel);
    }
    QVERIFY(student);
    // The two join rows and the login row send nothing more.
    if (event == QLatin1String("media leave")) {
        student->send(Kind::RtcLeave, QJsonObject());
    } else if (event == QLatin1String("media drop")) {
        // Destroying the client closes its connection without an RtcLeave, which this row expects
        // to be logged as a drop rather than a leave.
        student.reset();
    } else if (event == QLatin1String("microphone opened")) {
        student->send(Kind::RtcMuteState, mutes(false, true));
    } else if (event == QLatin1String("camera opened")) {
        student->send(Kind::RtcMuteState, mutes(true, false));
    } else if (event == QLatin1String("signalling logout")) {
        student->send(Kind::SigLogout, QJsonObject());
    } else if (event == QLatin1String("channel leave")) {
        student->send(Kind::SigChannelLeave, QJsonObject{{QStringLiteral("channel"), kChannel}});
    }
    // Waits until exactly one line matches and prints all captured lines if it never does.
    QTRY_VERIFY2(countOf(m_lines, line) == 1, qPrintable(m_lines.join(QLatin1Char('\n'))));
    // Nothing is counted as left out.
    QCOMPARE(countOf(m_lines, QStringLiteral("more joins, leaves and mute changes")), 0);
}

void tst_LiveEventLog::floodIsLoggedUpToTheBoundThenCounted_data()
{
    QTest::addColumn<bool>("media");
    QTest::newRow("media mute changes") << true;
    QTest::newRow("signalling channel joins and leaves") << false;
}

void tst_LiveEventLog::floodIsLoggedUpToTheBoundThenCounted()
{
    QFETCH(bool, media);
    constexpr int kChanges = 100;
    auto service = startService();
    QVERIFY(service);
    // Starts at 5000 ms and stays there until the test moves it, so the whole flood falls inside
    // one 10 s window.
    qint64 nowMs = 5000;
    service->setSendLimitClock([&nowMs] { return nowMs; });
    auto teacher = media ? joined(*service, kChannel, 1000) : inChannel(*service, QStringLiteral("1000"), kChannel);
    QVERIFY(teacher);
    auto flooder = media ? joined(*service, kChannel, 1009) : inChannel(*service, QStringLiteral("1009"), kChannel);
    QVERIFY(flooder);
    // Its entry was one of its lines.
    const QString member = media ? QStringLiteral("uid 1009 ") : QStringLiteral("account 1009 ");
    // A signalling entry logs both a login line and a channel join line, and both contain "account
    // 1009 ".
    const int entryLines = media ? 1 : 2;
    QTRY_COMPARE(countOf(m_lines, member), entryLines);

    for (int i = 0; i < kChanges; ++i) {
        if (media) {
            // Flips audioMuted on each send, so all 100 sends are real changes.
            flooder->send(Kind::RtcMuteState, mutes(i % 2 == 0, false));
        } else {
            // Starts with a leave because the flooder is already in the channel, giving 50 leaves
            // and 50 joins, hence 50 join results below.
            flooder->send(i % 2 == 0 ? Kind::SigChannelLeave : Kind::SigChannelJoin,
                          QJsonObject{{QStringLiteral("channel"), kChannel}});
        }
    }
    // Everything it sent has been taken: its stream message or its last answer has come.
    if (media) {
        flooder->send(Kind::RtcStreamMessage, QJsonObject{{QStringLiteral("streamId"), 1}}, "over");
        QCOMPARE(teacher->take(Kind::RtcStreamMessage).payload, QByteArray("over"));
    } else {
        QTRY_COMPARE(flooder->count(Kind::SigChannelJoinResult), kChanges / 2);
    }
    // 20 lines in the 10 s the clock stood still at, and no more.
    QCOMPARE(countOf(m_lines, member), 20);

    // Once the 10 s are over, one line counts the rest.
    nowMs += 10000;
    // The entry lines count against the bound: media gives 100 + 1 - 20 = 81 and signalling gives
    // 100 + 2 - 20 = 82.
    const QString counted = QStringLiteral("%1had %2 more joins, leaves and mute changes in 10 s than the 20 logged")
                                .arg(member)
                                .arg(kChanges + entryLines - 20);
    // Waits up to 10000 ms of real time for the counting line to appear.
    QTRY_VERIFY2_WITH_TIMEOUT(countOf(m_lines, counted) == 1, qPrintable(m_lines.join(QLatin1Char('\n'))), 10000);
    // And the next change has its line again.
    if (media)
        flooder->send(Kind::RtcMuteState, mutes(true, true));
    else
        flooder->send(Kind::SigChannelLeave, QJsonObject{{QStringLiteral("channel"), kChannel}});
    // 22 lines = the 20 bounded lines, plus the counting line (which begins with the member
    // prefix), plus the line for this new change.
    QTRY_COMPARE(countOf(m_lines, member), 22);
}

QTEST_GUILESS_MAIN(tst_LiveEventLog)
#include "tst_liveeventlog.moc"
