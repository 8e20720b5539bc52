/*
 * Takes the courseware page's reports from the web channel, keeps their numbers and passes each
 * report on as a signal of the owning view. onPageInfo sends the totalPage kept from the last
 * onPptInfo, so a page report that comes before any ppt report carries a total of 0. Video and
 * audio reports reach the view kDelayedEmitMs later through a timer owned by the bridge.
 */
#include "QtCourseWebViewHandler.h"

#include "KLWebViewBase.h"

#include <QTimer>

namespace {
// A failed conversion yields 0, which is what the page's garbage must read as.
int readInt(const QString& text)
{
    return text.toInt(nullptr, 10);
}
} // namespace

QtCourseWebViewHandler::QtCourseWebViewHandler(KLWebViewBase* view) : QObject(view), view(view) {}

void QtCourseWebViewHandler::onPageInfo(const QString& strPage, const QString& strFrame)
{
    curPage = readInt(strPage);
    curFrame = readInt(strFrame);
    emit view->onPageInfo(totalPage, curPage, curFrame);
}

void QtCourseWebViewHandler::onPptInfo(const QString& strWidth, const QString& strHeight, const QString& strTotalPage)
{
    width = readInt(strWidth);
    height = readInt(strHeight);
    totalPage = readInt(strTotalPage);
    emit view->onPptInfo(width, height);
}

void QtCourseWebViewHandler::onPlayMedia(const QString& name, const QString& mediaType, const QString& isPaused)
{
    // The flag sent is true only when isPaused reads "false" in any letter case, such as "False";
    // any other text, the empty one included, is sent as false.
    Q_UNUSED(mediaType)
    emit view->onPlayMedia(name, isPaused.toUpper() == QLatin1String("FALSE"));
}

void QtCourseWebViewHandler::onVideoPlay(const QString& name, double x, double y, double w, double h)
{
    // Bound to the bridge: a bridge destroyed meanwhile (with its view) emits nothing.
    QTimer::singleShot(kDelayedEmitMs, this, [this, name, x, y, w, h] { emit view->onVideoPlay(name, x, y, w, h); });
}

void QtCourseWebViewHandler::onAudioPlay(const QString& name)
{
    QTimer::singleShot(kDelayedEmitMs, this, [this, name] { emit view->onAudioPlay(name); });
}
