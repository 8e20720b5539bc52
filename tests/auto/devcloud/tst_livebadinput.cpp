/*
 * Checks that the live service closes a client that sends malformed, misdirected, out-of-order or
 * oversized input, while the other clients carry on. Each data row gives an endpoint path, whether
 * the offender joins /rtc or logs in on /signaling first, how the bytes go out, the bytes
 * themselves, and whether an Error message must come before the close. init starts a fresh service
 * for every row and cleanup drops it. A message handler installed for the whole test case collects
 * the service's warnings into g_logLines. The test then expects exactly one protocol violation,
 * exactly one logged line naming no credential of the offender, and two bystanders who can still
 * exchange a message.
 */
#include "LiveFixture.h"
#include "LiveTestClient.h"
#include "RawWebSocket.h"

#include "LiveCodec.h"
#include "LiveErrorCodes.h"
#include "LiveService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QtEndian>

using liveproto::Kind;
using liveproto::LiveCodec;
using liveproto::LiveMessage;
using namespace LiveFixture;

namespace {

// How the offender's bytes go out: Binary through LiveTestClient::sendRaw, Text through sendText,
// and RawFrameHeader through a RawWebSocket that writes the bytes as they are, with no framing
// around them.
enum class Mode
{
    Binary,
    Text,
    RawFrameHeader
};

// A message with a hand-made header, to break what encode() would get right.
QByteArray handMade(quint8 version, quint16 kind, const QByteArray& body, int claimedBodyBytes = -1)
{
    // Fills the header without encode(): byte 0 holds the version, bytes 1 and 2 the kind and
    // bytes 3 to 6 the body length, both big-endian, and the body is appended after the header.
    QByteArray bytes(LiveCodec::kHeaderBytes, Qt::Uninitialized);
    auto* header = reinterpret_cast<uchar*>(bytes.data());
    header[0] = version;
    qToBigEndian<quint16>(kind, header + 1);
    // A negative claimedBodyBytes means the true length: handMade(1, 21, "{\"level\":1}") claims
    // 11 bytes, while passing 400 claims 389 bytes that never arrive.
    qToBigEndian<quint32>(quint32(claimedBodyBytes < 0 ? body.size() : claimedBodyBytes), header + 3);
    return bytes + body;
}

QByteArray encoded(Kind kind, const QJsonObject& body, const QByteArray& payload = QByteArray())
{
    return LiveCodec::encode(kind, body, payload);
}

// An RtcJoin body with every field set, so a row can vary the uid alone or remove one field and be
// refused for that reason only.
QJsonObject anyJoin(const QJsonValue& uid)
{
    return QJsonObject{{QStringLiteral("appId"), kAppId},
                       {QStringLiteral("channel"), QStringLiteral("room")},
                       {QStringLiteral("key"), QStringLiteral("1:x:1:00")},
                       {QStringLiteral("uid"), uid},
                       {QStringLiteral("audioMuted"), false},
                       {QStringLiteral("videoMuted"), false},
                       {QStringLiteral("rejoin"), false}};
}

// Every log line while a test runs, to count them and to look for credentials in them.
QStringList g_logLines;
// Installed by initTestCase; captureLog forwards every message to it, so the usual test output
// keeps appearing while lines are collected.
QtMessageHandler g_previousHandler = nullptr;

// Keeps only lines of the service's category, so lines of the test or of Qt never count towards
// the single line each row expects.
void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Warnings and worse: the service's information lines (joins, leaves, mutes) are not about the offender.
    if (context.category != nullptr && qstrcmp(context.category, "tolvane.devcloud.live") == 0 &&
        type != QtDebugMsg && type != QtInfoMsg) {
        g_logLines.append(message);
    }
    g_previousHandler(type, context, message);
}

} // namespace

// Needed so QTest::addColumn<Mode> and QFETCH can carry the enum as a test-data column.
Q_DECLARE_METATYPE(Mode)

class tst_LiveBadInput : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void offenderIsClosedAndTheOthersCarryOn_data();
    void offenderIsClosedAndTheOthersCarryOn();

private:
    void checkMediaBystanders(LiveTestClient& a, LiveTestClient& b, bool offenderHadJoined);
    void checkSignalingBystanders(LiveTestClient& a, LiveTestClient& b);

    // One service per data row, so the violation counter and the log lines each start at zero.
    std::unique_ptr<LiveService> m_service;
};

void tst_LiveBadInput::initTestCase()
{
    g_previousHandler = qInstallMessageHandler(captureLog);
}

void tst_LiveBadInput::cleanupTestCase()
{
    qInstallMessageHandler(g_previousHandler);
}

void tst_LiveBadInput::init()
{
    // Cleared before the service starts, so lines it logs while starting are still counted for
    // this row.
    g_logLines.clear();
    m_service = startService();
    QVERIFY(m_service);
}

void tst_LiveBadInput::cleanup()
{
    m_service.reset();
}

void tst_LiveBadInput::offenderIsClosedAndTheOthersCarryOn_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("ready"); // joined or logged in before the bad input
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("errorFirst"); // an Error message comes before the close

    const QString rtc = QStringLiteral("/rtc");
    const QString sig = QStringLiteral("/signaling");
    const QJsonObject level{{QStringLiteral("level"), 1}};
    const QJsonObject channel{{QStringLiteral("channel"), QStringLiteral("class")}};

    // Wire form.
    QTest::newRow("shorter than its header") << rtc << false << Mode::Binary << QByteArray("\x01\x00", 2) << true;
    // Kind 21 is the same kind the encoded rows send with a level body; only the version differs
    // from a message that could otherwise be read.
    QTest::newRow("protocol version 2") << rtc << false << Mode::Binary << handMade(2, 21, "{\"level\":1}") << true;
    // Claims a 400-byte body after an 11-byte one, so the length check must fail rather than wait
    // for more bytes.
    QTest::newRow("body length beyond the message")
        << rtc << false << Mode::Binary << handMade(1, 21, "{\"level\":1}", 400) << true;
    QTest::newRow("bad JSON") << rtc << true << Mode::Binary << handMade(1, 21, "{\"level\":") << true;
    QTest::newRow("JSON array body") << sig << true << Mode::Binary << handMade(1, 44, "[\"class\"]") << true;
    QTest::newRow("unknown kind 999") << rtc << true << Mode::Binary << handMade(1, 999, "{}") << true;
    QTest::newRow("kind 0") << sig << false << Mode::Binary << handMade(1, 0, "{}") << true;
    // Fields.
    QTest::newRow("uid as text") << rtc << false << Mode::Binary << encoded(Kind::RtcJoin, anyJoin(QStringLiteral("7")))
                                 << true;
    // 4294967296 is 2^32, one above the largest unsigned 32-bit value, and is sent as a JSON
    // double.
    QTest::newRow("uid 4294967296") << rtc << false << Mode::Binary << encoded(Kind::RtcJoin, anyJoin(4294967296.0))
                                    << true;
    QTest::newRow("uid -1") << rtc << false << Mode::Binary << encoded(Kind::RtcJoin, anyJoin(-1)) << true;
    QTest::newRow("uid 1.5") << rtc << false << Mode::Binary << encoded(Kind::RtcJoin, anyJoin(1.5)) << true;
    QJsonObject noKey = anyJoin(7);
    noKey.remove(QStringLiteral("key"));
    QTest::newRow("RtcJoin without key") << rtc << false << Mode::Binary << encoded(Kind::RtcJoin, noKey) << true;
    QTest::newRow("audio level 256") << rtc << true << Mode::Binary
                                     << encoded(Kind::RtcAudioLevel, QJsonObject{{QStringLiteral("level"), 256}})
                                     << true;
    QTest::newRow("channel as number") << sig << true << Mode::Binary
                                       << encoded(Kind::SigChannelJoin, QJsonObject{{QStringLiteral("channel"), 5}})
                                       << true;
    QTest::newRow("payload on SigSetAttr") << sig << true << Mode::Binary
                                           << encoded(Kind::SigSetAttr,
                                                      QJsonObject{{QStringLiteral("name"), QStringLiteral("n")},
                                                                  {QStringLiteral("value"), QStringLiteral("v")}},
                                                      "tail")
                                           << true;
    // 8 KiB plus one character, 8193 'v's, so a value one character shorter would be the largest
    // still accepted.
    QTest::newRow("attribute value over 8 KiB")
        << sig << true << Mode::Binary
        << encoded(Kind::SigSetAttr, QJsonObject{{QStringLiteral("name"), QStringLiteral("n")},
                                                 {QStringLiteral("value"), QString(8 * 1024 + 1, QLatin1Char('v'))}})
        << true;
    // Directions and endpoints.
    QTest::newRow("service kind RtcJoined from a client")
        << rtc << true << Mode::Binary
        << encoded(Kind::RtcJoined, QJsonObject{{QStringLiteral("channel"), QStringLiteral("room")},
                                                {QStringLiteral("uid"), 1},
                                                {QStringLiteral("rejoin"), false},
                                                {QStringLiteral("members"), QJsonArray()}})
        << true;
    QTest::newRow("service kind SigLoggedOut from a client")
        << sig << true << Mode::Binary << encoded(Kind::SigLoggedOut, QJsonObject{{QStringLiteral("code"), 101}})
        << true;
    QTest::newRow("signalling kind on /rtc")
        << rtc << false << Mode::Binary << encoded(Kind::SigChannelJoin, channel) << true;
    QTest::newRow("media kind on /signaling")
        << sig << true << Mode::Binary << encoded(Kind::RtcAudioLevel, level) << true;
    // Order.
    QTest::newRow("RtcAudioLevel before RtcJoin")
        << rtc << false << Mode::Binary << encoded(Kind::RtcAudioLevel, level) << true;
    QTest::newRow("RtcStreamMessage before RtcJoin")
        << rtc << false << Mode::Binary
        << encoded(Kind::RtcStreamMessage, QJsonObject{{QStringLiteral("streamId"), 1}}, "hi") << true;
    QTest::newRow("RtcJoin while joined") << rtc << true << Mode::Binary << encoded(Kind::RtcJoin, anyJoin(9)) << true;
    QTest::newRow("SigChannelJoin before SigLogin")
        << sig << false << Mode::Binary << encoded(Kind::SigChannelJoin, channel) << true;
    QTest::newRow("SigLogin while logged in")
        << sig << true << Mode::Binary
        << encoded(Kind::SigLogin, QJsonObject{{QStringLiteral("appId"), kAppId},
                                               {QStringLiteral("account"), QStringLiteral("1009")},
                                               {QStringLiteral("token"), QStringLiteral("x")}})
        << true;
    QTest::newRow("SigChannelSend to a channel not joined")
        << sig << true << Mode::Binary
        << encoded(Kind::SigChannelSend, QJsonObject{{QStringLiteral("channel"), QStringLiteral("class")},
                                                     {QStringLiteral("messageId"), QStringLiteral("m")},
                                                     {QStringLiteral("message"), QStringLiteral("hi")}})
        << true;
    // Frames and sizes.
    QTest::newRow("text frame on /rtc") << rtc << true << Mode::Text << QByteArray("{\"kind\":21}") << true;
    QTest::newRow("text frame on /signaling") << sig << false << Mode::Text << QByteArray("hello") << true;
    // Size-limit rows expect no Error before the close, and their bytes are all 0x01, so the
    // header itself would not be valid either.
    QTest::newRow("message over the media limit")
        << rtc << true << Mode::Binary << QByteArray(LiveCodec::kMaxMessageBytes + 1, '\x01') << false;
    QTest::newRow("message over the signalling limit")
        << sig << true << Mode::Binary << QByteArray(LiveCodec::kHeaderBytes + LiveCodec::kMaxBodyBytes + 1, '\x01')
        << false;
    // Opcode 0x2 is a WebSocket binary frame; the header announces a 1 GiB payload with "abcd" as
    // its mask key and sends none of it, so the service must drop the connection on the header
    // alone.
    QTest::newRow("frame header claiming 1 GiB")
        << rtc << false << Mode::RawFrameHeader << RawWebSocket::frameHeader(0x2, 1ULL << 30, "abcd") << false;
    // Any path other than /rtc counts as signalling below, so this row's bystanders are checked on
    // /signaling.
    QTest::newRow("unknown path") << QStringLiteral("/elsewhere") << false << Mode::Binary
                                  << encoded(Kind::RtcAudioLevel, level) << false;
}

void tst_LiveBadInput::offenderIsClosedAndTheOthersCarryOn()
{
    QFETCH(QString, path);
    QFETCH(bool, ready);
    QFETCH(Mode, mode);
    QFETCH(QByteArray, data);
    QFETCH(bool, errorFirst);

    const bool media = path == QLatin1String("/rtc");
    // Two bystanders on the same endpoint, in the same channel as the offender.
    std::unique_ptr<LiveTestClient> a, b;
    if (media) {
        a = joined(*m_service, QStringLiteral("room"), 1);
        b = joined(*m_service, QStringLiteral("room"), 2);
    } else {
        a = inChannel(*m_service, QStringLiteral("1001"), QStringLiteral("class"));
        b = inChannel(*m_service, QStringLiteral("1002"), QStringLiteral("class"));
    }
    QVERIFY(a && b);
    // Drops the join and login traffic of the setup, so the later take and count calls only see
    // what followed the bad input.
    a->clear();
    b->clear();
    // The offender's own join key (uid 9) and login token (account 1009), gathered before the
    // service sees any bad input, to search the logged line for them.
    QStringList credentials{joinBody(*m_service, QStringLiteral("room"), 9).value(QStringLiteral("key")).toString(),
                            loginBody(*m_service, QStringLiteral("1009")).value(QStringLiteral("token")).toString()};

    // Counts the signal separately from the service's protocolViolations() counter; the two are
    // compared with 1 further down.
    QSignalSpy violations(m_service.get(), &LiveService::protocolViolation);
    bool closed = false;
    LiveTestClient offender;
    RawWebSocket rawOffender;
    const QUrl url(m_service->url().toString() + path);
    if (mode == Mode::RawFrameHeader) {
        QVERIFY(rawOffender.open(m_service->port(), path.toLatin1()));
        rawOffender.writeRaw(data);
        closed = rawOffender.waitDisconnected();
    } else {
        // A client may fail to open an unknown path, so only that row tolerates a failed open; the
        // service must still count a violation for it.
        QVERIFY(offender.open(url) || path == QLatin1String("/elsewhere"));
        // A ready offender joins as uid 9, and bystander a must see that join, so later b can be
        // told the same uid went offline.
        if (ready) {
            if (media) {
                offender.send(Kind::RtcJoin, joinBody(*m_service, QStringLiteral("room"), 9));
                QCOMPARE(offender.take(Kind::RtcJoined).kind, Kind::RtcJoined);
                QCOMPARE(a->take(Kind::RtcUserJoined).kind, Kind::RtcUserJoined);
            } else {
                offender.send(Kind::SigLogin, loginBody(*m_service, QStringLiteral("1009")));
                QCOMPARE(offender.take(Kind::SigLoginResult).body.value(QStringLiteral("ok")).toBool(), true);
            }
        }
        if (mode == Mode::Text)
            offender.sendText(QString::fromUtf8(data));
        else
            offender.sendRaw(data);
        // The close is awaited first; for errorFirst rows the Error message must then already be
        // among the messages received.
        closed = offender.waitClosed();
        if (errorFirst) {
            const LiveMessage error = offender.take(Kind::Error, 0);
            QCOMPARE(error.kind, Kind::Error);
            QCOMPARE(error.body.value(QStringLiteral("code")).toInt(), LiveErrorCodes::ProtocolViolation);
        }
    }
    QVERIFY(closed);
    // Polled with a timeout, because the service may count the violation only after the client has
    // seen its connection close.
    QTRY_COMPARE(m_service->protocolViolations(), quint64(1));
    // For the unknown path only the counter is checked, not the protocolViolation signal.
    if (path != QLatin1String("/elsewhere"))
        QCOMPARE(violations.count(), 1);
    // One log line, naming no credential.
    QCOMPARE(g_logLines.size(), 1);
    for (const QString& credential : credentials) {
        QVERIFY(!g_logLines.first().contains(credential));
        // Also looks for the part of each credential after its third colon, so a line quoting only
        // that part still fails the row.
        QVERIFY(!g_logLines.first().contains(credential.section(QLatin1Char(':'), 3)));
    }

    if (media)
        checkMediaBystanders(*a, *b, ready);
    else
        checkSignalingBystanders(*a, *b);
}

void tst_LiveBadInput::checkMediaBystanders(LiveTestClient& a, LiveTestClient& b, bool offenderHadJoined)
{
    // Only an offender that had joined is announced as gone; b must see uid 9 leave with reason 1.
    if (offenderHadJoined) {
        const LiveMessage offline = b.take(Kind::RtcUserOffline);
        QCOMPARE(offline.body.value(QStringLiteral("uid")).toInt(), 9);
        QCOMPARE(offline.body.value(QStringLiteral("reason")).toInt(), 1);
    }
    // A message from a to b proves the channel still works; neither bystander may have an Error or
    // a closed connection.
    a.send(Kind::RtcStreamMessage, QJsonObject{{QStringLiteral("streamId"), 1}}, "still here");
    QCOMPARE(b.take(Kind::RtcStreamMessage).payload, QByteArray("still here"));
    QCOMPARE(b.count(Kind::Error), 0);
    QVERIFY(!a.isClosed() && !b.isClosed());
}

void tst_LiveBadInput::checkSignalingBystanders(LiveTestClient& a, LiveTestClient& b)
{
    a.send(Kind::SigChannelSend, QJsonObject{{QStringLiteral("channel"), QStringLiteral("class")},
                                             {QStringLiteral("messageId"), QStringLiteral("m")},
                                             {QStringLiteral("message"), QStringLiteral("still here")}});
    // The same check on /signaling: a's message to the shared channel must reach b unchanged.
    QCOMPARE(b.take(Kind::SigChannelMessage).body.value(QStringLiteral("message")).toString(),
             QStringLiteral("still here"));
    QCOMPARE(b.count(Kind::Error), 0);
    QVERIFY(!a.isClosed() && !b.isClosed());
}

QTEST_GUILESS_MAIN(tst_LiveBadInput)
#include "tst_livebadinput.moc"
