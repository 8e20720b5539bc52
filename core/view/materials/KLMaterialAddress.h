#pragma once

#include <QString>
#include <QStringList>

// Where a package zip is downloaded from, given the address reply of the school API. Only https
// addresses of the configured hosts are accepted; anything else gives an empty address.
class KLMaterialAddress
{
public:
    // zipUrl, url: the reply's "zipUrl" and "url". acceUrl: the chosen download node's host (the setting
    // "acceUrl"), which replaces the host of a zipUrl on the first node's host when it is a configured
    // node itself. nodeHosts: the download nodes' hosts, first one first; apiHost: the school API's host.
    // Without a zipUrl the address is url cut before its last "/" followed by ".zip".
    static QString resolve(const QString& zipUrl, const QString& url, const QString& acceUrl,
                           const QStringList& nodeHosts, const QString& apiHost);
    // The same with the program's configuration: "acceUrl" of config.ini, the hosts of deploy.json and
    // the school API's base address.
    static QString resolve(const QString& zipUrl, const QString& url);
};
