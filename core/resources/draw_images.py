#!/usr/bin/env python3
"""Draws the program's images (login window art and the window icon) from simple shapes.

Run it after changing a shape; the images it writes are kept in the tree, so the build needs no
Python. Only the standard library is used: shapes are signed distance functions, sampled 4 x 4 per
pixel and written as RGBA PNG (zlib) or as a 32-bit BMP icon.

    python3 core/resources/draw_images.py
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = 4

PURPLE = (0xAB, 0x7A, 0xFF)
DARK_PURPLE = (0x6F, 0x5F, 0xA8)
WHITE = (0xFF, 0xFF, 0xFF)
RED = (0xE5, 0x39, 0x35)


# Signed distances: negative inside.
def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def rounded_rect(x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r

    def d(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - r

    return d


def segment(ax, ay, bx, by, width):
    def d(x, y):
        px, py, vx, vy = x - ax, y - ay, bx - ax, by - ay
        t = max(0.0, min(1.0, (px * vx + py * vy) / (vx * vx + vy * vy)))
        return math.hypot(px - vx * t, py - vy * t) - width / 2

    return d


def ring(shape, width):
    return lambda x, y: abs(shape(x, y)) - width / 2


def union(*shapes):
    return lambda x, y: min(s(x, y) for s in shapes)


def subtract(a, b):
    return lambda x, y: max(a(x, y), -b(x, y))


def clip_below(shape, y_limit):
    """The part of shape above y_limit (smaller y)."""
    return lambda x, y: max(shape(x, y), y - y_limit)


def polygon(points):
    """Signed distance to a closed polygon (points in order, either winding)."""
    n = len(points)

    def d(x, y):
        best = (x - points[0][0]) ** 2 + (y - points[0][1]) ** 2
        sign = 1.0
        j = n - 1
        for i in range(n):
            ax, ay = points[i]
            bx, by = points[j]
            ex, ey = bx - ax, by - ay
            wx, wy = x - ax, y - ay
            t = max(0.0, min(1.0, (wx * ex + wy * ey) / (ex * ex + ey * ey)))
            best = min(best, (wx - ex * t) ** 2 + (wy - ey * t) ** 2)
            # Crossing test for the inside.
            c1 = y >= ay
            c2 = y < by
            c3 = ex * wy > ey * wx
            if (c1 and c2 and c3) or (not c1 and not c2 and not c3):
                sign = -sign
            j = i
        return sign * math.sqrt(best)

    return d


class Canvas:
    def __init__(self, width, height):
        self.w, self.h = width, height
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(width * height)]  # premultiplied floats

    def fill(self, shape, colour, alpha=1.0):
        """Paints colour (rgb tuple, or a function of (x, y)) over the shape's inside."""
        step = 1.0 / SAMPLES
        for j in range(self.h):
            for i in range(self.w):
                # Skip pixels whose centre is far outside: the shapes are Lipschitz-1.
                if shape(i + 0.5, j + 0.5) > 1.0:
                    continue
                hits = 0
                for sy in range(SAMPLES):
                    for sx in range(SAMPLES):
                        if shape(i + (sx + 0.5) * step, j + (sy + 0.5) * step) <= 0:
                            hits += 1
                if not hits:
                    continue
                a = alpha * hits / (SAMPLES * SAMPLES)
                rgb = colour(i + 0.5, j + 0.5) if callable(colour) else colour
                p = self.px[j * self.w + i]
                for k in range(3):
                    p[k] = rgb[k] / 255.0 * a + p[k] * (1 - a)
                p[3] = a + p[3] * (1 - a)

    def rows(self):
        for j in range(self.h):
            row = bytearray()
            for i in range(self.w):
                r, g, b, a = self.px[j * self.w + i]
                if a > 0:
                    row += bytes(round(min(1.0, c / a) * 255) for c in (r, g, b))
                else:
                    row += b"\0\0\0"
                row.append(round(a * 255))
            yield bytes(row)

    def png(self):
        raw = b"".join(b"\0" + row for row in self.rows())

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        header = struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0)
        return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")

    def ico_image(self):
        """A 32-bit BMP icon image: header, bottom-up BGRA rows, and an all-zero AND mask."""
        pixels = bytearray()
        for row in reversed(list(self.rows())):
            for i in range(self.w):
                r, g, b, a = row[i * 4:i * 4 + 4]
                pixels += bytes((b, g, r, a))
        mask_row = ((self.w + 31) // 32) * 4
        mask = bytes(mask_row * self.h)
        header = struct.pack("<IiiHHIIiiII", 40, self.w, self.h * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
        return header + bytes(pixels) + mask


def save(name, data):
    path = os.path.join(HERE, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    print("wrote", os.path.relpath(path, HERE))


def save_ico(name, canvases):
    """Writes a multi-size .ico of 32-bit BMP images (one per canvas)."""
    images = [(c.w, c.ico_image()) for c in canvases]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    save(name, header + entries + data)


def lerp(a, b, t):
    return tuple(round(a[k] + (b[k] - a[k]) * t) for k in range(3))


def logo(canvas, x0, y0, size):
    """The mark: a purple rounded square holding a white "T" over a half circle (a speech bubble)."""
    s = size / 100.0
    canvas.fill(rounded_rect(x0, y0, x0 + size, y0 + size, 22 * s), PURPLE)
    canvas.fill(segment(x0 + 28 * s, y0 + 30 * s, x0 + 72 * s, y0 + 30 * s, 12 * s), WHITE)
    canvas.fill(segment(x0 + 50 * s, y0 + 30 * s, x0 + 50 * s, y0 + 74 * s, 12 * s), WHITE)
    canvas.fill(ring(circle(x0 + 50 * s, y0 + 56 * s, 30 * s), 5 * s), WHITE, 0.55)


def draw_background():
    w, h = 334, 474
    c = Canvas(w, h)
    top, bottom = (0x5B, 0x45, 0xB8), PURPLE
    c.fill(rounded_rect(0, 0, w, h, 14), lambda x, y: lerp(top, bottom, y / h))
    c.fill(circle(300, 40, 90), WHITE, 0.06)
    c.fill(circle(20, 430, 120), WHITE, 0.05)
    save("image/logon/bg_new.png", c.png())


def draw_logo():
    c = Canvas(96, 96)
    c.fill(rounded_rect(4, 4, 92, 92, 22), WHITE, 0.9)
    logo(c, 12, 12, 72)
    save("image/logon/login_img_logo.png", c.png())


def draw_close_buttons():
    for name, backdrop in (("nor", 0.0), ("hover", 0.22), ("press", 0.4)):
        c = Canvas(28, 28)
        if backdrop:
            c.fill(circle(14, 14, 13), WHITE, backdrop)
        cross = union(segment(9, 9, 19, 19, 2.2), segment(19, 9, 9, 19, 2.2))
        c.fill(cross, WHITE)
        save("image/logon/login_btn_close_%s.png" % name, c.png())


def draw_icons():
    c = Canvas(20, 20)
    c.fill(circle(10, 6.5, 3.6), WHITE)
    c.fill(clip_below(circle(10, 18.5, 7.0), 18.0), WHITE)
    save("image/logon/login_icon_account.png", c.png())

    c = Canvas(20, 20)
    c.fill(clip_below(ring(circle(10, 8, 4.2), 1.8), 9.0), WHITE)
    c.fill(segment(5.8, 8, 5.8, 10, 1.8), WHITE)
    c.fill(segment(14.2, 8, 14.2, 10, 1.8), WHITE)
    c.fill(subtract(rounded_rect(3.5, 9.5, 16.5, 18.5, 2), circle(10, 13.5, 1.4)), WHITE)
    save("image/logon/login_icon_password.png", c.png())

    c = Canvas(20, 20)
    bubble = union(rounded_rect(2, 3, 18, 14, 3), segment(6, 13, 5, 18, 2.0))
    dots = union(circle(6.5, 8.5, 1.3), circle(10, 8.5, 1.3), circle(13.5, 8.5, 1.3))
    c.fill(subtract(bubble, dots), WHITE)
    save("image/logon/login_icon_verification-code.png", c.png())

    c = Canvas(12, 12)
    c.fill(subtract(circle(6, 6, 5.8), union(segment(6, 3, 6, 6.6, 1.5), circle(6, 8.9, 0.85))), RED)
    save("image/logon/error.png", c.png())


def draw_checkboxes():
    c = Canvas(14, 14)
    c.fill(ring(rounded_rect(1.5, 1.5, 12.5, 12.5, 2.5), 1.4), WHITE)
    save("image/logon/chk_nml.png", c.png())

    c = Canvas(14, 14)
    tick = union(segment(3.8, 7.2, 6.1, 9.6, 1.7), segment(6.1, 9.6, 10.4, 4.4, 1.7))
    c.fill(subtract(rounded_rect(0.8, 0.8, 13.2, 13.2, 2.8), tick), WHITE)
    save("image/logon/chk_sel.png", c.png())


def draw_window_icon():
    canvases = []
    for size in (32, 64):
        c = Canvas(size, size)
        logo(c, 0, 0, size)
        canvases.append(c)
    save_ico("Tolvane.ico", canvases)


if __name__ == "__main__":
    draw_background()
    draw_logo()
    draw_close_buttons()
    draw_icons()
    draw_checkboxes()
    draw_window_icon()
