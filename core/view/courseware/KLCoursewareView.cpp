#include "KLCoursewareView.h"

#include "KLCoursewarePaintView.h"
#include "KLCoursewareToolDelegate.h"
#include "KLNetworkDisconnectView.h"
#include "KLPageScript.h"
#include "KLPaintPoints.h"
#include "KLPaintShape.h"
#include "KLWebDecorator.h"
#include "KLWebViewBase.h"
#include "QtCourseWebView.h"
#include "ui_KLCoursewareView.h"

#include "KLAgoraLiveNotify.h"
#include "KLAgoraLogText.h"
#include "KLAgoraMessageManager.h"
#include "KLAgoraTrafficLog.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLMessageFields.h"
#include "MBEventDispatcher.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace {

const QString kStateControl = QStringLiteral("statecontrol");
const QString kPptControl = QStringLiteral("pptcontrol");
const QString kDoodleControl = QStringLiteral("doodlecontrol");
const QString kClassControl = QStringLiteral("classcontrol");
const QString kShowHandupEvent = QStringLiteral("EVT_SHOW_HANDUP");
const QString kRcvColorEvent = QStringLiteral("EVT_RCV_COLOR");
const QString kHandupKey = QStringLiteral("class/handup");

// A participant asks the teacher for the page this long after asking for the shown state, so that
// the answer to the first has been followed before the page arrives.
constexpr int kPageRequestDelayMs = 2000;

KLCoursewareView::PageViewFactory& pageViewFactory()
{
    static KLCoursewareView::PageViewFactory factory;
    return factory;
}

KLCoursewareView::PageSetSource& pageSetSource()
{
    static KLCoursewareView::PageSetSource source;
    return source;
}

qint64 monotonicMs()
{
    static const QElapsedTimer start = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return start.elapsed();
}

// Every field of a received message is read as the role policy reads it (KLMessageFields): a number sent
// as text, a fraction, a number out of range or a boolean reads as 0, so a message means one thing to
// every member, whatever its sender wrote, and the same thing to the policy that let it through.
int intOf(const QVariantMap& content, const QString& key)
{
    return KLMessageFields::integer(content, key);
}

// A peer's text for one log line: escaped and bounded.
QString logExcerpt(const QString& text)
{
    return KLAgoraLogText::escaped(text, KLAgoraLogText::kMessageChars);
}

} // namespace

KLCoursewareView::KLCoursewareView(QWidget* parent) : QWidget(parent)
{
    ui = new Ui_KLCoursewareView;
    ui->setupUi(this);

    toolDelegate = new KLCoursewareToolDelegate(ui);

    const PageViewFactory& factory = pageViewFactory();
    webView = factory ? factory(ui->contentWidget) : new QtCourseWebView(ui->contentWidget);
    decorator = new KLWebDecorator(webView);
    // Made after the page view, so that it stacks above it.
    paintView = new KLCoursewarePaintView(ui->contentWidget);

    // The page view composes through OpenGL. In a window of its own it is the only part composed that
    // way: elsewhere a tile's new frame or a label's new text is flushed alone, rather than recomposing
    // the whole classroom window with the page. The drawing layer above it shares that window.
    ui->contentWidget->setAttribute(Qt::WA_NativeWindow);
    webView->resize(ui->contentWidget->size());
    paintView->resize(ui->contentWidget->size());
    paintView->setColor(toolDelegate->getColor());
    webView->hide();
    paintView->hide();

    KLAgoraLiveNotify::instance().addHandler(this);

    connect(toolDelegate, &KLCoursewareToolDelegate::onOpenPPT, this, &KLCoursewareView::onOpenPPT);
    connect(
        toolDelegate, &KLCoursewareToolDelegate::onOpenPaint, toolDelegate,
        [this](bool open, bool isText) { onOpenPaint(open, isText, true); }, Qt::DirectConnection);
    connect(toolDelegate, &KLCoursewareToolDelegate::onClearPaint, this, &KLCoursewareView::onClearPaint);
    connect(toolDelegate, &KLCoursewareToolDelegate::onNextPage, this, &KLCoursewareView::onNextPage);
    connect(toolDelegate, &KLCoursewareToolDelegate::onPrevPage, this, &KLCoursewareView::onPrevPage);
    connect(toolDelegate, &KLCoursewareToolDelegate::onGotoPage, this, &KLCoursewareView::onGotoPage);
    connect(toolDelegate, &KLCoursewareToolDelegate::onHandup, this, &KLCoursewareView::onHandup);
    connect(
        toolDelegate, &KLCoursewareToolDelegate::onColorChanged, toolDelegate,
        [this] { paintView->setColor(toolDelegate->getColor()); }, Qt::DirectConnection);
    connect(webView, &KLWebViewBase::onPageInfo, this, &KLCoursewareView::onPageInfo);
    connect(webView, &KLWebViewBase::onPlayMedia, this, &KLCoursewareView::onPlayMedia);
    connect(decorator, &KLWebDecorator::onPlayMedia, this, &KLCoursewareView::onPlayLocalMedia);
    connect(paintView, &KLCoursewarePaintView::onCanvasShape, this, &KLCoursewareView::onCanvasPaintShape);
    KLAgoraLiveNotify& notify = KLAgoraLiveNotify::instance();
    connect(&notify, &KLAgoraLiveNotify::onAgoraLiveUserJoin, this, &KLCoursewareView::onAgoraLiveUserJoin);
    connect(&notify, &KLAgoraLiveNotify::onAgoraLiveUserLeave, this, &KLCoursewareView::onAgoraLiveUserLeave);
    connect(&notify, &KLAgoraLiveNotify::onAgoraImDisconnected, this, &KLCoursewareView::onAgoraImDisconnected);
    connect(&notify, &KLAgoraLiveNotify::onAgoraImJoinSuccess, this, &KLCoursewareView::onAgoraImConnected);
    connect(&notify, &KLAgoraLiveNotify::onAgoraLiveDisconnected, this, &KLCoursewareView::onAgoraLiveDisconnected);
    connect(&notify, &KLAgoraLiveNotify::onAgoraLiveResume, this, &KLCoursewareView::onAgoraLiveResume);
    connect(decorator, &KLWebDecorator::onAudioPosition, this, &KLCoursewareView::onAudioPosition);

    if (!isTeacher())
        onOpenPPT(true);

    MBEventDispatcher::instance()->addEventListener(kShowHandupEvent, &KLCoursewareView::onShowHandupEvt, this);
}

KLCoursewareView::~KLCoursewareView()
{
    MBEventDispatcher::instance()->removeEventListener(kShowHandupEvent, &KLCoursewareView::onShowHandupEvt, this);
    KLAgoraLiveNotify::instance().removeHandler(this);
    // The decorator stops the page sound it mixes into the class: it must not outlive the pane.
    delete decorator;
    decorator = nullptr;
    // Also deletes the chat dialog and ends a staff recording.
    delete toolDelegate;
    toolDelegate = nullptr;
    delete ui;
    ui = nullptr;
}

void KLCoursewareView::setPageViewFactory(PageViewFactory factory)
{
    pageViewFactory() = std::move(factory);
}

void KLCoursewareView::setPageSetSource(PageSetSource source)
{
    pageSetSource() = std::move(source);
}

void KLCoursewareView::setScheduler(Scheduler value)
{
    scheduler = std::move(value);
}

void KLCoursewareView::setClock(Clock value)
{
    clock = std::move(value);
}

QWidget* KLCoursewareView::contentArea() const
{
    return ui->contentWidget;
}

bool KLCoursewareView::supportType(const QString& type)
{
    return type == kDoodleControl || type == kStateControl || type == kPptControl || type == kClassControl;
}

void KLCoursewareView::onRcv(const QString& type, const QVariantMap& content, int sender, int target)
{
    Q_UNUSED(target)
    if (type == kStateControl) {
        onRcvClassState(intOf(content, "actionType"), sender);
    } else if (type == kDoodleControl) {
        onRcvPaintData(content, sender);
    } else if (type == kPptControl) {
        onPptMsg(content);
    } else if (type == kClassControl) {
        onRcvClassCtr(content);
    }
}

void KLCoursewareView::onPptMsg(const QVariantMap& content)
{
    switch (intOf(content, "actionType")) {
    case 0: onGotoPage(intOf(content, "pageId"), intOf(content, "step")); break;
    case 1: onRcvPlayMedia(content); break;
    case 3:
        // The teacher's layer is the one the class follows; nothing is sent back.
        if (!isTeacher())
            onOpenPaint(intOf(content, "open") == 1, false, false);
        break;
    case 4: onRcvAudioPosition(content); break;
    default: break;
    }
}

void KLCoursewareView::resizeEvent(QResizeEvent* event)
{
    Q_UNUSED(event)
    layoutPageView();
}

QRect KLCoursewareView::pageViewGeometry(const QSize& contentSize, float ratio)
{
    const int contentW = static_cast<int>(std::lround(contentSize.width() * ratio));
    const int contentH = static_cast<int>(std::lround(contentSize.height() * ratio));
    int h = static_cast<int>(static_cast<float>(contentW) * 0.25f * 3);
    int w = contentW;
    if (contentH < h) {
        h = contentH;
        w = static_cast<int>(static_cast<double>(contentH) * 4 / 3);
    }
    const int x = static_cast<int>(std::lround((contentW / 2 - w / 2) / ratio));
    const int y = static_cast<int>(std::lround((contentH / 2 - h / 2) / ratio));
    return QRect(x, y, w, h);
}

void KLCoursewareView::layoutPageView()
{
    const QRect place = pageViewGeometry(ui->contentWidget->size(), KLConfig::devicePixelRatioF());
    webView->resize(place.size());
    webView->move(place.topLeft());
    resizePaintView();
}

bool KLCoursewareView::isTeacher() const
{
    return KLAppConfig::instance()->getSelfInfo().role == 0;
}

bool KLCoursewareView::isPageViewVisible() const
{
    return webView->isVisible();
}

void KLCoursewareView::sendContent(const QString& type, const QJsonObject& content, int target)
{
    send(type, content, target);
}

// ---- courseware state and page sync

void KLCoursewareView::stopCurrentMedia()
{
    if (curMedia.isEmpty())
        return;
    const KLPageScript stop = KLPageScript::stopAndRewind(curMedia);
    if (stop.isValid()) {
        if (isTeacher()) {
            QJsonObject content;
            content.insert("actionType", 1);
            content.insert("pageId", webView->getCurPage());
            content.insert("frame", webView->getCurFrame());
            content.insert("isPlay", false);
            content.insert("content", stop.text());
            sendContent(kPptControl, content, 0);
        }
        webView->runJs(stop.text());
    } else {
        qWarning().noquote() << "page medium not stopped: its id names no element:" << logExcerpt(curMedia);
    }
    curMedia.clear();
}

void KLCoursewareView::onNextPage()
{
    stopCurrentMedia();
    webView->gotoNext();
}

void KLCoursewareView::onPrevPage()
{
    stopCurrentMedia();
    webView->gotoPrev();
}

void KLCoursewareView::onGotoPage(int page, int frame)
{
    stopCurrentMedia();
    webView->gotoPageFrame(page, frame);
}

void KLCoursewareView::onPageInfo(int totalPage, int page, int frame)
{
    toolDelegate->onPageInfo(totalPage, page, frame);
    paintView->onPageInfo(isPageViewVisible() ? page : 0);
    decorator->onPageFrameChange(page, frame);
    sendPageInfo();
}

void KLCoursewareView::sendPageInfo(int target)
{
    if (!isTeacher())
        return;
    const int page = webView->getCurPage();
    const int step = webView->getCurFrame();
    QJsonObject content;
    content.insert("actionType", 0);
    content.insert("pageId", page);
    content.insert("step", step);
    content.insert("content", KLPageScript::jumpToAnim(step, page).text());
    sendContent(kPptControl, content, target);
}

void KLCoursewareView::sendPPTStatus(int target)
{
    QJsonObject content;
    content.insert("actionType", isPageViewVisible() ? 2 : 0);
    sendContent(kStateControl, content, target);
}

void KLCoursewareView::onOpenPPT(bool open)
{
    if (!pageSetLookedUp) {
        pageSetLookedUp = true;
        const PageSetSource& source = pageSetSource();
        const QString path = source ? source(KLAppConfig::instance()->getRoomInfo().materialId) : QString();
        if (path.isEmpty()) {
            // A package not yet complete: the page stays empty for the pane's life. "file:///" alone
            // would make the engine list "/" and the page a reader of every file.
            qInfo().noquote() << "courseware: the room's material has no page set; the page stays empty";
        } else {
            // "file:///" and the path as it stands: the page view takes what follows the scheme as the
            // file name and builds the engine's address from it as a local file, so "#", "?", "%" and
            // spaces stay part of the name.
            webView->loadUrl(QStringLiteral("file:///") + path);
            decorator->load(path);
        }
    }

    webView->setVisible(open);
    if (open) {
        decorator->onPageFrameChange(webView->getCurPage(), webView->getCurFrame());
    } else {
        // Also ends the page sound mixed into the class: closed courseware plays nothing.
        decorator->clear();
        if (!curMedia.isEmpty()) {
            const KLPageScript stop = KLPageScript::stopAndRewind(curMedia);
            if (stop.isValid())
                webView->runJs(stop.text());
            curMedia.clear();
        }
    }
    toolDelegate->showPageLabel(open);
    paintView->onPageInfo(drawingPage());
    resizePaintView();

    if (isTeacher())
        sendPPTStatus();
}

void KLCoursewareView::onRcvClassState(int actionType, int requester)
{
    const bool teacher = isTeacher();
    switch (actionType) {
    case 0:
        if (!teacher)
            onOpenPPT(false);
        break;
    case 2:
        if (!teacher)
            onOpenPPT(true);
        break;
    case 4:
        // Catch-up requests come from any member; the answer is for the one who asked.
        if (teacher)
            sendPPTStatus(requester);
        break;
    case 5:
        if (teacher && mayAnswerPageRequest(requester)) {
            sendPageInfo(requester);
            sendPaintStatus(requester);
        }
        break;
    default: break;
    }
}

bool KLCoursewareView::mayAnswerPageRequest(int requester)
{
    const qint64 now = clock ? clock() : monotonicMs();
    // Members answered a second ago or more are forgotten, so the table holds the last second's askers.
    for (auto it = pageAnswersMs.begin(); it != pageAnswersMs.end();) {
        if (now - it.value() >= kPageAnswerIntervalMs)
            it = pageAnswersMs.erase(it);
        else
            ++it;
    }
    if (pageAnswersMs.contains(requester)) {
        // Every answer is two messages: a member repeating the request must not multiply the class's
        // traffic.
        if (!loggedPageRequestFlood) {
            loggedPageRequestFlood = true;
            const QString line = QStringLiteral("statecontrol 5 from %1 not answered: answered in the last second");
            qWarning().noquote() << line.arg(requester);
        }
        return false;
    }
    pageAnswersMs.insert(requester, now);
    return true;
}

void KLCoursewareView::onAgoraLiveUserJoin(int uid)
{
    const KLAppUserInfo user = KLAppConfig::instance()->getRoomUser(uid);
    if (user.role != 0 || uid == KLAppConfig::instance()->getSelfInfo().uid)
        return;
    if (uid == KLAppConfig::instance()->getRoomTeacher().uid)
        teacherInRoom = true;
    askTeacherForState(uid);
}

void KLCoursewareView::askTeacherForState(int uid)
{
    QJsonObject stateRequest;
    stateRequest.insert("actionType", 4);
    sendContent(kStateControl, stateRequest, uid);

    QPointer<KLCoursewareView> guard(this);
    auto pageRequest = [guard] {
        if (!guard)
            return;
        QJsonObject content;
        content.insert("actionType", 5);
        guard->sendContent(kStateControl, content, KLAppConfig::instance()->getRoomTeacher().uid);
    };
    if (scheduler)
        scheduler(kPageRequestDelayMs, pageRequest);
    else
        QTimer::singleShot(kPageRequestDelayMs, this, pageRequest);
}

void KLCoursewareView::onAgoraLiveUserLeave(int uid)
{
    if (uid == KLAppConfig::instance()->getRoomTeacher().uid)
        teacherInRoom = false;
    if (KLAppConfig::instance()->getRoomUser(uid).role == 0)
        onOpenPPT(true);
}

// ---- media sync

void KLCoursewareView::onPlayMedia(const QString& name, bool isPlay)
{
    curMedia = name;
    if (!isTeacher())
        return;
    const KLPageScript script = isPlay ? KLPageScript::play(name) : KLPageScript::pause(name);
    if (!script.isValid()) {
        qWarning().noquote() << "page medium not announced: its id names no element:" << logExcerpt(name);
        return;
    }
    QJsonObject content;
    content.insert("actionType", 1);
    content.insert("pageId", webView->getCurPage());
    content.insert("frame", webView->getCurFrame());
    content.insert("isPlay", isPlay);
    content.insert("content", script.text());
    sendContent(kPptControl, content, 0);
}

void KLCoursewareView::onPlayLocalMedia(const QString& content, const QVariantMap& videoInfo, bool isPlay)
{
    if (!isTeacher())
        return;
    const QString webKey = videoInfo.value("webKey").toString();
    QString text = content;
    if (!webKey.isEmpty()) {
        const KLPageScript script = isPlay ? KLPageScript::play(webKey) : KLPageScript::pause(webKey);
        if (!script.isValid()) {
            qWarning().noquote() << "video overlay not announced: its id names no element:" << logExcerpt(webKey);
            return;
        }
        text = script.text();
    }
    QJsonObject info;
    info.insert("webKey", webKey);
    info.insert("content", videoInfo.value("content").toString());
    for (const char* key : {"x", "y", "w", "h"})
        info.insert(QLatin1String(key), videoInfo.value(QLatin1String(key)).toInt());

    QJsonObject message;
    message.insert("actionType", 1);
    message.insert("pageId", webView->getCurPage());
    message.insert("frame", webView->getCurFrame());
    message.insert("isPlay", isPlay);
    message.insert("videoInfo", info);
    message.insert("content", text);
    sendContent(kPptControl, message, 0);
}

void KLCoursewareView::onAudioPosition(const QString& key, const QString& content, qint64 position, int x, int y, int w,
                                       int h)
{
    QJsonObject message;
    message.insert("actionType", 4);
    message.insert("webKey", key);
    message.insert("content", content);
    message.insert("position", position);
    message.insert("x", x);
    message.insert("y", y);
    message.insert("w", w);
    message.insert("h", h);
    sendContent(kPptControl, message, 0);
}

void KLCoursewareView::onRcvPlayMedia(const QVariantMap& msg)
{
    const int page = webView->getCurPage();
    const int frame = webView->getCurFrame();
    if (intOf(msg, "pageId") != page || intOf(msg, "frame") != frame)
        return;

    const QString content = msg.value("content").toString();
    const bool isPlay = msg.value("isPlay").toBool();
    // Only matched against the overlays' own records; nothing of it runs. A page that has overlays can
    // still have page media of its own: a message no overlay takes goes on to them.
    if (decorator->hasMedia(page, frame) && decorator->playMedia(content, isPlay))
        return;
    if (msg.contains("videoInfo")) {
        const QVariantMap info = msg.value("videoInfo").toMap();
        const QString webKey = info.value("webKey").toString();
        // The id becomes part of a file name under the package: only plain element ids.
        if (!KLPageScript::isElementId(webKey)) {
            qWarning().noquote() << "pptcontrol 1 dropped: video id is not a plain element id:" << logExcerpt(webKey);
            return;
        }
        decorator->appendMedia(webKey, intOf(info, "x"), intOf(info, "y"), intOf(info, "w"), intOf(info, "h"), isPlay);
        return;
    }
    // A peer's script is never run as it came: only a form this program sends, rebuilt from its parts.
    const KLPageScript script = KLPageScript::parse(content);
    if (!script.isValid()) {
        qWarning().noquote() << "pptcontrol 1 dropped: not a page script of ours:" << logExcerpt(content);
        return;
    }
    webView->runJs(script.text());
}

void KLCoursewareView::onRcvAudioPosition(const QVariantMap& msg)
{
    const QString webKey = msg.value("webKey").toString();
    if (!KLPageScript::isElementId(webKey)) {
        qWarning().noquote() << "pptcontrol 4 dropped: video id is not a plain element id:" << logExcerpt(webKey);
        return;
    }
    // The decorator gets the report as the class reads it.
    QVariantMap report{{"webKey", webKey},
                       {"content", msg.value("content").toString()},
                       {"position", KLMessageFields::number(msg, "position", std::numeric_limits<qint64>::min(),
                                                            std::numeric_limits<qint64>::max())}};
    for (const char* key : {"x", "y", "w", "h"})
        report.insert(QLatin1String(key), intOf(msg, QLatin1String(key)));
    decorator->onSyncVideo(report);
}

// ---- hand-up, drawing right and the connection banner

void KLCoursewareView::onHandup(bool up)
{
    const int ownUid = KLAppConfig::instance()->getSelfInfo().uid;
    QJsonObject content;
    content.insert("contentType", QStringLiteral("HandUp"));
    content.insert("userId", ownUid);
    content.insert("open", up ? 1 : 0);
    sendContent(kClassControl, content, 0);

    // The video wall's badge and this pane's button follow before the call returns.
    MBEventDispatcher::instance()->dispatchEvent(kShowHandupEvent, MBAny(up));

    KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
    room.handUp = up;
    KLAppConfig::instance()->setRoomInfo(room);
    KLConfig::setIniValue(kHandupKey, up ? QStringLiteral("TRUE") : QStringLiteral("FALSE"));
}

void KLCoursewareView::onShowHandupEvt(const QString& name, const MBAny& payload)
{
    Q_UNUSED(name)
    bool up = false;
    // The bus throws on a payload of another type; thrown through the bus it would end the program.
    try {
        up = payload.cast<bool>();
    } catch (const char*) {
        qWarning().noquote() << "EVT_SHOW_HANDUP ignored: its payload is not a bool";
        return;
    }
    toolDelegate->showHandup(up);
}

void KLCoursewareView::onRcvClassCtr(const QVariantMap& msg)
{
    if (KLMessageFields::text(msg, "contentType") != QLatin1String("CanDoodle"))
        return;
    // The policy lets "CanDoodle" through from the teacher alone, so the holders kept here are the
    // teacher's grants.
    const int uid = intOf(msg, "userId");
    const bool open = intOf(msg, "open") == 1;
    if (open)
        drawHolders.insert(uid);
    else
        drawHolders.remove(uid);

    if (uid != KLAppConfig::instance()->getSelfInfo().uid)
        return;
    canDraw = open;
    paintView->setActive(canDraw);
    toolDelegate->enablePaintTool(canDraw, false);
}

void KLCoursewareView::showBanner()
{
    if (disconnectView != nullptr)
        return;
    disconnectView = new KLNetworkDisconnectView(this);
    // Laid over the top of the page at the pane's width of this moment; it does not follow later
    // resizes.
    disconnectView->resize(width(), disconnectView->height());
    disconnectView->move(0, 0);
    disconnectView->show();
}

void KLCoursewareView::dropBannerWhenConnected()
{
    if (disconnectView == nullptr || imLost || mediaLost)
        return;
    delete disconnectView;
    disconnectView = nullptr;
}

void KLCoursewareView::onAgoraImDisconnected()
{
    imLost = true;
    showBanner();
}

void KLCoursewareView::onAgoraImConnected()
{
    const bool relogin = imLost;
    imLost = false;
    dropBannerWhenConnected();
    // While the signalling was gone (the service restarted, the network dropped) the requests sent on
    // the teacher's join went nowhere, and the teacher may have turned pages: asked again once back.
    if (relogin && teacherInRoom && !isTeacher())
        askTeacherForState(KLAppConfig::instance()->getRoomTeacher().uid);
}

void KLCoursewareView::onAgoraLiveDisconnected()
{
    mediaLost = true;
    showBanner();
}

void KLCoursewareView::onAgoraLiveResume()
{
    mediaLost = false;
    dropBannerWhenConnected();
}

// ---- drawing sync

int KLCoursewareView::drawingPage() const
{
    return isPageViewVisible() ? webView->getCurPage() : 0;
}

bool KLCoursewareView::isDrawingPage(int pageId) const
{
    // 0 is the blank content area while the courseware is closed; the package's pages count from 1.
    return pageId == 0 || pageId == drawingPage() || (pageId >= 1 && pageId <= webView->getTotalPage());
}

bool KLCoursewareView::mayDraw(int uid) const
{
    // Only the lesson's own teacher draws without a grant; another teacher account in the room is a member like any
    // other.
    if (uid == KLAgoraMessageManager::roomTeacher())
        return true;
    if (drawHolders.contains(uid))
        return true;
    // The grants of a teacher's own machine never come back to it as messages.
    return KLAppConfig::instance()->getRoomInfo().paintEnabledUids.contains(uid);
}

void KLCoursewareView::resizePaintView()
{
    paintView->resizePaintView(ui->contentWidget, webView);
}

void KLCoursewareView::onOpenPaint(bool open, bool isText, bool send)
{
    const bool allowed = open ? (isTeacher() || canDraw) : canDraw;
    paintView->setVisible(open);
    // Turning the canvas inactive commits an open text, which goes out as a shape.
    paintView->setActive(allowed);
    paintView->setCurType(isText ? KLPaintShapeText : KLPaintShapePen);
    if (open)
        paintView->onPageInfo(drawingPage());
    resizePaintView();
    toolDelegate->enablePaintTool(allowed, isText);
    if (send)
        sendPaintStatus();
}

void KLCoursewareView::onCanvasPaintShape(const KLPaintShape& shape)
{
    const QString color = KLPaintPoints::encodeColor(shape.color);
    const QStringList points = KLPaintPoints::encode(shape.points, paintView->size());
    QJsonObject content;
    if (shape.kind == KLPaintShapePen) {
        content.insert("actionType", 0);
        content.insert("pageId", shape.page);
        content.insert("color", color);
        content.insert("points", QJsonArray::fromStringList(points));
    } else if (shape.kind == KLPaintShapeText) {
        content.insert("actionType", 1);
        content.insert("pageId", shape.page);
        content.insert("color", color);
        content.insert("content", shape.text);
        content.insert("point", points.value(0));
    } else {
        return;
    }
    sendContent(kDoodleControl, content, 0);
}

void KLCoursewareView::onClearPaint()
{
    paintView->clearPaint();
    sendClearPaint();
}

void KLCoursewareView::sendClearPaint()
{
    QJsonObject content;
    content.insert("actionType", 2);
    content.insert("pageId", drawingPage());
    sendContent(kDoodleControl, content, 0);
}

void KLCoursewareView::sendPaintStatus(int target)
{
    QJsonObject content;
    content.insert("actionType", 3);
    content.insert("pageId", webView->getCurPage());
    content.insert("open", paintView->isHidden() ? 0 : 1);
    sendContent(kPptControl, content, target);
}

void KLCoursewareView::onRcvPaintData(const QVariantMap& content, int senderUid)
{
    if (!mayDraw(senderUid)) {
        KLAgoraTrafficLog::instance().refused(senderUid, QStringLiteral("doodlecontrol without the drawing right"));
        return;
    }
    const int action = intOf(content, "actionType");
    const int pageId = intOf(content, "pageId");
    // Checked before anything is decoded or the layer opens: a peer's oversized shape costs nothing.
    const QVariantList pointTexts = content.value("points").toList();
    const QString text = content.value("content").toString();
    const bool oversize = (action == 0 && pointTexts.size() > KLPaintShape::MaxStrokePoints) ||
                          (action == 1 && text.size() > KLPaintShape::MaxTextChars);
    if (oversize) {
        if (!loggedOversize) {
            loggedOversize = true;
            qWarning().noquote() << QStringLiteral("doodlecontrol %1 from %2 dropped: longer than a drawing may be")
                                        .arg(action)
                                        .arg(senderUid);
        }
        return;
    }
    // Drawings are kept per page for the whole class: only pages the package has get any.
    if ((action == 0 || action == 1) && !isDrawingPage(pageId)) {
        if (!loggedUnknownPage) {
            loggedUnknownPage = true;
            qWarning().noquote() << QStringLiteral("doodlecontrol %1 from %2 dropped: the courseware has no page %3")
                                        .arg(action)
                                        .arg(senderUid)
                                        .arg(pageId);
        }
        return;
    }

    if (paintView->isHidden())
        onOpenPaint(true, false, false);

    QVariantMap payload;
    payload.insert("sender", senderUid);
    const QSize layerSize = paintView->size();
    KLPaintShape shape;
    shape.color = KLPaintPoints::decodeColor(content.value("color").toString());
    shape.page = pageId;
    switch (action) {
    case 0:
        shape.kind = KLPaintShapePen;
        shape.thickness = KLPaintShape::PenThicknessPx;
        shape.points = KLPaintPoints::decode(pointTexts, layerSize);
        break;
    case 1: {
        shape.kind = KLPaintShapeText;
        shape.text = text;
        const std::optional<QPoint> point = KLPaintPoints::decode(content.value("point").toString(), layerSize);
        // A text has exactly one place; without it there is nothing to draw.
        if (!point) {
            KLAgoraTrafficLog::instance().refused(senderUid, QStringLiteral("doodlecontrol 1 without a point"));
            return;
        }
        shape.points = {*point};
        break;
    }
    case 2:
        // The page the sender names: the receiver may show another one.
        paintView->clearPage(pageId);
        return;
    default: return;
    }
    // Stored under the page it was drawn on, whatever page this pane shows.
    if (!paintView->addShapeToPage(pageId, shape))
        return;
    payload.insert("color", QVariant::fromValue(shape.color));
    MBEventDispatcher::instance()->dispatchEvent(kRcvColorEvent, MBAny(payload));
}
