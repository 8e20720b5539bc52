#include "X11WindowFinder.h"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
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

// The process of the client that made the X resource id (a window, or any id of a client's range), as the
// server knows it through X-Resource; 0 when it cannot say (no extension, a client on another machine,
// the client gone).
uint32_t creatorProcess(xcb_connection_t* c, uint32_t resource)
{
    const xcb_res_client_id_spec_t spec{resource, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    XcbReply<xcb_res_query_client_ids_reply_t> reply(
        xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
    if (!reply) {
        return 0;
    }
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(it.data) == 1) {
            return *xcb_res_client_id_value_value(it.data);
        }
    }
    return 0;
}

// Whether the server can say which process made a window: it has X-Resource 1.2 (client ids came with
// it) and names this very process as the maker of this connection's own ids. A server that sees this
// process under another id (another pid namespace) or not as local cannot tell our windows either.
bool serverNamesOwners(xcb_connection_t* c)
{
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_res_id);
    if (extension == nullptr || !extension->present) {
        return false;
    }
    XcbReply<xcb_res_query_version_reply_t> version(
        xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
    if (!version || (version->server_major == 1 && version->server_minor < 2) || version->server_major < 1) {
        return false;
    }
    return creatorProcess(c, xcb_get_setup(c)->resource_id_base) == uint32_t(::getpid());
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

    if (!serverNamesOwners(c.get())) {
        *target = Target{0, 0, 0, screen->width_in_pixels, screen->height_in_pixels, 0, 0};
        return Outcome::OwnerUnknown;
    }

    const xcb_atom_t netWmName = internAtom(c.get(), "_NET_WM_NAME");
    const xcb_atom_t utf8String = internAtom(c.get(), "UTF8_STRING");
    const uint32_t ownProgram = uint32_t(::getpid());
    // Depth first, children in stacking order (bottom first), so that of windows with the same parent
    // the topmost wins. Only this program's windows count: any program may title a window so, and a
    // recording is uploaded. Windows that are not shown are looked through too, for this program's
    // hidden or minimised one: recorded (black until it is shown) rather than nothing.
    xcb_window_t shown = XCB_WINDOW_NONE;
    xcb_window_t hidden = XCB_WINDOW_NONE;
    std::vector<xcb_window_t> pending{screen->root};
    std::vector<xcb_get_window_attributes_cookie_t> attributeCookies;
    while (!pending.empty()) {
        const xcb_window_t w = pending.back();
        pending.pop_back();
        XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), w), nullptr));
        if (!tree) {
            continue;
        }
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        attributeCookies.clear();
        for (int i = 0; i < count; ++i) {
            attributeCookies.push_back(xcb_get_window_attributes(c.get(), children[i]));
        }
        for (int i = 0; i < count; ++i) {
            XcbReply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(c.get(), attributeCookies[size_t(i)], nullptr));
            if (!attributes || windowTitle(c.get(), children[i], netWmName, utf8String) != title ||
                creatorProcess(c.get(), children[i]) != ownProgram) {
                continue;
            }
            if (attributes->map_state == XCB_MAP_STATE_VIEWABLE) {
                shown = children[i];
            } else if (hidden == XCB_WINDOW_NONE) {
                hidden = children[i];
            }
        }
        // Pushed topmost first so that they are visited bottom first.
        pending.insert(pending.end(), std::make_reverse_iterator(children + count),
                       std::make_reverse_iterator(children));
    }
    const xcb_window_t match = shown != XCB_WINDOW_NONE ? shown : hidden;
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
