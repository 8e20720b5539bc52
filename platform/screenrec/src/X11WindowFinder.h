#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// Finds what a recording shows on an X server: this program's top-level window with a given title, or
// the whole screen. Each lookup opens its own connection and closes it before returning; it never waits
// for anything but the server's answers.
//
// A window is this program's only when the X server says so: its X-Resource extension names the process
// of the client that made the window. Titles and _NET_WM_PID are set by whoever likes, so another
// program's window is never taken for ours, whatever it claims.
class X11WindowFinder
{
public:
    enum class Outcome
    {
        Found,        // this program's window, shown (or the screen, for an empty title)
        NotShown,     // this program's window exists but is not shown (hidden, minimised): target is its size
        OwnerUnknown, // the server cannot say which program made a window: target is the screen's size,
                      // with no window
        NoDisplay,
        NoWindow // this program has no window of the title, shown or not (or its window is wholly off the
                 // screen)
    };

    // What to grab: a window (windowId non-zero) or the screen (windowId 0), its size in pixels (all of
    // it, also where it reaches past the screen's edge: its own picture is grabbed, not the screen's)
    // and where its top left corner is on the screen.
    struct Target
    {
        uint32_t windowId = 0;
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        int screenX = 0;
        int screenY = 0;
    };

    // displayName is an X display name as in DISPLAY (":0", ":99.0"); an empty one is no display.
    explicit X11WindowFinder(QByteArray displayName);

    // This program's window whose _NET_WM_NAME (or, without one, WM_NAME) is title: a viewable one if
    // there is (of several with one parent, the topmost), else one that is not shown; an empty title
    // means the whole screen. A viewable window wholly off the screen is not found.
    Outcome find(const QString& title, Target* target) const;

private:
    QByteArray m_displayName;
};
