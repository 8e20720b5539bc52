/*
 * Tests KLLoginWidget against TestHttpServer, a local server whose answers each test scripts by
 * path in m_replies. Unscripted paths get 200 with "{}". m_holdLogins makes the login route keep
 * exchanges unanswered in m_heldLogins until a test replies. init resets settings, ini values,
 * token, request log and replies, makes a fresh FakePasswordStore, sets role 1, loads keys for all
 * three editions and scripts a refused login by default. waitForMarker serves as a barrier before
 * any claim that nothing was sent.
 */
#include "BusProbe.h"
#include "FakePasswordStore.h"
#include "ShellTestMain.h"

#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpManager.h"
#include "KLLoginWidget.h"
#include "TestHttpServer.h"
#include "TestTlsCertificate.h"

#include <QCheckBox>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTranslator>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// status defaults to 200, so a row that only differs in body can list the body alone.
struct Reply
{
    int status = 200;
    QByteArray body;
};

// Login reply with token "api-token-1", uid 42 and version details. staffLoginSkipsProfile reads
// each of them back.
const QByteArray kLoginOk = R"({"status":"1","msg":"","data":{"token":"api-token-1","uid":42,)"
                            R"("verDet":{"updateStatus":"2","externalLink":"https://dl.example/new",)"
                            R"("versionDesc":"fixes","versionName":"3.5.0"}}})";
const QByteArray kStudentProfileOk = R"({"status":"1","data":{"id":17,"name":"Mei","profilePictureUrl":"p.png"}})";
// A sign reply whose token has colon-separated fields.
const QByteArray kTokenOk = R"({"status":"1","data":{"token":"sig:appid0001:abc"}})";

// Q_ASSERT stops debug builds at the lookup when the object name is not found, instead of at a
// later call through a null pointer.
template <typename T> T* child(QWidget* parent, const char* name)
{
    T* found = parent->findChild<T*>(QString::fromLatin1(name));
    Q_ASSERT(found != nullptr);
    return found;
}

void setRole(int role)
{
    KLAppUserInfo self;
    // Replaces the whole self info, so id, name and token left by an earlier test are cleared too.
    self.role = role;
    KLAppConfig::instance()->setSelfInfo(self);
}

} // namespace

// Needed for QTest::addColumn<Reply> and QFETCH to carry the struct through the data rows.
Q_DECLARE_METATYPE(Reply)

// The login window on its own: its texts per edition, the checks before sending, the failure texts of
// the login chain, the remembered login (on a fake keyring) and the machine id. The API is a scripted
// local server; the chain against devcloud is tst_klloginchain.
class tst_KLLoginWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void textsByEdition_data();
    void textsByEdition();
    void versionLabel_data();
    void versionLabel();
    void checksBeforeSending_data();
    void checksBeforeSending();
    void failureTexts_data();
    void failureTexts();
    void untrustedServerIsAnSslFailure();
    void pressWhilePendingSendsNothing();
    void staffLoginSkipsProfile();
    void machineIdIsMadeOnceAndKept();
    void closeButtonFiresCloseApp();
    void deployFaultStopsEveryRequest_data();
    void deployFaultStopsEveryRequest();
    void loginKeyOfTheEditionIsNamed_data();
    void loginKeyOfTheEditionIsNamed();
    void errorLinesAreReadable_data();
    void errorLinesAreReadable();

    void rememberedLoginDefaults();
    void rememberedLoginRoundTrip();
    void untickedRememberForgetsAll();
    void withoutKeyringOnlyTheAccountIsRemembered();
    void switchingAccountDropsTheOldPassword();
    void lateKeyringAnswerDoesNotOverwriteTyping();
    void plainPasswordInSettingsIsDropped();
    void rememberNoteWithoutKeyring_data();
    void rememberNoteWithoutKeyring();

private:
    std::unique_ptr<KLLoginWidget> makeWidget();
    void pressLogin(KLLoginWidget* widget, const QString& account, const QString& password, bool remember);
    void answer(const QByteArray& path, const Reply& reply);
    QJsonObject lastBody(const QByteArray& path) const;
    void waitForMarker();

    TestHttpServer m_server;
    QHash<QByteArray, Reply> m_replies;
    bool m_holdLogins = false;
    // QPointer, so an exchange whose connection has gone reads as null instead of dangling.
    QList<QPointer<TestHttpExchange>> m_heldLogins;
    // Recreated in init and destroyed in cleanup, so every test starts with an empty fake store.
    std::unique_ptr<FakePasswordStore> m_store;
};

void tst_KLLoginWidget::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("TolvaneTest"));
    QCoreApplication::setApplicationName(QStringLiteral("Student"));
    QVERIFY(m_server.start());
    KLHttpApi::setBaseUrl(m_server.baseUrl());
    // The login, profile and sign paths, plus "/marker", which always gets the default reply.
    for (const QByteArray path :
         {"/auth/login.json", "/teacher/info.json", "/student/info.json", "/serve/agora/sign.json", "/marker"}) {
        m_server.route(path, [this, path](const TestHttpRequest&, TestHttpExchange* exchange) {
            // A held login is never answered here. The test answers it later through m_heldLogins.
            if (path == "/auth/login.json" && m_holdLogins) {
                m_heldLogins.append(exchange);
                return;
            }
            const Reply reply = m_replies.value(path, Reply{200, "{}"});
            exchange->respond(reply.status, reply.body, {{"Content-Type", "application/json"}});
        });
    }
}

void tst_KLLoginWidget::init()
{
    m_store = std::make_unique<FakePasswordStore>();
    // Clears the settings under the organization and application names set above, where the widget
    // keeps the remembered account.
    QSettings().clear();
    KLConfig::removeIniValue(QStringLiteral("macId"));
    KLConfig::removeIniValue(QStringLiteral("CoreMode"));
    KLHttpApi::setToken(QString());
    m_server.clearRequests();
    m_replies.clear();
    m_holdLogins = false;
    m_heldLogins.clear();
    setRole(1);
    // The default is a refused login, so a test that only presses login ends in a failure and
    // never fires APP_LOGIN_SUCCESS.
    answer("/auth/login.json", {200, R"({"status":"0","msg":"wrong password"})"});
    // Keys of 32 repeated letters, one letter per edition, so a test can tell which key a login
    // sent. staffLoginSkipsProfile checks the 'e' key.
    KLDeployConfig::loadFromJson({{"appKeyTeacher", QString(32, 't')},
                                  {"appKeyStudent", QString(32, 's')},
                                  {"appKeyEmployee", QString(32, 'e')}});
}

void tst_KLLoginWidget::cleanup()
{
    m_store.reset();
}

std::unique_ptr<KLLoginWidget> tst_KLLoginWidget::makeWidget()
{
    return std::make_unique<KLLoginWidget>(nullptr);
}

void tst_KLLoginWidget::pressLogin(KLLoginWidget* widget, const QString& account, const QString& password,
                                   bool remember)
{
    child<QLineEdit>(widget, "loginAccountText")->setText(account);
    child<QLineEdit>(widget, "loginPasswordText")->setText(password);
    // Set on every press, because several tests depend on what a ticked or unticked box stores.
    child<QCheckBox>(widget, "checkBoxRemember")->setChecked(remember);
    QTest::mouseClick(child<QPushButton>(widget, "btnLogin"), Qt::LeftButton);
}

void tst_KLLoginWidget::answer(const QByteArray& path, const Reply& reply)
{
    m_replies.insert(path, reply);
}

QJsonObject tst_KLLoginWidget::lastBody(const QByteArray& path) const
{
    const QList<TestHttpRequest> requests = m_server.requests();
    // Searches from the back, so the latest request to the path wins. An empty object comes back
    // when there is none.
    for (auto it = requests.crbegin(); it != requests.crend(); ++it) {
        if (it->path() == path)
            return QJsonDocument::fromJson(it->body).object();
    }
    return {};
}

// Sends one more request on the same network manager and waits for it: whatever the code under test
// sent before has been sent ahead of it.
void tst_KLLoginWidget::waitForMarker()
{
    // Counting first means marker requests left by earlier calls cannot satisfy this wait.
    const int before = m_server.requestCount("/marker");
    KLHttpManager::instance()->post(m_server.url(QStringLiteral("marker")), QString(), 30000);
    QTRY_COMPARE(m_server.requestCount("/marker"), before + 1);
}

void tst_KLLoginWidget::textsByEdition_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("catalogue");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("remember");
    QTest::addColumn<QString>("accountHint");
    QTest::addColumn<QString>("passwordHint");
    QTest::addColumn<bool>("forgetShown");

    QTest::newRow("teacher, English") << 0 << ":/language_EN.qm"
                                      << "Login"
                                      << "Remember"
                                      << "Email"
                                      << "password" << false;
    QTest::newRow("student, Chinese") << 1 << ":/language_CN.qm"
                                      << "登录"
                                      << "记住密码"
                                      << "账号"
                                      << "密码" << true;
    QTest::newRow("staff, Chinese") << 3 << ":/language_CN.qm"
                                    << "登录"
                                    << "记住密码"
                                    << "账号"
                                    << "密码" << false;
}

void tst_KLLoginWidget::textsByEdition()
{
    QFETCH(int, role);
    QFETCH(QString, catalogue);
    setRole(role);
    QTranslator translator;
    QVERIFY(translator.load(catalogue));
    // The translator is installed only while the widget is constructed. The widget takes its texts
    // then, and removing the translator afterwards leaves them as they are.
    QCoreApplication::installTranslator(&translator);
    auto widget = makeWidget();
    QCoreApplication::removeTranslator(&translator);

    QTEST(child<QPushButton>(widget.get(), "btnLogin")->text(), "login");
    QTEST(child<QCheckBox>(widget.get(), "checkBoxRemember")->text(), "remember");
    QTEST(child<QLineEdit>(widget.get(), "loginAccountText")->placeholderText(), "accountHint");
    QTEST(child<QLineEdit>(widget.get(), "loginPasswordText")->placeholderText(), "passwordHint");
    // isVisibleTo, because the widget is never shown on screen. Plain isVisible would be false for
    // every child.
    QTEST(child<QPushButton>(widget.get(), "btnForget")->isVisibleTo(widget.get()), "forgetShown");
    if (role == 1)
        QCOMPARE(child<QPushButton>(widget.get(), "btnForget")->text(), QStringLiteral("忘记密码？"));
    QVERIFY(!child<QPushButton>(widget.get(), "btnBack")->isVisibleTo(widget.get()));
    QVERIFY(!child<QWidget>(widget.get(), "loginErrorWidget")->isVisibleTo(widget.get()));
    // The reset pages carry their Chinese texts in every edition.
    QCOMPARE(child<QPushButton>(widget.get(), "btnGetVerifi")->text(), QStringLiteral("获取验证码"));
    QCOMPARE(child<QLineEdit>(widget.get(), "verifyPhoneNumTextedit")->placeholderText(),
             QStringLiteral("请输入手机号"));

    // After any failure the button reads the Chinese literal, whatever the edition.
    pressLogin(widget.get(), QString(), QString(), true);
    QCOMPARE(child<QPushButton>(widget.get(), "btnLogin")->text(), QStringLiteral("登录"));
}

void tst_KLLoginWidget::versionLabel_data()
{
    QTest::addColumn<QVariant>("coreMode");
    QTest::addColumn<QString>("label");
    // Only the exact text "TRUE" turns the V into C. The lower-case "true" row shows the
    // comparison is case-sensitive.
    QTest::newRow("no CoreMode") << QVariant() << "MacOS V 3.4.3";
    QTest::newRow("CoreMode TRUE") << QVariant("TRUE") << "MacOS C 3.4.3";
    QTest::newRow("CoreMode true") << QVariant("true") << "MacOS V 3.4.3";
}

void tst_KLLoginWidget::versionLabel()
{
    QFETCH(QVariant, coreMode);
    if (coreMode.isValid())
        KLConfig::setIniValue(QStringLiteral("CoreMode"), coreMode);
    auto widget = makeWidget();
    QTEST(child<QLabel>(widget.get(), "labelVersion")->text(), "label");
}

void tst_KLLoginWidget::checksBeforeSending_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("error");

    QTest::newRow("both empty names the account") << 1 << ""
                                                  << ""
                                                  << "pls enter your account !";
    QTest::newRow("empty account") << 1 << ""
                                   << "pw"
                                   << "pls enter your account !";
    QTest::newRow("empty password") << 1 << "ann"
                                    << ""
                                    << "pls enter your password !";
    // Role -1 and role 2 both fall outside 0, 1 and 3, and get the same appMode message.
    QTest::newRow("no edition") << -1 << "ann"
                                << "pw"
                                << "Invalid \"appMode\" in the role file (1 teacher, 2 student, 3 staff)";
    QTest::newRow("edition 2 is no role") << 2 << "ann"
                                          << "pw"
                                          << "Invalid \"appMode\" in the role file (1 teacher, 2 student, 3 staff)";
}

void tst_KLLoginWidget::checksBeforeSending()
{
    QFETCH(int, role);
    QFETCH(QString, account);
    QFETCH(QString, password);
    setRole(role);
    auto widget = makeWidget();
    pressLogin(widget.get(), account, password, true);

    QTEST(child<QLabel>(widget.get(), "labelLoginError")->text(), "error");
    QVERIFY(child<QWidget>(widget.get(), "loginErrorWidget")->isVisibleTo(widget.get()));
    QCOMPARE(child<QPushButton>(widget.get(), "btnLogin")->text(), QStringLiteral("登录"));
    // Nothing sent, nothing stored.
    waitForMarker();
    QCOMPARE(m_server.requestCount("/auth/login.json"), 0);
    QVERIFY(!QSettings().contains(QStringLiteral("account")));
    // No machine id is made, since the id is created only when a login is actually sent (see
    // machineIdIsMadeOnceAndKept).
    QVERIFY(!KLConfig::getIniValue(QStringLiteral("macId")).isValid());
}

void tst_KLLoginWidget::failureTexts_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<Reply>("login");
    QTest::addColumn<Reply>("profile");
    QTest::addColumn<Reply>("token");
    QTest::addColumn<QString>("error");

    // Good replies for the steps a row does not break, so the chain reaches the step under test.
    const Reply ok{200, kLoginOk};
    const Reply profileOk{200, kStudentProfileOk};
    QTest::newRow("login refused with a message") << 1 << Reply{200, R"({"status":"0","msg":"账号或密码错误"})"}
                                                  << profileOk << Reply{200, kTokenOk} << "账号或密码错误";
    // A status sent as the number 1 instead of the text "1". The row expects the error line shown
    // with no text.
    QTest::newRow("login status as the number 1")
        << 1 << Reply{200, R"({"status":1,"data":{"token":"t"}})"} << profileOk << Reply{200, kTokenOk} << "";
    QTest::newRow("login reply not JSON") << 1 << Reply{200, "<html>busy</html>"} << profileOk << Reply{200, kTokenOk}
                                          << "Login failed [json parse error !]";
    QTest::newRow("login HTTP 500") << 1 << Reply{500, "{}"} << profileOk << Reply{200, kTokenOk}
                                    << "Login failed [network error !]";
    QTest::newRow("student profile refused") << 1 << ok << Reply{200, R"({"status":"0","msg":"no such student"})"}
                                             << Reply{200, kTokenOk} << "no such student";
    // Role 0 so the teacher info path is the one that answers 404.
    QTest::newRow("teacher profile HTTP 404")
        << 0 << ok << Reply{404, "{}"} << Reply{200, kTokenOk} << "Login failed [network error !]";
    QTest::newRow("token empty with status 1")
        << 1 << ok << profileOk << Reply{200, R"({"status":"1","data":{"token":""}})"} << "Request Agora token failed ";
    QTest::newRow("token missing") << 1 << ok << profileOk << Reply{200, R"({"status":"1","data":{}})"}
                                   << "Request Agora token failed ";
    // Role 3 skips the profile step, so the sign reply alone decides this row.
    QTest::newRow("token not a text") << 3 << ok << profileOk << Reply{200, R"({"data":{"token":7}})"}
                                      << "Request Agora token failed ";
    QTest::newRow("token reply not JSON")
        << 1 << ok << profileOk << Reply{200, "token"} << "Login failed [json parse error !]";
}

void tst_KLLoginWidget::failureTexts()
{
    QFETCH(int, role);
    QFETCH(Reply, login);
    QFETCH(Reply, profile);
    QFETCH(Reply, token);
    setRole(role);
    answer("/auth/login.json", login);
    answer("/teacher/info.json", profile);
    // Both info paths get the same reply, so the row works whichever of them the role asks for.
    answer("/student/info.json", profile);
    answer("/serve/agora/sign.json", token);
    BusProbe bus;
    auto widget = makeWidget();
    auto* error = child<QLabel>(widget.get(), "labelLoginError");

    pressLogin(widget.get(), QStringLiteral("ann"), QStringLiteral("pw"), true);
    QTRY_VERIFY(child<QWidget>(widget.get(), "loginErrorWidget")->isVisibleTo(widget.get()));
    QTEST(error->text(), "error");
    QCOMPARE(child<QPushButton>(widget.get(), "btnLogin")->text(), QStringLiteral("登录"));
    QCOMPARE(bus.count("APP_LOGIN_SUCCESS"), 0);

    // The chain is idle again: the next press starts over with the login request.
    const int logins = m_server.requestCount("/auth/login.json");
    QTest::mouseClick(child<QPushButton>(widget.get(), "btnLogin"), Qt::LeftButton);
    // Pressing hides the error line at once, before any reply arrives. The next line then waits
    // for it to come back.
    QVERIFY(!child<QWidget>(widget.get(), "loginErrorWidget")->isVisibleTo(widget.get()));
    QTRY_VERIFY(child<QWidget>(widget.get(), "loginErrorWidget")->isVisibleTo(widget.get()));
    QCOMPARE(m_server.requestCount("/auth/login.json"), logins + 1);
    QTEST(error->text(), "error");
}

void tst_KLLoginWidget::untrustedServerIsAnSslFailure()
{
    QTemporaryDir dir;
    // A certificate made for this test alone. The client is expected to reject it and report the
    // ssl failure text.
    const TestTlsCertificate certificate = TestTlsCertificate::create(dir.path());
    QVERIFY(!certificate.isNull());
    TestHttpServer tls;
    QVERIFY(tls.startTls(certificate.certificate, certificate.key));
    KLHttpApi::setBaseUrl(tls.baseUrl());
    auto widget = makeWidget();
    pressLogin(widget.get(), QStringLiteral("ann"), QStringLiteral("pw"), true);
    QTRY_COMPARE(child<QLabel>(widget.get(), "labelLoginError")->text(), QStringLiteral("Login failed [ssl error !]"));
    // Restores the shared server's address, which the later tests rely on.
    KLHttpApi::setBaseUrl(m_server.baseUrl());
}

void tst_KLLoginWidget::pressWhilePendingSendsNothing()
{
    m_holdLogins = true;
    // A reference, so held.size() follows the exchanges the route appends.
    const QList<QPointer<TestHttpExchange>>& held = m_heldLogins;
    auto widget = makeWidget();
    auto* login = child<QPushButton>(widget.get(), "btnLogin");
    pressLogin(widget.get(), QStringLiteral("ann"), QStringLiteral("pw"), true);
    QTRY_COMPARE(held.size(), 1);
    // While the login request is unanswered, the button shows "Login...".
    QCOMPARE(login->text(), QStringLiteral("Login..."));

    // The second press re-reads the boxes and hides the error line, and sends nothing.
    widget->showLoginFailed(QStringLiteral("old"));
    pressLogin(widget.get(), QStringLiteral("bob"), QStringLiteral("pw2"), true);
    QVERIFY(!child<QWidget>(widget.get(), "loginErrorWidget")->isVisibleTo(widget.get()));
    waitForMarker();
    QCOMPARE(m_server.requestCount("/auth/login.json"), 1);

    QVERIFY(held.first());
    // Answering the one held exchange gives its message, the reply to the first press.
    held.first()->respond(200, R"({"status":"0","msg":"wrong password"})");
    QTRY_COMPARE(child<QLabel>(widget.get(), "labelLoginError")->text(), QStringLiteral("wrong password"));
}

void tst_KLLoginWidget::staffLoginSkipsProfile()
{
    setRole(3);
    answer("/auth/login.json", {200, kLoginOk});
    // A token counts whatever the envelope says.
    answer("/serve/agora/sign.json", {200, R"({"status":"0","data":{"token":"sig:appid0001:xyz"}})"});
    BusProbe bus;
    auto widget = makeWidget();
    pressLogin(widget.get(), QStringLiteral("staff"), QStringLiteral("pw"), false);
    QTRY_COMPARE(bus.count("APP_LOGIN_SUCCESS"), 1);

    const KLAppUserInfo self = KLAppConfig::instance()->getSelfInfo();
    QCOMPARE(self.role, 3);
    QCOMPARE(self.id, 42);
    // 42*8+3 = 339, the uid for id 42 as staff. The sign body below must carry the same 339.
    QCOMPARE(self.uid, 42 * 8 + 3);
    QCOMPARE(self.name, QStringLiteral("admin_42"));
    QCOMPARE(self.token, QStringLiteral("sig:appid0001:xyz"));
    QCOMPARE(m_server.requestCount("/teacher/info.json") + m_server.requestCount("/student/info.json"), 0);
    QCOMPARE(lastBody("/serve/agora/sign.json"), QJsonObject({{"account", 42 * 8 + 3}}));
    QCOMPARE(lastBody("/auth/login.json").value("appKey").toString(), QString(32, 'e'));
    QCOMPARE(lastBody("/auth/login.json").value("userType").toString(), QStringLiteral("employee"));

    const KLAppVersionInfo version = KLAppConfig::instance()->getVersionInfo();
    // The reply's updateStatus "2" is sent as text and kept as the integer 2.
    QCOMPARE(version.updateStatus, 2);
    QCOMPARE(version.externalLink, QStringLiteral("https://dl.example/new"));
    QCOMPARE(version.versionName, QStringLiteral("3.5.0"));
    QCOMPARE(version.versionDesc, QStringLiteral("fixes"));
    QCOMPARE(KLHttpManager::instance()->getToken(), QStringLiteral("api-token-1"));
}

void tst_KLLoginWidget::machineIdIsMadeOnceAndKept()
{
    auto widget = makeWidget();
    pressLogin(widget.get(), QStringLiteral("ann"), QStringLiteral("pw"), true);
    QTRY_COMPARE(m_server.requestCount("/auth/login.json"), 1);
    const QString first = lastBody("/auth/login.json").value("macId").toString();
    // 36 characters is a UUID's text with hyphens and without braces.
    QCOMPARE(first.size(), 36);
    QVERIFY(!QUuid::fromString(first).isNull());
    // Stored in the ini file, so a later widget reuses it instead of making a new one.
    QCOMPARE(KLConfig::getIniValue(QStringLiteral("macId")).toString(), first);

    // Waits for the first chain to fail before the second widget presses, so the two logins do not
    // overlap.
    QTRY_VERIFY(child<QWidget>(widget.get(), "loginErrorWidget")->isVisibleTo(widget.get()));
    auto another = makeWidget(); // as in a later run
    pressLogin(another.get(), QStringLiteral("ann"), QStringLiteral("pw"), true);
    QTRY_COMPARE(m_server.requestCount("/auth/login.json"), 2);
    QCOMPARE(lastBody("/auth/login.json").value("macId").toString(), first);
}

void tst_KLLoginWidget::closeButtonFiresCloseApp()
{
    BusProbe bus;
    auto widget = makeWidget();
    QTest::mouseClick(child<QPushButton>(widget.get(), "btnClose"), Qt::LeftButton);
    QCOMPARE(bus.events, QStringList{"CLOSE_APP"});
}

void tst_KLLoginWidget::deployFaultStopsEveryRequest_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no file
    QTest::addColumn<QString>("error");

    QTest::newRow("no deploy.json") << QByteArray() << "deploy.json: no such file";
    QTest::newRow("empty deploy.json") << QByteArray("") << "deploy.json: the file is empty, not a JSON object";
    QTest::newRow("cut-off deploy.json") << QByteArray(R"({"appKeyStudent": "k",)")
                                         << "deploy.json: not valid JSON (unterminated object) at byte 22";
    QTest::newRow("array deploy.json") << QByteArray("[]") << "deploy.json: the top level is not a JSON object";
    QTest::newRow("appKeyStudent a number")
        << QByteArray(R"({"appKeyStudent": 12345})") << R"(deploy.json: "appKeyStudent" must be a text, not a number)";
    QTest::newRow("caFile true") << QByteArray(R"({"appKeyStudent": "k", "caFile": true})")
                                 << R"(deploy.json: "caFile" must be a text, not true or false)";
    // Parses, but cannot serve the student edition.
    QTest::newRow("no appKeyStudent") << QByteArray(R"({"appKeyTeacher": "k"})")
                                      << R"(deploy.json: "appKeyStudent" (the student edition's login key) is missing)";
    QTest::newRow("appKeyStudent empty")
        << QByteArray(R"({"appKeyStudent": ""})")
        << R"(deploy.json: "appKeyStudent" (the student edition's login key) is empty)";
    QTest::newRow("caFile missing") << QByteArray(R"({"appKeyStudent": "k", "caFile": "absent.pem"})")
                                    << R"(deploy.json: "caFile" absent.pem does not exist)";
    // Names deploy.json itself: a file that exists but holds no certificate.
    QTest::newRow("caFile not a certificate") << QByteArray(R"({"appKeyStudent": "k", "caFile": "deploy.json"})")
                                              << R"(deploy.json: "caFile" deploy.json holds no PEM certificate)";
}

// A broken installation shows as what it is, on every page, and nothing is sent that could only come back
// as "ssl error !" or "network error !".
void tst_KLLoginWidget::deployFaultStopsEveryRequest()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("deploy.json"));
    if (!content.isNull()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // Loaded even when no file was written, which gives the "no such file" row.
    KLDeployConfig::loadFromFile(path);
    // faultFor(1) is the student role, the one set in init.
    QVERIFY(!KLDeployConfig::current().faultFor(1).isEmpty());

    auto widget = makeWidget();
    auto* label = child<QLabel>(widget.get(), "labelLoginError");
    QVERIFY(child<QWidget>(widget.get(), "loginErrorWidget")->isVisibleTo(widget.get()));
    QCOMPARE(label->text(), error);
    // configurationError() returns the same text the window shows.
    QCOMPARE(widget->configurationError(), error);

    pressLogin(widget.get(), QStringLiteral("ann"), QStringLiteral("pw"), true);
    QCOMPARE(label->text(), error);
    QVERIFY(child<QWidget>(widget.get(), "loginErrorWidget")->isVisibleTo(widget.get()));
    QCOMPARE(child<QPushButton>(widget.get(), "btnLogin")->text(), QStringLiteral("登录"));

    // The reset pages: the code request would need an anonymous login first, the reset itself the API.
    QTest::mouseClick(child<QPushButton>(widget.get(), "btnForget"), Qt::LeftButton);
    child<QLineEdit>(widget.get(), "verifyPhoneNumTextedit")->setText(QStringLiteral("13800000000"));
    QTest::mouseClick(child<QPushButton>(widget.get(), "btnGetVerifi"), Qt::LeftButton);
    QCOMPARE(child<QLabel>(widget.get(), "labelVerifyError")->text(), error);
    child<QLineEdit>(widget.get(), "verifyCodeTextedit")->setText(QStringLiteral("123456"));
    QTest::mouseClick(child<QPushButton>(widget.get(), "btnVerfyNextStep"), Qt::LeftButton);
    // The next step opens the reset page even with the fault, since checking the code sends no
    // request.
    QCOMPARE(widget->getViewMode(), KLLoginViewModeResetPassword);
    child<QLineEdit>(widget.get(), "passwordTextedit_1")->setText(QStringLiteral("abc123"));
    child<QLineEdit>(widget.get(), "passwordTextedit_2")->setText(QStringLiteral("abc123"));
    QTest::mouseClick(child<QPushButton>(widget.get(), "btnSubmitPassword"), Qt::LeftButton);
    QCOMPARE(child<QLabel>(widget.get(), "labelPasswordError")->text(), error);

    // Back on the login page the cause is still named.
    QTest::mouseClick(child<QPushButton>(widget.get(), "btnBack"), Qt::LeftButton);
    QVERIFY(child<QWidget>(widget.get(), "loginErrorWidget")->isVisibleTo(widget.get()));
    QCOMPARE(label->text(), error);

    waitForMarker();
    // Only the marker reached the server, from any page.
    QCOMPARE(m_server.requests().size(), 1); // the marker alone
    QVERIFY(!QSettings().contains(QStringLiteral("account")));
}

void tst_KLLoginWidget::loginKeyOfTheEditionIsNamed_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("error"); // empty: the login is sent
    // %1 is the key name and %2 the edition word.
    const QString missing = QStringLiteral(R"(deploy.json: "%1" (the %2 edition's login key) is missing)");
    QTest::newRow("teacher edition") << 0 << missing.arg("appKeyTeacher", "teacher");
    QTest::newRow("student edition") << 1 << QString();
    QTest::newRow("employee edition") << 3 << missing.arg("appKeyEmployee", "employee");
}

// A deploy.json with the student key alone: each edition is told of its own key, before anything is sent.
void tst_KLLoginWidget::loginKeyOfTheEditionIsNamed()
{
    QFETCH(int, role);
    QFETCH(QString, error);
    setRole(role);
    // Only the student key, so the other two editions each miss their own key.
    KLDeployConfig::loadFromJson({{"appKeyStudent", QString(32, 's')}});

    auto widget = makeWidget();
    QCOMPARE(widget->configurationError(), error);
    // The fault is shown as soon as the widget is built, before any press.
    QCOMPARE(child<QWidget>(widget.get(), "loginErrorWidget")->isVisibleTo(widget.get()), !error.isEmpty());
    pressLogin(widget.get(), QStringLiteral("ann"), QStringLiteral("pw"), true);
    if (error.isEmpty()) {
        QTRY_COMPARE(m_server.requestCount("/auth/login.json"), 1);
        return;
    }
    QCOMPARE(child<QLabel>(widget.get(), "labelLoginError")->text(), error);
    waitForMarker();
    QCOMPARE(m_server.requestCount("/auth/login.json"), 0);
}

namespace {

// WCAG 2 relative luminance of an sRGB colour.
double luminance(const QColor& colour)
{
    auto channel = [](double value) {
        // sRGB linearisation. For example, a channel of 0.5 gives ((0.5+0.055)/1.055)^2.4 ≈ 0.214.
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    // Ranges from 1 to 21. White on black gives (1+0.05)/(0+0.05) = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

void tst_KLLoginWidget::errorLinesAreReadable_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("label");
    QTest::newRow("login page") << int(KLLoginViewModeLogin) << "labelLoginError";
    QTest::newRow("phone page") << int(KLLoginViewModeVerifyPhone) << "labelVerifyError";
    QTest::newRow("new password page") << int(KLLoginViewModeResetPassword) << "labelPasswordError";
}

// The error line's text colour against every pixel drawn behind its text (the page's background image
// included), as the window renders them: at least 4.5:1, and still a red.
void tst_KLLoginWidget::errorLinesAreReadable()
{
    QFETCH(int, page);
    QFETCH(QString, label);
    auto widget = makeWidget();
    widget->setViewMode(KLLoginViewMode(page));
    // All three are called with empty text, so the line of whichever page is set is visible and
    // draws no glyphs over the background.
    widget->showLoginFailed(QString());
    widget->showVerifyFailed(QString());
    widget->showPasswordFailed(QString());
    widget->show();
    QVERIFY(QTest::qWaitForWindowExposed(widget.get()));
    auto* line = widget->findChild<QLabel*>(label);
    QVERIFY(line != nullptr);
    QVERIFY(line->isVisibleTo(widget.get()));

    const QColor text = line->palette().color(line->foregroundRole());
    // Hue within 0.03 of either end, about 11 degrees on each side of pure red. hueF is -1 for
    // greys, which passes this test, so the next check is what excludes them.
    QVERIFY2(text.hueF() <= 0.03 || text.hueF() >= 0.97, qPrintable(text.name()));
    // Red must be more than twice the stronger of green and blue, which rules out greys and pale
    // tints.
    QVERIFY2(text.redF() > 2 * std::max(text.greenF(), text.blueF()), qPrintable(text.name()));

    // Drawn without text: what remains under the text is background only.
    const QImage image = widget->grab().toImage();
    // On a high-density screen the grab has more pixels than logical units. At ratio 2, logical
    // (10,5) is sampled at (20,10).
    const qreal scale = image.devicePixelRatioF();
    const QRect area(line->mapTo(widget.get(), line->contentsRect().topLeft()), line->contentsRect().size());
    QVERIFY(!area.isEmpty());
    // Starts above the maximum ratio of 21, so the first pixel always sets worst.
    double worst = 100;
    QColor worstBehind;
    // QRect's bottom() and right() are inclusive, hence <=.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor behind = image.pixelColor(int(x * scale), int(y * scale));
            const double ratio = contrast(text, behind);
            if (ratio < worst) {
                worst = ratio;
                worstBehind = behind;
            }
        }
    }
    QVERIFY2(worst >= 4.5,
             qPrintable(QStringLiteral("%1 on %2: %3:1").arg(text.name(), worstBehind.name()).arg(worst)));
}

void tst_KLLoginWidget::rememberedLoginDefaults()
{
    auto widget = makeWidget();
    QVERIFY(child<QCheckBox>(widget.get(), "checkBoxRemember")->isChecked());
    QVERIFY(child<QLineEdit>(widget.get(), "loginAccountText")->text().isEmpty());
    QVERIFY(child<QLineEdit>(widget.get(), "loginPasswordText")->text().isEmpty());
    // With no remembered account, the keyring is not read at all.
    QVERIFY(m_store->reads.isEmpty());
}

void tst_KLLoginWidget::rememberedLoginRoundTrip()
{
    {
        auto widget = makeWidget();
        // The block destroys the widget after the press. The account and password are stored on
        // pressing, before the login reply, and the accent and space must survive the store.
        pressLogin(widget.get(), QStringLiteral("ann"), QStringLiteral("sécret 1"), true);
    }
    QSettings settings;
    QCOMPARE(settings.value("account").toString(), QStringLiteral("ann"));
    QCOMPARE(settings.value("isRemember").toBool(), true);
    // The password never goes to QSettings, only to the store.
    QVERIFY(!settings.contains("password"));
    QCOMPARE(m_store->entries, (QHash<QString, QString>{{"ann", "sécret 1"}}));

    auto widget = makeWidget();
    QCOMPARE(child<QLineEdit>(widget.get(), "loginAccountText")->text(), QStringLiteral("ann"));
    QVERIFY(child<QCheckBox>(widget.get(), "checkBoxRemember")->isChecked());
    // QTRY, because the store's answer arrives as a posted event after construction.
    QTRY_COMPARE(child<QLineEdit>(widget.get(), "loginPasswordText")->text(), QStringLiteral("sécret 1"));
    QCOMPARE(m_store->reads, QStringList{"ann"});
}

void tst_KLLoginWidget::untickedRememberForgetsAll()
{
    m_store->entries.insert("ann", "pw1");
    {
        QSettings settings;
        settings.setValue("account", "ann");
        settings.setValue("isRemember", true);
    }
    {
        auto widget = makeWidget();
        QTRY_COMPARE(child<QLineEdit>(widget.get(), "loginPasswordText")->text(), QStringLiteral("pw1"));
        // Stored even though the login then fails.
        pressLogin(widget.get(), QStringLiteral("ann"), QStringLiteral("pw1"), false);
    }
    QSettings settings;
    QCOMPARE(settings.value("account").toString(), QString());
    QCOMPARE(settings.value("isRemember").toBool(), false);
    // Unticking erases the keyring entry as well as the account.
    QVERIFY(m_store->entries.isEmpty());

    m_store->reads.clear();
    auto widget = makeWidget();
    QVERIFY(!child<QCheckBox>(widget.get(), "checkBoxRemember")->isChecked());
    QVERIFY(child<QLineEdit>(widget.get(), "loginAccountText")->text().isEmpty());
    QVERIFY(child<QLineEdit>(widget.get(), "loginPasswordText")->text().isEmpty());
    // No read is made when the box was left unticked.
    QVERIFY(m_store->reads.isEmpty());
}

void tst_KLLoginWidget::withoutKeyringOnlyTheAccountIsRemembered()
{
    m_store->available = false;
    {
        auto widget = makeWidget();
        pressLogin(widget.get(), QStringLiteral("ann"), QStringLiteral("pw1"), true);
    }
    QSettings settings;
    QCOMPARE(settings.value("account").toString(), QStringLiteral("ann"));
    QVERIFY(!settings.contains("password"));

    auto widget = makeWidget();
    QCOMPARE(child<QLineEdit>(widget.get(), "loginAccountText")->text(), QStringLiteral("ann"));
    // The read is still attempted for the remembered account, even with the keyring unavailable.
    QCOMPARE(m_store->reads, QStringList{"ann"});
    // Delivers the fake store's queued answer, so the next check sees its effect.
    QCoreApplication::sendPostedEvents(); // the store's answer: unavailable
    QVERIFY(child<QLineEdit>(widget.get(), "loginPasswordText")->text().isEmpty());
}

void tst_KLLoginWidget::switchingAccountDropsTheOldPassword()
{
    m_store->entries.insert("ann", "pw1");
    QSettings().setValue("account", "ann");
    auto widget = makeWidget();
    pressLogin(widget.get(), QStringLiteral("bob"), QStringLiteral("pw2"), true);
    // Logging in as a different account removes the old account's entry, leaving only the new one.
    QCOMPARE(m_store->entries, (QHash<QString, QString>{{"bob", "pw2"}}));
    QCOMPARE(QSettings().value("account").toString(), QStringLiteral("bob"));
}

void tst_KLLoginWidget::lateKeyringAnswerDoesNotOverwriteTyping()
{
    m_store->entries.insert("ann", "stored");
    QSettings().setValue("account", "ann");
    // Answers queue up until release(), so typing can come before the keyring answers.
    m_store->holdAnswers = true;
    auto widget = makeWidget();
    auto* password = child<QLineEdit>(widget.get(), "loginPasswordText");
    QTest::keyClicks(password, "typed");
    m_store->release();
    // The password typed before the answer is kept. The late answer only fills a box the user has
    // not touched.
    QCOMPARE(password->text(), QStringLiteral("typed"));

    // Untouched boxes are filled once the keyring answers.
    auto untouched = makeWidget();
    QVERIFY(child<QLineEdit>(untouched.get(), "loginPasswordText")->text().isEmpty());
    // A second release for the read made by the second widget.
    m_store->release();
    QCOMPARE(child<QLineEdit>(untouched.get(), "loginPasswordText")->text(), QStringLiteral("stored"));
}

void tst_KLLoginWidget::plainPasswordInSettingsIsDropped()
{
    {
        QSettings settings;
        settings.setValue("account", "ann");
        settings.setValue("password", "plain");
        settings.setValue("isRemember", true);
    }
    auto widget = makeWidget();
    // A plain password left in settings is removed at construction, and never copied into the box.
    QVERIFY(!QSettings().contains("password"));
    QCOMPARE(m_store->reads, QStringList{"ann"});
    QCoreApplication::sendPostedEvents(); // the store's answer: nothing for ann
    QVERIFY(child<QLineEdit>(widget.get(), "loginPasswordText")->text().isEmpty());
}

void tst_KLLoginWidget::rememberNoteWithoutKeyring_data()
{
    QTest::addColumn<bool>("keyring");
    QTest::addColumn<QString>("rememberedAccount");
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<bool>("noteShown");

    QTest::newRow("keyring, first run") << true << "" << true << false;
    QTest::newRow("keyring, account remembered") << true << "ann" << true << false;
    QTest::newRow("no keyring, first run") << false << "" << true << true;
    QTest::newRow("no keyring, account remembered") << false << "ann" << true << true;
    // An unticked box keeps nothing, so the note stays hidden even without a keyring.
    QTest::newRow("no keyring, box unticked") << false << "" << false << false;
}

// Without a keyring a ticked "Remember" keeps the account alone: the window says so beside the box.
void tst_KLLoginWidget::rememberNoteWithoutKeyring()
{
    QFETCH(bool, keyring);
    QFETCH(QString, rememberedAccount);
    QFETCH(bool, ticked);
    QFETCH(bool, noteShown);
    m_store->available = keyring;
    if (!rememberedAccount.isEmpty())
        QSettings().setValue("account", rememberedAccount);
    QSettings().setValue("isRemember", ticked);

    auto widget = makeWidget();
    auto* note = child<QLabel>(widget.get(), "labelRememberNote");
    // Hidden until the store's answers are delivered. The text is set already, though.
    QVERIFY(!note->isVisibleTo(widget.get())); // nothing known before the store answers
    QCOMPARE(note->text(), QStringLiteral("Password not kept: no keyring"));
    QCoreApplication::sendPostedEvents(); // the store's answers
    QCOMPARE(note->isVisibleTo(widget.get()), noteShown);

    // The note follows the box: it speaks of what a ticked box keeps.
    auto* box = child<QCheckBox>(widget.get(), "checkBoxRemember");
    box->setChecked(!ticked);
    // Toggling the box shows the note only when there is no keyring and the box is ticked.
    QCOMPARE(note->isVisibleTo(widget.get()), !keyring && !ticked);
    box->setChecked(ticked);
    QCOMPARE(note->isVisibleTo(widget.get()), noteShown);
}

TOLVANE_SHELL_TEST_MAIN(tst_KLLoginWidget)
#include "tst_klloginwidget.moc"
