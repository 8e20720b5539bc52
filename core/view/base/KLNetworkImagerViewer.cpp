/*
 * Shows a picture as a style-sheet border image, taken from a local file when it exists and from
 * the default address otherwise. setNetworkUrl checks the address against the deploy
 * configuration, maps it to a cache path, and starts or joins a download recorded in a shared
 * table keyed by that path. Each viewer that asked connects once to the request's success signal
 * and then refreshes its style sheet. The table entry is removed when the request finishes.
 */
#include "KLNetworkImagerViewer.h"

#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpFileRequest.h"

#include <QFileInfo>
#include <QHash>
#include <QPainter>
#include <QPointer>
#include <QRegularExpression>
#include <QStyleOption>
#include <QUrl>
#include <QtDebug>

namespace {

// Downloads in flight by cache file, so that one file is never written by two downloads at once.
QHash<QString, QPointer<KLHttpFileRequest>>& inFlight()
{
    // QPointer becomes null once a request object is deleted, so a stale entry reads as "not
    // downloading".
    static QHash<QString, QPointer<KLHttpFileRequest>> downloads;
    return downloads;
}

// The host name of a configured address, which may be a bare host ("cdn.example"), one with a port, or a
// whole address ("https://pics.example/base").
QString hostOf(const QString& address)
{
    const QString trimmed = address.trimmed();
    if (trimmed.isEmpty())
        return QString();
    // Without a scheme QUrl would not see a host, so one is prefixed. For example,
    // "cdn.example:8080" gives the host "cdn.example".
    const QUrl url(trimmed.contains(QLatin1String("://")) ? trimmed : QStringLiteral("https://") + trimmed);
    return url.host();
}

} // namespace

KLNetworkImagerViewer::KLNetworkImagerViewer(QWidget* parent) : QWidget(parent) {}

void KLNetworkImagerViewer::setDefaultUrl(const QString& url)
{
    m_defaultUrl = url;
    refresh();
}

QString KLNetworkImagerViewer::getUrl() const
{
    return m_networkUrl;
}

void KLNetworkImagerViewer::setLocalFilePath(const QString& path)
{
    m_localFile = path;
    refresh();
}

void KLNetworkImagerViewer::appendStyleCss(const QString& css)
{
    // Only stored; the text replaces any earlier one and is used the next time refresh builds the
    // style sheet.
    m_extraStyle = css;
}

QString KLNetworkImagerViewer::cachePathFor(const QString& url)
{
    // Keep a short alphanumeric suffix so the image reader can tell the format by name as well.
    QString suffix = QFileInfo(QUrl(url).path()).suffix();
    if (!QRegularExpression(QStringLiteral("^[A-Za-z0-9]{1,8}$")).match(suffix).hasMatch())
        suffix.clear();
    const QString name = KLConfig::toMD5(url) + (suffix.isEmpty() ? QString() : QStringLiteral(".") + suffix);
    return QStringLiteral("%1/%2").arg(KLConfig::tempPath(), name);
}

bool KLNetworkImagerViewer::isDownloading(const QString& url)
{
    // value() returns a null QPointer for an unknown path without inserting it into the table.
    return !inFlight().value(cachePathFor(url)).isNull();
}

bool KLNetworkImagerViewer::isAllowedAddress(const QString& url)
{
    const QUrl address(url, QUrl::StrictMode);
    if (!address.isValid() || address.scheme() != QLatin1String("https") || address.host().isEmpty() ||
        !address.userInfo().isEmpty())
        return false;
    const KLDeployConfig config = KLDeployConfig::current();
    QStringList hosts{hostOf(config.upyunPictureHost())};
    for (const QString& node : config.downloadNodeHosts())
        hosts << hostOf(node);
    for (const QString& host : qAsConst(hosts)) {
        // An empty configured host matches nothing, so an unset picture host allows no address.
        if (!host.isEmpty() && address.host().compare(host, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

void KLNetworkImagerViewer::setNetworkUrl(const QString& url)
{
    m_networkUrl = url;
    // The address is still recorded for getUrl(), but the picture stays as it was.
    if (url.isEmpty())
        return;
    if (!isAllowedAddress(url)) {
        // The address is a server text: not logged.
        qWarning() << "picture address refused: not https on a configured picture or download host";
        return;
    }
    // Set only after the address check passes, so a refused address keeps the previous file.
    m_localFile = cachePathFor(url);
    if (QFileInfo::exists(m_localFile)) {
        refresh();
        return;
    }
    // operator[] inserts a null entry for a new path. The reference then receives the new request.
    QPointer<KLHttpFileRequest>& running = inFlight()[m_localFile];
    if (!running) {
        KLHttpFileRequest* request = KLHttpApi::downloadFile(url, m_localFile, 0);
        running = request;
        const QString path = m_localFile;
        // The handler is owned by the request itself. It erases the entry only if it still names
        // this request, so a newer download for the same path is left alone.
        connect(request, &KLHttpFileRequest::onFinish, request, [path, request] {
            auto it = inFlight().find(path);
            if (it != inFlight().end() && it.value() == request)
                inFlight().erase(it);
        });
    }
    // UniqueConnection stops repeated calls with the same address from connecting this viewer
    // twice to a shared request.
    connect(running.data(), &KLHttpFileRequest::onSuccess, this, &KLNetworkImagerViewer::onDownloadSuccess,
            Qt::UniqueConnection);
}

void KLNetworkImagerViewer::onDownloadSuccess(const QString& response)
{
    Q_UNUSED(response)
    refresh();
}

void KLNetworkImagerViewer::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event)
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    // PE_Widget with the widget's style option is what draws the style-sheet background and border
    // image.
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

void KLNetworkImagerViewer::refresh()
{
    // Until the cached file exists, for example while a download runs, the default picture is
    // shown.
    const QString picture = !m_localFile.isEmpty() && QFileInfo::exists(m_localFile) ? m_localFile : m_defaultUrl;
    setStyleSheet(QStringLiteral("border-image : url(%1);%2").arg(picture, m_extraStyle));
}
