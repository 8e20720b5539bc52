/*
 * Builds and checks the addresses the schedules open in the browser. A preview address is upgraded
 * to https and kept only when its host matches the API base host or the help host. The back-office
 * address is assembled from the configured host with a fixed path and query. Any result that fails
 * the https-with-host check comes back as an invalid QUrl.
 */
#include "KLScheduleLinks.h"

#include "KLDeployConfig.h"
#include "KLHttpApi.h"

namespace {

QUrl upgraded(const QString& text)
{
    QUrl url = QUrl::fromUserInput(text);
    // Only the scheme changes; host, port, path and query stay as given.
    if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0)
        url.setScheme(QStringLiteral("https"));
    return url;
}

QString hostOf(const QString& address)
{
    QUrl url(address);
    if (url.host().isEmpty())
        url = QUrl(QStringLiteral("https://") + address);
    return url.host();
}

} // namespace

bool KLScheduleLinks::isHttpsWithHost(const QUrl& url)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() && url.userInfo().isEmpty();
}

bool KLScheduleLinks::sameHost(const QUrl& url, const QString& address)
{
    const QString host = hostOf(address);
    // An address with no usable host never matches, even against a URL whose host is also empty.
    return !host.isEmpty() && url.host().compare(host, Qt::CaseInsensitive) == 0;
}

QUrl KLScheduleLinks::previewPage(const QString& previewUrl)
{
    const QUrl url = upgraded(previewUrl);
    if (!isHttpsWithHost(url))
        return QUrl();
    if (sameHost(url, KLHttpApi::getBaseUrl()) || sameHost(url, KLDeployConfig::current().helpHost()))
        return url;
    return QUrl();
}

QUrl KLScheduleLinks::backOfficeCourse(int tchCourseId)
{
    const QString address = KLDeployConfig::current().backOfficeHost();
    const QUrl base(address.contains(QLatin1String("://")) ? address : QStringLiteral("https://") + address);
    if (base.host().isEmpty())
        return QUrl();
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(base.host());
    url.setPort(base.port());
    url.setPath(QStringLiteral("/teacherCourse/regularCourse.htm"));
    url.setQuery(QStringLiteral("teacherCourseId=%1&subject=regularEnglish").arg(tchCourseId));
    return isHttpsWithHost(url) ? url : QUrl();
}
