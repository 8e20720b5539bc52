#pragma once

#include "KLCommonDialog.h"
#include "KLLoginViewMode.h"
#include "KLPasswordStore.h"

#include <QPointer>
#include <QString>

#include <memory>

class KLHttpRequest;
class Ui_KLLoginWidget;

// The first window of every edition: account and password with a remembered login, the login chain
// against the school API (login, the profile for teachers and students, the signalling token), and for
// students the two password-reset pages. On success it fills KLAppConfig and fires "APP_LOGIN_SUCCESS";
// its close button fires "CLOSE_APP". The application object deletes it while handling either event, so
// firing is always the last thing a handler here does.
//
// The remembered account sits in the settings store of the organisation and application ("account",
// "isRemember"); the remembered password only in the platform keyring (KLPasswordStore). Created without
// a parent by the application object, which alone deletes it. Main thread only.
class KLLoginWidget : public KLCommonDialog
{
    Q_OBJECT
public:
    explicit KLLoginWidget(QWidget* parent);
    ~KLLoginWidget() override;

    void setViewMode(KLLoginViewMode mode);
    KLLoginViewMode getViewMode() const { return viewMode; }

    // Login page and the login chain.
    void onLoginUser();
    void onLoginUserSuccess(const QString& response);
    void onLoginUserFail(int errType, int errCode, const QString& err);
    void requestUserInfo();
    void onRequestUserInfoSuccess(const QString& response);
    void onRequestUserInfoFail(int errType, int errCode, const QString& err);
    void requestAgoraToken();
    void onRequestAgoraInfoSuccess(const QString& response);
    void onRequestAgoraInfoFail(int errType, int errCode, const QString& err);
    void showLoginFailed(const QString& text);

    // A fault of the installation (the role file or deploy.json) that no login can get past: shown on the
    // error line now, each time the login page comes back, and instead of sending anything at a press.
    // The window also finds deploy.json's own faults itself (KLDeployConfig::current()'s faultFor the own role).
    void setConfigurationError(const QString& text);
    QString configurationError() const { return configError; }

    // The remembered login: read once per window, written at each Login press.
    void initInfoFromIni();
    void saveIntoToIni();
    void initUserLoginInfo();

    // The machine id sent at login: made once ("macId" of config.ini) and kept across runs.
    static QString getDeviceMacId();

    // Password reset (students).
    void onGetVerifyCode();
    void onVerifyPhoneNum();
    void onSubmitPassword();
    void onGetTokenSuccess(const QString& response);
    void onGetTokenFail(int errType, int errCode, const QString& err);
    void onGetVerifyCodeSuccess(const QString& response);
    void onGetVerifyCodeFail(int errType, int errCode, const QString& err);
    void onModifyPasswordSuccess(const QString& response);
    void onModifyPasswordFail(int errType, int errCode, const QString& err);
    void showVerifyFailed(const QString& text);
    void showPasswordFailed(const QString& text);

    // Whole-text input checks of the reset pages.
    static bool isPhoneNumber(const QString& text);   // "1" and ten more digits
    static bool isVerifyCode(const QString& text);    // six digits
    static bool isValidPassword(const QString& text); // 6 to 16 ASCII letters and digits

    // Login as the role of KLAppConfig: its user type ("teacher", "student", "employee"), empty for a role
    // no edition has.
    static QString userTypeOf(int role);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void connectRequest(KLHttpRequest* request, void (KLLoginWidget::*success)(const QString&),
                        void (KLLoginWidget::*failure)(int, int, const QString&));
    void fillPasswordFromKeyring(const QString& forAccount, const QString& keyringPassword);
    // Without a keyring a ticked "Remember" keeps only the account: the note beside the box says so.
    void onKeyringAnswer(KLPasswordStore::Result result);
    void updateRememberNote();

    std::unique_ptr<Ui_KLLoginWidget> ui;
    KLLoginViewMode viewMode = KLLoginViewModeLogin;
    QString account;
    QString password; // plain; only ever in memory and in the keyring
    bool remember = true;
    bool settingsLoaded = false;
    QString keyringAccount; // the account whose password the keyring may hold for this edition
    bool keyringUnavailable = false;
    QString configError;

    QPointer<KLHttpRequest> loginRequest;
    QPointer<KLHttpRequest> sendCodeRequest;
    QPointer<KLHttpRequest> resetRequest;
    QPointer<KLHttpRequest> tokenRequest;
};
