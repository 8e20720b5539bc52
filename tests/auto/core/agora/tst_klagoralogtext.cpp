// Received text made safe for one log line: escapes, the cut, and plain text handed on as it is.
#include "KLAgoraLogText.h"

#include <QtTest>

class tst_KLAgoraLogText : public QObject
{
    Q_OBJECT

private slots:
    void escaped_data();
    void escaped();
    void plainTextIsNotCopied();
};

// maxChars counts characters of the input, not of the escaped output. The rest is replaced by
// "...(+N)", where N is how many were cut. For example, "abcdefgh" with 5 keeps "abcde" and
// reports 3.
void tst_KLAgoraLogText::escaped_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxChars");
    QTest::addColumn<QString>("expected");

    const QString plain = QStringLiteral(R"({"type":"classcontrol","content":{"contentType":"HandUp"}})");
    QTest::newRow("plain ASCII") << plain << 200 << plain;
    QTest::newRow("empty") << QString() << 200 << QString();
    QTest::newRow("plain ASCII, cut") << QStringLiteral("abcdefgh") << 5 << QStringLiteral("abcde...(+3)");
    QTest::newRow("backslash at the end") << QStringLiteral("abc\\") << 200 << QStringLiteral("abc\\\\");
    QTest::newRow("newline after ASCII") << QStringLiteral("ab\ncd") << 200 << QStringLiteral("ab\\ncd");
    QTest::newRow("control character first") << QStringLiteral("\rab\t") << 200 << QStringLiteral("\\rab\\t");
    QTest::newRow("DEL") << QStringLiteral("a\x7f") << 200 << QStringLiteral("a\\u007f");
    QTest::newRow("escape 0x1b") << QStringLiteral("\x1b[2J") << 200 << QStringLiteral("\\u001b[2J");
    QTest::newRow("non-ASCII letters kept") << QString::fromUtf8("课件 é") << 200 << QString::fromUtf8("课件 é");
    QTest::newRow("line separator U+2028") << QString::fromUtf8("a\u2028b") << 200 << QStringLiteral("a\\u2028b");
    QTest::newRow("format character U+202E after ASCII")
        << QString::fromUtf8("name\u202Etxt.exe") << 200 << QStringLiteral("name\\u202etxt.exe");
    // A cut after 3 would split the emoji's surrogate pair, so the cut moves back to 2 and both
    // halves of the pair count as cut.
    QTest::newRow("surrogate pair at the cut") << QString::fromUtf8("ab😀") << 3 << QStringLiteral("ab...(+2)");
    // The cut keeps a, newline and b, three input characters, which become four output characters
    // with the escape; the remaining "cdef" gives +4.
    QTest::newRow("escape inside the kept part, cut after") << QStringLiteral("a\nbcdef") << 3
                                                            << QStringLiteral("a\\nb...(+4)");
}

void tst_KLAgoraLogText::escaped()
{
    QFETCH(QString, text);
    QFETCH(int, maxChars);
    QFETCH(QString, expected);
    QCOMPARE(KLAgoraLogText::escaped(text, maxChars), expected);
}

void tst_KLAgoraLogText::plainTextIsNotCopied()
{
    // Every received message is logged: plain printable ASCII, nearly all of them, needs neither an escape
    // nor a copy of its own.
    const QString text = QStringLiteral(R"({"type":"chatcontrol","content":{"content":"hello"},"_sender":1001})");
    // Equal data pointers show that the QString came back sharing the input's buffer; no new
    // string was built. The text is shorter than kMessageChars, so no cut applies.
    QCOMPARE(KLAgoraLogText::escaped(text, KLAgoraLogText::kMessageChars).constData(), text.constData());
}

QTEST_GUILESS_MAIN(tst_KLAgoraLogText)
#include "tst_klagoralogtext.moc"
