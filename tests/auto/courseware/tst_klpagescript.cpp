#include "KLPageScript.h"

#include <QtTest>

// Registering Kind lets it serve as a data column read with QFETCH.
Q_DECLARE_METATYPE(KLPageScript::Kind)

namespace {

// Returns n copies of c, used for ids at and just beyond the 64-unit limit.
QString repeated(QChar c, int n)
{
    return QString(n, c);
}

} // namespace

class tst_KLPageScript : public QObject
{
    Q_OBJECT

private slots:
    void builtTexts_data();
    void builtTexts();
    void parseRebuildsEveryForm_data();
    void parseRebuildsEveryForm();
    void hostileScriptsAreRefused_data();
    void hostileScriptsAreRefused();
    void elementIds_data();
    void elementIds();
    void builderRefusesABadId();
    void usableIds_data();
    void usableIds();
};

void tst_KLPageScript::builtTexts_data()
{
    QTest::addColumn<QString>("built");
    QTest::addColumn<QString>("expected");
    // These texts fix the exact spelling, spacing and semicolons that parse() later demands. Note
    // the single space between the two statements of stopAndRewind and none between those of
    // silence.
    QTest::newRow("prev") << KLPageScript::prev().text() << "Presentation.Prev();";
    QTest::newRow("next") << KLPageScript::next().text() << "Presentation.Next();";
    QTest::newRow("jump to step 2 of page 3")
        << KLPageScript::jumpToAnim(2, 3).text() << "Presentation.JumpToAnim(2,3,1);";
    QTest::newRow("jump to 0 0") << KLPageScript::jumpToAnim(0, 0).text() << "Presentation.JumpToAnim(0,0,1);";
    QTest::newRow("play a1") << KLPageScript::play("a1").text() << "document.getElementById(\"a1\").play();";
    QTest::newRow("pause a1") << KLPageScript::pause("a1").text() << "document.getElementById(\"a1\").pause();";
    QTest::newRow("stop and rewind m") << KLPageScript::stopAndRewind("m").text()
                                       << "document.getElementById(\"m\").pause(); "
                                          "document.getElementById(\"m\").currentTime = 0;";
    QTest::newRow("silence v_1") << KLPageScript::silence("v_1").text()
                                 << "document.getElementById(\"v_1\").currentTime = 0;"
                                    "document.getElementById(\"v_1\").volume = 0;"
                                    "document.getElementById(\"v_1\").pause();";
    // Ids of a page's own elements that are not plain: escaped into the literal, never refused.
    QTest::newRow("play a.b") << KLPageScript::play("a.b").text() << "document.getElementById(\"a\\u002eb\").play();";
    QTest::newRow("stop and rewind CJK id")
        << KLPageScript::stopAndRewind(QString::fromUtf8("\xe8\xa7\x86\xe9\xa2\x91")).text()
        << "document.getElementById(\"\\u89c6\\u9891\").pause(); "
           "document.getElementById(\"\\u89c6\\u9891\").currentTime = 0;";
    // The quote, parentheses, semicolons and slashes of this id are escaped, so the text stays a
    // single call with the whole id inside the string. The letters and the digit 1 stay plain.
    QTest::newRow("pause an id that would end the literal")
        << KLPageScript::pause("a\");alert(1);//").text()
        << "document.getElementById(\"a\\u0022\\u0029\\u003balert\\u00281\\u0029\\u003b\\u002f\\u002f\").pause();";
    QTest::newRow("play an id with a backslash")
        << KLPageScript::play("a\\").text() << "document.getElementById(\"a\\u005c\").play();";
}

void tst_KLPageScript::builtTexts()
{
    QFETCH(QString, built);
    QFETCH(QString, expected);
    QCOMPARE(built, expected);
}

// Most rows take their text from a builder, so they check that parse() undoes each builder. The
// jump rows give hand-written text to show that negative values and INT_MAX are read as ints.
void tst_KLPageScript::parseRebuildsEveryForm_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<KLPageScript::Kind>("kind");
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("page");
    using K = KLPageScript::Kind;
    // Kinds without an id, step or page report an empty id and zeros.
    QTest::newRow("prev") << KLPageScript::prev().text() << K::Prev << "" << 0 << 0;
    QTest::newRow("next") << KLPageScript::next().text() << K::Next << "" << 0 << 0;
    QTest::newRow("jump 7 12") << KLPageScript::jumpToAnim(7, 12).text() << K::JumpToAnim << "" << 7 << 12;
    QTest::newRow("jump negative") << "Presentation.JumpToAnim(-1,-2,1);" << K::JumpToAnim << "" << -1 << -2;
    QTest::newRow("jump int max") << "Presentation.JumpToAnim(2147483647,1,1);" << K::JumpToAnim << "" << 2147483647
                                  << 1;
    QTest::newRow("play") << KLPageScript::play("intro-2").text() << K::Play << "intro-2" << 0 << 0;
    QTest::newRow("pause") << KLPageScript::pause("A_b").text() << K::Pause << "A_b" << 0 << 0;
    QTest::newRow("stop and rewind") << KLPageScript::stopAndRewind("m").text() << K::StopAndRewind << "m" << 0 << 0;
    QTest::newRow("silence") << KLPageScript::silence("clip9").text() << K::Silence << "clip9" << 0 << 0;
    const QString longest = repeated('x', 64);
    // 64 units is the longest id that is accepted.
    QTest::newRow("id of 64") << KLPageScript::play(longest).text() << K::Play << longest << 0 << 0;
    // What the program sends for a page's own ids comes back whole, in every form.
    const QString cjk = QString::fromUtf8("\xe8\xa7\x86\xe9\xa2\x91.1");
    QTest::newRow("play a.b") << KLPageScript::play("a.b").text() << K::Play << "a.b" << 0 << 0;
    QTest::newRow("pause CJK id") << KLPageScript::pause(cjk).text() << K::Pause << cjk << 0 << 0;
    QTest::newRow("stop and rewind CJK id")
        << KLPageScript::stopAndRewind(cjk).text() << K::StopAndRewind << cjk << 0 << 0;
    QTest::newRow("silence id with a quote") << KLPageScript::silence("a\"b").text() << K::Silence << "a\"b" << 0 << 0;
    // The character beyond the BMP takes two UTF-16 units, so this row checks that an id holding a
    // surrogate pair comes back whole.
    const QString beyondBmp = QString::fromUtf8("v\xf0\xa0\x80\x80");
    QTest::newRow("play id beyond the BMP") << KLPageScript::play(beyondBmp).text() << K::Play << beyondBmp << 0 << 0;
    // The 64-unit limit counts the id itself, not its escaped text, which here is six times
    // longer.
    const QString longestCjk = QString(64, QChar(0x89c6));
    QTest::newRow("CJK id of 64") << KLPageScript::play(longestCjk).text() << K::Play << longestCjk << 0 << 0;
}

void tst_KLPageScript::parseRebuildsEveryForm()
{
    QFETCH(QString, script);
    QFETCH(KLPageScript::Kind, kind);
    QFETCH(QString, id);
    QFETCH(int, step);
    QFETCH(int, page);
    const KLPageScript parsed = KLPageScript::parse(script);
    QCOMPARE(parsed.kind(), kind);
    QCOMPARE(parsed.elementId(), id);
    QCOMPARE(parsed.step(), step);
    QCOMPARE(parsed.page(), page);
    // Reading back must give the very same text, not a normalised one.
    QCOMPARE(parsed.text(), script);
}

// Each row breaks one rule of the exact form. The breaches are: a foreign or extra statement; an
// id the raw form may not hold; differing ids in one script; changed spacing or surrounding
// blanks; a jump whose arguments are not three plain decimal ints ending in 1, or that overflow an
// int; an unknown method; a missing semicolon.
void tst_KLPageScript::hostileScriptsAreRefused_data()
{
    QTest::addColumn<QString>("script");
    QTest::newRow("empty") << "";
    QTest::newRow("foreign call") << "alert(1)";
    QTest::newRow("breakout of the id") << "\");alert(1);//";
    QTest::newRow("play with a breakout id") << "document.getElementById(\"a\");alert(1);//\").play();";
    QTest::newRow("stop with two ids")
        << "document.getElementById(\"a\").pause(); document.getElementById(\"b\").currentTime = 0;";
    QTest::newRow("silence with mixed ids") << "document.getElementById(\"a\").currentTime = 0;"
                                               "document.getElementById(\"a\").volume = 0;"
                                               "document.getElementById(\"evil\").pause();";
    QTest::newRow("id with a blank") << "document.getElementById(\"a b\").play();";
    QTest::newRow("id with a dot") << "document.getElementById(\"../x\").play();";
    QTest::newRow("id with a quote") << "document.getElementById(\"a'\").play();";
    QTest::newRow("id of 65") << "document.getElementById(\"" + repeated('x', 65) + "\").play();";
    QTest::newRow("empty id") << "document.getElementById(\"\").play();";
    QTest::newRow("non-ascii letter id") << QString::fromUtf8("document.getElementById(\"\xc3\xa9\").play();");
    QTest::newRow("arabic-indic digit id") << QString::fromUtf8("document.getElementById(\"\xd9\xa1\").play();");
    QTest::newRow("second statement") << "Presentation.Next();alert(1);";
    QTest::newRow("trailing newline") << "Presentation.Next();\n";
    QTest::newRow("leading blank") << " Presentation.Prev();";
    QTest::newRow("other spacing")
        << "document.getElementById(\"m\").pause();document.getElementById(\"m\").currentTime = 0;";
    QTest::newRow("jump with an expression") << "Presentation.JumpToAnim(1,alert(1),1);";
    QTest::newRow("jump with another mode") << "Presentation.JumpToAnim(1,2,0);";
    QTest::newRow("jump with four arguments") << "Presentation.JumpToAnim(1,2,1,3);";
    QTest::newRow("jump beyond int") << "Presentation.JumpToAnim(2147483648,1,1);";
    QTest::newRow("jump with a plus sign") << "Presentation.JumpToAnim(+1,2,1);";
    QTest::newRow("other method") << "Presentation.Close();";
    QTest::newRow("play without semicolon") << "document.getElementById(\"a\").play()";
    // Escaped ids: only the one form the program writes.
    QTest::newRow("raw dot id") << "document.getElementById(\"a.b\").play();";
    QTest::newRow("raw CJK id") << QString::fromUtf8("document.getElementById(\"\xe8\xa7\x86\").play();");
    QTest::newRow("upper-case escape") << "document.getElementById(\"a\\u002Eb\").play();";
    QTest::newRow("escaped plain letter") << "document.getElementById(\"\\u0061\").play();";
    QTest::newRow("short escape") << "document.getElementById(\"a\\u02e\").play();";
    QTest::newRow("other escape") << "document.getElementById(\"a\\x2e\").play();";
    QTest::newRow("escaped quote") << "document.getElementById(\"a\\\"\").play();";
    QTest::newRow("lone backslash") << "document.getElementById(\"a\\\").play();";
    QTest::newRow("escaped blank") << "document.getElementById(\"a\\u0020b\").play();";
    QTest::newRow("escaped newline") << "document.getElementById(\"a\\u000ab\").play();";
    // The limit applies after escapes are read: 65 escaped dots make a 65-unit id.
    QTest::newRow("escaped id of 65") << "document.getElementById(\"" + QString("\\u002e").repeated(65) + "\").play();";
    // Both statements must spell the id the same way, even when the two spellings name the same
    // id.
    QTest::newRow("stop with two spellings of one id")
        << "document.getElementById(\"a\\u002eb\").pause(); document.getElementById(\"a.b\").currentTime = 0;";
}

void tst_KLPageScript::hostileScriptsAreRefused()
{
    QFETCH(QString, script);
    const KLPageScript parsed = KLPageScript::parse(script);
    // A refused script reports Invalid and empty text, so nothing of the input can be passed on.
    QVERIFY(!parsed.isValid());
    QCOMPARE(parsed.kind(), KLPageScript::Kind::Invalid);
    QCOMPARE(parsed.text(), QString());
}

void tst_KLPageScript::elementIds_data()
{
    QTest::addColumn<QString>("id");
    // isElementId is the plain form an id may take unescaped: 1 to 64 letters, digits, underscores
    // or dashes. A trailing newline is refused, so the whole string is checked.
    QTest::addColumn<bool>("valid");
    QTest::newRow("letters and digits") << "Intro2" << true;
    QTest::newRow("underscore and dash") << "a_b-c" << true;
    QTest::newRow("one character") << "x" << true;
    QTest::newRow("64 characters") << repeated('a', 64) << true;
    QTest::newRow("65 characters") << repeated('a', 65) << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("dot") << "a.b" << false;
    QTest::newRow("slash") << "a/b" << false;
    QTest::newRow("double quote") << "a\"b" << false;
    QTest::newRow("newline at the end") << "ab\n" << false;
    QTest::newRow("percent") << "a%20" << false;
}

void tst_KLPageScript::elementIds()
{
    QFETCH(QString, id);
    QFETCH(bool, valid);
    QCOMPARE(KLPageScript::isElementId(id), valid);
}

// Builders refuse what isUsableId refuses, not what isElementId refuses: a blank, an empty id, a
// newline or 65 units each give an invalid script with empty text.
void tst_KLPageScript::builderRefusesABadId()
{
    QCOMPARE(KLPageScript::stopAndRewind("x y").text(), QString());
    QCOMPARE(KLPageScript::silence("").text(), QString());
    QVERIFY(!KLPageScript::play("a\nb").isValid());
    QVERIFY(!KLPageScript::pause(repeated(QChar(0x89c6), 65)).isValid());
}

// isUsableId is wider than isElementId: 1 to 64 UTF-16 units without blanks, tabs, newlines, DEL
// or C1 controls. Quotes and parentheses are allowed because the builder escapes them.
void tst_KLPageScript::usableIds_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("usable");
    QTest::newRow("plain") << "Intro2" << true;
    QTest::newRow("dot") << "a.b" << true;
    QTest::newRow("CJK") << QString::fromUtf8("\xe8\xa7\x86\xe9\xa2\x91") << true;
    QTest::newRow("quote and parenthesis") << "a\");" << true;
    QTest::newRow("64 units") << repeated('a', 64) << true;
    QTest::newRow("65 units") << repeated('a', 65) << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("blank") << "a b" << false;
    QTest::newRow("tab") << "a\tb" << false;
    QTest::newRow("newline") << "ab\n" << false;
    QTest::newRow("delete") << "a\x7f" << false;
    QTest::newRow("C1 control") << QString("a") + QChar(0x85) << false;
}

void tst_KLPageScript::usableIds()
{
    QFETCH(QString, id);
    QFETCH(bool, usable);
    QCOMPARE(KLPageScript::isUsableId(id), usable);
    // Whatever the id, an own script is either refused or read back to the same id.
    const KLPageScript built = KLPageScript::play(id);
    QCOMPARE(built.isValid(), usable);
    if (usable)
        QCOMPARE(KLPageScript::parse(built.text()).elementId(), id);
}

QTEST_GUILESS_MAIN(tst_KLPageScript)
#include "tst_klpagescript.moc"
