#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// Finds what a recording shows on an X server: the top-level window with a given title, or the
// whole screen. Each lookup opens its own connection and closes it before returning; it never waits
// for anything but the server's answers.
class X11WindowFinder
{
public:
    enum class Outcome
    {
        Found,
        NoDisplay,
        NoWindow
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

    // The viewable window whose _NET_WM_NAME (or, without one, WM_NAME) is title (of several with one
    // parent, the topmost; a window of this process, by its _NET_WM_PID, before any other program's);
    // an empty title means the whole screen. A window wholly off the screen is
    // not found.
    Outcome find(const QString& title, Target* target) const;

private:
    QByteArray m_displayName;
};
