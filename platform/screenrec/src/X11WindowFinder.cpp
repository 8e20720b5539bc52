#include "X11WindowFinder.h"

#include "X11WindowLookup.h"

#include <xcb/xcb.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace {

struct ConnectionCloser
{
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// Whether the server can say which process made a window: it has X-Resource 1.2 (client ids came with
// it) and names this very process as the maker of this connection's own ids. A server that sees this
// process under another id (another pid namespace) or not as local cannot tell our windows either.
bool serverNamesOwners(xcb_connection_t* c, const X11WindowLookup& lookup)
{
    return lookup.namesCreators() &&
           lookup.creatorProcess(xcb_get_setup(c)->resource_id_base) == uint32_t(::getpid());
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
    const xcb_screen_t* screen = X11WindowLookup::screen(c.get(), screenNumber);
    if (screen == nullptr) {
        return Outcome::NoDisplay;
    }
    if (title.isEmpty()) {
        *target = Target{0, 0, 0, screen->width_in_pixels, screen->height_in_pixels, 0, 0};
        return Outcome::Found;
    }

    const X11WindowLookup lookup(c.get());
    if (!serverNamesOwners(c.get(), lookup)) {
        *target = Target{0, 0, 0, screen->width_in_pixels, screen->height_in_pixels, 0, 0};
        return Outcome::OwnerUnknown;
    }

    const uint32_t ownProgram = uint32_t(::getpid());
    // Of windows with the same parent the topmost wins. Only this program's windows count: any program may
    // title a window so, and a recording is uploaded. Windows that are not shown are looked through too, for
    // this program's hidden or minimised one: recorded (black until it is shown) rather than nothing.
    xcb_window_t shown = XCB_WINDOW_NONE;
    xcb_window_t hidden = XCB_WINDOW_NONE;
    lookup.walk(screen->root, X11WindowLookup::Walk::Everything, [&](xcb_window_t w, bool viewable) {
        const std::string name = lookup.title(w);
        if (QString::fromUtf8(name.data(), int(name.size())) != title || lookup.creatorProcess(w) != ownProgram) {
            return;
        }
        if (viewable) {
            shown = w;
        } else if (hidden == XCB_WINDOW_NONE) {
            hidden = w;
        }
    });
    const xcb_window_t match = shown != XCB_WINDOW_NONE ? shown : hidden;
    if (match == XCB_WINDOW_NONE) {
        return Outcome::NoWindow;
    }
    X11Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), match), nullptr));
    X11Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        c.get(), xcb_translate_coordinates(c.get(), match, screen->root, 0, 0), nullptr));
    if (!geometry || !origin) {
        return Outcome::NoWindow;
    }
    *target = Target{match, 0, 0, geometry->width, geometry->height, origin->dst_x, origin->dst_y};
    if (match == hidden) {
        return Outcome::NotShown;
    }
    // A shown window wholly off the screen is not taken for the one shown.
    const int left = std::max<int>(origin->dst_x, 0);
    const int top = std::max<int>(origin->dst_y, 0);
    const int right = std::min<int>(origin->dst_x + geometry->width, screen->width_in_pixels);
    const int bottom = std::min<int>(origin->dst_y + geometry->height, screen->height_in_pixels);
    if (right <= left || bottom <= top) {
        return Outcome::NoWindow;
    }
    return Outcome::Found;
}
