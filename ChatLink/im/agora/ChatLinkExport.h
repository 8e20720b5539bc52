#pragma once

#include <QtCore/qglobal.h>

// Symbols of libChatLink that its users see; everything else stays hidden.
#if defined(CHATLINK_LIBRARY)
#define CHATLINK_EXPORT Q_DECL_EXPORT
#else
#define CHATLINK_EXPORT Q_DECL_IMPORT
#endif
