/*
 * Drives KLLoginWidget through real logins against the DevcloudSchool server, one row per role,
 * and checks both the requests recorded there and the user kept in KLAppConfig. login() sets the
 * role, builds a fresh widget, fills the two boxes and clicks the login button. init drops the
 * previous widget, the API token and the request log, so each row starts from an empty record.
 * BusProbe's count of APP_LOGIN_SUCCESS shows a finished chain, and the error widget becoming
 * visible shows a refused one.
 */
#include "BusProbe.h"
#include "DevcloudSchool.h"
#include "FakePasswordStore.h"
#include "ShellTestMain.h"

#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpManager.h"
#include "KLLoginWidget.h"

#include "SchoolServer.h"

#include <QCheckBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSysInfo>

#include <memory>

// The login chain of each edition against devcloud's school API: what each of the three requests
// carries, and what the client keeps of the answers.
class tst_KLLoginChain : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void loginChain_data();
    void loginChain();
    void refusedLogin_data();
    void refusedLogin();

private:
    // Stores a default KLAppUserInfo with only the role set, so nothing of an earlier row's user
    // survives into this one.
    KLLoginWidget* login(int role, const QString& account, const QString& password);

    // Started once in initTestCase and shared by every row. It supplies the seeded accounts and
    // their passwords through user() and password().
    DevcloudSchool m_devcloud;
    FakePasswordStore m_keyring;
    // Owned here so init can destroy the previous row's widget before login() builds the next.
    std::unique_ptr<KLLoginWidget> m_widget;
};

void tst_KLLoginChain::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("TolvaneTest"));
    QString error;
    QVERIFY2(m_devcloud.start(&error), qPrintable(error));
}

void tst_KLLoginChain::init()
{
    m_widget.reset();
    // With the token cleared, the first request of the next row must go without Auth-Token, as the
    // header loop asserts.
    KLHttpApi::setToken(QString());
    m_devcloud.clearRequests();
}

KLLoginWidget* tst_KLLoginChain::login(int role, const QString& account, const QString& password)
{
    KLAppUserInfo self;
    self.role = role;
    KLAppConfig::instance()->setSelfInfo(self);
    m_widget = std::make_unique<KLLoginWidget>(nullptr);
    m_widget->findChild<QLineEdit*>("loginAccountText")->setText(account);
    m_widget->findChild<QLineEdit*>("loginPasswordText")->setText(password);
    QTest::mouseClick(m_widget->findChild<QPushButton*>("btnLogin"), Qt::LeftButton);
    return m_widget.get();
}

void tst_KLLoginChain::loginChain_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("userType");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QByteArrayList>("paths");

    QTest::newRow("teacher") << 0 << "teacher@tolvane.test"
                             << "teacher"
                             << "en-us"
                             << QByteArrayList{"/auth/login.json", "/teacher/info.json", "/serve/agora/sign.json"};
    // Each row lists the paths in the order sent. The staff row has no info request, and the
    // teacher row is the only one in en-us.
    QTest::newRow("student") << 1 << "student1@tolvane.test"
                             << "student"
                             << "zh-cn"
                             << QByteArrayList{"/auth/login.json", "/student/info.json", "/serve/agora/sign.json"};
    QTest::newRow("staff") << 3 << "staff@tolvane.test"
                           << "employee"
                           << "zh-cn" << QByteArrayList{"/auth/login.json", "/serve/agora/sign.json"};
}

void tst_KLLoginChain::loginChain()
{
    QFETCH(int, role);
    QFETCH(QString, account);
    QFETCH(QString, userType);
    QFETCH(QString, language);
    QFETCH(QByteArrayList, paths);
    const SchoolUser seeded = m_devcloud.user(account);
    QCOMPARE(seeded.role, role);
    const QString password = m_devcloud.password(account);
    QVERIFY(!password.isEmpty());

    BusProbe bus;
    login(role, account, password);
    // QTRY waits on the event loop, because the chain of requests answers asynchronously.
    QTRY_COMPARE(bus.count("APP_LOGIN_SUCCESS"), 1);

    const QList<RecordedRequest> requests = m_devcloud.requests();
    QByteArrayList sent;
    for (const RecordedRequest& request : requests)
        sent.append(request.path);
    QCOMPARE(sent, paths);

    // Headers: every request is a JSON POST of this client version in the edition's language; the
    // login goes without a token, the later ones with the token of the login reply.
    const QString apiToken = KLHttpManager::instance()->getToken();
    QVERIFY(!apiToken.isEmpty());
    for (int i = 0; i < requests.size(); ++i) {
        const RecordedRequest& request = requests.at(i);
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.header("Client-Version"), QByteArray("1000"));
        QCOMPARE(request.header("language"), language.toLatin1());
        // Index 0 is the login. Every later request must carry the token that the login reply set
        // on KLHttpManager.
        if (i == 0)
            QVERIFY(!request.hasHeader("Auth-Token"));
        else
            QCOMPARE(request.header("Auth-Token"), apiToken.toUtf8());
    }

    // Bodies.
    const QJsonObject loginBody = QJsonDocument::fromJson(requests.first().body).object();
    const QJsonObject expectedLogin{{"account", account},
                                    {"password", KLConfig::toMD5(password)},
                                    {"channelCode", "official"},
                                    {"platform", "mac"},
                                    {"language", "zh"},
                                    {"macId", KLConfig::getIniValue("macId").toString()},
                                    {"appKey", KLDeployConfig::current().appKey(role)},
                                    {"userType", userType},
                                    {"osVer", QSysInfo::productVersion()}};
    QCOMPARE(loginBody, expectedLogin);
    QVERIFY(!KLDeployConfig::current().appKey(role).isEmpty());
    // For staff, requests.at(1) is already the sign request, which has a body. So the empty-body
    // check applies only to the teacher's and student's info requests.
    if (role != 3)
        QVERIFY(requests.at(1).body.isEmpty());
    // The sign request names the user by the seeded liveUid, whatever the role.
    QCOMPARE(QJsonDocument::fromJson(requests.last().body).object(), QJsonObject({{"account", seeded.liveUid()}}));

    // The user kept.
    const KLAppUserInfo self = KLAppConfig::instance()->getSelfInfo();
    QCOMPARE(self.role, role);
    QCOMPARE(self.id, seeded.id);
    // The uid packs the id and the role: for example id 17 as student (role 1) gives 17*8+1 = 137.
    QCOMPARE(self.uid, seeded.id * 8 + role);
    // The kept name comes from a different source per role: firstName for a teacher, name for a
    // student, and "admin_" plus the id for staff, who have no info request.
    if (role == 0)
        QCOMPARE(self.name, seeded.firstName);
    else if (role == 1)
        QCOMPARE(self.name, seeded.name);
    else
        QCOMPARE(self.name, QStringLiteral("admin_%1").arg(seeded.id));
    QCOMPARE(self.avatarUrl.isEmpty(), role == 3);
    if (role == 1) {
        // Only the student keeps the info reply as its profile text, envelope and all. The other
        // roles keep an empty profile.
        const QJsonObject profile = QJsonDocument::fromJson(self.profile.toUtf8()).object();
        QCOMPARE(profile.value("status").toString(), QStringLiteral("1"));
        QCOMPARE(profile.value("data").toObject().value("id").toInt(), seeded.id);
    } else {
        QVERIFY(self.profile.isEmpty());
    }
    // The live start-up later takes the application id from the token's second field.
    QCOMPARE(self.token.section(':', 1, 1), m_devcloud.server().liveAppId());
}

void tst_KLLoginChain::refusedLogin_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("account");
    QTest::addColumn<bool>("rightPassword");

    QTest::newRow("wrong password") << 1 << "student1@tolvane.test" << false;
    // Even with the right password, a teacher account is refused in the student edition with the
    // same message.
    QTest::newRow("teacher account in the student edition") << 1 << "teacher@tolvane.test" << true;
    QTest::newRow("unknown account") << 0 << "nobody@tolvane.test" << false;
}

void tst_KLLoginChain::refusedLogin()
{
    QFETCH(int, role);
    QFETCH(QString, account);
    QFETCH(bool, rightPassword);
    BusProbe bus;
    // "not-it-1" stands for any wrong password. A seeded one never matches it.
    KLLoginWidget* widget = login(role, account, rightPassword ? m_devcloud.password(account) : "not-it-1");
    auto* error = widget->findChild<QLabel*>("labelLoginError");
    QTRY_VERIFY(widget->findChild<QWidget*>("loginErrorWidget")->isVisibleTo(widget));
    // devcloud's own message, as received.
    QCOMPARE(error->text(), QStringLiteral("wrong account or password"));
    QCOMPARE(widget->findChild<QPushButton*>("btnLogin")->text(), QStringLiteral("登录"));
    QCOMPARE(bus.count("APP_LOGIN_SUCCESS"), 0);
    // One request only: a refusal ends the chain before any info or sign request.
    QCOMPARE(m_devcloud.requests().size(), 1);
}

TOLVANE_SHELL_TEST_MAIN(tst_KLLoginChain)
#include "tst_klloginchain.moc"
