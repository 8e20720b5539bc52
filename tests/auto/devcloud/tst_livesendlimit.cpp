#include "LiveFixture.h"
#include "LiveTestClient.h"

#include "LiveErrorCodes.h"
#include "LiveService.h"

#include <QTest>

using liveproto::Kind;
using liveproto::LiveMessage;
using namespace LiveFixture;

// A member that floods the class with messages of a kind it may send: the service relays a burst
// and a rate of them, drops the rest, tells the sender, and keeps the teacher's messages flowing.

namespace {

const QString kChannel = QStringLiteral("lesson");
const QString kTeacher = QStringLiteral("1000");
const QString kStudent = QStringLiteral("1001");
const QString kFlooder = QStringLiteral("1009");
constexpr quint32 kTeacherUid = 1000;
constexpr quint32 kStudentUid = 1001;
constexpr quint32 kFlooderUid = 1009;

// What a flood travels by.
enum class Path
{
    Instant, // signalling peer messages to the student
    Channel, // signalling channel messages
    Stream,  // media data-stream messages
};

// The three members of one class on the path's endpoint.
struct Class
{
    std::unique_ptr<LiveTestClient> teacher;
    std::unique_ptr<LiveTestClient> student;
    std::unique_ptr<LiveTestClient> flooder;
};

Class enter(const LiveService& service, Path path)
{
    Class c;
    if (path == Path::Stream) {
        c.teacher = joined(service, kChannel, kTeacherUid);
        c.student = joined(service, kChannel, kStudentUid);
        c.flooder = joined(service, kChannel, kFlooderUid);
    } else {
        c.teacher = inChannel(service, kTeacher, kChannel);
        c.student = inChannel(service, kStudent, kChannel);
        c.flooder = inChannel(service, kFlooder, kChannel);
    }
    return c;
}

Kind arrivingKind(Path path)
{
    switch (path) {
    case Path::Instant: return Kind::SigInstantMessage;
    case Path::Channel: return Kind::SigChannelMessage;
    case Path::Stream: break;
    }
    return Kind::RtcStreamMessage;
}

void send(LiveTestClient& from, Path path, const QString& text, const QString& messageId = QStringLiteral("m"))
{
    switch (path) {
    case Path::Instant:
        from.send(Kind::SigInstantSend, QJsonObject{{QStringLiteral("account"), kStudent},
                                                    {QStringLiteral("uid"), 0},
                                                    {QStringLiteral("messageId"), messageId},
                                                    {QStringLiteral("message"), text}});
        return;
    case Path::Channel:
        from.send(Kind::SigChannelSend, QJsonObject{{QStringLiteral("channel"), kChannel},
                                                    {QStringLiteral("messageId"), messageId},
                                                    {QStringLiteral("message"), text}});
        return;
    case Path::Stream: from.send(Kind::RtcStreamMessage, QJsonObject{{QStringLiteral("streamId"), 1}}, text.toUtf8());
    }
}

QString textOf(const LiveMessage& message)
{
    return message.kind == Kind::RtcStreamMessage ? QString::fromUtf8(message.payload)
                                                  : message.body.value(QStringLiteral("message")).toString();
}

// Waits until the service has handled the last `sends` messages `from` sent and what it relayed of them
// has reached the student. Returns how many of them the service answered as over the limit (always 0
// on the data stream, which answers nothing), or -1 when something did not come.
int settle(Class& c, LiveTestClient& from, Path path, int sends)
{
    if (path == Path::Stream)
        return LiveFixture::barrier(from, *c.student) ? 0 : -1;
    int over = 0;
    for (int i = 0; i < sends; ++i) {
        const LiveMessage result = from.take(Kind::SigSendResult);
        if (result.kind != Kind::SigSendResult)
            return -1;
        if (!result.body.value(QStringLiteral("ok")).toBool()) {
            if (result.body.value(QStringLiteral("code")).toInt() != LiveErrorCodes::OverSendLimit)
                return -1;
            ++over;
        }
    }
    // The service has written what it relayed to the student's connection; an answer to the student
    // comes after it.
    c.student->send(Kind::SigGetUserAttrAll, QJsonObject{{QStringLiteral("account"), kTeacher}});
    return c.student->take(Kind::SigUserAttrAll).kind == Kind::SigUserAttrAll ? over : -1;
}

// The texts of what the student has received of kind, taken.
QStringList received(LiveTestClient& student, Kind kind)
{
    QStringList texts;
    while (student.count(kind) > 0)
        texts << textOf(student.take(kind));
    return texts;
}

const QString kHandUp = QStringLiteral(R"({"type":"classcontrol","content":{"contentType":"HandUp","open":1}})");
const QString kPageTurn = QStringLiteral(R"({"type":"pptcontrol","content":{"actionType":0,"pageId":2}})");

} // namespace

Q_DECLARE_METATYPE(Path)

class tst_LiveSendLimit : public QObject
{
    Q_OBJECT

private slots:
    void floodIsDroppedBeyondTheLimitAndTheSenderTold_data();
    void floodIsDroppedBeyondTheLimitAndTheSenderTold();
    void largeMessagesAreDroppedBeyondTheByteLimit_data();
    void largeMessagesAreDroppedBeyondTheByteLimit();
    void comingBackDoesNotRefillTheLimit();
    void lateJoinersBurstPassesTheDefaultLimit_data();
    void lateJoinersBurstPassesTheDefaultLimit();
};

void tst_LiveSendLimit::floodIsDroppedBeyondTheLimitAndTheSenderTold_data()
{
    QTest::addColumn<Path>("path");
    QTest::newRow("peer messages") << Path::Instant;
    QTest::newRow("channel messages") << Path::Channel;
    QTest::newRow("stream messages") << Path::Stream;
}

void tst_LiveSendLimit::floodIsDroppedBeyondTheLimitAndTheSenderTold()
{
    QFETCH(Path, path);
    constexpr int kBurst = 20;
    constexpr int kPerSecond = 10;
    constexpr int kFlood = 600;
    auto service = startService();
    QVERIFY(service);
    qint64 nowMs = 5000;
    service->setSendLimitClock([&nowMs] { return nowMs; });
    service->setSendLimit(kPerSecond, kBurst);
    Class c = enter(*service, path);
    QVERIFY(c.teacher && c.student && c.flooder);

    // The flood and the teacher's page turn are on their way together.
    for (int i = 0; i < kFlood; ++i)
        send(*c.flooder, path, kHandUp, QString::number(i));
    send(*c.teacher, path, kPageTurn, QStringLiteral("page"));
    send(*c.flooder, path, QStringLiteral("last of the flood"));

    const Kind kind = arrivingKind(path);
    const int over = settle(c, *c.flooder, path, kFlood + 1);
    QVERIFY(over >= 0);
    QVERIFY(settle(c, *c.teacher, path, 1) == 0);
    // The page turn arrives, and of the flood only the burst: the clock stood still.
    const QStringList got = received(*c.student, kind);
    QVERIFY2(got.contains(kPageTurn), qPrintable(got.join('\n')));
    QCOMPARE(got.count(kHandUp), kBurst);
    QVERIFY(!got.contains(QStringLiteral("last of the flood")));
    QCOMPARE(service->messagesOverLimit(), quint64(kFlood + 1 - kBurst));
    // Every signalling send is answered, the dropped ones as over the limit; the sender is told once,
    // not once per dropped message.
    QCOMPARE(over, path == Path::Stream ? 0 : kFlood + 1 - kBurst);
    QCOMPARE(c.flooder->count(Kind::SendLimited), 1);
    QCOMPARE(c.teacher->count(Kind::SendLimited), 0);
    // It names the limit met: the count of messages.
    QCOMPARE(c.flooder->take(Kind::SendLimited).body.value(QStringLiteral("limit")).toString(),
             QStringLiteral("messages"));

    // A second later the rate has refilled that many (the burst bounds it): they pass, the rest are dropped.
    nowMs += 1000;
    for (int i = 0; i < kPerSecond + 10; ++i)
        send(*c.flooder, path, QStringLiteral("after %1").arg(i));
    QCOMPARE(settle(c, *c.flooder, path, kPerSecond + 10), path == Path::Stream ? 0 : 10);
    const QStringList after = received(*c.student, kind);
    QCOMPARE(after.size(), kPerSecond);
    QCOMPARE(after.last(), QStringLiteral("after %1").arg(kPerSecond - 1));
    QCOMPARE(c.flooder->count(Kind::SendLimited), 1);
}

void tst_LiveSendLimit::largeMessagesAreDroppedBeyondTheByteLimit_data()
{
    QTest::addColumn<Path>("path");
    QTest::addColumn<int>("messageBytes");
    QTest::addColumn<int>("burstPasses");  // of the service's default byte burst, 1 MB
    QTest::addColumn<int>("secondPasses"); // of the 40 KB its default rate adds in a second, and what was left
    // 17 x 60,000 bytes fit in 1,048,576; the 28,576 left and 40,960 more pass one more.
    QTest::newRow("peer messages of 60000 characters") << Path::Instant << 60000 << 17 << 1;
    QTest::newRow("channel messages of 60000 characters") << Path::Channel << 60000 << 17 << 1;
    // 1,024 of the largest stream message, 1,024 bytes; then 40 more.
    QTest::newRow("stream messages of 1024 bytes") << Path::Stream << 1024 << 1024 << 40;
}

void tst_LiveSendLimit::largeMessagesAreDroppedBeyondTheByteLimit()
{
    QFETCH(Path, path);
    QFETCH(int, messageBytes);
    QFETCH(int, burstPasses);
    QFETCH(int, secondPasses);
    auto service = startService();
    QVERIFY(service);
    qint64 nowMs = 5000;
    service->setSendLimitClock([&nowMs] { return nowMs; });
    // The service's own byte limit; the count of messages is not what this is about.
    service->setSendLimit(1000000, 1000000);
    Class c = enter(*service, path);
    QVERIFY(c.teacher && c.student && c.flooder);

    const int flood = burstPasses + 30;
    for (int i = 0; i < flood; ++i)
        send(*c.flooder, path, QString::number(i).leftJustified(messageBytes, QLatin1Char('x')), QString::number(i));
    QCOMPARE(settle(c, *c.flooder, path, flood), path == Path::Stream ? 0 : 30);
    QCOMPARE(received(*c.student, arrivingKind(path)).size(), burstPasses);
    QCOMPARE(service->messagesOverLimit(), quint64(30));
    QCOMPARE(service->messagesOverByteLimit(), quint64(30));
    QCOMPARE(c.flooder->count(Kind::SendLimited), 1);
    // It names the limit met, with its figures: the bytes.
    const QJsonObject notice = c.flooder->take(Kind::SendLimited).body;
    QCOMPARE(notice.value(QStringLiteral("limit")).toString(), QStringLiteral("bytes"));
    QCOMPARE(notice.value(QStringLiteral("bytesPerSecond")).toInt(), 40 * 1024);
    QCOMPARE(notice.value(QStringLiteral("byteBurst")).toInt(), 1024 * 1024);
    // The teacher's own budget is untouched, and the student, which reads, stays.
    send(*c.teacher, path, kPageTurn, QStringLiteral("page"));
    QCOMPARE(settle(c, *c.teacher, path, 1), 0);
    QCOMPARE(received(*c.student, arrivingKind(path)), QStringList{kPageTurn});
    QVERIFY(!c.student->isClosed());

    nowMs += 1000;
    for (int i = 0; i < secondPasses + 5; ++i)
        send(*c.flooder, path, QString::number(i).leftJustified(messageBytes, QLatin1Char('y')), QString::number(i));
    QCOMPARE(settle(c, *c.flooder, path, secondPasses + 5), path == Path::Stream ? 0 : 5);
    QCOMPARE(received(*c.student, arrivingKind(path)).size(), secondPasses);
}

void tst_LiveSendLimit::comingBackDoesNotRefillTheLimit()
{
    auto service = startService();
    QVERIFY(service);
    qint64 nowMs = 5000;
    service->setSendLimitClock([&nowMs] { return nowMs; });
    service->setSendLimit(50, 5);
    Class c = enter(*service, Path::Instant);
    QVERIFY(c.teacher && c.student && c.flooder);
    for (int i = 0; i < 6; ++i)
        send(*c.flooder, Path::Instant, kHandUp);
    QVERIFY(c.flooder->take(Kind::SendLimited).kind == Kind::SendLimited);

    // Logged in again on a new connection, the account still owes what it sent.
    c.flooder.reset();
    QTRY_COMPARE(service->connectionCount(), 2);
    c.flooder = inChannel(*service, kFlooder, kChannel);
    QVERIFY(c.flooder);
    send(*c.flooder, Path::Instant, kHandUp, QStringLiteral("again"));
    const LiveMessage result = c.flooder->take(Kind::SigSendResult);
    QCOMPARE(result.body.value(QStringLiteral("ok")).toBool(), false);
    QCOMPARE(result.body.value(QStringLiteral("code")).toInt(), LiveErrorCodes::OverSendLimit);
}

// The most a legitimate member sends at once: the teacher answering a class of twelve that came
// back together, about 400 messages (LiveContext tells how they add up), all delivered.
void tst_LiveSendLimit::lateJoinersBurstPassesTheDefaultLimit_data()
{
    QTest::addColumn<Path>("path");
    QTest::newRow("peer messages") << Path::Instant;
    QTest::newRow("stream messages") << Path::Stream;
}

void tst_LiveSendLimit::lateJoinersBurstPassesTheDefaultLimit()
{
    QFETCH(Path, path);
    constexpr int kBurst = 400;
    auto service = startService();
    QVERIFY(service);
    qint64 nowMs = 5000;
    service->setSendLimitClock([&nowMs] { return nowMs; });
    Class c = enter(*service, path);
    QVERIFY(c.teacher && c.student);
    for (int i = 0; i < kBurst; ++i)
        send(*c.teacher, path, QStringLiteral("state %1").arg(i));
    QCOMPARE(settle(c, *c.teacher, path, kBurst), 0);
    const QStringList got = received(*c.student, arrivingKind(path));
    QCOMPARE(got.size(), kBurst);
    QCOMPARE(got.last(), QStringLiteral("state %1").arg(kBurst - 1));
    QCOMPARE(service->messagesOverLimit(), quint64(0));
    QCOMPARE(c.teacher->count(Kind::SendLimited), 0);
}

QTEST_GUILESS_MAIN(tst_LiveSendLimit)
#include "tst_livesendlimit.moc"
