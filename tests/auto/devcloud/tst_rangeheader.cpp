/*
 * Checks a Range header validator and a filter that strips Range lines from a raw HTTP request
 * head, both driven by QTest data tables. RangeHeader::isValid takes the header value as a
 * std::string, and each row pairs a value with the verdict expected. RangeHeader::dropInvalid
 * edits a std::string in place through a pointer and returns a count. Each of its rows pairs the
 * received bytes with the bytes expected afterwards. The count is checked against the bytes
 * themselves, so the table needs no column for it.
 */
#include "RangeHeader.h"

#include <QTest>

#include <string>

class tst_RangeHeader : public QObject
{
    Q_OBJECT
private slots:
    void isValid_data();
    void isValid();
    void dropInvalid_data();
    void dropInvalid();
};

// Rows before the blank line are expected to pass and rows after it to fail. Together they pin
// down the grammar: the unit is exactly lower-case "bytes", with no blank on either side of "=" or
// "-" and none before a comma. Blanks or tabs after a comma are allowed. A start past its end, an
// empty list or item, signs, hex and escapes are all refused.
void tst_RangeHeader::isValid_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::newRow("bytes=0-") << QByteArray("bytes=0-") << true;
    QTest::newRow("bytes=100-199") << QByteArray("bytes=100-199") << true;
    // An equal start and end is a one-byte range and passes, while a start past its end fails
    // further down.
    QTest::newRow("bytes=5-5") << QByteArray("bytes=5-5") << true;
    QTest::newRow("bytes=-50") << QByteArray("bytes=-50") << true;
    QTest::newRow("bytes=-0") << QByteArray("bytes=-0") << true;
    QTest::newRow("bytes=0-1,5-6") << QByteArray("bytes=0-1,5-6") << true;
    QTest::newRow("bytes=0-1, 5-6") << QByteArray("bytes=0-1, 5-6") << true;
    QTest::newRow("bytes=0-1,\\t-6") << QByteArray("bytes=0-1,\t-6") << true;
    QTest::newRow("bytes=007-") << QByteArray("bytes=007-") << true;
    // 2^63 − 1 passes while 2^63 further down fails, so these two rows put the bound at a signed
    // 64-bit integer, not an unsigned one.
    QTest::newRow("largest signed 64-bit start") << QByteArray("bytes=9223372036854775807-") << true;

    QTest::newRow("bytes=5-2") << QByteArray("bytes=5-2") << false;
    // Order is checked per item: one reversed item makes the whole list fail, even after a good
    // one.
    QTest::newRow("bytes=0-1,5-2") << QByteArray("bytes=0-1,5-2") << false;
    QTest::newRow("items=0-5") << QByteArray("items=0-5") << false;
    QTest::newRow("BYTES=0-5") << QByteArray("BYTES=0-5") << false;
    QTest::newRow("bytes =0-5") << QByteArray("bytes =0-5") << false;
    QTest::newRow("bytes= 0-5") << QByteArray("bytes= 0-5") << false;
    QTest::newRow("bytes=0 -5") << QByteArray("bytes=0 -5") << false;
    QTest::newRow("bytes=0- 5") << QByteArray("bytes=0- 5") << false;
    QTest::newRow("bytes=0-5 ,6-7") << QByteArray("bytes=0-5 ,6-7") << false;
    QTest::newRow("bytes=-") << QByteArray("bytes=-") << false;
    QTest::newRow("bytes=") << QByteArray("bytes=") << false;
    QTest::newRow("bytes=0-1,") << QByteArray("bytes=0-1,") << false;
    QTest::newRow("bytes=,0-1") << QByteArray("bytes=,0-1") << false;
    QTest::newRow("bytes=--5") << QByteArray("bytes=--5") << false;
    QTest::newRow("bytes=-5-6") << QByteArray("bytes=-5-6") << false;
    QTest::newRow("bytes=+5-") << QByteArray("bytes=+5-") << false;
    QTest::newRow("bytes=0x10-") << QByteArray("bytes=0x10-") << false;
    QTest::newRow("bytes=%30-5") << QByteArray("bytes=%30-5") << false;
    QTest::newRow("start of 2^63") << QByteArray("bytes=9223372036854775808-") << false;
    QTest::newRow("start past 2^64") << QByteArray("bytes=18446744073709551616-") << false;
    QTest::newRow("end past 2^64") << QByteArray("bytes=0-18446744073709551616") << false;
    QTest::newRow("suffix past 2^64") << QByteArray("bytes=-18446744073709551616") << false;
    // The explicit length of 10 keeps the trailing NUL byte in the QByteArray, and toStdString
    // carries it into the std::string. The validator therefore sees it as a tenth character after
    // an otherwise valid range.
    QTest::newRow("a NUL after the range") << QByteArray("bytes=0-5\0", 10) << false;
    // A null QByteArray becomes an empty std::string, which must be refused.
    QTest::newRow("empty") << QByteArray() << false;
}

void tst_RangeHeader::isValid()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    QCOMPARE(RangeHeader::isValid(value.toStdString()), valid);
}

// Each row wraps its Range line between a request line with Host and an Accept line followed by
// the blank line, so the Range line lies inside a complete head.
void tst_RangeHeader::dropInvalid_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QByteArray>("cleaned");
    const QByteArray line = "GET /files/a.zip HTTP/1.1\r\nHost: h\r\n";
    const QByteArray rest = "Accept: */*\r\n\r\n";
    QTest::newRow("valid range kept") << line + "Range: bytes=0-9\r\n" + rest << line + "Range: bytes=0-9\r\n" + rest;
    QTest::newRow("reversed range dropped") << line + "Range: bytes=5-2\r\n" + rest << line + rest;
    // The header name is matched regardless of case, so this lower-case line with an invalid value
    // goes.
    QTest::newRow("name in lower case") << line + "range: items=0-5\r\n" + rest << line + rest;
    // Blanks and tabs around the value are tolerated and the line is kept byte for byte.
    QTest::newRow("blanks around the value")
        << line + "Range: \t bytes=0-9 \t\r\n" + rest << line + "Range: \t bytes=0-9 \t\r\n" + rest;
    // Two Range lines are both removed, even though each value is valid on its own.
    QTest::newRow("two valid ranges lines")
        << line + "Range: bytes=0-9\r\nRange: bytes=10-19\r\n" + rest << line + rest;
    QTest::newRow("valid and invalid lines")
        << line + "Range: bytes=0-9\r\nX: y\r\nRange: bytes=9-0\r\n" + rest << line + "X: y\r\n" + rest;
    // A value of blanks only is kept, so it is not treated like an invalid value.
    QTest::newRow("empty value left alone") << line + "Range:   \r\n" + rest << line + "Range:   \r\n" + rest;
    // Names that only contain or extend "Range", and a blank before the colon in the next row,
    // leave the line in place.
    QTest::newRow("not a Range header") << line + "X-Range: bytes=5-2\r\nRanges: x\r\n" + rest
                                        << line + "X-Range: bytes=5-2\r\nRanges: x\r\n" + rest;
    QTest::newRow("blank before the colon")
        << line + "Range : bytes=5-2\r\n" + rest << line + "Range : bytes=5-2\r\n" + rest;
    // A line without its CR is no header to the library, and a lone CR LF ends the head there.
    QTest::newRow("line without CR skipped")
        << line + "Range: bytes=5-2\n" + rest << line + "Range: bytes=5-2\n" + rest;
    // The Range line follows the blank line that ends the head, so it is body and stays.
    const QByteArray inBody = "POST /a HTTP/1.1\r\nContent-Length: 22\r\n\r\nRange: bytes=5-2\r\n\r\n";
    QTest::newRow("range in the body") << inBody << inBody;
    // "X: y" ends with a bare LF, so the CR LF right after it ends the head, and the Range line
    // below lies outside it.
    const QByteArray endedEarly = "GET /a HTTP/1.1\r\nX: y\n\r\nRange: bytes=5-2\r\n\r\n";
    QTest::newRow("head ended early by a bare LF line") << endedEarly << endedEarly;
    // Two pipelined requests: only the first head is looked at, and its valid range stays, so the
    // second request's reversed range is never reached.
    QTest::newRow("next request's range left alone")
        << line + "Range: bytes=0-9\r\n" + rest + line + "Range: bytes=5-2\r\n" + rest
        << line + "Range: bytes=0-9\r\n" + rest + line + "Range: bytes=5-2\r\n" + rest;
    // Without the closing blank line the head is incomplete and nothing is dropped.
    QTest::newRow("incomplete head left alone") << line + "Range: bytes=5-2\r\n" << line + "Range: bytes=5-2\r\n";
    // Text that starts with a Range line has it as the request line, which is no header.
    QTest::newRow("the request line is no header")
        << QByteArray("Range: bytes=5-2\r\n\r\n") << QByteArray("Range: bytes=5-2\r\n\r\n");
}

void tst_RangeHeader::dropInvalid()
{
    QFETCH(QByteArray, received);
    QFETCH(QByteArray, cleaned);
    std::string head = received.toStdString();
    const int dropped = RangeHeader::dropInvalid(&head);
    QCOMPARE(QByteArray::fromStdString(head), cleaned);
    // The expected count is how often "\nrange:" occurs, ignoring case, in the received bytes
    // minus in the cleaned ones. For example, "valid and invalid lines" has two before and none
    // after, so 2. The leading LF keeps names such as "X-Range:" out of the count, and a line that
    // stays counts on both sides and cancels.
    QCOMPARE(dropped, received.toLower().count("\nrange:") - cleaned.toLower().count("\nrange:"));
}

QTEST_GUILESS_MAIN(tst_RangeHeader)
#include "tst_rangeheader.moc"
