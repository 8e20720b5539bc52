#pragma once

#include <QString>
#include <QUrl>

// The addresses the schedules open in the system's browser. Both come from the server or the
// configuration, so they open only as https with a host, and only on the hosts the program knows:
// a lesson's preview page on the school API's host (or the configured help host), the back-office
// course page on the configured back-office host. Main thread only (reads the configuration).
class KLScheduleLinks
{
public:
    // "http://" + host + url as the student list builds it, upgraded to https (the scheme only);
    // an invalid address when it is not allowed.
    static QUrl previewPage(const QString& previewUrl);
    // The back-office page of a teacher-course; invalid when no usable back-office host is configured.
    static QUrl backOfficeCourse(int tchCourseId);
    // https with a host, no user info.
    static bool isHttpsWithHost(const QUrl& url);
    // The hosts as tests and the configuration give them (host names of these addresses).
    static bool sameHost(const QUrl& url, const QString& address);
};
