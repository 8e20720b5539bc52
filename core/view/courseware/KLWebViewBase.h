#pragma once

#include <QString>
#include <QWidget>

// The courseware page as the rest of the courseware side sees it: load, navigate and script the
// page, read the last page and step it reported. Everything the page reports arrives as the five
// signals below. Main thread only; the one implementation is QtCourseWebView.
class KLWebViewBase : public QWidget
{
    Q_OBJECT
public:
    explicit KLWebViewBase(QWidget* parent = nullptr);
    ~KLWebViewBase() override;

    // Remembers the address at once (getUrl) and loads it a little later.
    virtual void loadUrl(const QString& url) = 0;
    virtual void reload() = 0;
    virtual void gotoPrev() = 0;
    virtual void gotoNext() = 0;
    // Step `frame` of page `page`, counted as the page player counts them.
    virtual void gotoPageFrame(int page, int frame) = 0;
    // Runs a script in the page; its result and errors are not read.
    virtual void runJs(const QString& script) = 0;
    virtual int getCurPage() = 0;
    virtual int getCurFrame() = 0;
    virtual int getTotalPage() = 0;
    // The address last given to loadUrl, exactly as given.
    virtual QString getUrl() = 0;

signals:
    // totalPage: the last page count the page reported (0 before any).
    void onPageInfo(int totalPage, int page, int frame);
    void onPptInfo(int width, int height);
    // A media element of the page (by element id) started (true) or paused (false).
    void onPlayMedia(QString name, bool isPlaying);
    // A video element started at this rectangle, in pixels of the page view.
    void onVideoPlay(QString name, double x, double y, double w, double h);
    // An audio element of the page was pressed.
    void onAudioPlay(QString name);
};
