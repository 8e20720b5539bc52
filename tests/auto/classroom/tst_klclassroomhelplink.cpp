/*
 * Table-driven test of KLClassRoomHelpLink::forRole. Each row builds a KLDeployConfig from JSON
 * holding a help host and a back-office host, asks forRole for a numeric role's link, and compares
 * the URL string. Roles 1 and 3 get the help host with the help page path appended, while role 0
 * gets the back-office host itself. The rows also fix the normalisation rules: bare hosts, http
 * and capitalised schemes all become https, query and fragment are dropped, and spaces are
 * trimmed. Other schemes, missing hosts, non-numeric ports and hosts containing spaces are
 * rejected.
 */
#include "KLClassRoomHelpLink.h"

#include "KLDeployConfig.h"

#include <QJsonObject>
#include <QtTest>

// Where the classroom's Help button leads, from the deployment configuration, and what it refuses.
class tst_KLClassRoomHelpLink : public QObject
{
    Q_OBJECT
private slots:
    void forRole_data();
    void forRole();
};

void tst_KLClassRoomHelpLink::forRole_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("helpHost");
    QTest::addColumn<QString>("backOfficeHost");
    QTest::addColumn<QString>("url"); // empty: nothing may be opened

    // The help address already has a path, so role 1 expects
    // /files/help/web/question/help/index.html: the page path is appended after the existing path
    // rather than replacing it.
    const QString help = "https://127.0.0.1:8443/files/help";
    const QString news = "127.0.0.1:8443";
    QTest::newRow("student: help page below the help address")
        << 1 << help << news << "https://127.0.0.1:8443/files/help/web/question/help/index.html";
    QTest::newRow("staff: help page") << 3 << help << news
                                      << "https://127.0.0.1:8443/files/help/web/question/help/index.html";
    QTest::newRow("teacher: root of the news host") << 0 << help << news << "https://127.0.0.1:8443/";
    // A back-office path that already ends in a slash is kept exactly, with no extra slash.
    QTest::newRow("teacher: news address with a path and slash") << 0 << help << "https://news.example/school/"
                                                                 << "https://news.example/school/";
    QTest::newRow("student: bare host") << 1 << "help.example" << news
                                        << "https://help.example/web/question/help/index.html";
    QTest::newRow("student: host with trailing slash")
        << 1 << "https://help.example/" << news << "https://help.example/web/question/help/index.html";
    QTest::newRow("student: http address opens as https")
        << 1 << "http://help.example:8080/h" << news << "https://help.example:8080/h/web/question/help/index.html";
    QTest::newRow("teacher: HTTP in capitals opens as https") << 0 << help << "HTTP://news.example"
                                                              << "https://news.example/";
    QTest::newRow("student: query and fragment dropped")
        << 1 << "https://help.example/?x=1#y" << news << "https://help.example/web/question/help/index.html";
    QTest::newRow("student: surrounding spaces")
        << 1 << "  help.example  " << news << "https://help.example/web/question/help/index.html";

    QTest::newRow("student: no help host") << 1 << "" << news << "";
    QTest::newRow("teacher: no news host") << 0 << help << ""
                                           << "";
    // The help host is valid here but the back-office host is blank, and the result must still be
    // invalid, so role 0 never falls back to the help host.
    QTest::newRow("teacher: help host is not the teacher's") << 0 << help << "  "
                                                             << "";
    QTest::newRow("student: file address") << 1 << "file:///etc/passwd" << news << "";
    QTest::newRow("student: javascript address") << 1 << "javascript:alert(1)" << news << "";
    QTest::newRow("student: custom scheme") << 1 << "tolvane://run" << news << "";
    QTest::newRow("student: ftp address") << 1 << "ftp://help.example/" << news << "";
    QTest::newRow("student: https without a host") << 1 << "https:///web" << news << "";
    QTest::newRow("student: port that is no number") << 1 << "help.example:http" << news << "";
    QTest::newRow("student: space in the host") << 1 << "help example" << news << "";
}

void tst_KLClassRoomHelpLink::forRole()
{
    QFETCH(int, role);
    QFETCH(QString, helpHost);
    QFETCH(QString, backOfficeHost);
    QFETCH(QString, url);

    const KLDeployConfig config =
        KLDeployConfig::fromJson(QJsonObject{{"helpHost", helpHost}, {"backOfficeHost", backOfficeHost}});
    const QUrl result = KLClassRoomHelpLink::forRole(role, config);
    // An empty expected URL means the result must be invalid; the produced URL is printed if it is
    // not.
    if (url.isEmpty()) {
        QVERIFY2(!result.isValid(), qPrintable(result.toString()));
        return;
    }
    QVERIFY(result.isValid());
    QCOMPARE(result.toString(), url);
    // Every accepted link must use https, even when it was configured as http.
    QCOMPARE(result.scheme(), QString("https"));
}

QTEST_GUILESS_MAIN(tst_KLClassRoomHelpLink)
#include "tst_klclassroomhelplink.moc"
