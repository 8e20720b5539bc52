/*
 * Answers questions about windows through xcb on the caller's connection. The constructor interns
 * the title atoms and checks the X-Resource version once. title and creatorProcess each send one
 * or two requests and wait for them. walk keeps its own stack of windows still to look below; for
 * each, it asks for the children and then for all their attributes in one batch.
 */
#include "X11WindowLookup.h"

#include <xcb/res.h>

#include <cstring>
#include <iterator>
#include <vector>

namespace {

// Titles longer than this (in 4-byte units) are cut.
constexpr uint32_t kMaxTitleWords = 16384;

// only_if_exists is set, so no atom is created: a name the server does not know, or a failed
// request, gives XCB_ATOM_NONE, and title then reads only WM_NAME.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name)
{
    const auto cookie = xcb_intern_atom(c, 1, uint16_t(std::strlen(name)), name);
    X11Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Each byte below 0x80 is kept and any other becomes two bytes; for example 0xE9 gives 0xC3 (0xC0
// | 3) and 0xA9 (0x80 | 0x29), so the reserve covers the worst case of twice the length.
std::string latin1ToUtf8(const char* data, int length)
{
    std::string text;
    text.reserve(size_t(length) * 2);
    for (int i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (byte < 0x80) {
            text.push_back(char(byte));
        } else {
            text.push_back(char(0xC0 | (byte >> 6)));
            text.push_back(char(0x80 | (byte & 0x3F)));
        }
    }
    return text;
}

} // namespace

X11WindowLookup::X11WindowLookup(xcb_connection_t* connection) : m_connection(connection)
{
    m_netWmName = internAtom(m_connection, "_NET_WM_NAME");
    m_utf8String = internAtom(m_connection, "UTF8_STRING");
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(m_connection, &xcb_res_id);
    if (res != nullptr && res->present) {
        X11Reply<xcb_res_query_version_reply_t> version(
            xcb_res_query_version_reply(m_connection, xcb_res_query_version(m_connection, 1, 2), nullptr));
        // Version 1.2 or later counts, so 1.2 and 2.0 do and 1.1 does not; without the extension
        // or a reply it stays false.
        m_namesCreators =
            version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
    }
}

const xcb_screen_t* X11WindowLookup::screen(xcb_connection_t* connection, int screenNumber)
{
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // With two screens, screenNumber 2 steps past both and rem reaches 0, so null is returned.
    for (int i = 0; i < screenNumber && roots.rem > 0; ++i) {
        xcb_screen_next(&roots);
    }
    return roots.rem > 0 ? roots.data : nullptr;
}

std::string X11WindowLookup::title(xcb_window_t window) const
{
    if (m_netWmName != XCB_ATOM_NONE) {
        X11Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            m_connection,
            xcb_get_property(m_connection, 0, window, m_netWmName, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxTitleWords),
            nullptr));
        // Only 8-bit data is taken, of any type, as the bytes stand; otherwise WM_NAME is tried.
        if (reply && reply->type != XCB_ATOM_NONE && reply->format == 8) {
            return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                               size_t(xcb_get_property_value_length(reply.get())));
        }
    }
    X11Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        m_connection,
        xcb_get_property(m_connection, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxTitleWords),
        nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) {
        return std::string();
    }
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get());
    // WM_NAME is Latin-1 (STRING) unless a client set it as UTF-8.
    return reply->type == m_utf8String ? std::string(data, size_t(length)) : latin1ToUtf8(data, length);
}

uint32_t X11WindowLookup::creatorProcess(uint32_t resource) const
{
    if (!m_namesCreators) {
        return 0;
    }
    const xcb_res_client_id_spec_t spec{resource, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    X11Reply<xcb_res_query_client_ids_reply_t> reply(
        xcb_res_query_client_ids_reply(m_connection, xcb_res_query_client_ids(m_connection, 1, &spec), nullptr));
    if (!reply) {
        return 0;
    }
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
        // The reply may hold values of other kinds, so only one with the PID bit and exactly one
        // 32-bit value is returned.
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(it.data) == 1) {
            return *xcb_res_client_id_value_value(it.data);
        }
    }
    return 0;
}

void X11WindowLookup::walk(xcb_window_t root, Walk walk,
                           const std::function<void(xcb_window_t window, bool viewable)>& visit) const
{
    // Depth first: the window pushed last is looked at next.
    std::vector<xcb_window_t> pending{root};
    std::vector<xcb_get_window_attributes_cookie_t> attributeCookies;
    std::vector<xcb_window_t> below;
    while (!pending.empty()) {
        const xcb_window_t w = pending.back();
        pending.pop_back();
        X11Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, w), nullptr));
        if (!tree) {
            continue;
        }
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        // All the children's attributes asked for at once: one wait for the server, not one a child.
        attributeCookies.clear();
        for (int i = 0; i < count; ++i) {
            attributeCookies.push_back(xcb_get_window_attributes(m_connection, children[i]));
        }
        // Children come in stacking order, bottom first. With A below B, below is [A, B] and they
        // are pushed as B then A, so A is popped next and its subtree is looked through before
        // B's.
        below.clear();
        for (int i = 0; i < count; ++i) {
            X11Reply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(m_connection, attributeCookies[size_t(i)], nullptr));
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            // A child skipped here is not pushed, so nothing below it is looked at.
            if (walk == Walk::ShownOnly && !viewable) {
                continue;
            }
            below.push_back(children[i]);
            // A child is pushed even when its attributes could not be read, but it is visited only
            // with them. visit sees a parent's children all together, before any of their own
            // children.
            if (attributes) {
                visit(children[i], viewable);
            }
        }
        // Pushed topmost first so that they are visited bottom first.
        pending.insert(pending.end(), std::make_reverse_iterator(below.end()),
                       std::make_reverse_iterator(below.begin()));
    }
}
