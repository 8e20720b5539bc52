#pragma once

#include <QString>
#include <QVector>

// One courseware download node the user can choose: the name shown in the node box and the storage
// host that replaces the package address's own host. A plain value.
struct KLDownNodes
{
    QString name;
    QString host; // empty when the deployment does not configure this node

    // The four nodes in the order of the node box: "China", "China ( Accelerate )", "China-Hokon",
    // "China-Hokon ( Accelerate )". Their hosts are the deployment's "downloadNodeHosts", by position;
    // the first is the host the material manager looks for in a package address. Any thread.
    static QVector<KLDownNodes> configuredNodes();
    // Index of the node that teachers start on when they have not chosen one.
    static constexpr int kTeacherDefaultIndex = 3;
};
