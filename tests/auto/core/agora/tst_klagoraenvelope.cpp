/*
 * Tests the message envelope helpers: build() serialising type, content, target uid, message id
 * and sender into compact JSON, parse() reading an envelope back with per-field fallbacks,
 * newMessageId(), and the two uid converters. Data-driven slots pair each input with the exact
 * output or default, so they pin down how malformed fields, out-of-range numbers and non-object
 * text degrade. Rows of parse() expected to fail check only the return value.
 */
#include "KLAgoraEnvelope.h"

#include <QJsonValue>
#include <QRegularExpression>
#include <QtTest>

class tst_KLAgoraEnvelope : public QObject
{
    Q_OBJECT

private slots:
    void envelopeIsCompactWithKeysInAscendingOrder();
    void contentText_data();
    void contentText();
    void messageIdIsABareLowerCaseUuid();
    void parse_data();
    void parse();
    void uidNumbers_data();
    void uidNumbers();
    void transportUidText_data();
    void transportUidText();
};

void tst_KLAgoraEnvelope::envelopeIsCompactWithKeysInAscendingOrder()
{
    // The content arrives with spaces and is expected back compact, so build() re-serialises it
    // rather than copying the text.
    const QByteArray text = KLAgoraEnvelope::build(QStringLiteral("pptcontrol"), QStringLiteral(R"({ "page" : 3 })"),
                                                   1001, QStringLiteral("0f8c2f0e-1b2d-4c7e-9a51-3d2c1b0a9f8e"), 1000);
    // Keys that start with an underscore sort before the lowercase ones, since '_' comes before
    // every lowercase letter; "content" still lands between "_sender" and "type".
    QCOMPARE(text, QByteArray(R"({"_msgId":"0f8c2f0e-1b2d-4c7e-9a51-3d2c1b0a9f8e","_sender":1000,)"
                              R"("content":{"page":3},"type":"pptcontrol","userId":1001})"));
}

void tst_KLAgoraEnvelope::contentText_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("object") << R"({"a":"b"})" << QByteArray(R"({"a":"b"})");
    QTest::newRow("empty object") << "{}" << QByteArray("{}");
    // Text that is not a JSON object, whether invalid, an array or empty, is sent as an empty
    // object rather than dropped.
    QTest::newRow("not json") << "page=3" << QByteArray("{}");
    QTest::newRow("array") << "[1,2]" << QByteArray("{}");
    QTest::newRow("empty text") << "" << QByteArray("{}");
    // Non-ASCII text must pass through unescaped as UTF-8.
    QTest::newRow("chinese") << QString::fromUtf8(R"({"text":"同学们好"})") << QByteArray(R"({"text":"同学们好"})");
}

void tst_KLAgoraEnvelope::contentText()
{
    QFETCH(QString, content);
    QFETCH(QByteArray, expected);
    const QByteArray text = KLAgoraEnvelope::build(QStringLiteral("t"), content, 0, QStringLiteral("id"), 8);
    // The trailing comma is required because "type" always follows "content", so the match cannot
    // stop on a prefix of a longer content.
    QVERIFY2(text.contains(QByteArray("\"content\":") + expected + ','), text.constData());
}

void tst_KLAgoraEnvelope::messageIdIsABareLowerCaseUuid()
{
    const QString first = KLAgoraEnvelope::newMessageId();
    const QRegularExpression form(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    QVERIFY2(form.match(first).hasMatch(), qPrintable(first));
    // Two ids in a row must differ; the check says nothing about uniqueness beyond that.
    QVERIFY(first != KLAgoraEnvelope::newMessageId());
}

void tst_KLAgoraEnvelope::parse_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QVariantMap>("content");
    QTest::addColumn<int>("target");
    QTest::addColumn<QString>("msgId");
    QTest::addColumn<int>("sender");
    QTest::addColumn<bool>("hasSender");

    QTest::newRow("full envelope") << QByteArray(
                                          R"({"_msgId":"m1","_sender":1000,"content":{"p":2},"type":"x","userId":9})")
                                   << true << "x" << QVariantMap{{"p", 2}} << 9 << "m1" << 1000 << true;
    QTest::newRow("keys in any order") << QByteArray(R"({"userId":9,"type":"x","_sender":8,"_msgId":"m","content":{}})")
                                       << true << "x" << QVariantMap() << 9 << "m" << 8 << true;
    // Any JSON object parses; each absent field falls back to an empty string, 0, an empty map, or
    // hasSender false.
    QTest::newRow("missing userId") << QByteArray(R"({"type":"x","_msgId":"m"})") << true << "x" << QVariantMap() << 0
                                    << "m" << 0 << false;
    // Content given as JSON text inside a string is not decoded, so it yields an empty map.
    QTest::newRow("content a string") << QByteArray(R"({"type":"x","content":"{\"p\":2}"})") << true << "x"
                                      << QVariantMap() << 0 << "" << 0 << false;
    QTest::newRow("userId a string") << QByteArray(R"({"type":"x","userId":"9"})") << true << "x" << QVariantMap() << 0
                                     << "" << 0 << false;
    // A sender in quotes is treated as no sender at all: hasSender stays false rather than reading
    // 1000.
    QTest::newRow("sender a string") << QByteArray(R"({"type":"x","_sender":"1000"})") << true << "x" << QVariantMap()
                                     << 0 << "" << 0 << false;
    QTest::newRow("empty object") << QByteArray("{}") << true << "" << QVariantMap() << 0 << "" << 0 << false;
    // parse() returns false for text that does not decode to a JSON object.
    QTest::newRow("not json") << QByteArray("hello") << false << "" << QVariantMap() << 0 << "" << 0 << false;
    QTest::newRow("truncated") << QByteArray(R"({"type":"x")") << false << "" << QVariantMap() << 0 << "" << 0 << false;
    QTest::newRow("array") << QByteArray(R"([{"type":"x"}])") << false << "" << QVariantMap() << 0 << "" << 0 << false;
    QTest::newRow("empty text") << QByteArray() << false << "" << QVariantMap() << 0 << "" << 0 << false;
}

void tst_KLAgoraEnvelope::parse()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    KLAgoraEnvelope::Parsed parsed;
    QCOMPARE(KLAgoraEnvelope::parse(text, &parsed), ok);
    // When parse() fails, the parsed fields are left unchecked.
    if (!ok)
        return;
    QTEST(parsed.type, "type");
    QTEST(parsed.content, "content");
    QTEST(parsed.target, "target");
    QTEST(parsed.msgId, "msgId");
    QTEST(parsed.sender, "sender");
    QTEST(parsed.hasSender, "hasSender");
}

void tst_KLAgoraEnvelope::uidNumbers_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<int>("uid");
    QTest::newRow("1001") << QJsonValue(1001) << 1001;
    QTest::newRow("0") << QJsonValue(0) << 0;
    QTest::newRow("2147483647") << QJsonValue(2147483647.0) << 2147483647;
    // A whole number above INT_MAX but below 2^32 is kept as its 32-bit pattern: 3000000000
    // becomes 3000000000 minus 4294967296, which is -1294967296.
    QTest::newRow("3000000000 wraps") << QJsonValue(3000000000.0) << int(3000000000u);
    // From 2^32 up, or for fractions, strings and null, toUid() returns 0 instead of wrapping or
    // rounding.
    QTest::newRow("4294967296 out of range") << QJsonValue(4294967296.0) << 0;
    QTest::newRow("1e300") << QJsonValue(1e300) << 0;
    QTest::newRow("fraction 2.5") << QJsonValue(2.5) << 0;
    QTest::newRow("text") << QJsonValue(QStringLiteral("7")) << 0;
    QTest::newRow("null") << QJsonValue() << 0;
}

void tst_KLAgoraEnvelope::uidNumbers()
{
    QFETCH(QJsonValue, value);
    QTEST(KLAgoraEnvelope::toUid(value), "uid");
}

void tst_KLAgoraEnvelope::transportUidText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("uid");
    QTest::newRow("1000") << "1000" << true << 1000;
    // Decimal text follows the same 32-bit wrap as toUid(), with ok set to true.
    QTest::newRow("3000000000") << "3000000000" << true << int(3000000000u);
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("letters") << "teacher" << false << 0;
    // For empty text, letters or a value of 2^32 and above, ok is false and the uid is 0.
    QTest::newRow("4294967296") << "4294967296" << false << 0;
}

void tst_KLAgoraEnvelope::transportUidText()
{
    QFETCH(QString, text);
    bool ok = false;
    const int uid = KLAgoraEnvelope::uidFromText(text, &ok);
    QTEST(ok, "ok");
    QTEST(uid, "uid");
}

QTEST_GUILESS_MAIN(tst_KLAgoraEnvelope)
#include "tst_klagoraenvelope.moc"
