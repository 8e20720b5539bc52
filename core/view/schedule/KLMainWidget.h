#pragma once

#include "KLCommonDialog.h"

#include <QList>
#include <QPointer>

#include <functional>
#include <memory>

class KLMainWidgetManager;
class KLNetworkImagerViewer;
class KLToolTipView;
class KLUserInfoDelegate;
class MBAny;
class Ui_KLMainWidget;

// The window after login: navigation, title bar, the lesson page, the staff course page and the student
// profile page, the entry overlay, stacked tooltips from the bus ("EVT_SHOW_TOOLTIPS"), the quit question,
// the courseware cache wipe once per version, and - on the first turn of the event loop - the version check
// and the live start-up. Owned by the application object; main thread only.
class KLMainWidget : public KLCommonDialog
{
    Q_OBJECT
public:
    explicit KLMainWidget(QWidget* parent);
    ~KLMainWidget() override;

    void initView();
    void showMaterial();
    void showSettings();
    void onCloseWindow();
    void onShowToolTips(const QString& name, const MBAny& value);
    void onUserAvatarEdit(const QString& name, const MBAny& value);
    void stopUploadVideo();
    QWidget* getMaterialWidget() const { return materialWidget; }

    void checkVersion();
    void initAgora();

    // The live start-up's own step: hand the engine its application id, token and description. The default
    // starts KLAgoraLiveManager and points its log at the log folder; tests record the call instead.
    using LiveStarter = std::function<void(const QString& appId, const QString& token)>;
    static void setLiveStarter(LiveStarter starter);

    // One tick of the tooltips' 1000 ms timer.
    void tickToolTips();
    // The cache wipe that each showing queues: once per program version (config.ini "clearCaches").
    static void clearCachesOnce();

    Ui_KLMainWidget* form() const { return ui.get(); }
    KLMainWidgetManager* manager() const { return widgetManager.get(); }
    KLUserInfoDelegate* profile() const { return userInfoDelegate.get(); }
    const QList<KLToolTipView*>& tooltips() const { return toolTips; }
    KLNetworkImagerViewer* avatar() const { return avatarViewer; }

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void restackToolTips();

    std::unique_ptr<Ui_KLMainWidget> ui;
    KLNetworkImagerViewer* avatarViewer = nullptr;
    std::unique_ptr<KLMainWidgetManager> widgetManager;
    QPointer<QWidget> materialWidget;
    std::unique_ptr<KLUserInfoDelegate> userInfoDelegate;
    QList<KLToolTipView*> toolTips;
    bool cameraAsked = false;
    bool micphoneAsked = false;
    bool screenRecordAsked = false;
    bool liveRefused = false;
    int timerId = 0;
};
