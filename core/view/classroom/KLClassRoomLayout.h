#pragma once

#include <QRect>
#include <QSize>
#include <QString>

// The classroom window's body arithmetic, kept apart from the widgets so it can be checked with plain
// numbers. Everything is in pixels. Stateless; any thread.
class KLClassRoomLayout
{
public:
    struct Sizes
    {
        int coursewareWidth = 0; // fixed width of the courseware column
        int wallWidth = 0;       // space handed to the video wall
        int wallHeight = 0;
    };

    // The body below a head bar of headHeight on a screen whose available area is available. The
    // courseware column takes a 4:3 share of the body height less 100; the wall gets what is left of the
    // width less 30, and the body height less 20. The window's own size does not enter. A screen too
    // small for the head gives zeros rather than negative sizes.
    static Sizes forScreen(const QRect& available, int headHeight);

    // The lesson clock: time since the scheduled start as "hh:mm:ss", wrapping after 24 hours;
    // "00:00:00" while the server time (nowMs 0) or the start is not known, and before the start.
    static QString clockText(qint64 nowMs, qint64 startMs);
};
