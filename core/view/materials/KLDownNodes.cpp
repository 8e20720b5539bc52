/*
 * Builds the four download nodes by pairing fixed display names with the deployment's configured
 * hosts by position; a host the list lacks comes back empty through QStringList::value.
 */
#include "KLDownNodes.h"

#include "KLDeployConfig.h"

#include <QStringList>

QVector<KLDownNodes> KLDownNodes::configuredNodes()
{
    static const char* const kNames[] = {"China", "China ( Accelerate )", "China-Hokon", "China-Hokon ( Accelerate )"};
    const QStringList hosts = KLDeployConfig::current().downloadNodeHosts();
    QVector<KLDownNodes> nodes;
    for (int i = 0; i < 4; ++i) {
        nodes.append(KLDownNodes{QString::fromLatin1(kNames[i]), hosts.value(i)});
    }
    return nodes;
}
