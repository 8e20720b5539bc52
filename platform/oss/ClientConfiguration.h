#pragma once

#include "OssExport.h"

#include <string>

namespace oss {

// How a client reaches the service. Default-constructed it fits the service as deployed.
class OSS_API ClientConfiguration
{
public:
    // Reads the extra CA file from TOLVANE_OSS_CA_FILE when that is set (HTTPS end points of a local
    // service whose certificate no system CA signs).
    ClientConfiguration();

    int connectTimeoutMs = 10000;
    // A request whose peer sends or takes nothing for this long fails.
    int idleTimeoutMs = 60000;
    // PEM file of extra CA certificates for https end points; empty: the system's.
    std::string caFile;
};

} // namespace oss
