#pragma once

#include "KLTeacherUnSyncAction.h"

#include <QDate>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>

class KLLessonDateDelegate;
class KLLessonListDelegate;
class KLMainWidget;
class MBAny;
class Ui_KLMainWidget;

// The lesson controller of the main window: the week strip and the role's list, the clock on server time
// with a reload after 180 s of idleness, and the staged entry into a class - courseware package, lesson
// detail, channel key, stop the recording upload, the room, the signalling join, the media join, the
// classroom window - with its overlay, its failures, a cancel that always works and a time-out for the
// join. Courseware previews go the same way up to the package. Main thread only.
class KLMainWidgetManager : public QObject
{
    Q_OBJECT
public:
    KLMainWidgetManager(Ui_KLMainWidget* form, KLMainWidget* mainWidget);
    ~KLMainWidgetManager() override;

    // One tick of the 1000 ms clock.
    void tick();
    // The live engine has been started (the main window's live start-up): an entry waiting for it goes on.
    void onLiveStarted();
    bool isLiveStarted() const { return liveStarted; }
    // How long the signalling join may take before the entry gives up; default 30000 ms.
    void setJoinTimeoutMs(int ms) { joinTimeout.setInterval(ms); }

    const KLTeacherUnSyncAction& action() const { return pending; }
    bool isJoining() const { return joining; }
    QWidget* classRoom() const { return classRoomWidget; }
    KLLessonDateDelegate* dateDelegate() const { return lessonDate.get(); }
    KLLessonListDelegate* listDelegate() const { return lessonList.get(); }
    qint64 lastRefresh() const { return lastRefreshTime; }

    void onLessonEvent(const QString& name, const MBAny& payload);

public slots:
    void onRefreshLesson();
    void onCancelEnter();
    void onClearFileCaches();
    void onMaterialInfoChanged(int materialId);
    void onMaterialClear();
    void onMaterialUnzip(int materialId, int nums);
    void onLessonDateChanged(QDate date);
    void onPreviewPPT(int tchLessonId);
    void onEnterClass(int tchLessonId);
    void onRequestClassDetailSuccess(const QString& reply);
    void onRequestClassDetailFail(int errType, int errCode, const QString& err);
    void onCheckEnterSuccess(const QString& reply);
    void onCheckEnterFail(int errType, int errCode, const QString& err);
    void doJoinClass();
    void onIMJoinsuccess();
    void onIMJoinFailed();
    void onRcvRoomEvent(const QString& json);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void showOverlay(const QString& text);
    void hideOverlay();
    void stopJoinWait();
    void failEntry(const QString& message);
    void syncDownload(int materialId);
    bool acceptsReply(QObject* request) const;

    Ui_KLMainWidget* ui = nullptr;
    KLMainWidget* mainWidget = nullptr;
    QPointer<QWidget> classRoomWidget;
    std::unique_ptr<KLLessonDateDelegate> lessonDate;
    std::unique_ptr<KLLessonListDelegate> lessonList;
    KLTeacherUnSyncAction pending;
    qint64 lastRefreshTime = 0;
    int clockTimer = 0;
    bool liveStarted = false;
    bool waitingForLive = false;
    bool joining = false;
    bool ownDownloadRequest = false;
    QTimer joinTimeout;
    QMetaObject::Connection joinSuccess;
    QMetaObject::Connection joinFailure;
};
