#pragma once

// Symbols of the player library that its users see. Built hidden by default, like the rest of the
// project, so only what is marked here is part of the library's interface.
#if defined(QTAV_STANDIN_LIBRARY)
#define QTAV_EXPORT __attribute__((visibility("default")))
#else
#define QTAV_EXPORT
#endif
