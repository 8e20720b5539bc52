#pragma once

#include "KLCourseUrlPolicy.h"
#include "KLPageMediaGate.h"
#include "KLWebViewBase.h"

#include <QString>
#include <QUrl>
#include <QWebEnginePage>

class QResizeEvent;
class QWebChannel;
class QWebEngineProfile;
class QWebEngineView;
class KLCourseUrlInterceptor;
class QtCourseWebViewHandler;

// The courseware page in an embedded web engine. The page talks back through a web channel on which
// the bridge is registered as "QtCourseWebViewHandler". Loads are delayed, the page is reloaded after
// its render process dies, and non-teachers get no input while the room's teacher is in the class.
//
// The page runs in a profile of this view's own whose request interceptor allows only the package's
// folder (the folder of the loaded page) and the program's "html" folder (KLCourseUrlPolicy). What that
// interceptor never sees (WebSocket, WebRTC, and workers that could open either) is taken from the page
// by a script that runs before the page's own in every frame. A package medium reaches the engine only
// once the media judge allowed it (KLPageMediaGate): the elements that name a medium blocked meanwhile
// are loaded again when it is allowed (and played on, when the page had started them); a refused one
// stays blocked.
//
// Main thread only. Owns the engine view, the bridge, the channel and the profile.
class QtCourseWebView : public KLWebViewBase
{
public:
    explicit QtCourseWebView(QWidget* parent = nullptr);
    ~QtCourseWebView() override;

    // The address is stored at once and loaded kLoadDelayMs later. A local path, or "file:///" followed
    // by a local path, is taken as a file name as it stands ("#", "?", "%" and spaces included). An
    // address that names a folder instead of a page loads an empty page.
    void loadUrl(const QString& url) override;
    void reload() override;
    void gotoPrev() override;
    void gotoNext() override;
    // Before the page has reported itself (onPptInfo) since its last load, the jump is kept and made
    // once it has; a later jump replaces a kept one.
    void gotoPageFrame(int page, int frame) override;
    void runJs(const QString& script) override;
    int getCurPage() override;
    int getCurFrame() override;
    int getTotalPage() override;
    QString getUrl() override;

    void onWebEngineViewCrash(QWebEnginePage::RenderProcessTerminationStatus status, int exitCode);
    void onAgoraLiveUserJoin(int uid);
    void onAgoraLiveUserLeave(int uid);

    // What loadUrl hands to the engine for a given text.
    static QUrl engineUrlFor(const QString& url);
    // False for an engine address that is a local folder ("file:///" alone among them): loading one
    // leaves the page empty and the page may read no package.
    static bool namesAPage(const QUrl& target);

    // The script that loads again the page's media elements (in every frame it can reach) that name the
    // local file path and have nothing loaded, playing on those the page had started, and the frames sent
    // to that file.
    static QString reloadMediaScript(const QString& path);

    static constexpr int kLoadDelayMs = 500;
    static constexpr int kCrashReloadDelayMs = 100;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void loadStoredUrl();
    static bool isRoomTeacher(int uid);

    QWebEngineView* engineView = nullptr;
    QtCourseWebViewHandler* bridge = nullptr;
    QWebChannel* channel = nullptr;
    QString url;
    // The page reported itself since it was last (re)loaded. A jump asked for before that would run in a
    // page without the player and be lost: the last one waits for the report instead.
    bool pageReady = false;
    bool jumpPending = false;
    int pendingPage = 0;
    int pendingFrame = 0;

    // Declared before the profile: the interceptor asks them until the profile is gone.
    KLCourseUrlPolicy policy;
    KLPageMediaGate mediaGate{this}; // a child, so the page's tests can find it
    QWebEngineProfile* profile = nullptr;
    KLCourseUrlInterceptor* interceptor = nullptr;
};
