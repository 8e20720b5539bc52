#include "LiveCodec.h"

#include <QJsonArray>
#include <QtEndian>
#include <QtTest>

using liveproto::Kind;
using liveproto::LiveCodec;
using liveproto::LiveMessage;

Q_DECLARE_METATYPE(liveproto::Kind)

namespace {

// A body that satisfies a kind: every required field present with a value of its type.
// Built by asking the validator which field it misses next.
QJsonObject completeBody(Kind kind)
{
    QJsonObject body;
    QString error;
    for (int guard = 0; guard < 32 && !LiveCodec::validate(kind, body, &error); ++guard) {
        const int open = error.indexOf('"');
        const int close = error.indexOf('"', open + 1);
        const QString field = error.mid(open + 1, close - open - 1);
        if (error.endsWith(QLatin1String("a string"))) {
            body.insert(field, QStringLiteral("t\u00e9xt \"quoted\" %1").arg(field));
        } else if (error.endsWith(QLatin1String("a number"))) {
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
};

void tst_LiveCodec::everyKindRoundTrips_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("payload");
    for (Kind kind : liveproto::allKinds()) {
        QTest::newRow(liveproto::kindName(kind)) << kind << QByteArray();
    }
    QByteArray planes(640 * 480 * 3 / 2, '\0');
    for (int i = 0; i < planes.size(); ++i) {
        planes[i] = static_cast<char>(i * 7);
    }
    QTest::newRow("RtcVideoFrame with planes") << Kind::RtcVideoFrame << planes;
    QTest::newRow("RtcStreamMessage with zero bytes") << Kind::RtcStreamMessage << QByteArray("a\0b", 3);
}

void tst_LiveCodec::everyKindRoundTrips()
{
    QFETCH(Kind, kind);
    QFETCH(QByteArray, payload);
    const QJsonObject body = completeBody(kind);
    QString error;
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
    wrongType.insert("uid", QStringLiteral("12"));
    QJsonObject missing = completeBody(Kind::SigLogin);
    missing.remove("token");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("shorter than header") << QByteArray("\x01\x00", 2);
    QTest::newRow("unknown version") << QByteArray(join).replace(0, 1, QByteArray(1, '\x02'));
    QTest::newRow("unknown kind 9999") << header(1, 9999, 2) + "{}";
    QTest::newRow("kind zero") << header(1, 0, 2) + "{}";
    QTest::newRow("body length past the end") << header(1, quint16(Kind::RtcLeave), 100) + "{}";
    QTest::newRow("body length over limit") << header(1, quint16(Kind::RtcLeave), 0xFFFFFFFFu) + "{}";
    QTest::newRow("body not JSON") << header(1, quint16(Kind::RtcLeave), 5) + "{nope";
    QTest::newRow("body a JSON array") << header(1, quint16(Kind::RtcLeave), 2) + "[]";
    QTest::newRow("body empty") << header(1, quint16(Kind::RtcLeave), 0);
    QTest::newRow("field of wrong type") << LiveCodec::encode(Kind::RtcJoin, wrongType);
    QTest::newRow("field missing") << LiveCodec::encode(Kind::SigLogin, missing);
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
    QCOMPARE(QLatin1String(liveproto::kindName(static_cast<Kind>(9999))), QLatin1String(""));
}

QTEST_GUILESS_MAIN(tst_LiveCodec)
#include "tst_livecodec.moc"
