/*
 * Sets up the window shown after login: the form, the profile delegate, an optional courseware
 * window from the service hooks, the manager that runs lessons and class entry, and a one-second
 * timer that expires tooltips. Tooltips from the bus are stacked near the top, at most five at
 * once, and each is removed by the tick after three seconds. On the first loop turn checkVersion
 * either opens an update link and quits, or moves on to initAgora. initAgora asks for each missing
 * device permission at most once and runs again when an answer comes, then starts the live engine
 * and tells the manager. Each showing queues a cache wipe that runs once per program version.
 */
#include "KLMainWidget.h"

#include "KLMainWidgetManager.h"
#include "KLScheduleLinks.h"
#include "KLScheduleMaterials.h"
#include "KLScheduleServices.h"
#include "KLVersionCheck.h"
#include "ui_KLMainWidget.h"

#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveUserInfo.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLLogger.h"
#include "KLMacHelper.h"
#include "KLMessageBox.h"
#include "KLNetworkImagerViewer.h"
#include "KLToolTipView.h"
#include "KLUserInfoDelegate.h"
#include "MBEventDispatcher.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QSysInfo>
#include <QTimer>
#include <QtDebug>

namespace {

const QString kShowToolTips = QStringLiteral("EVT_SHOW_TOOLTIPS");
const QString kAvatarEdit = QStringLiteral("EVT_AVATAR_EDIT");
// This bounds the stack: when a sixth tooltip arrives, the oldest is removed first.
constexpr int kMaxToolTips = 5;
constexpr qint64 kToolTipMs = 3000;

// A function-local static, so the starter exists before first use. An empty starter means
// initAgora uses the built-in engine start.
KLMainWidget::LiveStarter& liveStarter()
{
    static KLMainWidget::LiveStarter starter;
    return starter;
}

} // namespace

void KLMainWidget::setLiveStarter(LiveStarter starter)
{
    liveStarter() = std::move(starter);
}

KLMainWidget::KLMainWidget(QWidget* parent) : KLCommonDialog(parent), ui(new Ui_KLMainWidget)
{
    ui->setupUi(this);
    ui->btnMin->hide();
    ui->lineEditSearch->setAttribute(Qt::WA_MacShowFocusRect, false);
    ui->superListView->setAttribute(Qt::WA_MacShowFocusRect, false);
    // Built for every role (only a student reaches the page); it also writes the version label and answers
    // the lesson button.
    userInfoDelegate = std::make_unique<KLUserInfoDelegate>(ui.get());
    // The hook may return null. showMaterial and the manager check for that, and the QPointer also
    // becomes null if the window is deleted elsewhere.
    materialWidget = KLScheduleServices::hooks().createMaterialWindow();
    if (materialWidget)
        materialWidget->hide();
    // The manager takes the form after setupUi and connects its buttons, so it must come after the
    // form exists.
    widgetManager = std::make_unique<KLMainWidgetManager>(ui.get(), this);
    setFrameLess();
    initView();
    // This one timer serves only the tooltips; timerEvent ignores any other id.
    timerId = startTimer(1000, Qt::CoarseTimer);
    connect(ui->btnMaterial, &QAbstractButton::clicked, this, &KLMainWidget::showMaterial);
    connect(ui->btnSettings, &QAbstractButton::clicked, this, &KLMainWidget::showSettings);
    connect(ui->btnMin, &QAbstractButton::clicked, this, &QWidget::showMinimized);
    connect(ui->btnClose, &QAbstractButton::clicked, this, &KLMainWidget::onCloseWindow);
    MBEventDispatcher::instance()->addEventListener(kShowToolTips, &KLMainWidget::onShowToolTips, this);
    MBEventDispatcher::instance()->addEventListener(kAvatarEdit, &KLMainWidget::onUserAvatarEdit, this);
    // This waits for the first loop turn, so the window is fully built before the version question
    // and the permission prompts open.
    QTimer::singleShot(0, this, &KLMainWidget::checkVersion);
}

KLMainWidget::~KLMainWidget()
{
    MBEventDispatcher::instance()->removeEventListener(kShowToolTips, &KLMainWidget::onShowToolTips, this);
    MBEventDispatcher::instance()->removeEventListener(kAvatarEdit, &KLMainWidget::onUserAvatarEdit, this);
    // Teardown order: the delegate, then the courseware window, then the manager, all while the
    // form is still alive.
    userInfoDelegate.reset();
    // It is deleted here explicitly. Deleting through a QPointer that is already null does
    // nothing.
    delete materialWidget.data();
    widgetManager.reset();
    killTimer(timerId);
}

void KLMainWidget::initView()
{
    const KLAppUserInfo self = KLAppConfig::instance()->getSelfInfo();
    ui->loadingWidget->hide();
    // The name is a server text: never read as markup.
    ui->txtUserName->setTextFormat(Qt::PlainText);
    ui->txtUserName->setText(self.name);
    avatarViewer = new KLNetworkImagerViewer(ui->avatarWidget);
    avatarViewer->resize(ui->avatarWidget->size());
    avatarViewer->setDefaultUrl(QStringLiteral(":image/main/img_head.png"));
    avatarViewer->setNetworkUrl(self.avatarUrl);
    // Only students get the avatar click that opens the profile page.
    if (self.role == 1)
        avatarViewer->installEventFilter(this);
    ui->btnLesson->setChecked(true);
    // Role 3 sees the staff course page; every other role sees the lesson page.
    ui->stakedWidget->setCurrentWidget(self.role == 3 ? ui->pageJianKe : ui->pageCourse);
}

bool KLMainWidget::eventFilter(QObject* object, QEvent* event)
{
    // The filter is installed only on the avatar, and only for role 1. The press is still passed
    // on to the base class.
    if (object == avatarViewer && event->type() == QEvent::MouseButtonPress) {
        ui->stakedWidget->setCurrentWidget(ui->pageUserInfo);
        ui->btnLesson->setChecked(false);
    }
    return KLCommonDialog::eventFilter(object, event);
}

void KLMainWidget::showMaterial()
{
    if (!materialWidget)
        return;
    // This toggles the window: a hidden one is shown, a shown one is hidden.
    materialWidget->setVisible(materialWidget->isHidden());
}

void KLMainWidget::showSettings()
{
    // The device test drives the live engine: not before the live start-up has run.
    if (!widgetManager->isLiveStarted()) {
        MBEventDispatcher::instance()->dispatchEvent(kShowToolTips, MBAny(QStringLiteral("Connect to Server ...")));
        return;
    }
    KLScheduleServices::hooks().runDeviceTest();
}

void KLMainWidget::onCloseWindow()
{
    // Answering no leaves the window as it is.
    if (!KLMessageBox::info(QCoreApplication::translate("QObject", "Do you want to quit the platform ?")))
        return;
    // The application object deletes this window during the dispatch: nothing of it after this line.
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("CLOSE_APP"), MBAny(nullptr));
}

void KLMainWidget::onShowToolTips(const QString& name, const MBAny& value)
{
    Q_UNUSED(name)
    QString text;
    // cast throws a C string when the payload is not a QString, and such a tooltip is dropped.
    try {
        text = value.cast<QString>();
    } catch (const char*) {
        qWarning() << "tooltip without text ignored";
        return;
    }
    // The view counts its own three-second delay. tickToolTips removes it once isTimeOver reports
    // true.
    auto* view = new KLToolTipView(this);
    view->setDelay(kToolTipMs);
    view->setText(text);
    view->show();
    view->raise();
    // Excess views are deleted at once, oldest first, until there is room for the new one.
    while (toolTips.size() >= kMaxToolTips)
        delete toolTips.takeFirst();
    toolTips.append(view);
    restackToolTips();
}

void KLMainWidget::restackToolTips()
{
    for (int i = 0; i < toolTips.size(); ++i) {
        KLToolTipView* view = toolTips.at(i);
        // Each view is centred and then shifted 90 pixels right. The first sits 100 pixels down,
        // and each next one is lower by its height plus 20. For 40-pixel views the third one is at
        // 100 + 2 * 60 = 220.
        view->move(width() / 2 - view->width() / 2 + 90, 100 + i * (view->height() + 20));
    }
}

void KLMainWidget::tickToolTips()
{
    for (auto it = toolTips.begin(); it != toolTips.end();) {
        if ((*it)->isTimeOver()) {
            (*it)->deleteLater();
            it = toolTips.erase(it);
        } else {
            ++it;
        }
    }
    restackToolTips();
}

void KLMainWidget::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == timerId)
        tickToolTips();
}

void KLMainWidget::onUserAvatarEdit(const QString& name, const MBAny& value)
{
    Q_UNUSED(name)
    Q_UNUSED(value)
    avatarViewer->setNetworkUrl(KLAppConfig::instance()->getSelfInfo().avatarUrl);
}

void KLMainWidget::showEvent(QShowEvent* event)
{
    Q_UNUSED(event)
    // Each showing, also the return from a class; not bound to the window.
    QTimer::singleShot(0, [] { KLMainWidget::clearCachesOnce(); });
}

void KLMainWidget::clearCachesOnce()
{
    const QString version = QLatin1String(KLVersionCheck::CurrentVersion);
    // Once the wipe has run for this version, the ini value matches and later showings return
    // here.
    if (KLConfig::getIniValue(QStringLiteral("clearCaches")).toString() == version)
        return;
    KLScheduleMaterials* materials = KLScheduleMaterials::instance();
    // Downloads are cancelled before the folder is deleted. The ini is written and the material
    // store is cleared only after that.
    materials->cancel();
    KLScheduleServices::hooks().runFolderDelete({KLConfig::materialPath()});
    KLConfig::setIniValue(QStringLiteral("clearCaches"), version);
    materials->clear();
}

void KLMainWidget::stopUploadVideo()
{
    KLScheduleServices::hooks().stopUploadVideo(materialWidget);
}

void KLMainWidget::checkVersion()
{
    const KLAppVersionInfo version = KLAppConfig::instance()->getVersionInfo();
    // If the version is not newer, there is no question and the live start-up follows directly.
    if (!KLVersionCheck::isNewer(version.versionName)) {
        initAgora();
        return;
    }
    // Declining the update also goes on to the live start-up.
    if (!KLMessageBox::info(QCoreApplication::translate("QDialog", "new version need to upadte,do it right now?"))) {
        initAgora();
        return;
    }
    // fromUserInput makes a URL even from a bare host. Only links that pass the https-with-host
    // check are opened.
    const QUrl link = QUrl::fromUserInput(version.externalLink);
    if (KLScheduleLinks::isHttpsWithHost(link))
        KLScheduleServices::hooks().openUrl(link);
    else
        qWarning() << "update link refused: not an https address with a host";
    // The application closes 200 ms later whether or not the link was opened; initAgora does not
    // run on this path.
    QTimer::singleShot(
        200, [] { MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("CLOSE_APP"), MBAny(nullptr)); });
}

void KLMainWidget::initAgora()
{
    const KLAppUserInfo self = KLAppConfig::instance()->getSelfInfo();
    KLMacHelper* mac = KLMacHelper::instance();
    // Each permission question is asked at most once per window. After a yes, the permission
    // result signal runs initAgora again, and this step is then skipped because its flag is set.
    if (!mac->isHasMicphonePrivacy() && !micphoneAsked) {
        micphoneAsked = true;
        if (KLMessageBox::info(QCoreApplication::translate(
                "QObject", "The platform hasn`t gotten the micphone privacy,do you want to get it ?"))) {
            connect(mac, &KLMacHelper::onMicphonePrivacyEnabled, this, &KLMainWidget::initAgora);
            connect(mac, &KLMacHelper::onMicphonePrivacyDisabled, this, &KLMainWidget::initAgora);
            mac->requestMicphonePrivacy();
            return;
        }
    }
    if (!mac->isHasCameraPrivacy() && !cameraAsked) {
        cameraAsked = true;
        if (KLMessageBox::info(QCoreApplication::translate(
                "QObject", "The platform hasn`t gotten the camera privacy,do you want to get it ?"))) {
            connect(mac, &KLMacHelper::onCameraPrivacyEnabled, this, &KLMainWidget::initAgora);
            connect(mac, &KLMacHelper::onCameraPrivaceDisabled, this, &KLMainWidget::initAgora);
            mac->requestCameraPrivacy();
            return;
        }
    }
    // Screen recording is asked only of non-students, and the start-up does not wait for that
    // answer.
    if (self.role != 1 && !mac->isHasScreenRecordPrivacy() && !screenRecordAsked) {
        screenRecordAsked = true;
        if (KLMessageBox::info(QCoreApplication::translate(
                "QObject", "The platform hasn`t gotten the screen record privacy,do you want to get it ?")))
            mac->requestScreenRecordPrivacy();
    }
    QString appId;
    // If no application id comes from the token, the message is shown only once, however often
    // initAgora is reached.
    if (!KLVersionCheck::applicationId(self.token, &appId)) {
        // Without an application id there is no live engine: no class can be entered.
        if (!liveRefused) {
            liveRefused = true;
            qWarning() << "signalling token without an application id; live classes are not available";
            KLMessageBox::info(QStringLiteral("Can't enter classroom now , suggest re-login ! "));
        }
        return;
    }
    // A starter that has been set replaces the built-in engine start.
    if (liveStarter()) {
        liveStarter()(appId, self.token);
    } else {
        KLAgoraLiveUserInfo info;
        info.name = self.name;
        info.deviceName = QStringLiteral("MAC");
        info.uid = QString::number(self.uid);
        info.systemVersion = QSysInfo::prettyProductName();
        info.buildVersion = QLatin1String(KLVersionCheck::CurrentVersion);
        KLAgoraLiveManager::instance().initAgora(appId, self.token, info);
        KLAgoraLiveManager::instance().setLogPath(KLLogger::instance()->getAgoraLogPath());
    }
    // This is reached only once an application id was found, and it may resume an entry that was
    // waiting for the engine.
    widgetManager->onLiveStarted();
}
