#pragma once

#include <QString>
#include <QUrl>

class KLDeployConfig;

// Where the classroom's Help button leads: students and staff to the help page under the configured help
// host, teachers to the root of the configured news / back-office address. Both come from the deployment
// configuration and are opened only as https: a configured http address is taken with its scheme changed,
// any other scheme, a missing host or an empty value gives no address at all. Stateless; any thread.
class KLClassRoomHelpLink
{
public:
    // The path of the students' help page below the help host.
    static QString helpPagePath();

    // role: 0 teacher, anything else student or staff. An empty (invalid) URL when nothing may be opened.
    static QUrl forRole(int role, const KLDeployConfig& config);

    // configured: "host[:port][/base]" or a full http(s) address; path is appended below its own path.
    static QUrl httpsAddress(const QString& configured, const QString& path);
};
