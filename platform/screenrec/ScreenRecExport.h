#pragma once

// Symbols of the screen-recording library that its users see. The public headers need nothing but
// the standard library, as the closed library's would, so that either one can be linked in.
#if defined(SCREENREC_STANDIN_LIBRARY)
#define SCREENREC_EXPORT __attribute__((visibility("default")))
#else
#define SCREENREC_EXPORT
#endif
