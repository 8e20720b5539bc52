/*
 * Chooses and checks the address a package zip is downloaded from. resolve prefers zipUrl, putting
 * the chosen node's host in place of its own when zipUrl sits on the first node's host and the
 * chosen host is itself configured. Without a zipUrl it derives a ".zip" address from url. The
 * result must parse strictly, be https without user info and sit on a node host or the API host;
 * anything else gives an empty string.
 */
#include "KLMaterialAddress.h"

#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"

#include <QUrl>

namespace {

bool sameHost(const QString& a, const QString& b)
{
    // An empty host never matches, so an empty entry in a host list admits nothing.
    return !a.isEmpty() && a.compare(b, Qt::CaseInsensitive) == 0;
}

bool listedHost(const QString& host, const QStringList& hosts)
{
    for (const QString& each : hosts) {
        if (sameHost(host, each))
            return true;
    }
    return false;
}

} // namespace

QString KLMaterialAddress::resolve(const QString& zipUrl, const QString& url, const QString& acceUrl,
                                   const QStringList& nodeHosts, const QString& apiHost)
{
    QString address;
    if (!zipUrl.isEmpty()) {
        address = zipUrl;
        QUrl parsed(zipUrl, QUrl::StrictMode);
        if (!acceUrl.isEmpty() && !nodeHosts.isEmpty() && parsed.isValid() &&
            sameHost(parsed.host(), nodeHosts.first()) && listedHost(acceUrl, nodeHosts)) {
            parsed.setHost(acceUrl);
            address = parsed.toString(QUrl::FullyEncoded);
        }
    } else if (!url.isEmpty()) {
        const int slash = url.lastIndexOf(QLatin1Char('/'));
        address = (slash < 0 ? url : url.left(slash)) + QStringLiteral(".zip");
    } else {
        return QString();
    }

    const QUrl checked(address, QUrl::StrictMode);
    if (!checked.isValid() || checked.scheme() != QStringLiteral("https") || !checked.userInfo().isEmpty())
        return QString();
    QStringList allowed = nodeHosts;
    if (!apiHost.isEmpty())
        allowed << apiHost;
    if (!listedHost(checked.host(), allowed))
        return QString();
    return address;
}

QString KLMaterialAddress::resolve(const QString& zipUrl, const QString& url)
{
    return resolve(zipUrl, url, KLConfig::getIniValue(QStringLiteral("acceUrl")).toString(),
                   KLDeployConfig::current().downloadNodeHosts(), QUrl(KLHttpApi::getBaseUrl()).host());
}
