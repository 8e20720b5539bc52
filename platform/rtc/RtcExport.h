#pragma once

// Symbols of the media library that its users see. The public headers need nothing but the
// standard library, as a vendor SDK's would, so that either library can be linked in.
#if defined(RTC_STANDIN_LIBRARY)
#define RTC_STANDIN_EXPORT __attribute__((visibility("default")))
#else
#define RTC_STANDIN_EXPORT
#endif
