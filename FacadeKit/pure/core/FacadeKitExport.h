#pragma once

#include <QtCore/qglobal.h>

// Symbols of libFacadeKit that its users see. Payload and subscription types are exported
// from every binary that instantiates them, so that one type identity holds process-wide.
#if defined(FACADEKIT_LIBRARY)
#define FACADEKIT_EXPORT Q_DECL_EXPORT
#else
#define FACADEKIT_EXPORT Q_DECL_IMPORT
#endif
