#include "KLPageScript.h"

#include <QtTest>

Q_DECLARE_METATYPE(KLPageScript::Kind)

namespace {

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
};

void tst_KLPageScript::builtTexts_data()
{
    QTest::addColumn<QString>("built");
    QTest::addColumn<QString>("expected");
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
}

void tst_KLPageScript::builtTexts()
{
    QFETCH(QString, built);
    QFETCH(QString, expected);
    QCOMPARE(built, expected);
}

void tst_KLPageScript::parseRebuildsEveryForm_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<KLPageScript::Kind>("kind");
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("page");
    using K = KLPageScript::Kind;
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
    QTest::newRow("id of 64") << KLPageScript::play(longest).text() << K::Play << longest << 0 << 0;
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
    QCOMPARE(parsed.text(), script);
}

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
}

void tst_KLPageScript::hostileScriptsAreRefused()
{
    QFETCH(QString, script);
    const KLPageScript parsed = KLPageScript::parse(script);
    QVERIFY(!parsed.isValid());
    QCOMPARE(parsed.kind(), KLPageScript::Kind::Invalid);
    QCOMPARE(parsed.text(), QString());
}

void tst_KLPageScript::elementIds_data()
{
    QTest::addColumn<QString>("id");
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

void tst_KLPageScript::builderRefusesABadId()
{
    QVERIFY(!KLPageScript::play("a\");alert(1);//").isValid());
    QCOMPARE(KLPageScript::stopAndRewind("x y").text(), QString());
    QCOMPARE(KLPageScript::silence("").text(), QString());
}

QTEST_GUILESS_MAIN(tst_KLPageScript)
#include "tst_klpagescript.moc"
