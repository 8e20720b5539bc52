#pragma once

#include "KLAgoraLiveMessageHandler.h"

#include <QRect>
#include <QSize>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <functional>

class KLWebDecorator;
class KLWebViewBase;
class QResizeEvent;
class Ui_KLCoursewareView;

// The courseware pane of the classroom: the lesson's page set in a page view, kept in step with the
// teacher. It owns the page view and its media decorator, places the page view in a 4:3 box, and, as
// a message handler, follows "statecontrol" (courseware shown or hidden, catch-up requests) and
// "pptcontrol" (page and step, media play, media position) from the class; a teacher's pane announces
// its own state, page and media plays.
//
// Created by the classroom window, one per class, and deleted with it; main thread only. Received
// page scripts are never run as they arrive: only the forms KLPageScript knows are rebuilt and run.
class KLCoursewareView : public QWidget, public KLAgoraLiveMessageHandler
{
    Q_OBJECT
public:
    explicit KLCoursewareView(QWidget* parent = nullptr);
    ~KLCoursewareView() override;

    virtual bool supportType(const QString& type) override;
    virtual void onRcv(const QString& type, const QVariantMap& content, int sender, int target) override;

    // Test seams. The page view factory makes the page view on the given parent (default: the web
    // engine view); the page-set source names the page-set file of a material id (default: none, so
    // the address stays "file:///"). Both are read by the constructor and onOpenPPT respectively.
    using PageViewFactory = std::function<KLWebViewBase*(QWidget* parent)>;
    using PageSetSource = std::function<QString(int materialId)>;
    // Runs task once after delayMs; the pane drops the task itself when it is gone by then.
    using Scheduler = std::function<void(int delayMs, std::function<void()> task)>;
    static void setPageViewFactory(PageViewFactory factory);
    static void setPageSetSource(PageSetSource source);
    void setScheduler(Scheduler scheduler);

    // Where the page view goes in a content area of this size (device pixel ratio given): the largest
    // 4:3 box that fits, centred.
    static QRect pageViewGeometry(const QSize& contentSize, float ratio);

    KLWebViewBase* pageView() const { return webView; }
    KLWebDecorator* pageDecorator() const { return decorator; }
    QWidget* contentArea() const;
    QString currentMedia() const { return curMedia; }

    // Courseware state and page sync.
    void onOpenPPT(bool open);
    void onNextPage();
    void onPrevPage();
    void onGotoPage(int page, int frame);
    void onPageInfo(int totalPage, int page, int frame);
    void sendPageInfo(int target = 0);
    void sendPPTStatus(int target = 0);
    // requester: the transport-vouched sender of the request; answers to 4 and 5 go to it alone.
    void onRcvClassState(int actionType, int requester = 0);
    void onAgoraLiveUserJoin(int uid);
    void onAgoraLiveUserLeave(int uid);

    // Media sync.
    void onPlayMedia(const QString& name, bool isPlay);
    void onPlayLocalMedia(const QString& content, const QVariantMap& videoInfo, bool isPlay);
    void onAudioPosition(const QString& key, const QString& content, qint64 position, int x, int y, int w, int h);
    void onRcvPlayMedia(const QVariantMap& msg);
    void onRcvAudioPosition(const QVariantMap& msg);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void onPptMsg(const QVariantMap& content);
    // Pauses and rewinds curMedia before a page turn; a teacher's pane tells the class.
    void stopCurrentMedia();
    bool isTeacher() const;
    bool isPageViewVisible() const;
    void sendContent(const QString& type, const QJsonObject& content, int target);
    void layoutPageView();

    Ui_KLCoursewareView* ui = nullptr;
    KLWebViewBase* webView = nullptr;
    // paintView (the drawing layer) is added with the drawing tools.
    KLWebDecorator* decorator = nullptr;
    // toolDelegate (the tool bar controller), disconnectView (the connection banner) and the flags
    // canDraw, mediaLost and imLost are added with the tool bar, the drawing right and the banner.
    QString curMedia;
    Scheduler scheduler;
};
