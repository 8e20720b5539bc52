#include "QtCourseWebView.h"

#include "KLCourseUrlInterceptor.h"
#include "QtCourseWebViewHandler.h"

#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"
#include "KLConfig.h"

#include <QDebug>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QResizeEvent>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace {
const QLatin1String kFilePrefix("file:///");

// The engine's request interceptor never sees WebSocket connections (nor WebRTC's), so the page loses
// the means to open them before any script of its own runs. Workers go too, since a worker would get a
// fresh WebSocket of its own, and so does window.open. The engine runs this script in every frame that
// loads a document, but not in the empty document a new frame starts with, so such a frame's window is
// guarded from here: when a script inserts the frame (the synchronous mutation event), when the parser
// does (a mutation observer, served before the page's next script), and when it is reached through
// contentWindow or contentDocument. The player uses none of these.
const char kNetworkGuardScript[] = R"JS((function () {
    'use strict';
    var names = ['WebSocket', 'RTCPeerConnection', 'webkitRTCPeerConnection', 'Worker', 'SharedWorker', 'open'];
    function refused() { throw new DOMException('network access is refused', 'SecurityError'); }
    function guard(w) {
        try {
            if (!w || w.__tolvaneGuarded) return;
            Object.defineProperty(w, '__tolvaneGuarded', { value: true, writable: false, configurable: false });
        } catch (e) { return; }
        names.forEach(function (name) {
            try {
                Object.defineProperty(w, name, { value: refused, writable: false, configurable: false });
            } catch (e) {}
        });
        ['HTMLIFrameElement', 'HTMLFrameElement', 'HTMLObjectElement'].forEach(function (type) {
            try {
                var proto = w[type].prototype;
                ['contentWindow', 'contentDocument'].forEach(function (prop) {
                    var d = Object.getOwnPropertyDescriptor(proto, prop);
                    if (!d || !d.get) return;
                    var get = d.get;
                    Object.defineProperty(proto, prop, { configurable: false, enumerable: d.enumerable, get: function () {
                        var r = get.call(this);
                        try { guard(prop === 'contentWindow' ? r : (r && r.defaultView)); } catch (e) {}
                        return r;
                    } });
                });
            } catch (e) {}
        });
        function scan(n) {
            if (!n || !n.querySelectorAll) return;
            var frames = Array.prototype.slice.call(n.querySelectorAll('iframe,frame,object'));
            if (/^(IFRAME|FRAME|OBJECT)$/.test(n.nodeName)) frames.push(n);
            frames.forEach(function (f) { try { f.contentWindow; } catch (e) {} });
        }
        try {
            // Frames the page's scripts insert: at once.
            w.document.addEventListener('DOMNodeInserted', function (ev) { scan(ev.target); }, true);
            // Frames in the page's markup: the parser fires no event, but the observer is served before
            // the next script of the page runs.
            new w.MutationObserver(function (records) {
                records.forEach(function (r) { Array.prototype.forEach.call(r.addedNodes, scan); });
            }).observe(w.document, { childList: true, subtree: true });
        } catch (e) {}
    }
    guard(window);
})();)JS";

// Loads again the media elements (and frames) that name one file, once it may be loaded: an element whose load was
// blocked has nothing (readyState 0) and stays so until it is told to load. One the page had started
// plays on; one that has loaded something is left alone. Addresses are compared as decoded file paths, so
// the engine's spelling of an address does not matter.
const char kReloadMediaScript[] = R"JS((function (path) {
    'use strict';
    function names(address) {
        try {
            var url = new URL(address, document.baseURI);
            return url.protocol === 'file:' && decodeURIComponent(url.pathname) === path;
        } catch (e) { return false; }
    }
    function visit(doc) {
        var media = doc.querySelectorAll('video,audio');
        for (var i = 0; i < media.length; ++i) {
            var element = media[i];
            var hit = (element.currentSrc && names(element.currentSrc)) ||
                (element.hasAttribute('src') && names(element.src));
            var sources = element.querySelectorAll('source');
            for (var j = 0; !hit && j < sources.length; ++j)
                hit = names(sources[j].src);
            if (!hit || element.readyState > 0)
                continue;
            var playing = !element.paused || element.__tolvaneWantsPlay === true;
            element.__tolvaneWantsPlay = false;
            element.load();
            if (playing) {
                var started = element.play();
                if (started && started.catch)
                    started.catch(function () {});
            }
        }
        var frames = doc.querySelectorAll('iframe,frame');
        for (var k = 0; k < frames.length; ++k) {
            // A frame sent to the medium itself.
            if (frames[k].hasAttribute('src') && names(frames[k].src)) {
                frames[k].src = frames[k].src;
                continue;
            }
            try {
                if (frames[k].contentDocument)
                    visit(frames[k].contentDocument);
            } catch (e) {}
        }
    }
    visit(document);
})(%1);)JS";

// A play asked of an element whose medium is still blocked (waiting for its verdict, the element holds
// MEDIA_ERR_SRC_NOT_SUPPORTED) is refused by the engine at once, without a trace: the wish is noted on the
// element, so that the load after the verdict plays it (kReloadMediaScript). A pause takes it back. The
// teacher's plays reach the other pages as such calls.
const char kMediaPlayIntentScript[] = R"JS((function () {
    'use strict';
    try {
        var proto = HTMLMediaElement.prototype;
        var play = proto.play;
        var pause = proto.pause;
        Object.defineProperty(proto, 'play', { configurable: false, writable: false, value: function () {
            if (this.error && this.error.code === 4)
                this.__tolvaneWantsPlay = true;
            return play.apply(this, arguments);
        } });
        Object.defineProperty(proto, 'pause', { configurable: false, writable: false, value: function () {
            this.__tolvaneWantsPlay = false;
            return pause.apply(this, arguments);
        } });
    } catch (e) {}
})();)JS";

QWebEngineScript mediaPlayIntentScript()
{
    QWebEngineScript script;
    script.setName(QStringLiteral("tolvane-media-play-intent"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(true);
    script.setSourceCode(QString::fromLatin1(kMediaPlayIntentScript));
    return script;
}

QWebEngineScript networkGuardScript()
{
    QWebEngineScript script;
    script.setName(QStringLiteral("tolvane-network-guard"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(true);
    script.setSourceCode(QString::fromLatin1(kNetworkGuardScript));
    return script;
}
} // namespace

QtCourseWebView::QtCourseWebView(QWidget* parent) : KLWebViewBase(parent)
{
    engineView = new QWebEngineView(this);
    bridge = new QtCourseWebViewHandler(this);
    channel = new QWebChannel(this);

    // A profile of our own (in memory), so the request rules bind this page only and not the
    // program's other web views.
    profile = new QWebEngineProfile(this);
    interceptor = new KLCourseUrlInterceptor(&policy, &mediaGate, profile);
    profile->setUrlRequestInterceptor(interceptor);
    engineView->setPage(new QWebEnginePage(profile, engineView));
    engineView->page()->scripts().insert(networkGuardScript());
    engineView->page()->scripts().insert(mediaPlayIntentScript());

    channel->registerObject(QStringLiteral("QtCourseWebViewHandler"), bridge);
    engineView->page()->setWebChannel(channel);

    engineView->resize(400, 300);
    engineView->page()->settings()->setAttribute(QWebEngineSettings::PluginsEnabled, true);
    // Media are started by the program's own play scripts (the teacher's plays, run on every
    // participant's page), never by a press in the page, which the engine would otherwise require.
    engineView->page()->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);

    connect(&mediaGate, &KLPageMediaGate::allowed, this,
            [this](const QString& path) { runJs(reloadMediaScript(path)); });
    connect(engineView, &QWebEngineView::renderProcessTerminated, this, &QtCourseWebView::onWebEngineViewCrash);
    connect(this, &KLWebViewBase::onPptInfo, this, [this] {
        pageReady = true;
        if (jumpPending) {
            jumpPending = false;
            gotoPageFrame(pendingPage, pendingFrame);
        }
    });
    connect(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraLiveUserJoin, this,
            &QtCourseWebView::onAgoraLiveUserJoin);
    connect(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraLiveUserLeave, this,
            &QtCourseWebView::onAgoraLiveUserLeave);
}

QtCourseWebView::~QtCourseWebView()
{
    // The page goes before its profile, and both before the policy the interceptor reads.
    delete engineView;
    engineView = nullptr;
    delete profile;
    profile = nullptr;
}

QString QtCourseWebView::reloadMediaScript(const QString& path)
{
    // The path as a script's string literal (a JSON array's one element).
    const QString literal = QString::fromUtf8(QJsonDocument(QJsonArray{path}).toJson(QJsonDocument::Compact));
    return QString::fromLatin1(kReloadMediaScript).arg(literal.mid(1).chopped(1));
}

QUrl QtCourseWebView::engineUrlFor(const QString& url)
{
    QString path;
    if (url.startsWith(kFilePrefix, Qt::CaseInsensitive))
        path = url.mid(kFilePrefix.size() - 1);
    else if (url.startsWith(QLatin1Char('/')))
        path = url;
    if (path.isEmpty())
        return QUrl(url, QUrl::TolerantMode);
    // "file:///" + "/home/..." gives more than one slash in front; the file name starts after them.
    int slashes = 0;
    while (slashes < path.size() && path.at(slashes) == QLatin1Char('/'))
        ++slashes;
    return QUrl::fromLocalFile(QLatin1Char('/') + path.mid(slashes));
}

void QtCourseWebView::loadUrl(const QString& url)
{
    this->url = url;
    // Jumps from now on are for the page asked for.
    pageReady = false;
    // Bound to this view: a view destroyed meanwhile loads nothing. Every pending timer loads what is
    // stored when it fires, so the last address given wins.
    QTimer::singleShot(kLoadDelayMs, this, [this] { loadStoredUrl(); });
}

bool QtCourseWebView::namesAPage(const QUrl& target)
{
    if (!target.isLocalFile())
        return true; // the request rules refuse it
    // "file:///" alone, or a folder: the engine would list the folder and make it, or the one above,
    // the package the page may read.
    const QFileInfo file(target.toLocalFile());
    return !file.fileName().isEmpty() && !file.isDir();
}

void QtCourseWebView::loadStoredUrl()
{
    const QUrl target = engineUrlFor(url);
    pageReady = false;
    if (!namesAPage(target)) {
        qInfo().noquote() << "courseware page: no page in" << url.left(300) << "- the page stays empty";
        policy.setPackageFolder(QString());
        mediaGate.setPackageFolder(QString());
        engineView->setUrl(QUrl(QStringLiteral("about:blank")));
        return;
    }
    const QString folder = target.isLocalFile() ? QFileInfo(target.toLocalFile()).absolutePath() : QString();
    policy.setPackageFolder(folder);
    mediaGate.setPackageFolder(folder);
    engineView->load(target);
}

void QtCourseWebView::reload()
{
    pageReady = false;
    engineView->reload();
}

void QtCourseWebView::gotoPrev()
{
    runJs(QStringLiteral("Presentation.Prev();"));
}

void QtCourseWebView::gotoNext()
{
    runJs(QStringLiteral("Presentation.Next();"));
}

void QtCourseWebView::gotoPageFrame(int page, int frame)
{
    if (!pageReady) {
        jumpPending = true;
        pendingPage = page;
        pendingFrame = frame;
        return;
    }
    // The player takes the step first, then the page.
    runJs(QStringLiteral("Presentation.JumpToAnim(%1,%2,1);").arg(frame).arg(page));
}

void QtCourseWebView::runJs(const QString& script)
{
    engineView->page()->runJavaScript(script);
}

int QtCourseWebView::getCurPage()
{
    return bridge->getCurPage();
}

int QtCourseWebView::getCurFrame()
{
    return bridge->getCurFrame();
}

int QtCourseWebView::getTotalPage()
{
    return bridge->getTotalPage();
}

QString QtCourseWebView::getUrl()
{
    return url;
}

void QtCourseWebView::onWebEngineViewCrash(QWebEnginePage::RenderProcessTerminationStatus status, int exitCode)
{
    Q_UNUSED(exitCode)
    if (status != QWebEnginePage::CrashedTerminationStatus && status != QWebEnginePage::KilledTerminationStatus)
        return;
    qInfo() << "webengine view crashed !";
    QTimer::singleShot(kCrashReloadDelayMs, this, [this] { reload(); });
}

bool QtCourseWebView::isRoomTeacher(int uid)
{
    // A room without a teacher yields a record of role -1 whose uid means nothing: it matches nobody.
    const KLAppUserInfo teacher = KLAppConfig::instance()->getRoomTeacher();
    return teacher.role == 0 && teacher.uid == uid;
}

void QtCourseWebView::onAgoraLiveUserJoin(int uid)
{
    if (isRoomTeacher(uid) && KLAppConfig::instance()->getSelfInfo().role != 0)
        engineView->setEnabled(false);
}

void QtCourseWebView::onAgoraLiveUserLeave(int uid)
{
    if (isRoomTeacher(uid))
        engineView->setEnabled(true);
}

void QtCourseWebView::resizeEvent(QResizeEvent* event)
{
    Q_UNUSED(event)
    const qreal ratio = KLConfig::devicePixelRatioF();
    engineView->resize(qRound(width() / ratio), qRound(height() / ratio));
}
