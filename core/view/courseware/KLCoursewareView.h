#pragma once

#include "KLAgoraLiveMessageHandler.h"

#include <QHash>
#include <QRect>
#include <QSet>
#include <QSize>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <functional>

class KLCoursewarePaintView;
class KLCoursewareToolDelegate;
class KLNetworkDisconnectView;
class KLWebDecorator;
class KLWebViewBase;
class MBAny;
class QResizeEvent;
class Ui_KLCoursewareView;
struct KLPaintShape;

// The courseware pane of the classroom: the lesson's page set in a page view, kept in step with the
// teacher. It owns the page view and its media decorator, the drawing layer over the page and the tool
// bar's controller, places the page view in a 4:3 box, and, as a message handler, follows
// "statecontrol" (courseware shown or hidden, catch-up requests), "pptcontrol" (page and step, media
// play, drawing layer open or closed, media position), "doodlecontrol" (strokes, texts, clears) and the
// drawing right of "classcontrol" from the class; a teacher's pane announces its own state, page, media
// plays and drawing layer. It also sends the own hand-up and shows a banner while the live class is cut
// off.
//
// Drawings are taken only from the teacher and from members the teacher gave the drawing right, by the
// sender the transport vouches for; each is stored under the page it names, when the package has it.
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
    // the page stays empty). Both are read by the constructor and onOpenPPT respectively.
    using PageViewFactory = std::function<KLWebViewBase*(QWidget* parent)>;
    using PageSetSource = std::function<QString(int materialId)>;
    // Runs task once after delayMs; the pane drops the task itself when it is gone by then.
    using Scheduler = std::function<void(int delayMs, std::function<void()> task)>;
    // Milliseconds of a clock that never goes back; by default the monotonic clock.
    using Clock = std::function<qint64()>;
    static void setPageViewFactory(PageViewFactory factory);
    static void setPageSetSource(PageSetSource source);
    void setScheduler(Scheduler scheduler);
    void setClock(Clock clock);

    // A member's page request ("statecontrol" 5) is answered at most once in this many milliseconds.
    static constexpr qint64 kPageAnswerIntervalMs = 1000;

    // Where the page view goes in a content area of this size (device pixel ratio given): the largest
    // 4:3 box that fits, centred.
    static QRect pageViewGeometry(const QSize& contentSize, float ratio);

    KLWebViewBase* pageView() const { return webView; }
    KLWebDecorator* pageDecorator() const { return decorator; }
    KLCoursewarePaintView* drawingLayer() const { return paintView; }
    KLCoursewareToolDelegate* toolBar() const { return toolDelegate; }
    // The connection banner while one is shown, else null.
    KLNetworkDisconnectView* connectionBanner() const { return disconnectView; }
    bool hasDrawingRight() const { return canDraw; }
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
    // Asks the teacher (uid) for the courseware's state at once and for its page and step a little later.
    void askTeacherForState(int uid);
    void onAgoraLiveUserLeave(int uid);

    // Media sync.
    void onPlayMedia(const QString& name, bool isPlay);
    void onPlayLocalMedia(const QString& content, const QVariantMap& videoInfo, bool isPlay);
    void onAudioPosition(const QString& key, const QString& content, qint64 position, int x, int y, int w, int h);
    void onRcvPlayMedia(const QVariantMap& msg);
    void onRcvAudioPosition(const QVariantMap& msg);

    // Hand-up, drawing right and the connection banner.
    void onHandup(bool up);
    void onShowHandupEvt(const QString& name, const MBAny& payload);
    void onRcvClassCtr(const QVariantMap& msg);
    void onAgoraImDisconnected();
    void onAgoraImConnected();
    void onAgoraLiveDisconnected();
    void onAgoraLiveResume();

    // Drawing sync. send: announce the layer's state to the class ("pptcontrol" 3).
    void onOpenPaint(bool open, bool isText, bool send);
    void onCanvasPaintShape(const KLPaintShape& shape);
    void onClearPaint();
    void sendClearPaint();
    void sendPaintStatus(int target = 0);
    // senderUid: the transport-vouched sender.
    void onRcvPaintData(const QVariantMap& content, int senderUid);
    // Fits the drawing layer over the page view (over the whole content area while it is hidden).
    void resizePaintView();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void onPptMsg(const QVariantMap& content);
    // False while the requester's last page answer is younger than kPageAnswerIntervalMs.
    bool mayAnswerPageRequest(int requester);
    // Pauses and rewinds curMedia before a page turn; a teacher's pane tells the class.
    void stopCurrentMedia();
    bool isTeacher() const;
    bool isPageViewVisible() const;
    void sendContent(const QString& type, const QJsonObject& content, int target);
    void layoutPageView();
    // The page the drawings on display belong to: the page view's page while it is visible, else 0.
    int drawingPage() const;
    // Pages drawings are kept for: 0 (the courseware closed), the page on display and the package's
    // pages as far as the page view has reported their count.
    bool isDrawingPage(int pageId) const;
    // The teacher, or a member holding the drawing right.
    bool mayDraw(int uid) const;
    void showBanner();
    void dropBannerWhenConnected();

    Ui_KLCoursewareView* ui = nullptr;
    KLWebViewBase* webView = nullptr;
    KLCoursewarePaintView* paintView = nullptr;
    KLWebDecorator* decorator = nullptr;
    KLCoursewareToolDelegate* toolDelegate = nullptr;
    KLNetworkDisconnectView* disconnectView = nullptr;
    bool canDraw = false;
    bool mediaLost = false;
    bool imLost = false;
    // The room's teacher is in the media channel (seen joining, not seen leaving since).
    bool teacherInRoom = false;
    QString curMedia;
    // The page set is looked up once, at the first opening, whether or not the material has one.
    bool pageSetLookedUp = false;
    Scheduler scheduler;
    Clock clock;
    // When each member was last sent a page answer; only answers of the last interval are kept.
    QHash<int, qint64> pageAnswersMs;
    bool loggedPageRequestFlood = false;
    // Uids the teacher's "CanDoodle" gave the drawing right, as received (the own grants of a
    // teacher's machine are in the room record).
    QSet<int> drawHolders;
    bool loggedOversize = false;
    bool loggedUnknownPage = false;
};
