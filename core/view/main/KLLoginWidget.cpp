/*
 * The login window. It takes the user through three pages: login, phone verification and password
 * reset. A login runs as a chain of requests. The login request is followed by the user's profile,
 * or for staff straight by the live token, and then by the live token itself. When the token
 * arrives, APP_LOGIN_SUCCESS is dispatched. Each step stores its request in loginRequest and
 * clears it when the answer comes, so a press during the chain is ignored. The reset path uses
 * sendCodeRequest, tokenRequest and resetRequest the same way. The account, password and remember
 * fields mirror the settings and the keyring. The settings are read once, and the keyring answers
 * later through callbacks. configError, once set, stops every request from starting.
 */
#include "KLLoginWidget.h"

#include "ui_KLLoginWidget.h"

#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpManager.h"
#include "KLHttpRequest.h"

#include "MBEventDispatcher.h"
#include "NamedFileWriter.h"

#include <QCoreApplication>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QUuid>
#include <QtDebug>

namespace {

// Shown after the platform name and the edition letter in the version label.
const QString kVersion = QStringLiteral("3.4.3");
const QString kLoginButtonIdle = QStringLiteral("登录");
// Shown as it stands: the role file is the installer's business, and without it no edition is known.
const QString kNoEdition = QStringLiteral("Invalid \"appMode\" in the role file (1 teacher, 2 student, 3 staff)");

// The user's settings files that QSettings() reads, cleared of a FIFO, a device or a link at their names
// first: QSettings would wait on the FIFO at start, read the device without end and write through the link.
void clearSettingsNames()
{
    QString organization = QCoreApplication::organizationName();
    if (organization.isEmpty())
        organization = QStringLiteral("Unknown Organization");
    // The organisation-wide file comes first, then the application's file in the organisation's
    // folder when there is an application name. An empty organisation name is replaced by "Unknown
    // Organization", the name QSettings falls back to.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/');
    NamedFileWriter::clearOddName(folder + organization + QStringLiteral(".conf"));
    if (!QCoreApplication::applicationName().isEmpty())
        NamedFileWriter::clearOddName(folder + organization + QLatin1Char('/') + QCoreApplication::applicationName() +
                                      QStringLiteral(".conf"));
}

QJsonObject parseObject(const QString& response)
{
    // A reply that is not a JSON object gives an empty object. Every lookup on it then reads
    // empty, and isStatusOk returns false.
    return QJsonDocument::fromJson(response.toUtf8()).object();
}

// Only the JSON text "1" means success; the number 1 does not.
bool isStatusOk(const QJsonObject& reply)
{
    return reply.value(QStringLiteral("status")).toString() == QLatin1String("1");
}

QString messageOf(const QJsonObject& reply)
{
    return reply.value(QStringLiteral("msg")).toString();
}

QJsonObject dataOf(const QJsonObject& reply)
{
    return reply.value(QStringLiteral("data")).toObject();
}

// The role is kept in the low three bits for roles below 8: user id 5 with role 1 gives 5 * 8 + 1
// = 41.
int liveUid(int userId, int role)
{
    // Computed wide: a user id past 2^28 wraps instead of overflowing a signed int.
    return static_cast<int>(static_cast<qint64>(userId) * 8 + role);
}

bool matchesWhole(const QString& pattern, const QString& text)
{
    // The pattern must match the whole text, so "1234567" fails the six-digit check even though it
    // contains six digits.
    const QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
    return expression.match(text).hasMatch();
}

KLAppUserInfo selfInfo()
{
    return KLAppConfig::instance()->getSelfInfo();
}

} // namespace

KLLoginWidget::KLLoginWidget(QWidget* parent) : KLCommonDialog(parent), ui(std::make_unique<Ui_KLLoginWidget>())
{
    ui->setupUi(this);

    for (QLineEdit* edit : {ui->loginAccountText, ui->loginPasswordText, ui->verifyPhoneNumTextedit,
                            ui->verifyCodeTextedit, ui->passwordTextedit_1, ui->passwordTextedit_2}) {
        edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    }
    // Relative on purpose: start-up makes the executable's folder the working directory.
    setWindowIcon(QIcon(QStringLiteral("Tolvane.ico")));

    // Only the exact text "TRUE" selects the letter C; any other value, a missing one included,
    // shows V.
    const bool coreMode = KLConfig::getIniValue(QStringLiteral("CoreMode")).toString() == QLatin1String("TRUE");
    ui->labelVersion->setText(
        QStringLiteral("MacOS %1 %2").arg(coreMode ? QStringLiteral("C") : QStringLiteral("V"), kVersion));

    setFrameLess();
    // The first call of setViewMode for the login page also reads the settings and starts the
    // keyring read for a remembered account.
    setViewMode(KLLoginViewModeLogin);

    connect(ui->btnLogin, &QPushButton::clicked, this, &KLLoginWidget::onLoginUser);
    connect(ui->btnForget, &QPushButton::clicked, this, [this] { setViewMode(KLLoginViewModeVerifyPhone); });
    connect(ui->btnBack, &QPushButton::clicked, this, [this] { setViewMode(KLLoginViewModeLogin); });
    connect(ui->btnClose, &QPushButton::clicked, this, [] {
        // The application object deletes this window during the dispatch: nothing may follow it.
        MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("CLOSE_APP"), MBAny(nullptr));
    });
    connect(ui->btnGetVerifi, &QPushButton::clicked, this, &KLLoginWidget::onGetVerifyCode);
    connect(ui->btnVerfyNextStep, &QPushButton::clicked, this, &KLLoginWidget::onVerifyPhoneNum);
    connect(ui->btnSubmitPassword, &QPushButton::clicked, this, &KLLoginWidget::onSubmitPassword);
    ui->labelVersion->installEventFilter(this);

    // The note starts hidden by updateRememberNote and shows only once a keyring answer said
    // Unavailable while the box is checked.
    ui->labelRememberNote->setText(tr("Password not kept: no keyring"));
    connect(ui->checkBoxRemember, &QCheckBox::toggled, this, &KLLoginWidget::updateRememberNote);
    updateRememberNote();
    KLPasswordStore::instance()->checkAvailable(this,
                                                [this](KLPasswordStore::Result result) { onKeyringAnswer(result); });

    // Without a known edition or a deploy.json that serves it (its login key, a CA file that can be used) no
    // login can start; say so at once rather than on the first press.
    const QString deployFault = KLDeployConfig::current().faultFor(selfInfo().role);
    // A deploy fault takes precedence over a missing edition, so only one message is shown.
    if (!deployFault.isEmpty())
        setConfigurationError(deployFault);
    else if (userTypeOf(selfInfo().role).isEmpty())
        showLoginFailed(kNoEdition);
}

void KLLoginWidget::setConfigurationError(const QString& text)
{
    // The fault is kept even while another page is shown; setViewMode puts it up again on the
    // return to the login page.
    configError = text;
    if (viewMode == KLLoginViewModeLogin)
        showLoginFailed(configError);
}

void KLLoginWidget::onKeyringAnswer(KLPasswordStore::Result result)
{
    // Ok and NotFound never clear an earlier Unavailable: once any answer has said so, the note
    // can show for the rest of the window's life.
    if (result != KLPasswordStore::Result::Unavailable)
        return;
    keyringUnavailable = true;
    updateRememberNote();
}

void KLLoginWidget::updateRememberNote()
{
    ui->labelRememberNote->setVisible(keyringUnavailable && ui->checkBoxRemember->isChecked());
}

KLLoginWidget::~KLLoginWidget() = default;

void KLLoginWidget::setViewMode(KLLoginViewMode mode)
{
    viewMode = mode;
    // The back button shows on both reset pages and hides on the login page.
    ui->btnBack->setVisible(mode != KLLoginViewModeLogin);
    switch (mode) {
    case KLLoginViewModeLogin:
        ui->loginErrorWidget->hide();
        ui->stakedWidget->setCurrentWidget(ui->pageLogin);
        // Only role 1 gets the password reset button.
        ui->btnForget->setVisible(selfInfo().role == 1);
        // initInfoFromIni reads the settings only on its first call. Later returns keep the
        // current fields, so after a reset the new account and password are what this page shows.
        initInfoFromIni();
        ui->checkBoxRemember->setChecked(remember);
        ui->loginAccountText->setText(account);
        ui->loginPasswordText->setText(password);
        if (!configError.isEmpty())
            showLoginFailed(configError);
        break;
    case KLLoginViewModeVerifyPhone:
        ui->stakedWidget->setCurrentWidget(ui->pageVerify);
        ui->btnVerifyError->hide();
        ui->labelVerifyError->hide();
        // The phone field is prefilled with the account, which may be empty or not be a phone
        // number.
        ui->verifyPhoneNumTextedit->setText(account);
        break;
    case KLLoginViewModeResetPassword:
        ui->stakedWidget->setCurrentWidget(ui->pageResetPassword);
        ui->labelPasswordError->hide();
        ui->btnPasswordError->hide();
        break;
    }
}

void KLLoginWidget::initInfoFromIni()
{
    if (settingsLoaded)
        return;
    settingsLoaded = true;
    clearSettingsNames();
    QSettings settings;
    account = settings.value(QStringLiteral("account")).toString();
    // Remembering is on by default when the settings have never stored the key.
    remember = settings.value(QStringLiteral("isRemember"), true).toBool();
    password.clear();
    // A password in plain text has no place in the settings file, whoever put it there.
    settings.remove(QStringLiteral("password"));

    // keyringAccount names the entry the keyring is taken to hold. It is empty when nothing is
    // remembered, and then no read starts.
    keyringAccount = remember ? account : QString();
    if (keyringAccount.isEmpty())
        return;
    // A copy is captured so that the answer is checked against the account it was asked for, even
    // if keyringAccount changes meanwhile.
    const QString wanted = keyringAccount;
    KLPasswordStore::instance()->readPassword(wanted, this,
                                              [this, wanted](KLPasswordStore::Result result, const QString& stored) {
                                                  if (result == KLPasswordStore::Result::Ok)
                                                      fillPasswordFromKeyring(wanted, stored);
                                                  // Called for every result, but only Unavailable
                                                  // changes anything.
                                                  onKeyringAnswer(result);
                                              });
}

void KLLoginWidget::fillPasswordFromKeyring(const QString& forAccount, const QString& keyringPassword)
{
    // The keyring answers later: fill only what the user has not touched since.
    if (keyringPassword.isEmpty() || account != forAccount || !password.isEmpty())
        return;
    // The fields on screen are checked too: a user who typed in them before the answer keeps what
    // they typed.
    if (ui->loginAccountText->text() != forAccount || !ui->loginPasswordText->text().isEmpty())
        return;
    password = keyringPassword;
    ui->loginPasswordText->setText(password);
}

void KLLoginWidget::saveIntoToIni()
{
    clearSettingsNames();
    QSettings settings;
    KLPasswordStore* store = KLPasswordStore::instance();
    // An account that is not remembered is stored as an empty text, so the next start shows an
    // empty field.
    settings.setValue(QStringLiteral("account"), remember ? account : QString());
    settings.setValue(QStringLiteral("isRemember"), remember);
    settings.remove(QStringLiteral("password"));

    // The old entry is dropped when remembering is off or the account changed. For example,
    // keyringAccount "a" with a remembered "b" deletes "a" and then writes "b".
    if (!keyringAccount.isEmpty() && (!remember || keyringAccount != account))
        store->deletePassword(keyringAccount);
    if (remember) {
        // Without a keyring the write fails (and says so in the log): only the account is remembered.
        store->writePassword(account, password, this,
                             [this](KLPasswordStore::Result result) { onKeyringAnswer(result); });
        // keyringAccount is set before the write's answer arrives, so a failed write still leaves
        // the account recorded here.
        keyringAccount = account;
    } else {
        keyringAccount.clear();
    }
}

void KLLoginWidget::initUserLoginInfo()
{
    // The same filling as on the login page, without putting up a configuration fault.
    initInfoFromIni();
    ui->checkBoxRemember->setChecked(remember);
    ui->loginAccountText->setText(account);
    ui->loginPasswordText->setText(password);
}

QString KLLoginWidget::getDeviceMacId()
{
    // The id is created once and stored in the ini, so later logins from this installation send
    // the same one.
    QString id = KLConfig::getIniValue(QStringLiteral("macId")).toString();
    if (id.isEmpty()) {
        id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        KLConfig::setIniValue(QStringLiteral("macId"), id);
    }
    return id;
}

// Role 2 and any other role not listed give an empty text, which stops every login.
QString KLLoginWidget::userTypeOf(int role)
{
    switch (role) {
    case 0: return QStringLiteral("teacher");
    case 1: return QStringLiteral("student");
    case 3: return QStringLiteral("employee");
    default: return QString();
    }
}

void KLLoginWidget::connectRequest(KLHttpRequest* request, void (KLLoginWidget::*success)(const QString&),
                                   void (KLLoginWidget::*failure)(int, int, const QString&))
{
    // this is the receiver, so answers that arrive after the window is gone reach no handler.
    connect(request, &KLHttpRequest::onSuccess, this, success);
    connect(request, &KLHttpRequest::onFail, this, failure);
}

void KLLoginWidget::onLoginUser()
{
    // The fields are taken from the screen on every press, before the guards below.
    account = ui->loginAccountText->text();
    password = ui->loginPasswordText->text();
    remember = ui->checkBoxRemember->isChecked();
    ui->loginErrorWidget->hide();

    // Every request would fail on the broken installation, as a network or TLS error that hides the cause.
    if (!configError.isEmpty()) {
        showLoginFailed(configError);
        return;
    }
    if (account.isEmpty()) {
        showLoginFailed(tr("pls enter your account !"));
        return;
    }
    if (password.isEmpty()) {
        showLoginFailed(tr("pls enter your password !"));
        return;
    }
    // A step of the chain is still running. The press is dropped, although the fields above have
    // already been updated.
    if (loginRequest)
        return;

    const int role = selfInfo().role;
    const QString userType = userTypeOf(role);
    if (userType.isEmpty()) {
        showLoginFailed(kNoEdition);
        return;
    }

    // Saved before the request, so the account, and the password when it is remembered, are kept
    // even if this login fails.
    saveIntoToIni();
    ui->btnLogin->setText(tr("Login..."));
    const QString macId = getDeviceMacId();
    // The password is sent as typed; the reset path, by contrast, hashes it with toMD5 before
    // sending.
    loginRequest = KLHttpApi::login(account, password, KLDeployConfig::current().appKey(role), userType, macId);
    connectRequest(loginRequest, &KLLoginWidget::onLoginUserSuccess, &KLLoginWidget::onLoginUserFail);
}

void KLLoginWidget::onLoginUserSuccess(const QString& response)
{
    // Cleared first, so every way out of this handler, failures included, lets a new press start a
    // login.
    loginRequest = nullptr;
    const QJsonObject reply = parseObject(response);
    if (!isStatusOk(reply)) {
        showLoginFailed(messageOf(reply));
        return;
    }
    const QJsonObject data = dataOf(reply);
    // The token is stored before the chain's next request is made.
    KLHttpApi::setToken(data.value(QStringLiteral("token")).toString());

    const QJsonObject details = data.value(QStringLiteral("verDet")).toObject();
    KLAppVersionInfo version;
    version.externalLink = details.value(QStringLiteral("externalLink")).toString();
    version.versionDesc = details.value(QStringLiteral("versionDesc")).toString();
    version.versionName = details.value(QStringLiteral("versionName")).toString();
    // A text that is not a number gives an updateStatus of 0.
    version.updateStatus = details.value(QStringLiteral("updateStatus")).toString().toInt();
    KLAppConfig::instance()->setVersionInfo(version);

    if (selfInfo().role == 3) {
        // Staff have no profile: the login reply names them.
        KLAppUserInfo user = selfInfo();
        user.id = data.value(QStringLiteral("uid")).toInt();
        user.uid = liveUid(user.id, 3);
        // For example, uid 42 gives the name "admin_42".
        user.name = QStringLiteral("admin_%1").arg(user.id);
        KLAppConfig::instance()->setSelfInfo(user);
        requestAgoraToken();
        return;
    }
    requestUserInfo();
}

void KLLoginWidget::onLoginUserFail(int errType, int errCode, const QString& err)
{
    Q_UNUSED(errType)
    Q_UNUSED(errCode)
    loginRequest = nullptr;
    showLoginFailed(QStringLiteral("%1 [%2]").arg(tr("Login failed"), err));
}

void KLLoginWidget::requestUserInfo()
{
    // Role 0 asks for the teacher's profile; every other role reaching here asks for the
    // student's.
    loginRequest = selfInfo().role == 0 ? KLHttpApi::getTeacherInfo() : KLHttpApi::getStudentInfo();
    connectRequest(loginRequest, &KLLoginWidget::onRequestUserInfoSuccess, &KLLoginWidget::onRequestUserInfoFail);
}

void KLLoginWidget::onRequestUserInfoSuccess(const QString& response)
{
    loginRequest = nullptr;
    const QJsonObject reply = parseObject(response);
    if (!isStatusOk(reply)) {
        showLoginFailed(messageOf(reply));
        return;
    }
    const QJsonObject data = dataOf(reply);
    KLAppUserInfo user = selfInfo();
    // A student keeps the whole reply text as the profile, not only its data object.
    if (user.role == 1) {
        user.name = data.value(QStringLiteral("name")).toString();
        user.profile = response;
    } else {
        user.name = data.value(QStringLiteral("firstName")).toString();
    }
    user.avatarUrl = data.value(QStringLiteral("profilePictureUrl")).toString();
    user.id = data.value(QStringLiteral("id")).toInt();
    // Every role but 1 is encoded as 0 here, since staff never reach this handler.
    user.uid = liveUid(user.id, user.role == 1 ? 1 : 0);
    KLAppConfig::instance()->setSelfInfo(user);
    requestAgoraToken();
}

void KLLoginWidget::onRequestUserInfoFail(int errType, int errCode, const QString& err)
{
    onLoginUserFail(errType, errCode, err);
}

void KLLoginWidget::requestAgoraToken()
{
    // The uid computed by liveUid in the step before is what the token is asked for.
    loginRequest = KLHttpApi::requestAgoraToken(selfInfo().uid);
    connectRequest(loginRequest, &KLLoginWidget::onRequestAgoraInfoSuccess, &KLLoginWidget::onRequestAgoraInfoFail);
}

void KLLoginWidget::onRequestAgoraInfoSuccess(const QString& response)
{
    loginRequest = nullptr;
    // The envelope's status is not looked at: a token is what counts.
    const QString token = dataOf(parseObject(response)).value(QStringLiteral("token")).toString();
    if (token.isEmpty()) {
        // With no token, the login stops here and the user information stored so far stays in
        // place.
        showLoginFailed(QStringLiteral("Request Agora token failed "));
        return;
    }
    KLAppUserInfo user = selfInfo();
    user.token = token;
    KLAppConfig::instance()->setSelfInfo(user);
    // The application object deletes this window during the dispatch: nothing may follow it.
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("APP_LOGIN_SUCCESS"), MBAny(nullptr));
}

void KLLoginWidget::onRequestAgoraInfoFail(int errType, int errCode, const QString& err)
{
    onLoginUserFail(errType, errCode, err);
}

void KLLoginWidget::showLoginFailed(const QString& text)
{
    // The literal, not tr("Login"): every edition reads "登录" after a failure.
    ui->btnLogin->setText(kLoginButtonIdle);
    ui->loginErrorWidget->show();
    ui->labelLoginError->setText(text);
}

bool KLLoginWidget::isPhoneNumber(const QString& text)
{
    // A "1" followed by exactly ten digits, eleven digits in all.
    return matchesWhole(QStringLiteral("[1]{1,1}[0-9]{10,10}"), text);
}

bool KLLoginWidget::isVerifyCode(const QString& text)
{
    return matchesWhole(QStringLiteral("[0-9]{6,6}"), text);
}

bool KLLoginWidget::isValidPassword(const QString& text)
{
    // Six to sixteen ASCII letters and digits; any other character fails.
    return matchesWhole(QStringLiteral("[A-Za-z0-9]{6,16}"), text);
}

void KLLoginWidget::showVerifyFailed(const QString& text)
{
    ui->btnVerifyError->show();
    ui->labelVerifyError->show();
    ui->labelVerifyError->setText(text);
}

void KLLoginWidget::showPasswordFailed(const QString& text)
{
    ui->btnPasswordError->show();
    ui->labelPasswordError->show();
    ui->labelPasswordError->setText(text);
}

void KLLoginWidget::onGetVerifyCode()
{
    // Either request in flight blocks the press, the anonymous login included.
    if (sendCodeRequest || tokenRequest)
        return;
    const QString phone = ui->verifyPhoneNumTextedit->text();
    if (!isPhoneNumber(phone)) {
        showVerifyFailed(QStringLiteral("手机号码格式不正确!"));
        return;
    }
    // The phone format is checked before the configuration fault, so a wrong number is reported
    // first.
    if (!configError.isEmpty()) {
        showVerifyFailed(configError);
        return;
    }
    if (KLHttpManager::instance()->getToken().isEmpty()) {
        // The code request needs an API token: log in anonymously first, then come back here.
        tokenRequest = KLHttpApi::login(QString(), QString(), KLDeployConfig::current().appKey(1),
                                        QStringLiteral("student"), getDeviceMacId());
        connectRequest(tokenRequest, &KLLoginWidget::onGetTokenSuccess, &KLLoginWidget::onGetTokenFail);
        return;
    }
    sendCodeRequest = KLHttpApi::sendVerifyCode(phone, false);
    connectRequest(sendCodeRequest, &KLLoginWidget::onGetVerifyCodeSuccess, &KLLoginWidget::onGetVerifyCodeFail);
}

void KLLoginWidget::onGetTokenSuccess(const QString& response)
{
    tokenRequest = nullptr;
    const QJsonObject reply = parseObject(response);
    if (!isStatusOk(reply)) {
        showVerifyFailed(messageOf(reply));
        return;
    }
    const QString token = dataOf(reply).value(QStringLiteral("token")).toString();
    if (token.isEmpty()) {
        // Going on would log in anonymously again, and again: stop here instead.
        showVerifyFailed(QStringLiteral("get token failed !"));
        return;
    }
    KLHttpApi::setToken(token);
    // Runs the press again with the token in place. tokenRequest was cleared above, so the guard
    // lets it through.
    onGetVerifyCode();
}

void KLLoginWidget::onGetTokenFail(int errType, int errCode, const QString& err)
{
    Q_UNUSED(errType)
    Q_UNUSED(errCode)
    Q_UNUSED(err)
    tokenRequest = nullptr;
    showVerifyFailed(QStringLiteral("get token failed !"));
}

void KLLoginWidget::onGetVerifyCodeSuccess(const QString& response)
{
    sendCodeRequest = nullptr;
    const QJsonObject reply = parseObject(response);
    if (!isStatusOk(reply))
        showVerifyFailed(messageOf(reply));
}

void KLLoginWidget::onGetVerifyCodeFail(int errType, int errCode, const QString& err)
{
    Q_UNUSED(errType)
    Q_UNUSED(errCode)
    Q_UNUSED(err)
    sendCodeRequest = nullptr;
    showVerifyFailed(QStringLiteral("get verify code failed !"));
}

void KLLoginWidget::onVerifyPhoneNum()
{
    // Only a code request in flight blocks this step; an anonymous login in flight does not.
    if (sendCodeRequest)
        return;
    if (!isPhoneNumber(ui->verifyPhoneNumTextedit->text())) {
        showVerifyFailed(QStringLiteral("手机号码格式不正确!"));
        return;
    }
    if (!isVerifyCode(ui->verifyCodeTextedit->text())) {
        showVerifyFailed(QStringLiteral("请输入6位数字验证码!"));
        return;
    }
    // Nothing is sent: the server judges the code with the reset request.
    setViewMode(KLLoginViewModeResetPassword);
}

void KLLoginWidget::onSubmitPassword()
{
    if (resetRequest)
        return;
    if (!configError.isEmpty()) {
        showPasswordFailed(configError);
        return;
    }
    const QString first = ui->passwordTextedit_1->text();
    if (!isValidPassword(first)) {
        showPasswordFailed(QStringLiteral("请输入6-16位字母和数字密码！"));
        return;
    }
    if (first != ui->passwordTextedit_2->text()) {
        showPasswordFailed(QStringLiteral("两次输入的密码不一致！"));
        return;
    }
    // The phone and code come from the verification page, which stays filled while the reset page
    // is shown.
    resetRequest = KLHttpApi::modifyPassword(ui->verifyPhoneNumTextedit->text(), KLConfig::toMD5(first),
                                             ui->verifyCodeTextedit->text());
    connectRequest(resetRequest, &KLLoginWidget::onModifyPasswordSuccess, &KLLoginWidget::onModifyPasswordFail);
}

void KLLoginWidget::onModifyPasswordSuccess(const QString& response)
{
    resetRequest = nullptr;
    const QJsonObject reply = parseObject(response);
    if (!isStatusOk(reply)) {
        showPasswordFailed(messageOf(reply));
        return;
    }
    // These fields are what the login page shows next, because the settings are not read again.
    account = ui->verifyPhoneNumTextedit->text();
    password = ui->passwordTextedit_1->text();
    setViewMode(KLLoginViewModeLogin);
}

void KLLoginWidget::onModifyPasswordFail(int errType, int errCode, const QString& err)
{
    resetRequest = nullptr;
    // A refusal of the server (an HTTP 4xx) is the code being wrong; anything else is not the user's
    // doing and must not read as if it were.
    const bool refused = errType == 1 && errCode >= 400 && errCode < 500;
    showPasswordFailed(refused ? QStringLiteral("验证码错误！") : QStringLiteral("重置密码失败 [%1]").arg(err));
}

bool KLLoginWidget::eventFilter(QObject* watched, QEvent* event)
{
    // Passes everything on to the base dialog, the version label's events included.
    return KLCommonDialog::eventFilter(watched, event);
}
