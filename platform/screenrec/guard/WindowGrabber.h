#pragma once

#include "X11WindowLookup.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

// Takes pictures of one X window from its own off-screen picture (the Composite extension: the window is
// redirected automatically and its pixmap named, again after each resize, border change, reparent or map,
// as the pixmap then changes), so that windows over it, its place on the screen and the screen's edges do not matter; or of
// the whole screen (the root window). A new pixmap starts as a copy of the screen where the window is
// (what covers it or lies behind it), so it is not taken until the window has drawn all of it again: the
// window is asked to (its whole area exposed) and the Damage extension tells when it has. The one
// exception is the window as the grab finds it at the start, already shown: its pixmap is made then, with
// the server held, from what the screen shows of it, which is its own picture where nothing covers it and
// it lies on the screen; that part is taken at once (the rest black) until the window has drawn all of
// itself, so the recording shows the window from its first frame without waiting for its program. Of a
// shaped window only what lies in its shape (bounding and clip) is ever taken, the rest black: its pixmap
// there holds what lay under it, which it never draws over. Only
// windows the recording program made are taken (the X server's X-Resource extension names the process of
// the client that made a window; a title or _NET_WM_PID is set by whoever likes): until one of them is
// shown the frame stays black. Pictures of
// come through one MIT-SHM segment (plain GetImage where the
// server has none) and are fitted into a frame of a size fixed at the start: taken as they are when the
// sizes agree, else scaled keeping their proportions and centred on black; the frame is kept in the
// encoder's pixel format (I420: planes of Y, then U and V at half the size each way), converted with
// libyuv, which carries half the bytes of the pictures' four a pixel to the encoder and spares it the
// conversion. A window that goes away is
// looked for again by its title. Single-threaded; every call waits for the server's answers.
//
// Once a window's picture is in the frame whole, only what it drew since (the Damage extension's bounding
// box of it) is taken and converted again, and nothing at all while it draws nothing: the frame then holds
// the window's picture of now as it is. (A whole picture is taken again after each new pixmap, and for a
// picture that is scaled into the frame.)
class WindowGrabber
{
public:
    enum class Picture
    {
        Fresh, // the frame holds the window's picture of now
        Held   // no picture could be taken (the window is not shown, gone, or the display is lost): the
               // frame is as it was
    };

    WindowGrabber() = default;
    ~WindowGrabber();
    WindowGrabber(const WindowGrabber&) = delete;
    WindowGrabber& operator=(const WindowGrabber&) = delete;

    // The process whose windows are grabbed (the recording program); none before this is called. Call
    // before open().
    void setProgram(uint32_t processId) { m_program = processId; }

    // Connects to displayName (DISPLAY's form); window 0 with an empty title means the whole screen. The
    // title (UTF-8) finds the program's window (again) where window is 0, not the program's, or gone;
    // frames are frameWidth x frameHeight pixels (even numbers), black until the first picture. False when
    // the display cannot be reached (the frame then stays black).
    bool open(const char* displayName, uint32_t window, std::string titleUtf8, int frameWidth, int frameHeight);

    // Takes the window's picture of now into the frame. nowMs is a monotonic clock, for pacing the search
    // for a window that is gone.
    Picture grab(long long nowMs);

    // The frame in I420 (frameBytes()): the last picture taken, or black. Changes only in grab().
    const uint8_t* frame() const { return m_i420.data(); }
    size_t frameBytes() const { return m_i420.size(); }

    // Whether the pictures of a window come from its own pixmap (false without Composite: the window is
    // then never grabbed, lest what covers it be taken).
    bool composited() const { return m_composited; }
    uint32_t window() const { return m_window; }

private:
    // A rectangle of pixels, right and bottom excluded.
    struct Rect
    {
        int left = 0;
        int top = 0;
        int right = 0;
        int bottom = 0;
        bool empty() const { return right <= left || bottom <= top; }
        // Grows to the bounding box of this and more; an empty one becomes more.
        void grow(const Rect& more);
    };

    bool ensureSegment(size_t bytes);
    void releaseSegment();
    void releasePixmap();
    // The window's attributes and geometry, asked for together; null where the window is gone.
    void readWindow(uint32_t window, X11Reply<xcb_get_window_attributes_reply_t>* attributes,
                    X11Reply<xcb_get_geometry_reply_t>* geometry);
    // Starts following window (redirects it); 0 forgets the one followed.
    void follow(uint32_t window);
    // The viewable window titled m_title that the program made, topmost of those with one parent; 0 when
    // none.
    uint32_t findByTitle();
    // The pixels of drawable's area at x, y (width x height, four bytes a pixel, rows one after another).
    bool fetch(uint32_t drawable, int x, int y, int width, int height, const uint8_t** pixels);
    // Names the window's pixmap of now (its inside width x height, within a border as wide as border) and
    // asks the window to draw all of it.
    bool namePixmap(int width, int height, int border);
    // What the window drew counts from here on, and it is asked to draw all of itself.
    void redrawWhole();
    // Reads the window's shape (what its bounding and clip shapes both hold, within its inside).
    void readShape();
    // Starts following window as it is shown at the start: with the server held, the part of it that the
    // screen shows (nothing over it, on the screen) is found, the window redirected and its new pixmap,
    // a copy of the screen there, named; that part of it counts as drawn. False when the window is not
    // shown (it is then followed as any other).
    bool followShown(uint32_t window);
    // The part of the window, in its own coordinates, that the screen shows now (nothing of another
    // window over it, inside the screen and its parents); empty when none or not shown.
    std::vector<Rect> shownPart(uint32_t window, int width, int height);
    // Blacks out the pixels of a picture of the window's part at left, top (width x height) that lie outside
    // kept (in the window's coordinates).
    static void keepOnly(uint8_t* pixels, int left, int top, int width, int height, const std::vector<Rect>& kept);
    // Whether what the window drew since its pixmap was named holds all of its shape.
    bool drawnCoversShape() const;
    void fit(const uint8_t* pixels, int width, int height);
    // Puts the pixels of the part of a frame-sized picture at x, y (even) into the frame.
    void fitPart(const uint8_t* pixels, int x, int y, int width, int height);
    // Takes into the frame what changed in the window's pixmap since its last picture: all of it the
    // first time, then the part it drew since (nothing when it drew nothing).
    bool takeChanges();
    void drainEvents();

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
    bool m_wholeScreen = false;
    bool m_composited = false;
    bool m_shm = false;
    std::string m_title;
    // Titles and the process that made a window (X-Resource), once the display is open.
    std::optional<X11WindowLookup> m_lookup;
    // The recording program: another program's window is never taken, whatever its title.
    uint32_t m_program = 0;
    uint32_t m_window = 0;
    uint32_t m_pixmap = 0;
    // Damage on the window: the part it drew since its pixmap was named (a bounding box), and whether
    // that is all of it.
    uint8_t m_damageEvent = 0;
    uint32_t m_damage = 0;
    uint64_t m_damageFromSequence = 0;
    Rect m_drawn;
    bool m_drawnWhole = false;
    // What the window drew since its last picture was taken (a bounding box), and whether the frame holds
    // the whole of the pixmap's picture as of then.
    Rect m_changed;
    bool m_frameHoldsPixmap = false;
    // Of the pixmap named at the start: the part taken from the screen, shown until it is drawn whole.
    std::vector<Rect> m_shown;
    // The window's inside, in its pixmap, which holds its border too: the window's coordinates (those of
    // Damage, its shape and the part shown) are the pixmap's less the border.
    int m_pixmapWidth = 0;
    int m_pixmapHeight = 0;
    int m_border = 0;
    // The window gave up the pixmap named (it was mapped again, reparented, or its size or border changed):
    // named again on the next grab.
    bool m_pixmapStale = false;
    // The window's own shape (the Shape extension): its pixmap outside it holds what lay under the window
    // when the pixmap was made, never taken. Whole (m_shaped false) without the extension or a shape; when
    // shaped, the bounding box of it, which Damage must cover for the window to count as drawn whole.
    uint8_t m_shapeEvent = 0;
    bool m_shapeExtension = false;
    bool m_shaped = false;
    std::vector<Rect> m_shape;
    Rect m_shapeBox;
    long long m_nextSearchMs = 0;

    uint32_t m_segment = 0;
    int m_segmentId = -1;
    uint8_t* m_segmentData = nullptr;
    size_t m_segmentBytes = 0;
    // Without MIT-SHM: the last GetImage reply, freed on the next.
    void* m_imageReply = nullptr;

    int m_frameWidth = 0;
    int m_frameHeight = 0;
    // A picture scaled to the frame's size (four bytes a pixel), and the frame.
    std::vector<uint8_t> m_scaled;
    std::vector<uint8_t> m_i420;
    // The scaling of the last picture that did not fit as it was: its size, where it goes in the frame,
    // and the source column and row of each frame column and row it covers.
    int m_fitWidth = -1;
    int m_fitHeight = -1;
    int m_fitX = 0;
    int m_fitY = 0;
    int m_fitColumns = 0;
    int m_fitRows = 0;
    std::vector<int> m_sourceColumn;
    std::vector<int> m_sourceRow;
};
