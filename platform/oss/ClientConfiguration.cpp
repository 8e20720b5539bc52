/*
 * Default configuration, with caFile taken from TOLVANE_OSS_CA_FILE when that is set.
 */
#include "ClientConfiguration.h"

#include <cstdlib>

namespace oss {

ClientConfiguration::ClientConfiguration()
{
    if (const char* ca = std::getenv("TOLVANE_OSS_CA_FILE")) {
        caFile = ca;
    }
}

} // namespace oss
