/*
 * Turns a configured host value into the https address the classroom's Help button opens, picking
 * the back-office root for teachers and the help page for everyone else.
 */
#include "KLClassRoomHelpLink.h"

#include "KLDeployConfig.h"

QString KLClassRoomHelpLink::helpPagePath()
{
    return QStringLiteral("/web/question/help/index.html");
}

QUrl KLClassRoomHelpLink::forRole(int role, const KLDeployConfig& config)
{
    // Role 0 gets the back-office root "/"; any other role gets the help page path.
    if (role == 0)
        return httpsAddress(config.backOfficeHost(), QStringLiteral("/"));
    return httpsAddress(config.helpHost(), helpPagePath());
}

QUrl KLClassRoomHelpLink::httpsAddress(const QString& configured, const QString& path)
{
    const QString value = configured.trimmed();
    if (value.isEmpty())
        return QUrl();
    // A bare "host:port" would otherwise read as a URL whose scheme is the host name.
    const bool hasScheme = value.contains(QLatin1String("://"));
    QUrl url(hasScheme ? value : QStringLiteral("https://") + value, QUrl::StrictMode);
    if (!url.isValid())
        return QUrl();
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http"))
        url.setScheme(QStringLiteral("https"));
    else if (scheme != QLatin1String("https"))
        return QUrl();
    if (url.host().isEmpty())
        return QUrl();

    // Trailing slashes are cut first, so a base "/base/" joined with
    // "/web/question/help/index.html" gives "/base/web/question/help/index.html" with no double
    // slash.
    QString base = url.path();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    url.setPath(base + path);
    // Any configured query or fragment is dropped, so the joined path ends the address.
    url.setQuery(QString());
    url.setFragment(QString());
    if (!url.isValid())
        return QUrl();
    return url;
}
