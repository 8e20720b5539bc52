/*
 * Tests the KLMessageFields readers that take a field from a received message's content map: a
 * whole integer, a number within bounds, and a text. Each row builds the content in one of two
 * ways. It either parses JSON text as the transport does, or it puts a QVariant of a chosen C++
 * type straight into the map. The test then checks the value read under the key "n" or "t". The
 * tables pin down one rule: only a whole number inside the allowed range, or a JSON string for
 * text, gives a value, and every other form reads as 0 or as an empty string.
 */
#include "KLMessageFields.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <limits>

namespace {

// The content of a received message, as the transport hands it on: parsed from the sender's JSON text.
QVariantMap parsed(const QByteArray& json)
{
    // fromJson gives an empty document on malformed text, and object() on it is an empty object,
    // so a bad row reads like a missing field.
    return QJsonDocument::fromJson(json).object().toVariantMap();
}

} // namespace

class tst_KLMessageFields : public QObject
{
    Q_OBJECT

private slots:
    void integer_data();
    void integer();
    void numberInRange_data();
    void numberInRange();
    void text_data();
    void text();
};

void tst_KLMessageFields::integer_data()
{
    QTest::addColumn<QVariantMap>("content");
    QTest::addColumn<int>("value");

    QTest::newRow("JSON 4") << parsed(R"({"n":4})") << 4;
    QTest::newRow("JSON 4.0") << parsed(R"({"n":4.0})") << 4;
    QTest::newRow("JSON -7") << parsed(R"({"n":-7})") << -7;
    QTest::newRow("JSON 4e0") << parsed(R"({"n":4e0})") << 4;
    // A string of digits, even one with a leading space, reads as 0: a text never counts as a
    // number here.
    QTest::newRow("JSON \"4\"") << parsed(R"({"n":"4"})") << 0;
    QTest::newRow("JSON \" 4\"") << parsed(R"({"n":" 4"})") << 0;
    // Fractions are neither rounded nor truncated; 4.4, 4.6 and -0.5 all read as 0.
    QTest::newRow("JSON 4.4") << parsed(R"({"n":4.4})") << 0;
    QTest::newRow("JSON 4.6") << parsed(R"({"n":4.6})") << 0;
    QTest::newRow("JSON -0.5") << parsed(R"({"n":-0.5})") << 0;
    // 4294967300 is 2^32 + 4, so a reader that wrapped to 32 bits would get 4. Both the double
    // spelling and the integer spelling must give 0 instead.
    QTest::newRow("JSON 4294967300.0") << parsed(R"({"n":4294967300.0})") << 0;
    QTest::newRow("JSON 4294967300") << parsed(R"({"n":4294967300})") << 0;
    // Both ends of the int range pass exactly, and one step past either end (2147483648 or
    // -2147483649) gives 0 rather than a wrapped value.
    QTest::newRow("JSON 2147483647") << parsed(R"({"n":2147483647})") << std::numeric_limits<int>::max();
    QTest::newRow("JSON 2147483648") << parsed(R"({"n":2147483648})") << 0;
    QTest::newRow("JSON -2147483648") << parsed(R"({"n":-2147483648})") << std::numeric_limits<int>::min();
    QTest::newRow("JSON -2147483649") << parsed(R"({"n":-2147483649})") << 0;
    QTest::newRow("JSON 1e300") << parsed(R"({"n":1e300})") << 0;
    QTest::newRow("JSON true") << parsed(R"({"n":true})") << 0;
    QTest::newRow("JSON false") << parsed(R"({"n":false})") << 0;
    QTest::newRow("JSON null") << parsed(R"({"n":null})") << 0;
    QTest::newRow("JSON [4]") << parsed(R"({"n":[4]})") << 0;
    QTest::newRow("JSON {\"n\":4}") << parsed(R"({"n":{"n":4}})") << 0;
    QTest::newRow("missing") << parsed(R"({"m":4})") << 0;
    // These rows carry the C++ type directly. Any integer type holding a value within int's range
    // reads as that value, but uint's maximum of 4294967295 lies above int's maximum and reads as
    // 0.
    QTest::newRow("int 9") << QVariantMap{{"n", 9}} << 9;
    QTest::newRow("qlonglong 9") << QVariantMap{{"n", qlonglong(9)}} << 9;
    QTest::newRow("qulonglong 9") << QVariantMap{{"n", qulonglong(9)}} << 9;
    QTest::newRow("qulonglong 2^64 - 1") << QVariantMap{{"n", std::numeric_limits<qulonglong>::max()}} << 0;
    QTest::newRow("uint 2^32 - 1") << QVariantMap{{"n", std::numeric_limits<uint>::max()}} << 0;
    // Non-finite doubles have no whole value and read as 0.
    QTest::newRow("double NaN") << QVariantMap{{"n", std::numeric_limits<double>::quiet_NaN()}} << 0;
    QTest::newRow("double infinity") << QVariantMap{{"n", std::numeric_limits<double>::infinity()}} << 0;
    // A byte array holding "4" is treated like a JSON string and reads as 0.
    QTest::newRow("byte array 4") << QVariantMap{{"n", QByteArray("4")}} << 0;
}

// Only a whole JSON number in range is a number: every other form reads as 0, whatever a conversion
// would make of it.
void tst_KLMessageFields::integer()
{
    QFETCH(QVariantMap, content);
    QTEST(KLMessageFields::integer(content, "n"), "value");
}

void tst_KLMessageFields::numberInRange_data()
{
    QTest::addColumn<QVariantMap>("content");
    QTest::addColumn<qint64>("lowest");
    QTest::addColumn<qint64>("highest");
    QTest::addColumn<qint64>("value");

    // With qint64's full range as the bounds, only representability decides. 2^63 as a double is
    // one past qint64's maximum and reads as 0, while -2^63 is exactly qint64's minimum and
    // passes.
    const qint64 min = std::numeric_limits<qint64>::min();
    const qint64 max = std::numeric_limits<qint64>::max();
    QTest::newRow("position 1500") << parsed(R"({"n":1500})") << min << max << qint64(1500);
    QTest::newRow("position 2^40") << parsed(R"({"n":1099511627776})") << min << max << (qint64(1) << 40);
    QTest::newRow("position 2^63 as a double") << parsed(R"({"n":9223372036854775808.0})") << min << max << qint64(0);
    QTest::newRow("position -2^63 as a double")
        << parsed(R"({"n":-9223372036854775808.0})") << min << max << std::numeric_limits<qint64>::min();
    // Both bounds are inclusive: 9 passes in 0..9, while 10 and -1 fall outside and read as 0.
    QTest::newRow("10 in 0..9") << parsed(R"({"n":10})") << qint64(0) << qint64(9) << qint64(0);
    QTest::newRow("-1 in 0..9") << parsed(R"({"n":-1})") << qint64(0) << qint64(9) << qint64(0);
    QTest::newRow("9 in 0..9") << parsed(R"({"n":9})") << qint64(0) << qint64(9) << qint64(9);
    // The range check also applies to values that do not come from JSON; an unsigned 5 below the
    // lowest bound of 6 reads as 0.
    QTest::newRow("qulonglong 5 in 6..9") << QVariantMap{{"n", qulonglong(5)}} << qint64(6) << qint64(9) << qint64(0);
}

void tst_KLMessageFields::numberInRange()
{
    QFETCH(QVariantMap, content);
    QFETCH(qint64, lowest);
    QFETCH(qint64, highest);
    QTEST(KLMessageFields::number(content, "n", lowest, highest), "value");
}

void tst_KLMessageFields::text_data()
{
    QTest::addColumn<QVariantMap>("content");
    QTest::addColumn<QString>("value");

    QTest::newRow("JSON \"CanDoodle\"") << parsed(R"({"t":"CanDoodle"})") << "CanDoodle";
    QTest::newRow("JSON \"\"") << parsed(R"({"t":""})") << "";
    // Text is taken only from a JSON string. The number 5 does not become "5", and a true or an
    // array gives an empty string.
    QTest::newRow("JSON 5") << parsed(R"({"t":5})") << "";
    QTest::newRow("JSON true") << parsed(R"({"t":true})") << "";
    QTest::newRow("JSON [\"CanDoodle\"]") << parsed(R"({"t":["CanDoodle"]})") << "";
    QTest::newRow("missing") << parsed(R"({})") << "";
}

void tst_KLMessageFields::text()
{
    QFETCH(QVariantMap, content);
    QTEST(KLMessageFields::text(content, "t"), "value");
}

QTEST_GUILESS_MAIN(tst_KLMessageFields)
#include "tst_klmessagefields.moc"
