#pragma once

#include "KLAgoraLiveMessageHandler.h"

#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <memory>

class KLCoursewareView;
class KLVideoViewDelegate;
class QChangeEvent;
class QCloseEvent;
class QEvent;
class QResizeEvent;
class QTimerEvent;
class Ui_KLClassRoomView;

// The live classroom's full-screen window: a head bar with the lesson clock, the CPU load, the network
// quality, the lesson's name and the Help and Close buttons; below it the video wall on the left and the
// courseware pane on the right. It is built for the current room of KLAppConfig, after the signalling
// join has succeeded, and registers itself for "classcontrol" messages so that staff can remove the own
// user ("kickOff").
//
// The class ends by the Close button (after a question; reports the leave to the server), by removal
// and by a synchronised quit. Each leaves both live channels, tears the wall down (its tiles, open
// dialogs and a running class recording), closes the window and fires "EVT_ROOM_EVENT" on the bus with
// JSON text {"action": "close", "id": the room id, "info": a notice for removal and the quit}.
//
// Ownership: created without a parent by the lesson controller, which deletes it in answer to
// "EVT_ROOM_EVENT". The event is fired from inside the window's own handlers, so its receiver must delete
// the window with deleteLater(), after the dispatch has returned; the window itself touches nothing of
// its own once it has fired the event, so an early delete does no harm either. Closing the window never
// ends the application (the main window is hidden at that moment). Main thread only.
class QClassRoomWidget : public QWidget, public KLAgoraLiveMessageHandler
{
    Q_OBJECT
public:
    explicit QClassRoomWidget(QWidget* parent = nullptr);
    ~QClassRoomWidget() override;

    // Sets the window to the available area of that screen (the primary one when there is no such
    // screen), shows it and makes it full screen on the next turn of the event loop.
    void showRoom(int screen);

    // "classcontrol" only.
    bool supportType(const QString& type) override;
    // A "kickOff" about the own live uid from a staff member ends the class; everything else is ignored.
    void onRcv(const QString& type, const QVariantMap& content, int sender, int target) override;

    // Ends the class by removal when uid is the own live uid.
    void onKickOff(int uid);
    // Ends the class; message is shown to the user by the receiver of the event.
    void onAgoraSyncQuit(const QString& message);
    // The Close button: asks, then ends the class and reports the leave.
    void onClose();
    // The Help button: the students' help page, or for teachers the school's news page, in the browser.
    void onHelp();
    void onShowMinimized();
    // Live quality (0 to 6) and load reports of the media channel.
    void onNetworkQuality(int quality);
    void onRtcStatus(int cpu, int bytesRcv, int bytesSend);

    // One step of the lesson clock (the 1000 ms timer runs it).
    void updateClock();

    // Test seam: the server time in ms since the epoch, 0 while unknown. Default:
    // KLAppConfig::getNowTime().
    using TimeSource = std::function<qint64()>;
    void setTimeSource(TimeSource source);

    int screenNumber() const { return screen; }
    KLVideoViewDelegate* videoWall() const { return videoDelegate.get(); }
    KLCoursewareView* coursewarePane() const { return coursewareView; }
    // True once the class was ended by any of the three ways.
    bool isClassEnded() const { return classEnded; }

    // The bus event fired when the class ends.
    static QString roomEventName();

protected:
    void timerEvent(QTimerEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // Removal and the synchronised quit: no question and no leave report.
    void endClassWithNotice(const QString& info);

    std::unique_ptr<Ui_KLClassRoomView> ui;
    int clockTimerId = 0;
    std::unique_ptr<KLVideoViewDelegate> videoDelegate; // uses ui: declared after it, so deleted first
    KLCoursewareView* coursewareView = nullptr;         // child of widgetRight
    int screen = 0;
    bool classEnded = false;
    bool closeQuestionOpen = false;
    TimeSource timeSource;
};
