#pragma once

#include <QtCore/qglobal.h>

// Symbols of libStageLink that its users see; everything else stays hidden.
#if defined(STAGELINK_LIBRARY)
#define STAGELINK_EXPORT Q_DECL_EXPORT
#else
#define STAGELINK_EXPORT Q_DECL_IMPORT
#endif
