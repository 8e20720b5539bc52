#include "KLNetworkImagerViewer.h"

#include "KLConfig.h"
#include "KLHttpApi.h"
#include "KLHttpFileRequest.h"

#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

namespace {

// Downloads in flight by cache file, so that one file is never written by two downloads at once.
QHash<QString, QPointer<KLHttpFileRequest>>& inFlight()
{
    static QHash<QString, QPointer<KLHttpFileRequest>> downloads;
    return downloads;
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
    return !inFlight().value(cachePathFor(url)).isNull();
}

void KLNetworkImagerViewer::setNetworkUrl(const QString& url)
{
    m_networkUrl = url;
    if (url.isEmpty())
        return;
    m_localFile = cachePathFor(url);
    if (QFileInfo::exists(m_localFile)) {
        refresh();
        return;
    }
    QPointer<KLHttpFileRequest>& running = inFlight()[m_localFile];
    if (!running) {
        KLHttpFileRequest* request = KLHttpApi::downloadFile(url, m_localFile, 0);
        running = request;
        const QString path = m_localFile;
        connect(request, &KLHttpFileRequest::onFinish, request, [path, request] {
            auto it = inFlight().find(path);
            if (it != inFlight().end() && it.value() == request)
                inFlight().erase(it);
        });
    }
    connect(running.data(), &KLHttpFileRequest::onSuccess, this, &KLNetworkImagerViewer::onDownloadSuccess,
            Qt::UniqueConnection);
}

void KLNetworkImagerViewer::onDownloadSuccess(const QString& response)
{
    Q_UNUSED(response)
    refresh();
}

void KLNetworkImagerViewer::refresh()
{
    const QString picture = !m_localFile.isEmpty() && QFileInfo::exists(m_localFile) ? m_localFile : m_defaultUrl;
    setStyleSheet(QStringLiteral("border-image : url(%1);%2").arg(picture, m_extraStyle));
}
