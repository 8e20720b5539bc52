/*
 * Checks the liveproto wire format. Every kind must survive encode and decode with a body that
 * completeBody builds by asking the validator, and malformed bytes must be refused with an error
 * and kind Invalid. Kind names must be unique, LiveFrameAssembler must join RtcVideoFramePart
 * messages into one RtcVideoFrame, and LiveSendLimitNotice must name the limit met. Test frames
 * are 16x16, so their planes total 384 bytes: 256 luma plus two 8x8 chroma planes of 64. The
 * header helper writes a version byte, a 16-bit kind and a 32-bit body length, big-endian, for
 * hand-built inputs.
 */
#include "LiveCodec.h"
#include "LiveFrameAssembler.h"
#include "LiveSendLimitNotice.h"

#include <QJsonArray>
#include <QtEndian>
#include <QtTest>

using liveproto::Kind;
using liveproto::LiveCodec;
using liveproto::LiveMessage;

Q_DECLARE_METATYPE(liveproto::Kind)

namespace {

// One RtcVideoFramePart as a test sends it: a 16x16 frame's fields (planes of 384 bytes) unless width says
// otherwise, the part's place, and bytes of fill.
struct Part
{
    double uid = 7;
    double offset = 0;
    // 16*16*3/2 = 384: a 256-byte Y plane and two 64-byte chroma planes.
    double total = 384;
    // Three parts of 128 make the whole 384-byte frame.
    int bytes = 128;
    int width = 16;
    // A restarted frame uses another fill, so bytes of an older frame would show in the payload
    // compare.
    char fill = 'a';
};

} // namespace

// Registers the list so it can be a data column.
Q_DECLARE_METATYPE(QList<Part>)

namespace {

// Only width varies per part; height, rotation and strides stay those of a 16x16 frame.
LiveMessage partMessage(const Part& part)
{
    LiveMessage message;
    message.kind = Kind::RtcVideoFramePart;
    message.body = QJsonObject{{"uid", part.uid}, {"width", part.width},   {"height", 16},
                               {"rotation", 0},   {"yStride", 16},         {"uStride", 8},
                               {"vStride", 8},    {"offset", part.offset}, {"total", part.total}};
    message.payload = QByteArray(part.bytes, part.fill);
    return message;
}

// A body that satisfies a kind: every required field present with a value of its type.
// Built by asking the validator which field it misses next.
QJsonObject completeBody(Kind kind)
{
    QJsonObject body;
    QString error;
    // Each failed validate names one quoted field and ends with its expected type; the guard stops
    // after 32 rounds.
    for (int guard = 0; guard < 32 && !LiveCodec::validate(kind, body, &error); ++guard) {
        const int open = error.indexOf('"');
        const int close = error.indexOf('"', open + 1);
        // The field is the text between the first two double quotes; an error quoting "uid" yields
        // uid.
        const QString field = error.mid(open + 1, close - open - 1);
        if (error.endsWith(QLatin1String("a string"))) {
            // A non-ASCII letter and embedded quotes test escaping through encode and decode.
            body.insert(field, QStringLiteral("t\u00e9xt \"quoted\" %1").arg(field));
        } else if (error.endsWith(QLatin1String("a number"))) {
            // The largest 32-bit unsigned value, to check numbers at the top of that range
            // survive.
            body.insert(field, 4294967295.0);
        } else if (error.endsWith(QLatin1String("a bool"))) {
            body.insert(field, true);
        } else if (error.endsWith(QLatin1String("an array"))) {
            body.insert(field, QJsonArray{QJsonObject{{"uid", 8}}});
        } else {
            body.insert(field, QJsonObject{});
        }
    }
    return body;
}

QByteArray header(quint8 version, quint16 kind, quint32 bodyBytes)
{
    QByteArray bytes(LiveCodec::kHeaderBytes, Qt::Uninitialized);
    auto* h = reinterpret_cast<uchar*>(bytes.data());
    h[0] = version;
    // The kind goes at offset 1 and the body length at offset 3, after the version byte.
    qToBigEndian<quint16>(kind, h + 1);
    qToBigEndian<quint32>(bodyBytes, h + 3);
    return bytes;
}

} // namespace

class tst_LiveCodec : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyKindRoundTrips_data();
    void everyKindRoundTrips();
    void malformedIsRefused_data();
    void malformedIsRefused();
    void kindsAreNamedAndUnique();
    void framePartsAreAssembled_data();
    void framePartsAreAssembled();
    void sendLimitNoticeNamesTheLimitMet_data();
    void sendLimitNoticeNamesTheLimitMet();
};

void tst_LiveCodec::everyKindRoundTrips_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("payload");
    for (Kind kind : liveproto::allKinds()) {
        QTest::newRow(liveproto::kindName(kind)) << kind << QByteArray();
    }
    // 640x480 in 4:2:0 is 460800 bytes; the i*7 pattern makes a shifted or cut payload compare
    // unequal.
    QByteArray planes(640 * 480 * 3 / 2, '\0');
    for (int i = 0; i < planes.size(); ++i) {
        planes[i] = static_cast<char>(i * 7);
    }
    QTest::newRow("RtcVideoFrame with planes") << Kind::RtcVideoFrame << planes;
    // An embedded zero byte checks that the payload is carried by length, not cut at the first
    // zero.
    QTest::newRow("RtcStreamMessage with zero bytes") << Kind::RtcStreamMessage << QByteArray("a\0b", 3);
    QTest::newRow("RtcVideoFramePart with 64 KiB of planes") << Kind::RtcVideoFramePart << planes.left(64 * 1024);
}

void tst_LiveCodec::everyKindRoundTrips()
{
    QFETCH(Kind, kind);
    QFETCH(QByteArray, payload);
    const QJsonObject body = completeBody(kind);
    QString error;
    // Validated first, so a round-trip failure is not an incomplete body.
    QVERIFY2(LiveCodec::validate(kind, body, &error), qPrintable(error));

    LiveMessage decoded;
    QVERIFY2(LiveCodec::decode(LiveCodec::encode(kind, body, payload), &decoded, &error), qPrintable(error));
    QCOMPARE(decoded.kind, kind);
    QCOMPARE(decoded.body, body);
    QCOMPARE(decoded.payload, payload);
}

void tst_LiveCodec::malformedIsRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");

    const QByteArray join = LiveCodec::encode(Kind::RtcJoin, completeBody(Kind::RtcJoin));
    QJsonObject wrongType = completeBody(Kind::RtcJoin);
    // The text "12" must be refused although it reads as a number.
    wrongType.insert("uid", QStringLiteral("12"));
    QJsonObject missing = completeBody(Kind::SigLogin);
    missing.remove("token");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("shorter than header") << QByteArray("\x01\x00", 2);
    // Version 2 replaces the first byte of an otherwise valid join.
    QTest::newRow("unknown version") << QByteArray(join).replace(0, 1, QByteArray(1, '\x02'));
    QTest::newRow("unknown kind 9999") << header(1, 9999, 2) + "{}";
    QTest::newRow("kind zero") << header(1, 0, 2) + "{}";
    // Claims 100 body bytes while only 2 follow.
    QTest::newRow("body length past the end") << header(1, quint16(Kind::RtcLeave), 100) + "{}";
    // 0xFFFFFFFF claims a body of about 4 GiB.
    QTest::newRow("body length over limit") << header(1, quint16(Kind::RtcLeave), 0xFFFFFFFFu) + "{}";
    QTest::newRow("body not JSON") << header(1, quint16(Kind::RtcLeave), 5) + "{nope";
    QTest::newRow("body a JSON array") << header(1, quint16(Kind::RtcLeave), 2) + "[]";
    // A zero-length body is refused, not read as an empty object.
    QTest::newRow("body empty") << header(1, quint16(Kind::RtcLeave), 0);
    QTest::newRow("field of wrong type") << LiveCodec::encode(Kind::RtcJoin, wrongType);
    QTest::newRow("field missing") << LiveCodec::encode(Kind::SigLogin, missing);
    QJsonObject partWithoutTotal = completeBody(Kind::RtcVideoFramePart);
    partWithoutTotal.remove("total");
    QJsonObject partOffsetText = completeBody(Kind::RtcVideoFramePart);
    partOffsetText.insert("offset", QStringLiteral("0"));
    QTest::newRow("RtcVideoFramePart without total") << LiveCodec::encode(Kind::RtcVideoFramePart, partWithoutTotal);
    QTest::newRow("RtcVideoFramePart offset a string") << LiveCodec::encode(Kind::RtcVideoFramePart, partOffsetText);
    // Built by encode one byte past kMaxPayloadBytes, so only decode can refuse it.
    QTest::newRow("payload over limit")
        << LiveCodec::encode(Kind::RtcStreamMessage, completeBody(Kind::RtcStreamMessage),
                             QByteArray(LiveCodec::kMaxPayloadBytes + 1, 'x'));
}

void tst_LiveCodec::malformedIsRefused()
{
    QFETCH(QByteArray, bytes);
    LiveMessage decoded;
    QString error;
    QVERIFY(!LiveCodec::decode(bytes, &decoded, &error));
    QVERIFY(!error.isEmpty());
    // A refused decode leaves kind Invalid.
    QCOMPARE(decoded.kind, Kind::Invalid);
}

void tst_LiveCodec::kindsAreNamedAndUnique()
{
    QSet<QString> names;
    for (Kind kind : liveproto::allKinds()) {
        const QString name = QLatin1String(liveproto::kindName(kind));
        QVERIFY(!name.isEmpty());
        QVERIFY2(!names.contains(name), qPrintable(name));
        names.insert(name);
    }
    // Kind 9999 has no name, so kindName gives an empty string.
    QCOMPARE(QLatin1String(liveproto::kindName(static_cast<Kind>(9999))), QLatin1String(""));
}

void tst_LiveCodec::framePartsAreAssembled_data()
{
    QTest::addColumn<QList<Part>>("parts");
    QTest::addColumn<int>("complete");     // frames made whole
    QTest::addColumn<int>("refused");      // parts refused
    QTest::addColumn<qint64>("heldBytes"); // held at the end
    QTest::addColumn<int>("underWay");     // frames under way at the end

    // Builds a default part at the given offset, with the given size and fill.
    auto at = [](double offset, int bytes = 128, char fill = 'a') {
        Part part;
        part.offset = offset;
        part.bytes = bytes;
        part.fill = fill;
        return part;
    };
    Part otherWidth = at(128);
    otherWidth.width = 32;
    Part oversize = at(0);
    oversize.total = LiveCodec::kMaxPayloadBytes + 1;
    // Announces the largest allowed total but sends one byte, so one byte is held.
    Part huge = at(0, 1);
    huge.total = LiveCodec::kMaxPayloadBytes;
    Part secondSource = at(0);
    secondSource.uid = 8;
    Part fractional = at(0.5);
    Part negative = at(-128);
    Part noUid = at(0);
    // -1 is outside the unsigned 32-bit range.
    noUid.uid = -1;

    // 128+128+128 = 384 completes the frame with no part refused.
    QTest::newRow("in order") << QList<Part>{at(0), at(128), at(256)} << 1 << 0 << qint64(0) << 0;
    QTest::newRow("whole in one part") << QList<Part>{at(0, 384)} << 1 << 0 << qint64(0) << 0;
    // at(256) leaves a gap at 128 and is refused, which drops the frame, so at(128) has no frame
    // begun and is refused too.
    QTest::newRow("out of order") << QList<Part>{at(0), at(256), at(128)} << 0 << 2 << qint64(0) << 0;
    // at(64) overlaps bytes already held and is refused; at(192) then has no frame begun.
    QTest::newRow("overlapping") << QList<Part>{at(0), at(64), at(192)} << 0 << 2 << qint64(0) << 0;
    // The repeated at(128) is refused and drops the frame, so nothing is held at the end.
    QTest::newRow("the same part twice") << QList<Part>{at(0), at(128), at(128)} << 0 << 1 << qint64(0) << 0;
    // 128+300 = 428 bytes passes the total of 384.
    QTest::newRow("past its total") << QList<Part>{at(0), at(128, 300)} << 0 << 1 << qint64(0) << 0;
    QTest::newRow("a part of a frame never begun") << QList<Part>{at(128), at(256)} << 0 << 2 << qint64(0) << 0;
    QTest::newRow("total over the largest payload") << QList<Part>{oversize} << 0 << 1 << qint64(0) << 0;
    QTest::newRow("total over the largest payload drops the frame under way")
        << QList<Part>{at(0), oversize} << 0 << 1 << qint64(0) << 0;
    // Held as it comes, never as announced.
    QTest::newRow("a huge announced total") << QList<Part>{huge} << 0 << 0 << qint64(1) << 1;
    QTest::newRow("other fields within a frame") << QList<Part>{at(0), otherWidth} << 0 << 1 << qint64(0) << 0;
    // at(0) with fill 'b' restarts the frame without a refusal, and the completed payload holds
    // only 'b' bytes.
    QTest::newRow("a new frame drops the unfinished one")
        << QList<Part>{at(0), at(128), at(0, 128, 'b'), at(128, 128, 'b'), at(256, 128, 'b')} << 1 << 0 << qint64(0)
        << 0;
    // A part of zero bytes is refused.
    QTest::newRow("an empty part") << QList<Part>{at(0, 0)} << 0 << 1 << qint64(0) << 0;
    QTest::newRow("a fractional offset") << QList<Part>{at(0), fractional} << 0 << 1 << qint64(0) << 0;
    QTest::newRow("a negative offset") << QList<Part>{at(0), negative} << 0 << 1 << qint64(0) << 0;
    QTest::newRow("a uid outside 32 bits") << QList<Part>{noUid} << 0 << 1 << qint64(0) << 0;
    // uid 8 gets its own frame, while the 'c' part restarts uid 7's: 128+128 = 256 bytes held and
    // two frames under way.
    QTest::newRow("two sources, one frame each")
        << QList<Part>{at(0), secondSource, at(0, 128, 'c')} << 0 << 0 << qint64(256) << 2;
}

void tst_LiveCodec::framePartsAreAssembled()
{
    QFETCH(QList<Part>, parts);
    QFETCH(int, complete);
    QFETCH(int, refused);
    QFETCH(qint64, heldBytes);
    QFETCH(int, underWay);

    liveproto::LiveFrameAssembler assembler;
    int completed = 0;
    int refusals = 0;
    QByteArray expected;
    for (const Part& part : parts) {
        // What the last frame begun should come to, as far as it is sent in order.
        if (part.offset == 0)
            expected.clear();
        expected += QByteArray(part.bytes, part.fill);
        // Through the codec, as it comes from the service.
        LiveMessage decoded;
        QString error;
        // The assembler takes what decode yields, so each part's body must also pass the codec's
        // checks.
        QVERIFY2(LiveCodec::decode(LiveCodec::encode(partMessage(part)), &decoded, &error), qPrintable(error));
        LiveMessage frame;
        switch (assembler.take(decoded, &frame, &error)) {
        case liveproto::LiveFrameAssembler::Result::Complete: {
            ++completed;
            QCOMPARE(frame.kind, Kind::RtcVideoFrame);
            QCOMPARE(frame.payload, expected);
            // The assembled body drops offset and total and must validate as a plain
            // RtcVideoFrame.
            QVERIFY(!frame.body.contains("offset"));
            QVERIFY(!frame.body.contains("total"));
            QCOMPARE(frame.body.value("width").toInt(), part.width);
            QString frameError;
            QVERIFY2(LiveCodec::validate(Kind::RtcVideoFrame, frame.body, &frameError), qPrintable(frameError));
            break;
        }
        case liveproto::LiveFrameAssembler::Result::Refused:
            ++refusals;
            QVERIFY(!error.isEmpty());
            break;
        case liveproto::LiveFrameAssembler::Result::Pending: break;
        }
        // Never more than a frame per source, and never more than came.
        QVERIFY(assembler.framesUnderWay() <= 2);
        // No row has more than two sources, so at most two 384-byte frames can be held.
        QVERIFY(assembler.bytesHeld() <= 2 * 384);
    }
    QCOMPARE(completed, complete);
    QCOMPARE(refusals, refused);
    QCOMPARE(assembler.bytesHeld(), heldBytes);
    QCOMPARE(assembler.framesUnderWay(), underWay);
}

void tst_LiveCodec::sendLimitNoticeNamesTheLimitMet_data()
{
    using liveproto::LiveSendLimitNotice;
    QTest::addColumn<QJsonObject>("body");
    QTest::addColumn<QString>("named");

    // The notice carries the kind's number.
    const int stream = int(Kind::RtcStreamMessage);
    // The figures are 50 messages a second with a burst of 500, then 40960 bytes a second with a
    // burst of 1048576 bytes.
    QTest::newRow("over the messages") << LiveSendLimitNotice::body(stream, LiveSendLimitNotice::Limit::Messages, 50,
                                                                    500, 40960, 1048576)
                                       << "50 messages a second after a burst of 500";
    QTest::newRow("over the bytes") << LiveSendLimitNotice::body(stream, LiveSendLimitNotice::Limit::Bytes, 50, 500,
                                                                 40960, 1048576)
                                    << "40960 bytes a second after a burst of 1048576 bytes";
    // A service from before the notice named its limit.
    QTest::newRow("limit not named") << QJsonObject{{"kind", stream}, {"perSecond", 50}, {"burst", 500}}
                                     << "50 messages a second after a burst of 500, or its byte limit";
    // What a service sends is written only as whole numbers it could mean.
    QTest::newRow("limit of an unknown name")
        << QJsonObject{{"kind", stream}, {"perSecond", 50}, {"burst", 500}, {"limit", "bits\n\x1b[2J"}}
        << "50 messages a second after a burst of 500, or its byte limit";
    // With the bytes limit named but no byte figures, each figure is written as ?.
    QTest::newRow("byte figures missing")
        << QJsonObject{{"kind", stream}, {"perSecond", 50}, {"burst", 500}, {"limit", "bytes"}}
        << "? bytes a second after a burst of ? bytes";
    // 2.5 is not whole and -1 is negative, so both become ?.
    QTest::newRow("figures not whole numbers")
        << QJsonObject{{"kind", stream}, {"perSecond", 2.5}, {"burst", -1}, {"limit", "messages"}}
        << "? messages a second after a burst of ?";
    // Text with a newline and 1e300, beyond any integer it could mean, both become ?.
    QTest::newRow("figures as text and too large") << QJsonObject{{"kind", stream},
                                                                  {"perSecond", 50},
                                                                  {"burst", 500},
                                                                  {"limit", "bytes"},
                                                                  {"bytesPerSecond", "40960\n"},
                                                                  {"byteBurst", 1e300}}
                                                   << "? bytes a second after a burst of ? bytes";
}

// The line a client writes when the service drops its messages says which of its limits was met.
void tst_LiveCodec::sendLimitNoticeNamesTheLimitMet()
{
    QFETCH(QJsonObject, body);
    QFETCH(QString, named);
    // Every notice the service builds is one a client decodes.
    QString error;
    // Even the odd bodies validate as SendLimited, so describe alone must cope with their figures.
    QVERIFY2(LiveCodec::validate(Kind::SendLimited, body, &error), qPrintable(error));
    QCOMPARE(liveproto::LiveSendLimitNotice::describe(body), named);
}

QTEST_GUILESS_MAIN(tst_LiveCodec)
#include "tst_livecodec.moc"
