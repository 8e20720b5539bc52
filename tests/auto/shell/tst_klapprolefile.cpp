#include "KLApp.h"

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
    void editionFor_data();
    void editionFor();

private:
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
    QTest::newRow("UTF-8 byte order mark") << true << QByteArray("\xEF\xBB\xBF") + full << "2"
                                           << "Tolvane"
                                           << "https://api.example/v1/";
}

void tst_KLAppRoleFile::readConfigFile()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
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

void tst_KLAppRoleFile::editionFor_data()
{
    QTest::addColumn<QString>("appMode");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("applicationName");
    QTest::addColumn<QString>("catalogue");

    const QString en = ":/language_EN.qm";
    const QString cn = ":/language_CN.qm";
    QTest::newRow("1") << "1" << 0 << "Teacher" << en;
    QTest::newRow("2") << "2" << 1 << "Student" << cn;
    QTest::newRow("3") << "3" << 3 << "employee" << cn;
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

QTEST_GUILESS_MAIN(tst_KLAppRoleFile)
#include "tst_klapprolefile.moc"
