#pragma once

#include <QString>
#include <QUrl>

// Opening a link from outside (an update address of the login reply, a help or back-office page) in the
// system's browser. Only http and https links with a host are opened: a file:, javascript: or custom
// scheme link from a server would otherwise start whatever the desktop binds to it. Main thread only.
class KLExternalLink
{
public:
    static bool isOpenable(const QUrl& url);
    // False, and nothing opened, for a link that is not openable or that the desktop refused.
    static bool open(const QString& link);
};
