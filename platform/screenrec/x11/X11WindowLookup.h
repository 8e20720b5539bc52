#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

// The replies xcb hands over, which the caller frees with free().
struct X11ReplyFree
{
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using X11Reply = std::unique_ptr<T, X11ReplyFree>;

// What the screen recorder asks an X server about windows, for both the library's window finder and the
// guard's grabber: a window's title, the process that made it, and a walk through the window tree. It uses
// the caller's connection, which stays open while this is used; every call waits for the server's answers.
// One thread at a time.
class X11WindowLookup
{
public:
    enum class Walk
    {
        Everything, // every window, shown or not
        ShownOnly   // viewable windows only: one that is not viewable is skipped with all it holds
    };

    // Interns the atoms titles are read by and asks whether the server names the makers of windows.
    explicit X11WindowLookup(xcb_connection_t* connection);

    // The screen screenNumber of the connection (as xcb_connect() gave it); null when it has none.
    static const xcb_screen_t* screen(xcb_connection_t* connection, int screenNumber);

    // Whether the server can name the process that made a window: it has X-Resource 1.2 (client ids came
    // with it).
    bool namesCreators() const { return m_namesCreators; }

    // The window's _NET_WM_NAME or, without one, its WM_NAME, in UTF-8 (a Latin-1 WM_NAME converted);
    // empty when it has none. Titles longer than 64 KiB are cut.
    std::string title(xcb_window_t window) const;

    // The process of the client that made the X resource id (a window, or any id of a client's range), as
    // the server knows it through X-Resource; 0 when it cannot say (no extension, a client on another
    // machine, the client gone).
    uint32_t creatorProcess(uint32_t resource) const;

    // Calls visit with each window below root and whether it is viewable: depth first, children bottom
    // first (stacking order), so that of windows with one parent the topmost comes last. A window whose
    // attributes cannot be read (gone meanwhile) is not visited; Everything still looks below it.
    void walk(xcb_window_t root, Walk walk, const std::function<void(xcb_window_t window, bool viewable)>& visit) const;

private:
    xcb_connection_t* m_connection;
    xcb_atom_t m_netWmName = XCB_ATOM_NONE;
    xcb_atom_t m_utf8String = XCB_ATOM_NONE;
    bool m_namesCreators = false;
};
