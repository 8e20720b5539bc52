/*
 * Drives the login widget's forgotten-password pages by clicking named children and reading the
 * current page of the stacked widget, while a local school server records each request with its
 * path, headers and body. init points the HTTP API at that server, clears the token and the
 * records, sets a role-1 self info and builds a new widget, so every test starts on the login page
 * with no API token. Some tests point the API at their own TestHttpServer instead, one that fails
 * every call or hands out an empty token. The static input checks are called directly with table
 * rows.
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
#include "TestHttpServer.h"

#include "SchoolServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>

#include <memory>

namespace {

// Looks a child up by object name; a wrong name stops at the assert in debug builds.
template <typename T> T* child(QWidget* parent, const char* name)
{
    T* found = parent->findChild<T*>(QString::fromLatin1(name));
    Q_ASSERT(found != nullptr);
    return found;
}

// The recorded body parsed as JSON; a body that is not a JSON object gives an empty object.
QJsonObject bodyOf(const RecordedRequest& request)
{
    return QJsonDocument::fromJson(request.body).object();
}

} // namespace

// The students' password reset in the login window: the input checks, the anonymous login that gets
// the API token, the verification code and the reset against devcloud, and the failures on the way.
class tst_KLPasswordReset : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void inputPatterns_data();
    void inputPatterns();
    void formatErrors_data();
    void formatErrors();
    void resetAndLogIn();
    void wrongCodeShowsTheServersMessage();
    void unknownPhoneLeavesBothButtonsWorking();
    void transportFailures_data();
    void transportFailures();
    void anonymousLoginWithoutTokenIsNotRepeated();
    void endedSessionIsReplacedAtTheNextPress();

private:
    void openVerifyPage();
    void requestCode(const QString& phone);
    QLabel* verifyError() { return child<QLabel>(m_widget.get(), "labelVerifyError"); }
    QLabel* passwordError() { return child<QLabel>(m_widget.get(), "labelPasswordError"); }
    // The object name is spelt as in the widget, and the tests compare page object names against
    // it.
    QStackedWidget* pages() { return child<QStackedWidget>(m_widget.get(), "stakedWidget"); }

    DevcloudSchool m_devcloud;
    FakePasswordStore m_keyring;
    // Rebuilt in init, so page state and pending requests never carry across tests.
    std::unique_ptr<KLLoginWidget> m_widget;
};

void tst_KLPasswordReset::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("TolvaneTest"));
    QCoreApplication::setApplicationName(QStringLiteral("Student"));
    QString error;
    QVERIFY2(m_devcloud.start(&error), qPrintable(error));
}

void tst_KLPasswordReset::init()
{
    KLHttpApi::setBaseUrl(m_devcloud.server().baseUrl());
    // No token at the start of any test, so a first code request must begin with the anonymous
    // login.
    KLHttpApi::setToken(QString());
    m_devcloud.clearRequests();
    KLAppUserInfo self;
    // Role 1 gives the anonymous login the app key appKey(1) and the user type "student", as
    // resetAndLogIn checks.
    self.role = 1;
    KLAppConfig::instance()->setSelfInfo(self);
    m_widget = std::make_unique<KLLoginWidget>(nullptr);
}

void tst_KLPasswordReset::openVerifyPage()
{
    // The Forget button opens pageVerify with Back shown and the error label hidden; every flow
    // below starts from here.
    QTest::mouseClick(child<QPushButton>(m_widget.get(), "btnForget"), Qt::LeftButton);
    QCOMPARE(pages()->currentWidget()->objectName(), QStringLiteral("pageVerify"));
    QVERIFY(child<QPushButton>(m_widget.get(), "btnBack")->isVisibleTo(m_widget.get()));
    QVERIFY(!verifyError()->isVisibleTo(m_widget.get()));
}

void tst_KLPasswordReset::requestCode(const QString& phone)
{
    child<QLineEdit>(m_widget.get(), "verifyPhoneNumTextedit")->setText(phone);
    // Sets the phone and presses the code button; the server handles the request asynchronously,
    // so callers wait with QTRY.
    QTest::mouseClick(child<QPushButton>(m_widget.get(), "btnGetVerifi"), Qt::LeftButton);
}

void tst_KLPasswordReset::inputPatterns_data()
{
    // 0 picks isPhoneNumber, 1 isVerifyCode and 2 isValidPassword, in the ternary chain below.
    QTest::addColumn<int>("kind"); // 0 phone, 1 code, 2 new password
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");

    // The rows pin the rules. A phone is 11 ASCII digits starting with 1, a code exactly 6 ASCII
    // digits, a password 6 to 16 ASCII letters or digits. The full-width digit row has 11
    // characters but fails, because only ASCII 0 to 9 count.
    QTest::newRow("phone 11 digits starting with 1") << 0 << "13800000002" << true;
    QTest::newRow("phone starting with 2") << 0 << "23800000002" << false;
    QTest::newRow("phone of 10 digits") << 0 << "1380000000" << false;
    QTest::newRow("phone of 12 digits") << 0 << "138000000021" << false;
    QTest::newRow("phone with a letter") << 0 << "1380000000a" << false;
    QTest::newRow("phone with a full-width digit") << 0 << QString::fromUtf8("1380000000１") << false;
    QTest::newRow("code of 6 digits") << 1 << "012345" << true;
    QTest::newRow("code of 5 digits") << 1 << "01234" << false;
    QTest::newRow("code of 5 digits and a letter") << 1 << "01234a" << false;
    QTest::newRow("code of 7 digits") << 1 << "0123456" << false;
    QTest::newRow("password of 6 letters and digits") << 2 << "abC123" << true;
    QTest::newRow("password of 16") << 2 << "abcdefgh12345678" << true;
    QTest::newRow("password of 5") << 2 << "abC12" << false;
    QTest::newRow("password of 17") << 2 << "abcdefgh123456789" << false;
    QTest::newRow("password with a space") << 2 << "abc 123" << false;
    QTest::newRow("password with a vertical bar") << 2 << "abc|123" << false;
    QTest::newRow("password with a letter outside ASCII") << 2 << QString::fromUtf8("abcä123") << false;
}

void tst_KLPasswordReset::inputPatterns()
{
    QFETCH(int, kind);
    QFETCH(QString, text);
    const bool accepted = kind == 0   ? KLLoginWidget::isPhoneNumber(text)
                          : kind == 1 ? KLLoginWidget::isVerifyCode(text)
                                      : KLLoginWidget::isValidPassword(text);
    QTEST(accepted, "accepted");
}

void tst_KLPasswordReset::formatErrors_data()
{
    QTest::addColumn<QString>("phone");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("button"); // pressed on the verify page
    QTest::addColumn<QString>("error");

    // Each row leaves one field malformed. The checks run before any request, so the error label
    // and its button show at once, without QTRY, and the page stays on pageVerify. The bad-phone
    // row for the next button has a valid code, which shows the phone is checked first.
    QTest::newRow("code request, bad phone") << "2380000000"
                                             << ""
                                             << "btnGetVerifi"
                                             << "手机号码格式不正确!";
    QTest::newRow("next, bad phone") << "138000"
                                     << "123456"
                                     << "btnVerfyNextStep"
                                     << "手机号码格式不正确!";
    QTest::newRow("next, short code") << "13800000002"
                                      << "12345"
                                      << "btnVerfyNextStep"
                                      << "请输入6位数字验证码!";
    QTest::newRow("next, code with a letter") << "13800000002"
                                              << "12345x"
                                              << "btnVerfyNextStep"
                                              << "请输入6位数字验证码!";
}

void tst_KLPasswordReset::formatErrors()
{
    QFETCH(QString, phone);
    QFETCH(QString, code);
    QFETCH(QString, button);
    openVerifyPage();
    child<QLineEdit>(m_widget.get(), "verifyPhoneNumTextedit")->setText(phone);
    child<QLineEdit>(m_widget.get(), "verifyCodeTextedit")->setText(code);
    QTest::mouseClick(child<QPushButton>(m_widget.get(), qPrintable(button)), Qt::LeftButton);
    QVERIFY(verifyError()->isVisibleTo(m_widget.get()));
    QVERIFY(child<QPushButton>(m_widget.get(), "btnVerifyError")->isVisibleTo(m_widget.get()));
    QTEST(verifyError()->text(), "error");
    QCOMPARE(pages()->currentWidget()->objectName(), QStringLiteral("pageVerify"));
}

void tst_KLPasswordReset::resetAndLogIn()
{
    const QString phone = QStringLiteral("13800000002");
    const QString account = QStringLiteral("student2@tolvane.test");
    openVerifyPage();

    // No API token yet: one press logs in anonymously, then asks for the code.
    requestCode(phone);
    // loggedCode reads the code the server logged for this phone; waiting on it waits for both
    // requests to reach the server.
    QTRY_VERIFY(!DevcloudSchool::loggedCode(phone).isEmpty());
    const QString code = DevcloudSchool::loggedCode(phone);
    QVERIFY(!verifyError()->isVisibleTo(m_widget.get()));
    QList<RecordedRequest> requests = m_devcloud.requests();
    // Exactly two: the anonymous login and then the code request, with nothing sent in between.
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(0).path, QByteArray("/auth/login.json"));
    const QJsonObject anonymous = bodyOf(requests.at(0));
    // The anonymous login carries an empty account, the MD5 of an empty password, the role-1 app
    // key and the user type "student".
    QCOMPARE(anonymous.value("account").toString(), QString());
    QCOMPARE(anonymous.value("password").toString(), KLConfig::toMD5(QString()));
    QCOMPARE(anonymous.value("appKey").toString(), KLDeployConfig::current().appKey(1));
    QCOMPARE(anonymous.value("userType").toString(), QStringLiteral("student"));
    QCOMPARE(requests.at(1).path, QByteArray("/serve/sendcode.json"));
    QCOMPARE(bodyOf(requests.at(1)), QJsonObject({{"phoneNum", phone}, {"type", "findpass"}}));
    // The token the anonymous login returned, carried by the code request and compared later with
    // the reset request.
    const QByteArray anonymousToken = requests.at(1).header("Auth-Token");
    QVERIFY(!anonymousToken.isEmpty());

    // A press is ignored while the code request is still waiting for its answer, which shows nothing.
    child<QLineEdit>(m_widget.get(), "verifyCodeTextedit")->setText(code);
    // Clicks and reports the page; QTRY_COMPARE repeats it until the widget has the code answer
    // and lets the press through.
    const auto pressNext = [this] {
        QTest::mouseClick(child<QPushButton>(m_widget.get(), "btnVerfyNextStep"), Qt::LeftButton);
        return pages()->currentWidget()->objectName();
    };
    QTRY_COMPARE(pressNext(), QStringLiteral("pageResetPassword"));
    QVERIFY(!passwordError()->isVisibleTo(m_widget.get()));

    // The reset page checks its boxes first.
    auto* first = child<QLineEdit>(m_widget.get(), "passwordTextedit_1");
    auto* second = child<QLineEdit>(m_widget.get(), "passwordTextedit_2");
    auto* submit = child<QPushButton>(m_widget.get(), "btnSubmitPassword");
    // "new|pw1" fails the pattern because of the bar. The next pair is well formed but unequal, so
    // the format check runs before the equality check.
    first->setText(QStringLiteral("new|pw1"));
    second->setText(QStringLiteral("new|pw1"));
    QTest::mouseClick(submit, Qt::LeftButton);
    QCOMPARE(passwordError()->text(), QStringLiteral("请输入6-16位字母和数字密码！"));
    first->setText(QStringLiteral("newPass123"));
    second->setText(QStringLiteral("newPass124"));
    QTest::mouseClick(submit, Qt::LeftButton);
    QCOMPARE(passwordError()->text(), QStringLiteral("两次输入的密码不一致！"));

    second->setText(QStringLiteral("newPass123"));
    QTest::mouseClick(submit, Qt::LeftButton);
    // A successful reset returns to pageLogin, not to the verify page.
    QTRY_COMPARE(pages()->currentWidget()->objectName(), QStringLiteral("pageLogin"));
    requests = m_devcloud.requests();
    QCOMPARE(requests.last().path, QByteArray("/serve/student/findpass.json"));
    QCOMPARE(bodyOf(requests.last()),
             QJsonObject({{"phoneNum", phone}, {"password", KLConfig::toMD5("newPass123")}, {"checkCode", code}}));
    QCOMPARE(requests.last().header("Auth-Token"), anonymousToken);

    // Back on the login page with the phone number and the new password, which log in.
    QCOMPARE(child<QLineEdit>(m_widget.get(), "loginAccountText")->text(), phone);
    QCOMPARE(child<QLineEdit>(m_widget.get(), "loginPasswordText")->text(), QStringLiteral("newPass123"));
    QVERIFY(!child<QPushButton>(m_widget.get(), "btnBack")->isVisibleTo(m_widget.get()));
    // BusProbe counts bus messages, and a single APP_LOGIN_SUCCESS means that the phone and new
    // password logged in. The self id then matches the account behind this phone.
    BusProbe bus;
    QTest::mouseClick(child<QPushButton>(m_widget.get(), "btnLogin"), Qt::LeftButton);
    QTRY_COMPARE(bus.count("APP_LOGIN_SUCCESS"), 1);
    QCOMPARE(KLAppConfig::instance()->getSelfInfo().id, m_devcloud.user(account).id);
}

void tst_KLPasswordReset::wrongCodeShowsTheServersMessage()
{
    const QString phone = QStringLiteral("13800000003");
    openVerifyPage();
    requestCode(phone);
    QTRY_VERIFY(!DevcloudSchool::loggedCode(phone).isEmpty());
    // Any six digits other than the logged code, so that the reset is refused.
    const QString wrong = DevcloudSchool::loggedCode(phone) == "000000" ? "111111" : "000000";
    child<QLineEdit>(m_widget.get(), "verifyCodeTextedit")->setText(wrong);
    const auto pressNext = [this] {
        QTest::mouseClick(child<QPushButton>(m_widget.get(), "btnVerfyNextStep"), Qt::LeftButton);
        return pages()->currentWidget()->objectName();
    };
    QTRY_COMPARE(pressNext(), QStringLiteral("pageResetPassword"));
    child<QLineEdit>(m_widget.get(), "passwordTextedit_1")->setText(QStringLiteral("abc123"));
    child<QLineEdit>(m_widget.get(), "passwordTextedit_2")->setText(QStringLiteral("abc123"));
    QTest::mouseClick(child<QPushButton>(m_widget.get(), "btnSubmitPassword"), Qt::LeftButton);
    QTRY_VERIFY(passwordError()->isVisibleTo(m_widget.get()));
    // The server's own message text is shown unchanged on the reset page, which stays current.
    QCOMPARE(passwordError()->text(), QStringLiteral("wrong verification code"));
    QCOMPARE(pages()->currentWidget()->objectName(), QStringLiteral("pageResetPassword"));
}

void tst_KLPasswordReset::unknownPhoneLeavesBothButtonsWorking()
{
    openVerifyPage();
    // This phone is unknown to the server, which answers with the error shown.
    requestCode(QStringLiteral("13999999999"));
    QTRY_VERIFY(verifyError()->isVisibleTo(m_widget.get()));
    QCOMPARE(verifyError()->text(), QStringLiteral("unknown phone number"));

    // Neither button waits for anything any more.
    child<QLineEdit>(m_widget.get(), "verifyCodeTextedit")->setText(QStringLiteral("123456"));
    // The code is well formed and no request is pending, so Next moves on at once and Back returns
    // to login.
    QTest::mouseClick(child<QPushButton>(m_widget.get(), "btnVerfyNextStep"), Qt::LeftButton);
    QCOMPARE(pages()->currentWidget()->objectName(), QStringLiteral("pageResetPassword"));
    QTest::mouseClick(child<QPushButton>(m_widget.get(), "btnBack"), Qt::LeftButton);
    QCOMPARE(pages()->currentWidget()->objectName(), QStringLiteral("pageLogin"));
    openVerifyPage();
    const int sent = m_devcloud.requests().size();
    requestCode(QStringLiteral("13999999999"));
    // One more request only, so the token from the first anonymous login is reused rather than
    // fetched again.
    QTRY_COMPARE(m_devcloud.requests().size(), sent + 1);
}

void tst_KLPasswordReset::transportFailures_data()
{
    // Without a token the anonymous login fails first; with one, the code request or the reset
    // request is the call that meets the 503.
    QTest::addColumn<bool>("withToken");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("error");
    QTest::newRow("anonymous login") << false << "pageVerify"
                                     << "get token failed !";
    QTest::newRow("code request") << true << "pageVerify"
                                  << "get verify code failed !";
    // Not the user's doing: it must not read as a wrong code.
    QTest::newRow("reset request") << true << "pageResetPassword"
                                   << "重置密码失败 [network error !]";
}

void tst_KLPasswordReset::transportFailures()
{
    QFETCH(bool, withToken);
    QFETCH(QString, page);
    // A server that answers every call with HTTP 503.
    TestHttpServer down;
    down.setDefaultHandler([](const TestHttpRequest&, TestHttpExchange* exchange) { exchange->respond(503, "{}"); });
    QVERIFY(down.start());
    KLHttpApi::setBaseUrl(down.baseUrl());
    // A token already set makes the widget skip the anonymous login, so the call under test is the
    // first one sent.
    if (withToken)
        KLHttpApi::setToken(QStringLiteral("api-token"));

    openVerifyPage();
    // Filled before the branch so that the reset row passes the code check on Next.
    child<QLineEdit>(m_widget.get(), "verifyCodeTextedit")->setText(QStringLiteral("123456"));
    if (page == QLatin1String("pageVerify")) {
        requestCode(QStringLiteral("13800000001"));
        QTRY_VERIFY(verifyError()->isVisibleTo(m_widget.get()));
        QTEST(verifyError()->text(), "error");
    } else {
        // Next needs no request here, so the reset page is current before the fields are filled.
        child<QLineEdit>(m_widget.get(), "verifyPhoneNumTextedit")->setText(QStringLiteral("13800000001"));
        QTest::mouseClick(child<QPushButton>(m_widget.get(), "btnVerfyNextStep"), Qt::LeftButton);
        child<QLineEdit>(m_widget.get(), "passwordTextedit_1")->setText(QStringLiteral("abc123"));
        child<QLineEdit>(m_widget.get(), "passwordTextedit_2")->setText(QStringLiteral("abc123"));
        QTest::mouseClick(child<QPushButton>(m_widget.get(), "btnSubmitPassword"), Qt::LeftButton);
        QTRY_VERIFY(passwordError()->isVisibleTo(m_widget.get()));
        QTEST(passwordError()->text(), "error");
    }
    // A transport failure never moves the page: each row ends on the page where it started.
    QCOMPARE(pages()->currentWidget()->objectName(), page);
}

void tst_KLPasswordReset::anonymousLoginWithoutTokenIsNotRepeated()
{
    TestHttpServer server;
    // Status 1 with an empty token: the widget must treat this as a failed anonymous login.
    server.route("/auth/login.json", [](const TestHttpRequest&, TestHttpExchange* exchange) {
        exchange->respond(200, R"({"status":"1","data":{"token":""}})");
    });
    server.route("/marker", [](const TestHttpRequest&, TestHttpExchange* exchange) { exchange->respond(200, "{}"); });
    QVERIFY(server.start());
    KLHttpApi::setBaseUrl(server.baseUrl());

    openVerifyPage();
    requestCode(QStringLiteral("13800000001"));
    QTRY_VERIFY(verifyError()->isVisibleTo(m_widget.get()));
    QCOMPARE(verifyError()->text(), QStringLiteral("get token failed !"));
    // Whatever the widget sent is on its way before this marker.
    KLHttpManager::instance()->post(server.url(QStringLiteral("marker")), QString(), 30000);
    QTRY_COMPARE(server.requestCount("/marker"), 1);
    QCOMPARE(server.requestCount("/auth/login.json"), 1);
    QCOMPARE(server.requestCount("/serve/sendcode.json"), 0);
}

// The anonymous session ended (it expired, or devcloud started anew): the code request is answered
// "please log in", which shows, and the next press logs in anonymously again and gets the code,
// instead of earning the same answer for as long as the window lives.
void tst_KLPasswordReset::endedSessionIsReplacedAtTheNextPress()
{
    const QString phone = QStringLiteral("13800000001");
    // A token the server never issued, standing for an ended session, so the code request gets
    // "please log in".
    KLHttpApi::setToken(QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    openVerifyPage();
    requestCode(phone);
    QTRY_VERIFY(verifyError()->isVisibleTo(m_widget.get()));
    QCOMPARE(verifyError()->text(), QStringLiteral("please log in"));

    // Whatever code was logged before for this phone; the new press must replace it.
    const QString before = DevcloudSchool::loggedCode(phone);
    m_devcloud.clearRequests();
    requestCode(phone);
    QTRY_VERIFY(DevcloudSchool::loggedCode(phone) != before);
    const QList<RecordedRequest> requests = m_devcloud.requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(0).path, QByteArray("/auth/login.json"));
    // The fresh anonymous login is sent with no Auth-Token header, and the code request carries
    // the token the manager holds after that login.
    QVERIFY(!requests.at(0).hasHeader("Auth-Token"));
    QCOMPARE(requests.at(1).path, QByteArray("/serve/sendcode.json"));
    QCOMPARE(requests.at(1).header("Auth-Token"), KLHttpManager::instance()->getToken().toUtf8());
}

TOLVANE_SHELL_TEST_MAIN(tst_KLPasswordReset)
#include "tst_klpasswordreset.moc"
