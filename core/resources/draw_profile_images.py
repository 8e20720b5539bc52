#!/usr/bin/env python3
"""Draws the images of the profile page, the avatar dialog, the device test window and the update
dialog, into core/resources/profile/ (profile.qrc gives them their resource names).

Flat shapes in the device test's green #17bb6d, the level bar's purple #ab7aff, greys and white, at
the size of the widget that shows them. The images are kept in the tree, so the build needs no Python.

    python3 core/resources/draw_profile_images.py
"""
import math
import os
import struct

from draw_images import PURPLE, RED, WHITE, Canvas, circle, polygon, ring, rounded_rect, segment, subtract, union
from draw_reward_gif import lzw, sub_blocks

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "profile")

GREEN = (0x17, 0xBB, 0x6D)
DARK_GREEN = (0x20, 0xA1, 0x65)
LIGHT_GREEN = (0x1C, 0xAE, 0x6A)
GREY = (0x9E, 0x9E, 0x9E)
LIGHT_GREY = (0xE9, 0xE9, 0xE9)
DARK_GREY = (0x74, 0x74, 0x74)
ERROR_RED = (0xC4, 0x44, 0x2F)
TEAL = (0x3E, 0xDF, 0xAD)


def save_png(name, canvas):
    path = os.path.join(OUT, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(canvas.png())
    print("wrote", os.path.relpath(path, HERE))


def flat(canvas, x0, y0, x1, y1, colour, alpha=1.0):
    """A pixel-aligned rectangle painted directly (large backgrounds; no edge sampling needed)."""
    for j in range(max(0, y0), min(canvas.h, y1)):
        for i in range(max(0, x0), min(canvas.w, x1)):
            p = canvas.px[j * canvas.w + i]
            for k in range(3):
                p[k] = colour[k] / 255.0 * alpha + p[k] * (1 - alpha)
            p[3] = alpha + p[3] * (1 - alpha)


# Pictograms on a square of side s at (x, y), as shapes.
def speaker_shape(x, y, s):
    body = polygon([(x + 0.2 * s, y + 0.38 * s), (x + 0.34 * s, y + 0.38 * s), (x + 0.52 * s, y + 0.22 * s),
                    (x + 0.52 * s, y + 0.78 * s), (x + 0.34 * s, y + 0.62 * s), (x + 0.2 * s, y + 0.62 * s)])
    cx, cy = x + 0.52 * s, y + 0.5 * s
    waves = []
    for r in (0.14, 0.26):
        arc = ring(circle(cx, cy, r * s), 0.05 * s)
        waves.append(lambda px, py, arc=arc: max(arc(px, py), cx + 0.04 * s - px, abs(py - cy) - 0.22 * s))
    return union(body, *waves)


def microphone_shape(x, y, s):
    head = rounded_rect(x + 0.4 * s, y + 0.16 * s, x + 0.6 * s, y + 0.56 * s, 0.1 * s)
    cup = ring(circle(x + 0.5 * s, y + 0.46 * s, 0.18 * s), 0.045 * s)
    cup_lower = lambda px, py: max(cup(px, py), y + 0.46 * s - py)
    stem = segment(x + 0.5 * s, y + 0.64 * s, x + 0.5 * s, y + 0.78 * s, 0.05 * s)
    foot = segment(x + 0.38 * s, y + 0.8 * s, x + 0.62 * s, y + 0.8 * s, 0.05 * s)
    return union(head, cup_lower, stem, foot)


def camera_shape(x, y, s):
    body = rounded_rect(x + 0.18 * s, y + 0.32 * s, x + 0.66 * s, y + 0.7 * s, 0.06 * s)
    lens = polygon([(x + 0.66 * s, y + 0.46 * s), (x + 0.84 * s, y + 0.34 * s), (x + 0.84 * s, y + 0.68 * s),
                    (x + 0.66 * s, y + 0.56 * s)])
    return union(body, lens)


def tick_shape(x, y, s, width):
    return union(segment(x + 0.22 * s, y + 0.52 * s, x + 0.42 * s, y + 0.72 * s, width),
                 segment(x + 0.42 * s, y + 0.72 * s, x + 0.8 * s, y + 0.3 * s, width))


def cross_shape(x, y, s, width):
    return union(segment(x + 0.28 * s, y + 0.28 * s, x + 0.72 * s, y + 0.72 * s, width),
                 segment(x + 0.72 * s, y + 0.28 * s, x + 0.28 * s, y + 0.72 * s, width))


PICTOGRAMS = {"speaker": speaker_shape, "microphone": microphone_shape, "camera": camera_shape}


def draw_tiles():
    """The 80 x 80 device buttons: plain, answered yes (green badge) and no (red badge)."""
    for name, shape in PICTOGRAMS.items():
        for state in ("", "_correct", "_error"):
            c = Canvas(80, 80)
            c.fill(circle(40, 40, 38), WHITE)
            c.fill(ring(circle(40, 40, 37), 2), GREEN)
            c.fill(shape(12, 12, 56), GREEN)
            if state:
                badge = RED if state == "_error" else GREEN
                c.fill(circle(64, 64, 14), badge)
                mark = cross_shape if state == "_error" else tick_shape
                c.fill(mark(50, 50, 28, 3.2), WHITE)
            save_png("detect/btn_%s%s.png" % (name, state), c)
        c = Canvas(58, 58)
        c.fill(circle(29, 29, 28), GREEN)
        c.fill(shape(7, 7, 44), WHITE)
        save_png("detect/btn_%s_results.png" % name, c)


def draw_close():
    for state, alpha in (("normal", 0.0), ("hover", 0.18), ("press", 0.32)):
        c = Canvas(44, 40)
        if alpha:
            c.fill(rounded_rect(4, 2, 40, 38, 6), (0, 0, 0), alpha)
        c.fill(cross_shape(10, 8, 24, 2.4), WHITE)
        save_png("detect/close_%s.png" % state, c)


def draw_small_icons():
    c = Canvas(24, 24)
    c.fill(speaker_shape(0, 0, 24), WHITE)
    save_png("detect/img_horn.png", c)
    for name, colour, mark in (("img_correct", (0x36, 0xA9, 0x77), tick_shape), ("img_error", ERROR_RED, cross_shape)):
        c = Canvas(18, 18)
        c.fill(circle(9, 9, 8.5), colour)
        c.fill(mark(0, 0, 18, 1.8), WHITE)
        save_png("detect/%s.png" % name, c)
    for state, colour in (("nor", DARK_GREY), ("sel", GREEN), ("press", DARK_GREEN)):
        c = Canvas(20, 20)
        c.fill(polygon([(5, 8), (15, 8), (10, 14)]), colour)
        save_png("detect/btn_dropdown_%s.png" % state, c)


def draw_camera_placeholders():
    for name, crossed in (("img_camera", False), ("img_nocamera", True)):
        c = Canvas(110, 126)
        c.fill(camera_shape(5, 13, 100), (0xDD, 0xDD, 0xDD))
        if crossed:
            c.fill(segment(20, 100, 90, 26, 5), RED)
        save_png("detect/%s.png" % name, c)
    c = Canvas(200, 200)
    c.fill(circle(100, 100, 96), LIGHT_GREY)
    for r in (70, 50, 30):
        arc = ring(circle(100, 130, r), 6)
        c.fill(lambda x, y, arc=arc: max(arc(x, y), y - 128, abs(x - 100) - (y - 128) * -1.0 - 4), GREY)
    c.fill(circle(100, 130, 8), GREY)
    c.fill(segment(50, 150, 150, 50, 6), RED)
    save_png("detect/img_nowifi.png", c)


def write_gif(path, width, height, palette, frames, delay_cs):
    bits = 3
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", width, height, 0x80 | ((bits - 1) << 4) | (bits - 1), 0, 0)
    for rgb in palette:
        out += bytes(rgb)
    # Loops for as long as the page shows it.
    out += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
    for px in frames:
        out += struct.pack("<BBBBHBB", 0x21, 0xF9, 4, 0, delay_cs, 0, 0)
        out += struct.pack("<BHHHHB", 0x2C, 0, 0, width, height, 0)
        out.append(bits)
        out += sub_blocks(lzw(px, bits))
    out.append(0x3B)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(out)
    print("wrote", os.path.relpath(path, HERE))


def draw_network_gif():
    """Three arcs over a dot lighting up one after another, 200 x 161 (the label scales it)."""
    w, h = 200, 161
    palette = [WHITE, LIGHT_GREY, GREEN, WHITE, WHITE, WHITE, WHITE, WHITE]
    cx, cy = 100.0, 130.0
    frames = []
    for f in range(4):
        px = bytearray(w * h)
        for j in range(h):
            for i in range(w):
                d = math.hypot(i + 0.5 - cx, j + 0.5 - cy)
                if d <= 10:
                    px[j * w + i] = 2
                    continue
                if j + 0.5 > cy or abs(i + 0.5 - cx) > (cy - j - 0.5) * 1.1:
                    continue
                for k, r in enumerate((40, 75, 110)):
                    if abs(d - r) <= 9:
                        px[j * w + i] = 2 if k < f else 1
        frames.append(bytes(px))
    write_gif(os.path.join(OUT, "detect", "Network.gif"), w, h, palette, frames, 30)


def draw_update():
    c = Canvas(460, 300)
    flat(c, 0, 0, 460, 300, WHITE)
    flat(c, 0, 0, 460, 60, GREEN)
    c.fill(circle(400, 30, 18), WHITE, 0.35)
    c.fill(polygon([(392, 22), (408, 30), (392, 38)]), GREEN)
    save_png("update/background.png", c)
    for name, colour in (("confirm", GREEN), ("cfm_hover", LIGHT_GREEN), ("cfm_press", DARK_GREEN),
                         ("cancel", GREY), ("cancel_press", DARK_GREY)):
        c = Canvas(160, 34)
        c.fill(rounded_rect(0, 0, 160, 34, 17), colour)
        save_png("update/%s.png" % name, c)


def draw_main():
    c = Canvas(120, 120)
    c.fill(circle(60, 60, 59), (0xEE, 0xE6, 0xFF))
    c.fill(circle(60, 46, 22), PURPLE)
    c.fill(lambda x, y: max(circle(60, 118, 44)(x, y), circle(60, 60, 58)(x, y)), PURPLE)
    save_png("main/img_head.png", c)
    c = Canvas(400, 400)
    flat(c, 0, 0, 400, 400, WHITE)
    flat(c, 0, 0, 400, 8, PURPLE)
    save_png("main/password.png", c)


def main():
    draw_tiles()
    draw_close()
    draw_small_icons()
    draw_camera_placeholders()
    draw_network_gif()
    draw_update()
    draw_main()


if __name__ == "__main__":
    main()
