#pragma once

#include <QObject>
#include <QString>

class KLWebViewBase;

// The object the courseware page calls through the web channel (registered as
// "QtCourseWebViewHandler"). It keeps the page's last reports and re-emits each one as a signal of
// the page view that owns it. Texts from the page are read as base-10 integers, anything else as 0.
//
// Only the five slots are visible to the page. Main thread only; the parent is the page view.
class QtCourseWebViewHandler : public QObject
{
    Q_OBJECT
public:
    explicit QtCourseWebViewHandler(KLWebViewBase* view);

    int getCurPage() const { return curPage; }
    int getCurFrame() const { return curFrame; }
    int getTotalPage() const { return totalPage; }

    // How long onVideoPlay and onAudioPlay wait before they reach the view.
    static constexpr int kDelayedEmitMs = 100;

public slots:
    void onPageInfo(const QString& strPage, const QString& strFrame);
    void onPptInfo(const QString& strWidth, const QString& strHeight, const QString& strTotalPage);
    void onPlayMedia(const QString& name, const QString& mediaType, const QString& isPaused);
    void onVideoPlay(const QString& name, double x, double y, double w, double h);
    void onAudioPlay(const QString& name);

private:
    KLWebViewBase* view;
    int width = 0;
    int height = 0;
    int totalPage = 0;
    int curPage = 0;
    int curFrame = 0;
};
