#pragma once

#include "QtAVExport.h"

// Process-wide settings of the player library and the constants its callers pass.
namespace QtAV {

// How much the library itself logs (category "tolvane.qtav"). Everything is logged until
// setLogLevel(LogOff); LogAll turns it back on.
enum LogLevel
{
    LogOff = 0,
    LogAll = 1
};

// Any thread; takes effect for every player of the process at once.
QTAV_EXPORT void setLogLevel(LogLevel level);

// What a player does with its picture when a file plays to its end: by default the renderer is
// cleared to black; with KeepDisplay the last frame stays painted until the next file plays or the
// player is stopped by a call.
enum MediaEndAction
{
    MediaEndAction_Default = 0,
    MediaEndAction_KeepDisplay = 1
};

// Kinds of renderer VideoRenderer::create makes.
enum VideoRendererId
{
    VideoRendererId_Widget = 1
};

} // namespace QtAV
