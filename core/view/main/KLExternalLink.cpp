/*
 * Runs every outside link through isOpenable before QDesktopServices is given it.
 */
#include "KLExternalLink.h"

#include <QDesktopServices>
#include <QtDebug>

bool KLExternalLink::isOpenable(const QUrl& url)
{
    // The scheme is compared in lower case, so "HTTPS" passes too.
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

bool KLExternalLink::open(const QString& link)
{
    // Strict parsing makes a malformed link invalid rather than repaired, so the check turns it
    // down.
    const QUrl url(link, QUrl::StrictMode);
    if (!isOpenable(url)) {
        qWarning() << "link not opened, only http and https links are:" << url.scheme();
        return false;
    }
    return QDesktopServices::openUrl(url);
}
