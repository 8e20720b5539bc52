#include "WindowGrabber.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shape.h>
#include <xcb/shm.h>

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

template <typename T> using Reply = X11Reply<T>;

// The largest picture taken: a window bigger than this (8K) is held, not grabbed.
constexpr size_t kMaxPictureBytes = size_t(7680) * 4320 * 4;
// How often a window that is gone (or not shown) is looked for again by its title.
constexpr long long kSearchIntervalMs = 500;
// rects less cut.
template <typename Rect> void subtract(std::vector<Rect>* rects, const Rect& cut)
{
    std::vector<Rect> kept;
    for (const Rect& r : *rects) {
        if (cut.right <= r.left || cut.left >= r.right || cut.bottom <= r.top || cut.top >= r.bottom) {
            kept.push_back(r);
            continue;
        }
        // Above, below, then left and right of the cut, within r.
        const int top = std::max(r.top, cut.top);
        const int bottom = std::min(r.bottom, cut.bottom);
        if (r.top < cut.top)
            kept.push_back({r.left, r.top, r.right, cut.top});
        if (cut.bottom < r.bottom)
            kept.push_back({r.left, cut.bottom, r.right, r.bottom});
        if (r.left < cut.left)
            kept.push_back({r.left, top, cut.left, bottom});
        if (cut.right < r.right)
            kept.push_back({cut.right, top, r.right, bottom});
    }
    *rects = std::move(kept);
}

template <typename Rect> void clip(std::vector<Rect>* rects, const Rect& to)
{
    std::vector<Rect> kept;
    for (Rect r : *rects) {
        r.left = std::max(r.left, to.left);
        r.top = std::max(r.top, to.top);
        r.right = std::min(r.right, to.right);
        r.bottom = std::min(r.bottom, to.bottom);
        if (!r.empty())
            kept.push_back(r);
    }
    *rects = std::move(kept);
}

// Bits per pixel of the server's pictures of depth; 0 when it has none.
int bitsPerPixel(xcb_connection_t* c, uint8_t depth)
{
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_format_t* formats = xcb_setup_pixmap_formats(setup);
    for (int i = 0; i < xcb_setup_pixmap_formats_length(setup); ++i) {
        if (formats[i].depth == depth) {
            return formats[i].bits_per_pixel;
        }
    }
    return 0;
}

} // namespace

void WindowGrabber::Rect::grow(const Rect& more)
{
    if (empty()) {
        *this = more;
        return;
    }
    left = std::min(left, more.left);
    top = std::min(top, more.top);
    right = std::max(right, more.right);
    bottom = std::max(bottom, more.bottom);
}

WindowGrabber::~WindowGrabber()
{
    releasePixmap();
    releaseSegment();
    std::free(m_imageReply);
    if (m_connection != nullptr) {
        xcb_disconnect(m_connection);
    }
}

bool WindowGrabber::open(const char* displayName, uint32_t window, std::string titleUtf8, int frameWidth,
                         int frameHeight)
{
    m_frameWidth = frameWidth;
    m_frameHeight = frameHeight;
    const size_t pixels = size_t(frameWidth) * size_t(frameHeight);
    m_scaled.assign(pixels * 4, 0);
    // Black: Y 16 (video range), U and V 128.
    m_i420.assign(pixels + pixels / 2, 128);
    std::memset(m_i420.data(), 16, pixels);
    int screenNumber = 0;
    m_connection = xcb_connect(displayName, &screenNumber);
    if (xcb_connection_has_error(m_connection)) {
        return false;
    }
    // Programs the guard starts do not inherit the connection.
    ::fcntl(xcb_get_file_descriptor(m_connection), F_SETFD, FD_CLOEXEC);
    const xcb_screen_t* screen = X11WindowLookup::screen(m_connection, screenNumber);
    if (screen == nullptr) {
        return false;
    }
    m_root = screen->root;
    m_title = std::move(titleUtf8);
    m_sourceColumn.assign(size_t(frameWidth), 0);
    m_sourceRow.assign(size_t(frameHeight), 0);
    m_lookup.emplace(m_connection);

    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(m_connection, &xcb_shm_id);
    m_shm = shm != nullptr && shm->present;
    const xcb_query_extension_reply_t* composite = xcb_get_extension_data(m_connection, &xcb_composite_id);
    if (composite != nullptr && composite->present) {
        Reply<xcb_composite_query_version_reply_t> version(xcb_composite_query_version_reply(
            m_connection, xcb_composite_query_version(m_connection, 0, 4), nullptr));
        // Naming a window's pixmap came with 0.2.
        m_composited = version && (version->major_version > 0 || version->minor_version >= 2);
    }
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(m_connection, &xcb_shape_id);
    if (shape != nullptr && shape->present) {
        m_shapeExtension = true;
        m_shapeEvent = shape->first_event;
    }
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(m_connection, &xcb_damage_id);
    if (damage != nullptr && damage->present) {
        Reply<xcb_damage_query_version_reply_t> version(
            xcb_damage_query_version_reply(m_connection, xcb_damage_query_version(m_connection, 1, 1), nullptr));
        m_damageEvent = uint8_t(damage->first_event + XCB_DAMAGE_NOTIFY);
        // Without it, what a new pixmap holds cannot be told from what the window drew: not grabbed.
        m_composited = m_composited && version;
    } else {
        m_composited = false;
    }
    m_wholeScreen = window == 0 && m_title.empty();
    if (m_wholeScreen) {
        m_window = m_root;
    } else {
        // A window of another program is never followed: black until the program's own is shown.
        const uint32_t own = window != 0 && m_lookup->creatorProcess(window) == m_program ? window : 0;
        if (own == 0 || !m_composited || !followShown(own)) {
            follow(own);
        }
    }
    return true;
}

void WindowGrabber::readWindow(uint32_t window, X11Reply<xcb_get_window_attributes_reply_t>* attributes,
                               X11Reply<xcb_get_geometry_reply_t>* geometry)
{
    const auto attributesCookie = xcb_get_window_attributes(m_connection, window);
    const auto geometryCookie = xcb_get_geometry(m_connection, window);
    attributes->reset(xcb_get_window_attributes_reply(m_connection, attributesCookie, nullptr));
    geometry->reset(xcb_get_geometry_reply(m_connection, geometryCookie, nullptr));
}

bool WindowGrabber::followShown(uint32_t window)
{
    // Held, so that nothing moves over the window, and the window does not change, between finding what
    // the screen shows of it and the copy of the screen its new pixmap starts as.
    xcb_grab_server(m_connection);
    Reply<xcb_get_window_attributes_reply_t> attributes;
    Reply<xcb_get_geometry_reply_t> geometry;
    readWindow(window, &attributes, &geometry);
    bool named = false;
    if (attributes && geometry && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
        bitsPerPixel(m_connection, geometry->depth) == 32 &&
        xcb_get_setup(m_connection)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) {
        std::vector<Rect> shown = shownPart(window, geometry->width, geometry->height);
        follow(window);
        // What the window draws from here on counts.
        m_damageFromSequence = xcb_damage_subtract(m_connection, m_damage, XCB_NONE, XCB_NONE).sequence;
        m_drawn = Rect();
        const uint32_t pixmap = xcb_generate_id(m_connection);
        Reply<xcb_generic_error_t> error(
            xcb_request_check(m_connection, xcb_composite_name_window_pixmap_checked(m_connection, window, pixmap)));
        if (!error) {
            named = true;
            m_pixmap = pixmap;
            m_pixmapWidth = geometry->width;
            m_pixmapHeight = geometry->height;
            m_border = geometry->border_width;
            readShape();
            // The screen shows the window only within its shape; outside it, what lies under it.
            std::vector<Rect> inShape;
            for (const Rect& a : shown) {
                for (const Rect& b : m_shape) {
                    const Rect both{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                                    std::min(a.bottom, b.bottom)};
                    if (!both.empty())
                        inShape.push_back(both);
                }
            }
            std::vector<Rect> unshown = m_shape;
            for (const Rect& r : inShape)
                subtract(&unshown, r);
            m_drawnWhole = unshown.empty();
            m_shown = m_drawnWhole ? std::vector<Rect>() : std::move(inShape);
        }
    }
    xcb_ungrab_server(m_connection);
    if (named && !m_drawnWhole) {
        // What the screen did not show of it is drawn by the window itself.
        xcb_clear_area(m_connection, 1, m_window, 0, 0, 0, 0);
    }
    xcb_flush(m_connection);
    return named;
}

std::vector<WindowGrabber::Rect> WindowGrabber::shownPart(uint32_t window, int width, int height)
{
    // Where a window's origin lies on the root window.
    const auto originOf = [this](uint32_t w, int* x, int* y) {
        Reply<xcb_translate_coordinates_reply_t> reply(xcb_translate_coordinates_reply(
            m_connection, xcb_translate_coordinates(m_connection, w, m_root, 0, 0), nullptr));
        if (!reply)
            return false;
        *x = reply->dst_x;
        *y = reply->dst_y;
        return true;
    };
    int x = 0;
    int y = 0;
    Reply<xcb_get_geometry_reply_t> root(
        xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, m_root), nullptr));
    if (!root || !originOf(window, &x, &y))
        return {};
    // In root coordinates until the end.
    std::vector<Rect> shown{{x, y, x + width, y + height}};
    clip(&shown, Rect{0, 0, root->width, root->height});
    uint32_t child = window;
    while (child != m_root && !shown.empty()) {
        Reply<xcb_query_tree_reply_t> up(
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, child), nullptr));
        if (!up)
            return {};
        const uint32_t parent = up->parent;
        int parentX = 0;
        int parentY = 0;
        if (parent != m_root) {
            Reply<xcb_get_geometry_reply_t> area(
                xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, parent), nullptr));
            if (!area || !originOf(parent, &parentX, &parentY))
                return {};
            clip(&shown, Rect{parentX, parentY, parentX + area->width, parentY + area->height});
        }
        Reply<xcb_query_tree_reply_t> siblings(
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, parent), nullptr));
        if (!siblings)
            return {};
        const xcb_window_t* children = xcb_query_tree_children(siblings.get());
        const int count = xcb_query_tree_children_length(siblings.get());
        // Bottom first: those after the window lie over it.
        int at = 0;
        while (at < count && children[at] != child)
            ++at;
        if (at == count)
            return {};
        std::vector<xcb_get_window_attributes_cookie_t> attributeCookies;
        std::vector<xcb_get_geometry_cookie_t> geometryCookies;
        for (int i = at + 1; i < count; ++i) {
            attributeCookies.push_back(xcb_get_window_attributes(m_connection, children[i]));
            geometryCookies.push_back(xcb_get_geometry(m_connection, children[i]));
        }
        for (size_t i = 0; i < attributeCookies.size(); ++i) {
            Reply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(m_connection, attributeCookies[i], nullptr));
            Reply<xcb_get_geometry_reply_t> over(
                xcb_get_geometry_reply(m_connection, geometryCookies[i], nullptr));
            if (!attributes || !over) {
                // Gone meanwhile (it cannot be, the server is held): taken as covering all.
                return {};
            }
            if (attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
                attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
                continue;
            }
            // Its border included: its outer corner is where its geometry says.
            const int left = parentX + over->x;
            const int top = parentY + over->y;
            subtract(&shown, Rect{left, top, left + over->width + 2 * over->border_width,
                                  top + over->height + 2 * over->border_width});
        }
        child = parent;
    }
    for (Rect& r : shown) {
        r.left -= x;
        r.right -= x;
        r.top -= y;
        r.bottom -= y;
    }
    return shown;
}

void WindowGrabber::keepOnly(uint8_t* pixels, int left, int top, int width, int height,
                             const std::vector<Rect>& kept)
{
    std::vector<uint8_t> row(static_cast<size_t>(width));
    for (int y = 0; y < height; ++y) {
        std::fill(row.begin(), row.end(), uint8_t(0));
        for (const Rect& r : kept) {
            if (top + y >= r.top && top + y < r.bottom) {
                std::fill(row.begin() + std::clamp(r.left - left, 0, width),
                          row.begin() + std::clamp(r.right - left, 0, width), uint8_t(1));
            }
        }
        auto* line = reinterpret_cast<uint32_t*>(pixels + size_t(y) * size_t(width) * 4);
        for (int x = 0; x < width; ++x) {
            if (row[size_t(x)] == 0)
                line[x] = 0;
        }
    }
}

void WindowGrabber::follow(uint32_t window)
{
    releasePixmap();
    if (m_damage != 0 && !xcb_connection_has_error(m_connection)) {
        xcb_damage_destroy(m_connection, m_damage);
    }
    m_damage = 0;
    m_window = window;
    m_pixmapStale = false;
    if (window != 0 && m_composited) {
        // Automatic: the server still shows the window as before; it only keeps a picture of its own.
        xcb_composite_redirect_window(m_connection, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        m_damage = xcb_generate_id(m_connection);
        xcb_damage_create(m_connection, m_damage, window, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
        // Told when it gets a new pixmap (mapped, reparented, resized, its border changed) and when its
        // shape changes. Each client has its own mask on a window: the program's is not touched.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, window, XCB_CW_EVENT_MASK, &mask);
        if (m_shapeExtension) {
            xcb_shape_select_input(m_connection, window, 1);
        }
    }
}

void WindowGrabber::readShape()
{
    const Rect inside{0, 0, m_pixmapWidth, m_pixmapHeight};
    m_shape.assign(1, inside);
    m_shaped = false;
    m_shapeBox = inside;
    if (!m_shapeExtension) {
        return;
    }
    const auto boundingCookie = xcb_shape_get_rectangles(m_connection, m_window, XCB_SHAPE_SK_BOUNDING);
    const auto clipCookie = xcb_shape_get_rectangles(m_connection, m_window, XCB_SHAPE_SK_CLIP);
    Reply<xcb_shape_get_rectangles_reply_t> bounding(
        xcb_shape_get_rectangles_reply(m_connection, boundingCookie, nullptr));
    Reply<xcb_shape_get_rectangles_reply_t> clipShape(xcb_shape_get_rectangles_reply(m_connection, clipCookie, nullptr));
    m_shape.clear();
    m_shaped = true;
    if (bounding && clipShape) {
        // Both lists are of rectangles that do not overlap (the server bands them), and so is what they
        // hold in common. An unshaped window's are its outer and inner rectangle.
        const xcb_rectangle_t* outer = xcb_shape_get_rectangles_rectangles(bounding.get());
        const int outerCount = xcb_shape_get_rectangles_rectangles_length(bounding.get());
        const xcb_rectangle_t* inner = xcb_shape_get_rectangles_rectangles(clipShape.get());
        const int innerCount = xcb_shape_get_rectangles_rectangles_length(clipShape.get());
        for (int i = 0; i < outerCount; ++i) {
            for (int j = 0; j < innerCount; ++j) {
                const Rect a{outer[i].x, outer[i].y, outer[i].x + outer[i].width, outer[i].y + outer[i].height};
                const Rect b{inner[j].x, inner[j].y, inner[j].x + inner[j].width, inner[j].y + inner[j].height};
                const Rect both{std::max({a.left, b.left, inside.left}), std::max({a.top, b.top, inside.top}),
                                std::min({a.right, b.right, inside.right}), std::min({a.bottom, b.bottom, inside.bottom})};
                if (!both.empty())
                    m_shape.push_back(both);
            }
        }
    }
    // (No answer: the window is gone, and nothing of it is taken.)
    std::vector<Rect> outside{inside};
    for (const Rect& r : m_shape)
        subtract(&outside, r);
    m_shaped = !outside.empty();
    m_shapeBox = Rect();
    for (const Rect& r : m_shape)
        m_shapeBox.grow(r);
}

bool WindowGrabber::drawnCoversShape() const
{
    // Damage is clipped to the shape: a shaped window never draws all of its inside.
    return m_shapeBox.empty() || (!m_drawn.empty() && m_drawn.left <= m_shapeBox.left &&
                                  m_drawn.top <= m_shapeBox.top && m_drawn.right >= m_shapeBox.right &&
                                  m_drawn.bottom >= m_shapeBox.bottom);
}

void WindowGrabber::redrawWhole()
{
    m_damageFromSequence = xcb_damage_subtract(m_connection, m_damage, XCB_NONE, XCB_NONE).sequence;
    m_drawnWhole = false;
    m_drawn = Rect();
    m_frameHoldsPixmap = false;
    m_shown.clear();
    xcb_clear_area(m_connection, 1, m_window, 0, 0, 0, 0);
    xcb_flush(m_connection);
}

bool WindowGrabber::namePixmap(int width, int height, int border)
{
    releasePixmap();
    m_pixmapStale = false;
    // What the window draws from here on counts; then it is asked to draw all of itself.
    m_damageFromSequence = xcb_damage_subtract(m_connection, m_damage, XCB_NONE, XCB_NONE).sequence;
    m_drawnWhole = false;
    m_drawn = Rect();
    m_frameHoldsPixmap = false;
    const uint32_t pixmap = xcb_generate_id(m_connection);
    Reply<xcb_generic_error_t> error(
        xcb_request_check(m_connection, xcb_composite_name_window_pixmap_checked(m_connection, m_window, pixmap)));
    if (error) {
        return false;
    }
    m_pixmap = pixmap;
    m_pixmapWidth = width;
    m_pixmapHeight = height;
    m_border = border;
    readShape();
    xcb_clear_area(m_connection, 1, m_window, 0, 0, 0, 0);
    xcb_flush(m_connection);
    return true;
}

WindowGrabber::Picture WindowGrabber::grab(long long nowMs)
{
    if (xcb_connection_has_error(m_connection)) {
        return Picture::Held;
    }
    drainEvents();
    if (m_wholeScreen) {
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, m_root), nullptr));
        const uint8_t* pixels = nullptr;
        if (!geometry || !fetch(m_root, 0, 0, geometry->width, geometry->height, &pixels)) {
            return Picture::Held;
        }
        fit(pixels, geometry->width, geometry->height);
        return Picture::Fresh;
    }
    if (!m_composited) {
        return Picture::Held;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (m_window == 0) {
            if (nowMs < m_nextSearchMs) {
                return Picture::Held;
            }
            m_nextSearchMs = nowMs + kSearchIntervalMs;
            const uint32_t found = findByTitle();
            if (found == 0) {
                return Picture::Held;
            }
            follow(found);
        }
        Reply<xcb_get_window_attributes_reply_t> attributes;
        Reply<xcb_get_geometry_reply_t> geometry;
        readWindow(m_window, &attributes, &geometry);
        if (!attributes || !geometry) {
            // Gone: another window with its title is looked for at once.
            follow(0);
            m_nextSearchMs = 0;
            continue;
        }
        if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
            // Minimised or unmapped: it has no picture. A window made in its place (a program that
            // recreates its window leaves the old one unmapped for a while) takes over.
            releasePixmap();
            if (nowMs >= m_nextSearchMs) {
                m_nextSearchMs = nowMs + kSearchIntervalMs;
                const uint32_t found = findByTitle();
                if (found != 0 && found != m_window) {
                    follow(found);
                    continue;
                }
            }
            return Picture::Held;
        }
        const int bits = bitsPerPixel(m_connection, geometry->depth);
        if (bits != 32 || xcb_get_setup(m_connection)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
            return Picture::Held;
        }
        if (m_pixmap == 0 || m_pixmapStale || m_pixmapWidth != geometry->width ||
            m_pixmapHeight != geometry->height || m_border != geometry->border_width) {
            // A resize, a border change, a reparent or a map gives the window a new pixmap.
            if (!namePixmap(geometry->width, geometry->height, geometry->border_width)) {
                return Picture::Held;
            }
        }
        drainEvents();
        if (!m_drawnWhole && m_shown.empty()) {
            return Picture::Held;
        }
        if (!takeChanges()) {
            // Resized or unmapped since it was named: named again on the next grab.
            releasePixmap();
            return Picture::Held;
        }
        return Picture::Fresh;
    }
    return Picture::Held;
}

bool WindowGrabber::takeChanges()
{
    const bool exact = m_pixmapWidth == m_frameWidth && m_pixmapHeight == m_frameHeight;
    int left = 0;
    int top = 0;
    int right = m_pixmapWidth;
    int bottom = m_pixmapHeight;
    // Until the window has drawn all of itself, its pixmap is taken whole, and only the part taken from the
    // screen at the start is shown of it.
    const bool partShown = !m_drawnWhole;
    if (m_frameHoldsPixmap && exact && !partShown) {
        if (m_changed.empty()) {
            // It drew nothing since: the frame is its picture of now.
            return true;
        }
        // The part it drew, on even rows and columns (the frame's colour planes have one sample for
        // each two by two pixels).
        left = std::max(0, m_changed.left) / 2 * 2;
        top = std::max(0, m_changed.top) / 2 * 2;
        right = std::min(m_pixmapWidth, (m_changed.right + 1) / 2 * 2);
        bottom = std::min(m_pixmapHeight, (m_changed.bottom + 1) / 2 * 2);
        if (right <= left || bottom <= top) {
            return true;
        }
    }
    // What it drew up to here is taken now; what it draws from here on comes in events of its own (with
    // a bounding box, the server reports damage only where its box grows: emptied, it reports the next).
    // Damage it reported that is not read yet is read later and taken again then: nothing is missed.
    xcb_damage_subtract(m_connection, m_damage, XCB_NONE, XCB_NONE);
    m_changed = Rect();
    const uint8_t* pixels = nullptr;
    // The pixmap holds the border around the window's inside.
    if (!fetch(m_pixmap, left + m_border, top + m_border, right - left, bottom - top, &pixels)) {
        m_frameHoldsPixmap = false;
        return false;
    }
    // The buffer is this grabber's own (its shared segment, or the last reply).
    if (partShown) {
        keepOnly(const_cast<uint8_t*>(pixels), left, top, right - left, bottom - top, m_shown);
    }
    if (m_shaped) {
        keepOnly(const_cast<uint8_t*>(pixels), left, top, right - left, bottom - top, m_shape);
    }
    if (exact) {
        fitPart(pixels, left, top, right - left, bottom - top);
    } else {
        fit(pixels, m_pixmapWidth, m_pixmapHeight);
    }
    // A frame that shows only part of the pixmap does not hold it: the next picture is taken whole.
    m_frameHoldsPixmap = !partShown;
    return true;
}

bool WindowGrabber::fetch(uint32_t drawable, int x, int y, int width, int height, const uint8_t** pixels)
{
    const size_t bytes = size_t(width) * size_t(height) * 4;
    if (width <= 0 || height <= 0 || bytes > kMaxPictureBytes) {
        return false;
    }
    if (m_shm && ensureSegment(bytes)) {
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            m_connection,
            xcb_shm_get_image(m_connection, drawable, int16_t(x), int16_t(y), uint16_t(width), uint16_t(height), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, m_segment, 0),
            nullptr));
        if (!reply || reply->size < bytes) {
            return false;
        }
        *pixels = m_segmentData;
        return true;
    }
    std::free(m_imageReply);
    m_imageReply = nullptr;
    auto* reply = xcb_get_image_reply(m_connection,
                                      xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(x),
                                                    int16_t(y), uint16_t(width), uint16_t(height), ~0u),
                                      nullptr);
    m_imageReply = reply;
    if (reply == nullptr || size_t(xcb_get_image_data_length(reply)) < bytes) {
        return false;
    }
    *pixels = xcb_get_image_data(reply);
    return true;
}

bool WindowGrabber::ensureSegment(size_t bytes)
{
    if (m_segmentData != nullptr && m_segmentBytes >= bytes) {
        return true;
    }
    releaseSegment();
    // At least the frame's size, so that a window that grows a little does not make a new one each time.
    bytes = std::max(bytes, size_t(m_frameWidth) * size_t(m_frameHeight) * 4);
    m_segmentId = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (m_segmentId < 0) {
        m_shm = false;
        return false;
    }
    void* data = ::shmat(m_segmentId, nullptr, 0);
    if (data == reinterpret_cast<void*>(-1)) {
        ::shmctl(m_segmentId, IPC_RMID, nullptr);
        m_segmentId = -1;
        m_shm = false;
        return false;
    }
    m_segment = xcb_generate_id(m_connection);
    Reply<xcb_generic_error_t> error(
        xcb_request_check(m_connection, xcb_shm_attach_checked(m_connection, m_segment, uint32_t(m_segmentId), 0)));
    // Both sides hold it now: it goes away with the last of them, however the guard ends.
    ::shmctl(m_segmentId, IPC_RMID, nullptr);
    m_segmentData = static_cast<uint8_t*>(data);
    m_segmentBytes = bytes;
    if (error) {
        // A server on another machine: plain GetImage from now on.
        ::shmdt(m_segmentData);
        m_segmentData = nullptr;
        m_segmentBytes = 0;
        m_segmentId = -1;
        m_shm = false;
        return false;
    }
    return true;
}

void WindowGrabber::releaseSegment()
{
    if (m_segmentData == nullptr) {
        return;
    }
    if (!xcb_connection_has_error(m_connection)) {
        xcb_shm_detach(m_connection, m_segment);
        xcb_flush(m_connection);
    }
    ::shmdt(m_segmentData);
    m_segmentData = nullptr;
    m_segmentBytes = 0;
    m_segmentId = -1;
}

void WindowGrabber::releasePixmap()
{
    if (m_pixmap != 0 && !xcb_connection_has_error(m_connection)) {
        xcb_free_pixmap(m_connection, m_pixmap);
    }
    m_pixmap = 0;
    m_pixmapWidth = 0;
    m_pixmapHeight = 0;
    m_frameHoldsPixmap = false;
    m_shown.clear();
}

void WindowGrabber::drainEvents()
{
    // Besides the window's drawing, errors of requests sent without waiting for their answer (a pixmap
    // freed after its window went away) come as events: dropped.
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
        if ((event->response_type & 0x7F) == m_damageEvent && m_damageEvent != 0) {
            const auto* damage = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
            if (damage->damage == m_damage && m_pixmap != 0) {
                const Rect area{damage->area.x, damage->area.y, damage->area.x + damage->area.width,
                                damage->area.y + damage->area.height};
                if (event->full_sequence >= m_damageFromSequence) {
                    m_drawn.grow(area);
                    m_drawnWhole = m_drawnWhole || drawnCoversShape();
                }
                // Whenever it came: what is taken once too often costs a little, what is missed stays.
                m_changed.grow(area);
            }
        }
        const uint8_t type = event->response_type & 0x7F;
        if (type == XCB_MAP_NOTIFY && m_window != 0) {
            // Mapped again since the last grab saw it: a new pixmap.
            if (reinterpret_cast<const xcb_map_notify_event_t*>(event)->window == m_window)
                m_pixmapStale = true;
        } else if (type == XCB_REPARENT_NOTIFY && m_window != 0) {
            // Moved into another window (as a window manager puts it into its frame): a new pixmap, of the
            // same size.
            if (reinterpret_cast<const xcb_reparent_notify_event_t*>(event)->window == m_window)
                m_pixmapStale = true;
        } else if (type == XCB_CONFIGURE_NOTIFY && m_window != 0) {
            const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
            // Its size or its border (which the pixmap holds) changed; a move or a restack keeps the pixmap.
            if (configure->window == m_window && m_pixmap != 0 &&
                (configure->width != m_pixmapWidth || configure->height != m_pixmapHeight ||
                 configure->border_width != m_border))
                m_pixmapStale = true;
        } else if (type == m_shapeEvent && m_shapeExtension && m_window != 0) {
            // A new shape: what it newly holds was never drawn (the pixmap has what lay under the window
            // there); taken again once the window has drawn all of it.
            const auto* shape = reinterpret_cast<const xcb_shape_notify_event_t*>(event);
            if (shape->affected_window == m_window && m_pixmap != 0) {
                readShape();
                redrawWhole();
            }
        }
        std::free(event);
    }
}

uint32_t WindowGrabber::findByTitle()
{
    if (m_title.empty() || m_program == 0 || !m_lookup || !m_lookup->namesCreators()) {
        return 0;
    }
    // Of viewable windows with one parent the topmost wins.
    uint32_t match = 0;
    m_lookup->walk(m_root, X11WindowLookup::Walk::ShownOnly, [this, &match](xcb_window_t w, bool) {
        if (m_lookup->title(w) == m_title && m_lookup->creatorProcess(w) == m_program) {
            match = w;
        }
    });
    return match;
}

void WindowGrabber::fitPart(const uint8_t* pixels, int x, int y, int width, int height)
{
    const size_t pixels0 = size_t(m_frameWidth) * size_t(m_frameHeight);
    const int chromaStride = m_frameWidth / 2;
    uint8_t* planeY = m_i420.data() + size_t(y) * size_t(m_frameWidth) + size_t(x);
    uint8_t* planeU = m_i420.data() + pixels0 + size_t(y / 2) * size_t(chromaStride) + size_t(x / 2);
    uint8_t* planeV = planeU + pixels0 / 4;
    // Blue, green, red, unused in memory: libyuv's ARGB.
    libyuv::ARGBToI420(pixels, width * 4, planeY, m_frameWidth, planeU, chromaStride, planeV, chromaStride, width,
                       height);
}

void WindowGrabber::fit(const uint8_t* pixels, int width, int height)
{
    const size_t frameStride = size_t(m_frameWidth) * 4;
    const size_t stride = size_t(width) * 4;
    uint8_t* y = m_i420.data();
    uint8_t* u = y + size_t(m_frameWidth) * size_t(m_frameHeight);
    uint8_t* v = u + size_t(m_frameWidth / 2) * size_t(m_frameHeight / 2);
    if (width == m_frameWidth && height == m_frameHeight) {
        // Blue, green, red, unused in memory: libyuv's ARGB.
        libyuv::ARGBToI420(pixels, int(stride), y, m_frameWidth, u, m_frameWidth / 2, v, m_frameWidth / 2,
                           m_frameWidth, m_frameHeight);
        return;
    }
    uint8_t* frame = m_scaled.data();
    if (width != m_fitWidth || height != m_fitHeight) {
        // Scaled to fit, keeping its proportions; the rest of the frame black.
        m_fitWidth = width;
        m_fitHeight = height;
        const double scale = std::min(double(m_frameWidth) / width, double(m_frameHeight) / height);
        m_fitColumns = std::clamp(int(width * scale + 0.5), 1, m_frameWidth);
        m_fitRows = std::clamp(int(height * scale + 0.5), 1, m_frameHeight);
        m_fitX = (m_frameWidth - m_fitColumns) / 2;
        m_fitY = (m_frameHeight - m_fitRows) / 2;
        for (int x = 0; x < m_fitColumns; ++x) {
            m_sourceColumn[size_t(x)] = std::min(width - 1, int((x + 0.5) * width / m_fitColumns));
        }
        for (int y = 0; y < m_fitRows; ++y) {
            m_sourceRow[size_t(y)] = std::min(height - 1, int((y + 0.5) * height / m_fitRows));
        }
        std::memset(frame, 0, frameStride * size_t(m_frameHeight));
    }
    for (int y = 0; y < m_fitRows; ++y) {
        const auto* source = reinterpret_cast<const uint32_t*>(pixels + stride * size_t(m_sourceRow[size_t(y)]));
        auto* target = reinterpret_cast<uint32_t*>(frame + frameStride * size_t(m_fitY + y)) + m_fitX;
        for (int x = 0; x < m_fitColumns; ++x) {
            target[x] = source[m_sourceColumn[size_t(x)]];
        }
    }
    libyuv::ARGBToI420(frame, int(frameStride), y, m_frameWidth, u, m_frameWidth / 2, v, m_frameWidth / 2,
                       m_frameWidth, m_frameHeight);
}
