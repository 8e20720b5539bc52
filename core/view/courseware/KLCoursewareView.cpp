#include "KLCoursewareView.h"

#include "KLPageScript.h"
#include "KLWebDecorator.h"
#include "KLWebViewBase.h"
#include "QtCourseWebView.h"
#include "ui_KLCoursewareView.h"

#include "KLAgoraLiveNotify.h"
#include "KLAgoraLogText.h"
#include "KLAppConfig.h"
#include "KLConfig.h"

#include <QDebug>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <cmath>
#include <utility>

namespace {

const QString kStateControl = QStringLiteral("statecontrol");
const QString kPptControl = QStringLiteral("pptcontrol");
const QString kDoodleControl = QStringLiteral("doodlecontrol");
const QString kClassControl = QStringLiteral("classcontrol");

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

    // The tool bar controller (KLCoursewareToolDelegate) is created here with the form.

    const PageViewFactory& factory = pageViewFactory();
    webView = factory ? factory(ui->contentWidget) : new QtCourseWebView(ui->contentWidget);
    decorator = new KLWebDecorator(webView);
    // The drawing layer (KLCoursewarePaintView) is created here on contentWidget.

    webView->resize(ui->contentWidget->size());
    // The drawing layer is sized like the page view and takes the tool bar's colour here.
    webView->hide();

    KLAgoraLiveNotify::instance().addHandler(this);

    // The tool bar's signals (open, paint, clear, page turns, hand-up, colour) are connected here.
    connect(webView, &KLWebViewBase::onPageInfo, this, &KLCoursewareView::onPageInfo);
    connect(webView, &KLWebViewBase::onPlayMedia, this, &KLCoursewareView::onPlayMedia);
    connect(decorator, &KLWebDecorator::onPlayMedia, this, &KLCoursewareView::onPlayLocalMedia);
    // The drawing layer's onCanvasShape is connected here.
    KLAgoraLiveNotify& notify = KLAgoraLiveNotify::instance();
    connect(&notify, &KLAgoraLiveNotify::onAgoraLiveUserJoin, this, &KLCoursewareView::onAgoraLiveUserJoin);
    connect(&notify, &KLAgoraLiveNotify::onAgoraLiveUserLeave, this, &KLCoursewareView::onAgoraLiveUserLeave);
    // The connection banner's four notifier signals (signalling lost and back, media lost and back)
    // are connected here.
    connect(decorator, &KLWebDecorator::onAudioPosition, this, &KLCoursewareView::onAudioPosition);

    if (!isTeacher())
        onOpenPPT(true);

    // The hand-up bus event ("EVT_SHOW_HANDUP") is subscribed here.
}

KLCoursewareView::~KLCoursewareView()
{
    // The hand-up bus event is unsubscribed here.
    KLAgoraLiveNotify::instance().removeHandler(this);
    // The decorator stops the page sound it mixes into the class: it must not outlive the pane.
    delete decorator;
    decorator = nullptr;
    // The tool bar controller is deleted here.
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
        onRcvClassState(content.value("actionType").toInt(), sender);
    } else if (type == kDoodleControl) {
        // Strokes, texts and clears go to the drawing layer here.
    } else if (type == kPptControl) {
        onPptMsg(content);
    } else if (type == kClassControl) {
        // The drawing right ("CanDoodle") is handled here.
    }
}

void KLCoursewareView::onPptMsg(const QVariantMap& content)
{
    switch (content.value("actionType").toInt()) {
    case 0: onGotoPage(content.value("pageId").toInt(), content.value("step").toInt()); break;
    case 1: onRcvPlayMedia(content); break;
    case 3:
        // Non-teachers open or close their drawing layer here.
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
    // The drawing layer is fitted over the page view here.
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
        qWarning().noquote() << "page medium not stopped: its id is not a plain element id:" << logExcerpt(curMedia);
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
    Q_UNUSED(totalPage)
    // The tool bar shows the page here, and the drawing layer switches to the page's drawings.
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
    if (webView->getUrl().isEmpty()) {
        const PageSetSource& source = pageSetSource();
        const QString path = source ? source(KLAppConfig::instance()->getRoomInfo().materialId) : QString();
        // A local file address, so that "#", "?", "%" and spaces in folder or file names stay part
        // of the path. Without a page set the address is the bare scheme: loaded once, empty page.
        const QString url =
            path.isEmpty() ? QStringLiteral("file:///") : QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
        webView->loadUrl(url);
        // Without a page set there is no package whose overlays could be read (an empty path would
        // name the working folder).
        if (!path.isEmpty())
            decorator->load(path);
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
    // The tool bar's page label is shown or hidden here; the drawing layer switches to the current
    // page (page 0 while the page view is hidden) and is fitted over the page view.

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
        if (teacher)
            sendPageInfo(requester);
        // The drawing status ("pptcontrol" 3) follows here, to the same member.
        break;
    default: break;
    }
}

void KLCoursewareView::onAgoraLiveUserJoin(int uid)
{
    const KLAppUserInfo user = KLAppConfig::instance()->getRoomUser(uid);
    if (user.role != 0 || uid == KLAppConfig::instance()->getSelfInfo().uid)
        return;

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
        qWarning().noquote() << "page medium not announced: its id is not a plain element id:" << logExcerpt(name);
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
            qWarning().noquote() << "video overlay not announced: its id is not a plain element id:"
                                 << logExcerpt(webKey);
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
    if (msg.value("pageId").toInt() != page || msg.value("frame").toInt() != frame)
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
        decorator->appendMedia(webKey, info.value("x").toInt(), info.value("y").toInt(), info.value("w").toInt(),
                               info.value("h").toInt(), isPlay);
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
    decorator->onSyncVideo(msg);
}
