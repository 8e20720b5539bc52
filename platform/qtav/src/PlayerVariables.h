#pragma once

#include <QtGlobal>

// With every player, Qt's GStreamer player also makes the outputs that draw into a native window (for a
// QVideoWidget or a window id), from the elements these variables name. Unset, on an X or Wayland display,
// it tries each video sink that can draw into a window until one starts; GStreamer's KMS sink looks for a
// DRM device, and where there is none (Xvfb, a container, a remote desktop) libdrm waits for one in a loop
// of short sleeps: seconds per output, on the thread that makes the player. Our players draw only into
// the surface they are handed, never into a window, so those outputs are made from an element that
// renders nowhere and is made without starting it. Should the element be missing, Qt makes no window
// output, still without trying any sink. A value the user set is kept.
//
// Set by the library as it is loaded, so the player processes it starts inherit them, and by a player
// process again for itself. Called before any other thread reads the environment (see fixPlayerVariables).
inline void fixWindowSinkVariables()
{
    for (const char* variable : {"QT_GSTREAMER_WINDOW_VIDEOSINK", "QT_GSTREAMER_WIDGET_VIDEOSINK"}) {
        if (qEnvironmentVariableIsEmpty(variable))
            qputenv(variable, "fakevideosink");
    }
}
