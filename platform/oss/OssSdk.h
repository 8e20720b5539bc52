#pragma once

#include "OssExport.h"

// Start-up and shut-down of the storage client library, once per process around its use: clients
// refuse every request while the library is not started. Calls nest; the library stays started until
// each InitializeSdk has its ShutdownSdk. Any thread.
namespace oss {

OSS_API void InitializeSdk();
OSS_API void ShutdownSdk();
OSS_API bool IsSdkInitialized();

} // namespace oss
