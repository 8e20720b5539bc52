/*
 * Provides the two ClassRoomHost functions. It uses the program's QClassRoomWidget when that
 * header is present and otherwise a HostRoom built from the same classroom form. HostRoom adds a
 * video wall and a courseware pane and registers itself for "classcontrol" messages. It leaves
 * when a kickOff names its own uid or when the Over button is confirmed. Both ways leave the media
 * class, close the window, clear the stored room and dispatch EVT_ROOM_EVENT.
 */
#include "ClassRoomHost.h"

#if __has_include("QClassRoomWidget.h")
#include "QClassRoomWidget.h"

namespace ClassRoomHost {

QWidget* create()
{
    return new QClassRoomWidget(nullptr);
}

void show(QWidget* room, int screen)
{
    static_cast<QClassRoomWidget*>(room)->showRoom(screen);
}

} // namespace ClassRoomHost

#else
// Until the program's classroom window is part of the build: its form with the wall and the pane, and
// its three ways out.
#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveMessageHandler.h"
#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"
#include "KLCoursewareView.h"
#include "KLHttpApi.h"
#include "KLMessageBox.h"
#include "KLVideoViewDelegate.h"
#include "MBEventDispatcher.h"
#include "ui_KLClassRoomView.h"

#include <QApplication>
#include <QScreen>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

namespace {

// An index with no screen falls back to the primary one, so screen 3 on a single-monitor machine
// uses the primary screen's area.
QRect screenArea(int screen)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    return screens.value(screen, QGuiApplication::primaryScreen())->availableGeometry();
}

class HostRoom : public QWidget, public KLAgoraLiveMessageHandler
{
public:
    // The handler registered here is removed in the destructor. The pane is parented into
    // widgetRight, while wall has no parent and is deleted by hand.
    HostRoom()
    {
        ui.setupUi(this);
        ui.btnHide->hide();
        setWindowFlags(Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint);
        wall = new KLVideoViewDelegate(&ui);
        pane = new KLCoursewareView(ui.widgetRight);
        ui.rightLayout->addWidget(pane);
        ui.labelTitle->setText(KLAppConfig::instance()->getRoomInfo().englishName);
        KLAgoraLiveNotify::instance().addHandler(this);
        QObject::connect(ui.btnOver, &QPushButton::clicked, this, [this] { onClose(); });
    }
    ~HostRoom() override
    {
        KLAgoraLiveNotify::instance().removeHandler(this);
        delete wall;
    }
    // The screen is stored before setGeometry because resizeEvent reads it. Going full screen
    // waits one event-loop turn, after the first show.
    void showRoom(int screen)
    {
        this->screen = screen;
        setGeometry(screenArea(screen));
        show();
        QTimer::singleShot(0, this, [this] { showFullScreen(); });
    }
    bool supportType(const QString& type) override { return type == QLatin1String("classcontrol"); }
    // Only a kickOff whose userId is this member's uid is acted on. The room is read for its
    // channel before it is cleared.
    void onRcv(const QString&, const QVariantMap& content, int, int) override
    {
        if (content.value("contentType").toString() != QLatin1String("kickOff"))
            return;
        if (content.value("userId").toInt() != KLAppConfig::instance()->getSelfInfo().uid)
            return;
        KLAgoraLiveManager::instance().leaveClass();
        close();
        const KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
        const QJsonObject event{{"action", "close"}, {"id", room.channel}, {"info", "you has been ejected by system!"}};
        KLAppConfig::instance()->setRoomInfo(KLAppRoomInfo());
        MBEventDispatcher::instance()->dispatchEvent(
            "EVT_ROOM_EVENT", MBAny(QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact))));
    }

protected:
    // Sizes the pane to a 4:3 area from the screen's height and gives the wall the rest. Example:
    // a 1920×1080 area with an 80 px head gives body 1000, pane width 900·4/3 = 1200, and wall
    // 690×980.
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        const QRect area = screenArea(screen);
        const int body = area.height() - ui.widgetHead->height();
        const int width = static_cast<int>((body - 100) * 4.0 / 3.0);
        ui.widgetRight->setFixedWidth(width);
        wall->setupVideoWidth(area.width() - 30 - width, body - 20);
    }

private:
    // If the question is answered no, nothing changes. Otherwise the channel and uid are read
    // before the stored room is reset, because both the event and requestLeave need them.
    void onClose()
    {
        if (!KLMessageBox::info(QStringLiteral("Do u want to quit the class room ?")))
            return;
        KLAgoraLiveManager::instance().leaveClass();
        wall->disponse();
        close();
        const KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
        const int uid = KLAppConfig::instance()->getSelfInfo().uid;
        MBEventDispatcher::instance()->dispatchEvent(
            "EVT_ROOM_EVENT", MBAny(QStringLiteral("{ \"action\":\"close\", \"id\":%1}").arg(room.channel)));
        KLHttpApi::requestLeave(uid, room.channel);
        KLAppConfig::instance()->setRoomInfo(KLAppRoomInfo());
    }

    Ui_KLClassRoomView ui;
    KLVideoViewDelegate* wall = nullptr;
    KLCoursewareView* pane = nullptr;
    // The screen index that resizeEvent measures. It stays 0 until showRoom sets it.
    int screen = 0;
};

} // namespace

namespace ClassRoomHost {

QWidget* create()
{
    return new HostRoom;
}

void show(QWidget* room, int screen)
{
    static_cast<HostRoom*>(room)->showRoom(screen);
}

} // namespace ClassRoomHost
#endif
