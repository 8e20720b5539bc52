#pragma once

#include "KLAgoraLiveMessageHandler.h"

#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

class KLClassRecorder;
class KLToolTipView;
class KLVideoItem;
class KLVideoSetting;
class MBAny;
class QDialog;
class Ui_KLClassRoomView;

// The controller behind the classroom's left column: one participant tile per room user (shown while
// the user is in the media channel, sized 4:3 into the space the window leaves), the classroom's
// handler of "classcontrol" messages, the keeper of the per-lesson class state, the teacher's class
// recording and the device questions of staff members.
//
// One per classroom window, which builds it with its form (not owned; the tiles are children of its
// widgetLeft), calls setupVideoWidth on every resize and disponse when the class is left, and deletes
// it in its own destructor. No meta-object of its own: every connection is made by member-function
// pointer. Main thread only.
//
// Several operations run a modal loop (the kick-off question, the own device dialog, the staff's view
// of another participant's devices). The class may end inside such a loop: disponse and the
// destructor close the open dialogs, and nothing after a loop touches the wall once it is gone.
class KLVideoViewDelegate : public QObject, public KLAgoraLiveMessageHandler
{
public:
    explicit KLVideoViewDelegate(Ui_KLClassRoomView* view);
    ~KLVideoViewDelegate() override;

    // Restores the class state of the current room from config.ini, or resets the keys to this room.
    static void initClassRoomInfo();

    // The space left for the tiles, in pixels.
    void setupVideoWidth(int width, int height);
    // The class was left: deletes the tiles, closes open dialogs and finishes a running recording; no
    // later join starts one.
    void disponse();

    // Media channel presence (KLAgoraLiveNotify).
    void onUserJoin(int uid);
    void onUserLeave(int uid);

    // Bus listeners: "EVT_ROOMSIZE_CHANGED" (bool), "EVT_RCV_COLOR" (QVariantMap with "sender" and
    // "color"), "EVT_SHOW_HANDUP" (bool).
    void onRoomSizeChanged(const QString& name, const MBAny& payload);
    void onRcvColorEvt(const QString& name, const MBAny& payload);
    void onShowHandupEvt(const QString& name, const MBAny& payload);

    // Tile buttons.
    void onEnableAudio(bool open, int uid);
    void onEnablePaint(bool open, int uid);
    void onPrizeUser(int uid);
    void onKickOffUser(int uid);
    void onOpenVideoSetting(int uid);

    bool supportType(const QString& type) override;
    void onRcv(const QString& type, const QVariantMap& content, int sender, int target) override;

    // One received "classcontrol" content; sender is the uid the transport vouches for.
    void onRcvClassCtr(const QVariantMap& content, int sender);
    // Answers a device query to the asking uid.
    void onRcvQueryDevices(int queryId);
    void onRcvSetDevice(const QVariantMap& content);
    // Shows a "DeviceInfo" answer in a modal dialog (received answers pass mayShowDeviceInfo first).
    void onRcvDeviceInfo(const QVariantMap& content);
    // Re-sends the stored class state for a newcomer (nothing for the own uid).
    void sendUserNotify(int uid);

    // A join re-sends the class state at once, unless a re-send went less than kNotifySpacingMs ago:
    // then one more follows when the spacing is over. Each re-send goes to the whole channel, so it
    // serves everyone who joined before it, and a member that leaves and joins without end costs the
    // class one re-send a second, not one per join.
    static constexpr int kNotifySpacingMs = 1000;
    // On the teacher's machine a student's join starts the class recording. After a start that failed
    // (at once, or after waiting for the window) the class tries again at most once per this many
    // milliseconds, whoever joins: a join within the spacing is not lost but waits, and one more start
    // follows when the spacing is over, serving every join made meanwhile. So students that leave and
    // join without end, one or several in turn, cost one attempt (and its log lines and file) per
    // spacing, not one per join. A new class (a new wall) starts at its first student's join.
    static constexpr int kRecordRetrySpacingMs = 10000;
    // Test seams of both spacings: a monotonic clock in milliseconds, and what runs a task delayMs from
    // now on the main thread (by default a single-shot timer of the wall). Null restores each default.
    using Clock = std::function<qint64()>;
    using Scheduler = std::function<void(int delayMs, std::function<void()> task)>;
    void setPacing(Clock clock, Scheduler scheduler);

    // Starts the class recording now, whatever the spacing; a failure shows the notice and opens it.
    void startRecord();
    void stopRecord();

    // State, for the window and tests.
    bool isRecording() const;
    bool isMinimized() const { return minimized; }
    float getRecordVolume() const { return recordVolume; }
    float getPlaybackVolume() const { return playbackVolume; }
    KLVideoItem* videoItem(int uid) const { return videoItems.value(uid); }
    int videoItemCount() const { return videoItems.size(); }
    // The own device dialog while it runs, else null.
    KLVideoSetting* currentVideoSetting() const { return videoSetting; }
    // Modal dialogs of this wall whose loop runs now.
    int openDialogCount() const;

    // The notice shown to the teacher when the class recording could not start.
    static QString recordFailedText();

private:
    void initVideo();
    void loadVolumes();
    // Runs a dialog of this wall modally; false when the wall was deleted meanwhile.
    bool execGuarded(QDialog* dialog);
    void closeDialogs();
    void showNotice(const QString& text);
    // Whether a received "DeviceInfo" from sender may open its dialog: on a staff machine that asked
    // sender ("QueryDevice") and has had no answer since, while no modal loop runs. An answer uses up
    // its question, shown or not; a refusal is logged once per sender.
    bool mayShowDeviceInfo(const QVariantMap& content, int sender);
    // A join's re-send of the class state, paced by kNotifySpacingMs.
    void notifyNewcomer(int uid);
    // A student's join on the teacher's machine, paced by kRecordRetrySpacingMs after a failure.
    void startRecordOnJoin();
    // A start that failed, at once or after waiting for the window: opens the spacing.
    void onRecordFailed();
    qint64 notifyNow() const;

    Ui_KLClassRoomView* classRoomView = nullptr; // not owned
    QMap<int, KLVideoItem*> videoItems;          // children of widgetLeft
    KLVideoSetting* videoSetting = nullptr;      // the own device dialog while it runs
    bool minimized = false;
    bool disposed = false; // the class was left: nothing more is sent from a returning modal loop
    float recordVolume = 0;
    float playbackVolume = 0;

    std::unique_ptr<KLClassRecorder> recorder; // its destructor finishes a running recording
    QList<QPointer<QDialog>> openDialogs;      // dialogs whose modal loop runs inside a wall call
    QPointer<KLToolTipView> notice;            // the recording notice while it shows
    QElapsedTimer sinceStart;                  // the default clock of the pacing
    Clock notifyClock;
    Scheduler notifyScheduler;
    qint64 lastNotifyMs = -1; // the last re-send of the class state, by notifyNow; -1 before the first
    bool notifyPending = false;
    qint64 recordFailedMs = -1;         // the last start of the recording that failed, by notifyNow; -1 if none
    bool recordRetryPending = false;    // a join within the spacing waits for its end
    QSet<int> deviceQueries;            // staff: uids asked for their devices, not yet answered
    QSet<int> refusedDeviceInfoSenders; // senders of a dropped "DeviceInfo", logged once each
};
