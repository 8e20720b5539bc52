#include "X11WindowFinder.h"

#include <xcb/xcb.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace {

struct FreeDeleter
{
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using XcbReply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionCloser
{
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

xcb_atom_t internAtom(xcb_connection_t* c, const char* name)
{
    const auto cookie = xcb_intern_atom(c, 1, static_cast<uint16_t>(qstrlen(name)), name);
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The window's title, or a null string when it has none. Titles longer than 64 KiB are cut.
QString windowTitle(xcb_connection_t* c, xcb_window_t w, xcb_atom_t netWmName, xcb_atom_t utf8String)
{
    const uint32_t maxWords = 16384;
    if (netWmName != XCB_ATOM_NONE) {
        const auto cookie = xcb_get_property(c, 0, w, netWmName, XCB_GET_PROPERTY_TYPE_ANY, 0, maxWords);
        XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
        if (reply && reply->type != XCB_ATOM_NONE && reply->format == 8) {
            const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
            return QString::fromUtf8(data, xcb_get_property_value_length(reply.get()));
        }
    }
    const auto cookie = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, maxWords);
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) {
        return QString();
    }
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get());
    // WM_NAME is Latin-1 (STRING) unless a client set it as UTF-8.
    return reply->type == utf8String ? QString::fromUtf8(data, length) : QString::fromLatin1(data, length);
}

// The process id the window's program gives it (_NET_WM_PID), or 0.
uint32_t windowProgram(xcb_connection_t* c, xcb_window_t w, xcb_atom_t netWmPid)
{
    if (netWmPid == XCB_ATOM_NONE) {
        return 0;
    }
    XcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, netWmPid, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) {
        return 0;
    }
    return *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
}

bool isViewable(xcb_connection_t* c, xcb_window_t w)
{
    XcbReply<xcb_get_window_attributes_reply_t> reply(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

} // namespace

X11WindowFinder::X11WindowFinder(QByteArray displayName) : m_displayName(std::move(displayName)) {}

X11WindowFinder::Outcome X11WindowFinder::find(const QString& title, Target* target) const
{
    if (m_displayName.isEmpty()) {
        return Outcome::NoDisplay;
    }
    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, ConnectionCloser> c(xcb_connect(m_displayName.constData(), &screenNumber));
    if (!c || xcb_connection_has_error(c.get())) {
        return Outcome::NoDisplay;
    }
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < screenNumber && roots.rem > 0; ++i) {
        xcb_screen_next(&roots);
    }
    if (roots.rem <= 0) {
        return Outcome::NoDisplay;
    }
    const xcb_screen_t* screen = roots.data;
    if (title.isEmpty()) {
        *target = Target{0, 0, 0, screen->width_in_pixels, screen->height_in_pixels, 0, 0};
        return Outcome::Found;
    }

    const xcb_atom_t netWmName = internAtom(c.get(), "_NET_WM_NAME");
    const xcb_atom_t utf8String = internAtom(c.get(), "UTF8_STRING");
    const xcb_atom_t netWmPid = internAtom(c.get(), "_NET_WM_PID");
    const uint32_t ownProgram = uint32_t(::getpid());
    // Depth first, children in stacking order (bottom first), so that of windows with the same parent
    // the topmost wins. Unviewable windows are skipped with their subtrees: nothing of them can be grabbed.
    // A window of this very program wins over any other's of the same title: any program may name a
    // window so, and a recording is uploaded. Another program's is taken only when this one shows none
    // (a recorder asked to record a window it does not show itself).
    xcb_window_t match = XCB_WINDOW_NONE;
    xcb_window_t ownMatch = XCB_WINDOW_NONE;
    std::vector<xcb_window_t> pending{screen->root};
    while (!pending.empty()) {
        const xcb_window_t w = pending.back();
        pending.pop_back();
        XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), w), nullptr));
        if (!tree) {
            continue;
        }
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        std::vector<xcb_window_t> viewable;
        for (int i = 0; i < count; ++i) {
            if (isViewable(c.get(), children[i])) {
                viewable.push_back(children[i]);
                if (windowTitle(c.get(), children[i], netWmName, utf8String) == title) {
                    match = children[i];
                    if (windowProgram(c.get(), children[i], netWmPid) == ownProgram) {
                        ownMatch = children[i];
                    }
                }
            }
        }
        // Pushed topmost first so that they are visited bottom first.
        pending.insert(pending.end(), viewable.rbegin(), viewable.rend());
    }
    if (ownMatch != XCB_WINDOW_NONE) {
        match = ownMatch;
    }
    if (match == XCB_WINDOW_NONE) {
        return Outcome::NoWindow;
    }
    XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), match), nullptr));
    XcbReply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        c.get(), xcb_translate_coordinates(c.get(), match, screen->root, 0, 0), nullptr));
    if (!geometry || !origin) {
        return Outcome::NoWindow;
    }
    // A window wholly off the screen is not taken for the one shown.
    const int left = std::max<int>(origin->dst_x, 0);
    const int top = std::max<int>(origin->dst_y, 0);
    const int right = std::min<int>(origin->dst_x + geometry->width, screen->width_in_pixels);
    const int bottom = std::min<int>(origin->dst_y + geometry->height, screen->height_in_pixels);
    if (right <= left || bottom <= top) {
        return Outcome::NoWindow;
    }
    *target = Target{match, 0, 0, geometry->width, geometry->height, origin->dst_x, origin->dst_y};
    return Outcome::Found;
}
