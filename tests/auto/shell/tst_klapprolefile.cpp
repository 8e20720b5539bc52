/*
 * Tests KLApp's reading of the role file and its choice of edition, all as data-driven rows. Each
 * readConfigFile row writes its content (or nothing) to a file named after the row in one shared
 * temporary folder, and compares the three text keys read back. The refusal test puts a FIFO or a
 * link at the file's name through NamedFileAdversary and expects an empty map, a problem that
 * names the kind, and an unchanged target. editionFor maps appMode strings to a role, an
 * application name and a translation catalogue, on exact matches only.
 */
#include "KLApp.h"

#include "NamedFileAdversary.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// The role file beside the executable and the edition it selects.
class tst_KLAppRoleFile : public QObject
{
    Q_OBJECT

private slots:
    void readConfigFile_data();
    void readConfigFile();
    void readConfigFileRefusesWhatIsNoRegularFile_data();
    void readConfigFileRefusesWhatIsNoRegularFile();
    void editionFor_data();
    void editionFor();

private:
    // Shared by all rows; each row's file name comes from its data tag, so no row overwrites
    // another's file.
    QTemporaryDir m_dir;
};

void tst_KLAppRoleFile::readConfigFile_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("appMode");
    QTest::addColumn<QString>("organization");
    QTest::addColumn<QString>("url");

    const QByteArray full = R"({"appMode":"2","organization":"Tolvane","url":"https://api.example/v1/"})";
    QTest::newRow("all three keys as text") << true << full << "2"
                                            << "Tolvane"
                                            << "https://api.example/v1/";
    // A numeric appMode reads as its text form: 2 gives "2", 3.0 gives "3", and 1.5 stays "1.5".
    QTest::newRow("appMode as a number") << true << QByteArray(R"({"appMode":2})") << "2"
                                         << ""
                                         << "";
    QTest::newRow("appMode as a number 3.0") << true << QByteArray(R"({"appMode":3.0})") << "3"
                                             << ""
                                             << "";
    QTest::newRow("appMode as a fraction") << true << QByteArray(R"({"appMode":1.5})") << "1.5"
                                           << ""
                                           << "";
    QTest::newRow("missing keys read empty") << true << QByteArray(R"({"other":"x"})") << ""
                                             << ""
                                             << "";
    // A missing, empty, non-JSON or top-level-array file reads as three empty strings instead of
    // failing the test.
    QTest::newRow("missing file") << false << QByteArray() << ""
                                  << ""
                                  << "";
    QTest::newRow("empty file") << true << QByteArray() << ""
                                << ""
                                << "";
    QTest::newRow("not JSON") << true << QByteArray("appMode=2") << ""
                              << ""
                              << "";
    QTest::newRow("array at the top") << true << QByteArray(R"([{"appMode":"2"}])") << ""
                                      << ""
                                      << "";
    // The expected values show that bytes after a zero byte are ignored once the object before it
    // is complete, while a zero byte inside the object leaves every key empty.
    QTest::newRow("zero byte after the object") << true << full + QByteArray("\0garbage{", 9) << "2"
                                                << "Tolvane"
                                                << "https://api.example/v1/";
    QTest::newRow("zero byte inside the object")
        << true << QByteArray(R"({"appMode":"2",)") + QByteArray("\0", 1) + R"("url":"u"})"
        << ""
        << ""
        << "";
    QTest::newRow("UTF-8 organisation") << true << QByteArray(R"({"organization":"托尔瓦内"})") << ""
                                        << QString::fromUtf8("托尔瓦内") << "";
    // With a leading UTF-8 byte order mark, the same three keys read as they do without it.
    QTest::newRow("UTF-8 byte order mark") << true << QByteArray("\xEF\xBB\xBF") + full << "2"
                                           << "Tolvane"
                                           << "https://api.example/v1/";
}

void tst_KLAppRoleFile::readConfigFile()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
    // When `exists` is false, nothing is written at this path, which gives the missing-file row.
    const QString path = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()) + ".json");
    if (exists) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    const QVariantMap config = KLApp::readConfigFile(path);
    QTEST(KLApp::configText(config, "appMode"), "appMode");
    QTEST(KLApp::configText(config, "organization"), "organization");
    QTEST(KLApp::configText(config, "url"), "url");
}

void tst_KLAppRoleFile::readConfigFileRefusesWhatIsNoRegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("fault");
    for (const QString& kind : NamedFileAdversary::kinds())
        QTest::newRow(qPrintable(kind)) << kind
                                        << (kind == QLatin1String("FIFO") ? QStringLiteral("it is a FIFO")
                                                                          : QStringLiteral("it is a symbolic link"));
}

// Read before any window shows: a FIFO at the role file's name must not hold the start, a device must not
// be read without end, and what a link leads to is not read.
void tst_KLAppRoleFile::readConfigFileRefusesWhatIsNoRegularFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, fault);
    const QString elsewhere =
        m_dir.filePath(QStringLiteral("elsewhere-") + QString::fromLatin1(QTest::currentDataTag()));
    // Each row gets its own elsewhere folder and its own file name, so no row's placement meets
    // another's.
    QVERIFY(QDir().mkpath(elsewhere));
    const QString path = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()) + ".json");
    NamedFileAdversary placed;
    const QString why = NamedFileAdversary::place(kind, path, elsewhere, &placed);
    // Kinds that need root skip the row; any other non-empty answer from place() fails it.
    if (why.startsWith(QLatin1String("only root")))
        QSKIP(qPrintable(why));
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QString problem;
    const QVariantMap config = KLApp::readConfigFile(path, &problem);
    QVERIFY(config.isEmpty());
    QVERIFY2(problem.contains(fault), qPrintable(problem));
    // An empty targetChange() means that reading left whatever the placed entry leads to
    // unchanged.
    QCOMPARE(placed.targetChange(), QString());
}

void tst_KLAppRoleFile::editionFor_data()
{
    QTest::addColumn<QString>("appMode");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("applicationName");
    QTest::addColumn<QString>("catalogue");

    const QString en = ":/language_EN.qm";
    const QString cn = ":/language_CN.qm";
    // Only "1", "2" and "3" select an edition, and "1" alone gets the English catalogue.
    QTest::newRow("1") << "1" << 0 << "Teacher" << en;
    QTest::newRow("2") << "2" << 1 << "Student" << cn;
    QTest::newRow("3") << "3" << 3 << "employee" << cn;
    // Every other string gives role -1, an empty name and :/language_CN.qm. Padded, zero-led,
    // fractional and word forms are included: " 1" and "01" do not match "1", so a 1.5 read from
    // the role file selects no edition.
    QTest::newRow("empty") << "" << -1 << "" << cn;
    QTest::newRow("0") << "0" << -1 << "" << cn;
    QTest::newRow("4") << "4" << -1 << "" << cn;
    QTest::newRow("01") << "01" << -1 << "" << cn;
    QTest::newRow("space 1") << " 1" << -1 << "" << cn;
    QTest::newRow("teacher") << "teacher" << -1 << "" << cn;
    QTest::newRow("1.5") << "1.5" << -1 << "" << cn;
}

void tst_KLAppRoleFile::editionFor()
{
    QFETCH(QString, appMode);
    const KLApp::Edition edition = KLApp::editionFor(appMode);
    QTEST(edition.role, "role");
    QTEST(edition.applicationName, "applicationName");
    QTEST(edition.catalogue, "catalogue");
}

// A GUI-less main is enough, since no test here shows a widget.
QTEST_GUILESS_MAIN(tst_KLAppRoleFile)
#include "tst_klapprolefile.moc"
