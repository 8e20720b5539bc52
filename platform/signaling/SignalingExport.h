#pragma once

// Symbols of the signalling library that its users see. Kept free of Qt so that the public
// headers need nothing but the standard library, as a vendor SDK's would.
#if defined(SIGNALING_LIBRARY)
#define SIGNALING_EXPORT __attribute__((visibility("default")))
#else
#define SIGNALING_EXPORT
#endif
