#!/usr/bin/env python3
"""Draws the images of the materials tab: the row's view button and check marks, and the spinner of
the cache deletion dialog.

Blue #1296db like the rows' progress bars, on transparent backgrounds, drawn at the size of the
widget that shows them. The pictures are kept in the tree (image/materials/), so the build needs no
Python; materials.qrc gives them the names the forms use.

    python3 core/resources/draw_materials_images.py
"""
import math
import os
import struct

from draw_images import Canvas, circle, ring, rounded_rect, save, segment, subtract, union
from draw_reward_gif import lzw, sub_blocks

HERE = os.path.dirname(os.path.abspath(__file__))
BLUE = (0x12, 0x96, 0xDB)
GREY = (0xB4, 0xB4, 0xB4)


def ellipse(cx, cy, rx, ry):
    """Approximate signed distance of an ellipse (good enough for small icons)."""
    def d(x, y):
        nx, ny = (x - cx) / rx, (y - cy) / ry
        return (math.hypot(nx, ny) - 1.0) * min(rx, ry)

    return d


def draw_eye():
    c = Canvas(20, 20)
    outline = ring(ellipse(10, 10, 8.6, 5.2), 1.5)
    c.fill(union(outline, circle(10, 10, 2.6)), BLUE)
    save("image/materials/icon_eye.png", c.png())


def draw_selects():
    c = Canvas(20, 20)
    c.fill(ring(rounded_rect(2, 2, 18, 18, 3.5), 1.4), GREY)
    save("image/materials/icon_select_normal.png", c.png())

    c = Canvas(20, 20)
    tick = union(segment(5.5, 10.2, 8.6, 13.4, 2.0), segment(8.6, 13.4, 14.6, 6.6, 2.0))
    c.fill(subtract(rounded_rect(1.5, 1.5, 18.5, 18.5, 3.8), tick), BLUE)
    save("image/materials/icon_select_selected.png", c.png())


# The spinner: twelve dots on a circle, the bright one running clockwise with a fading tail.
GIF_SIZE = 80
DOTS = 12
SHADES = [(0xFF, 0xFF, 0xFF)] + [
    tuple(round(255 + (b - 255) * t) for b in BLUE) for t in (0.15, 0.3, 0.45, 0.6, 0.75, 0.9, 1.0)
]


def spinner_frame(k):
    px = bytearray(GIF_SIZE * GIF_SIZE)  # index 0: transparent
    centre = GIF_SIZE / 2
    for i in range(DOTS):
        a = -math.pi / 2 + i * 2 * math.pi / DOTS
        cx = centre + 30 * math.cos(a)
        cy = centre + 30 * math.sin(a)
        age = (k - i) % DOTS
        shade = max(1, 7 - age)
        r = 4.5 if age == 0 else 3.8
        for y in range(int(cy - r) - 1, int(cy + r) + 2):
            for x in range(int(cx - r) - 1, int(cx + r) + 2):
                if 0 <= x < GIF_SIZE and 0 <= y < GIF_SIZE and math.hypot(x + 0.5 - cx, y + 0.5 - cy) <= r:
                    px[y * GIF_SIZE + x] = shade
    return bytes(px)


def draw_spinner():
    colour_bits = 3
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", GIF_SIZE, GIF_SIZE, 0x80 | ((colour_bits - 1) << 4) | (colour_bits - 1), 0, 0)
    for rgb in SHADES:
        out += bytes(rgb)
    # Loops for ever: the dialog shows it for as long as the deletion takes.
    out += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
    for k in range(DOTS):
        out += struct.pack("<BBBBHBB", 0x21, 0xF9, 4, (2 << 2) | 1, 8, 0, 0)
        out += struct.pack("<BHHHHB", 0x2C, 0, 0, GIF_SIZE, GIF_SIZE, 0)
        out.append(colour_bits)
        out += sub_blocks(lzw(spinner_frame(k), colour_bits))
    out.append(0x3B)
    save("image/materials/load.gif", bytes(out))


if __name__ == "__main__":
    draw_eye()
    draw_selects()
    draw_spinner()
