#!/usr/bin/env python3
"""Draws the live classroom's images (head bar, tiles, chat window, device dialog, window icon).

Same shapes and colours as the login art (draw_images.py): purple #ab7aff and white, drawn at the
size of the widget that shows them. The images are kept in the tree, so the build needs no Python.

    python3 core/resources/draw_classroom_images.py
"""
import math

from draw_images import (
    DARK_PURPLE,
    PURPLE,
    RED,
    WHITE,
    Canvas,
    circle,
    lerp,
    logo,
    polygon,
    ring,
    rounded_rect,
    save,
    save_ico,
    segment,
    subtract,
    union,
)

GOLD = (0xFF, 0xB4, 0x2E)  # the award count's colour in the tile
GREY = (0x74, 0x74, 0x74)  # combo box text in the chat window's staff panel
DARK = (0x33, 0x33, 0x33)  # dialog title text
GREEN = (0x3C, 0xC8, 0x6E)


# Shapes the login art does not need.
def intersect(*shapes):
    return lambda x, y: max(s(x, y) for s in shapes)


def arc(cx, cy, r, width, start_deg, end_deg):
    """A ring part between two angles (degrees, 0 to the right, counter-clockwise on screen)."""
    a0, a1 = math.radians(start_deg), math.radians(end_deg)

    def d(x, y):
        angle = math.atan2(-(y - cy), x - cx)
        inside_angle = a0 <= angle <= a1
        if inside_angle:
            return abs(math.hypot(x - cx, y - cy) - r) - width / 2
        ends = [(cx + r * math.cos(a), cy - r * math.sin(a)) for a in (a0, a1)]
        return min(math.hypot(x - ex, y - ey) for ex, ey in ends) - width / 2

    return d


def star(cx, cy, outer, inner, points=5):
    corners = []
    for k in range(points * 2):
        r = outer if k % 2 == 0 else inner
        a = -math.pi / 2 + k * math.pi / points
        corners.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return polygon(corners)


# The classroom window's icon: the program's mark with a small mortarboard over its corner.
def draw_window_icon():
    canvases = []
    for size in (32, 64):
        c = Canvas(size, size)
        logo(c, 0, 0, size)
        s = size / 32.0
        c.fill(circle(25 * s, 25 * s, 7 * s), WHITE)
        c.fill(mortarboard(25 * s, 24.5 * s, 5.2 * s), DARK_PURPLE)
        canvases.append(c)
    save_ico("image/teacher.ico", canvases)


def mortarboard(cx, cy, half):
    """A graduate's cap: a flat diamond over a cup, centred at (cx, cy), half its width wide."""
    board = polygon([(cx - half, cy), (cx, cy - half * 0.5), (cx + half, cy), (cx, cy + half * 0.5)])
    cup = rounded_rect(cx - half * 0.55, cy, cx + half * 0.55, cy + half * 0.75, half * 0.15)
    tassel = segment(cx + half * 0.8, cy + 0.1 * half, cx + half * 0.8, cy + half * 0.8, half * 0.16)
    return union(board, cup, tassel)


# Head bar of the classroom window (dark #2f2945 behind): white line icons.
def draw_head_icons():
    c = Canvas(35, 30)
    c.fill(ring(circle(17.5, 15, 10.5), 2.2), WHITE)
    c.fill(union(segment(17.5, 15, 17.5, 8.5, 2.2), segment(17.5, 15, 22, 17.5, 2.2)), WHITE)
    c.fill(circle(17.5, 15, 1.6), PURPLE)
    save("image/img_time.png", c.png())

    c = Canvas(30, 30)
    pins = []
    for k in range(3):
        p = 10 + k * 5
        pins += [segment(p, 3, p, 7, 1.6), segment(p, 23, p, 27, 1.6), segment(3, p, 7, p, 1.6), segment(23, p, 27, p, 1.6)]
    c.fill(union(*pins), WHITE)
    c.fill(ring(rounded_rect(7, 7, 23, 23, 3), 2.0), WHITE)
    c.fill(rounded_rect(11.5, 11.5, 18.5, 18.5, 1.5), PURPLE)
    save("image/img_cpu.png", c.png())

    # Four bars rising to the right; the first n lit.
    for lit in range(1, 5):
        c = Canvas(30, 30)
        for k in range(4):
            x0 = 4 + k * 6
            top = 22 - (k + 1) * 4.5
            shape = rounded_rect(x0, top, x0 + 4, 25, 1.2)
            if k < lit:
                c.fill(shape, GREEN if lit >= 3 else (GOLD if lit == 2 else RED))
            else:
                c.fill(shape, WHITE, 0.3)
        save("image/img_signal_%d.png" % lit, c.png())


def draw_head_buttons():
    for name, kind in (("nor", "ring"), ("hover", "soft"), ("press", "solid")):
        c = Canvas(90, 32)
        shape = rounded_rect(1, 1, 89, 31, 15)
        if kind == "ring":
            c.fill(ring(rounded_rect(1.5, 1.5, 88.5, 30.5, 14.5), 1.4), WHITE, 0.55)
        elif kind == "soft":
            c.fill(shape, PURPLE, 0.75)
        else:
            c.fill(shape, DARK_PURPLE)
        save("image/btn_top_%s.png" % name, c.png())


# Tile title bar: badges over the video.
def draw_tile_badges():
    c = Canvas(40, 40)
    c.fill(circle(20, 20, 17), PURPLE)
    c.fill(mortarboard(20, 18, 11), WHITE)
    save("image/icon_teacher.png", c.png())

    c = Canvas(40, 40)
    c.fill(circle(20, 20, 17), GOLD)
    c.fill(star(20, 21, 11, 4.6), WHITE)
    save("image/icon_rewards.png", c.png())

    c = Canvas(40, 40)
    c.fill(circle(20, 20, 17), PURPLE)
    fingers = union(*(segment(x, top, x, 22, 3.2) for x, top in ((14.5, 13), (18.5, 10), (22.5, 10.5), (26.5, 13.5))))
    palm = rounded_rect(12.9, 18, 28.1, 31, 5)
    thumb = segment(13.5, 25, 9.5, 20, 3.2)
    c.fill(union(fingers, palm, thumb), WHITE)
    save("image/icon_hands.png", c.png())

    # Drawn on a red round button: a door with an arrow leaving it.
    c = Canvas(18, 18)
    door = subtract(ring(rounded_rect(2, 2, 11, 16, 1.5), 1.8), rounded_rect(8, 6.2, 13, 11.8, 0))
    arrow = union(segment(7, 9, 16, 9, 1.8), segment(16, 9, 13, 6, 1.8), segment(16, 9, 13, 12, 1.8))
    c.fill(union(door, arrow), WHITE)
    save("image/icon_kickoff.png", c.png())


# Tile tool bar (dark translucent behind).
def speaker_shape():
    body = polygon([(2.5, 8), (6.5, 8), (11.5, 3.5), (11.5, 18.5), (6.5, 14), (2.5, 14)])
    return body


def draw_tile_tools():
    for level in (1, 2, 3):
        c = Canvas(25, 22)
        c.fill(speaker_shape(), WHITE)
        for k in range(level):
            r = 4 + k * 4
            c.fill(arc(11.5, 11, r, 1.8, -50, 50), WHITE)
        save("image/icon_yinliang_on_%d.png" % level, c.png())

    c = Canvas(25, 22)
    c.fill(speaker_shape(), WHITE, 0.6)
    c.fill(union(segment(15, 7.5, 22, 14.5, 2.0), segment(22, 7.5, 15, 14.5, 2.0)), RED)
    save("image/icon_yinliang_off.png", c.png())

    for name, colour, alpha in (("icon_brush", PURPLE, 1.0), ("icon_brush_disabled", WHITE, 0.45)):
        c = Canvas(18, 18)
        shaft = segment(5.5, 12.5, 13.5, 4.5, 4.2)
        tip = polygon([(2, 16), (3.2, 11.3), (6.7, 14.8)])
        c.fill(subtract(shaft, segment(10.8, 4.2, 13.8, 7.2, 0.9)), colour, alpha)
        c.fill(tip, colour, alpha)
        save("image/%s.png" % name, c.png())

    for name, colour in (("icon_setting_selected", PURPLE), ("icon_setting_normal", WHITE)):
        c = Canvas(20, 20)
        c.fill(subtract(gear(10, 10, 8.6, 6.4, 8), circle(10, 10, 2.8)), colour)
        save("image/%s.png" % name, c.png())


def gear(cx, cy, outer, inner, teeth):
    body = circle(cx, cy, inner)
    parts = [body]
    for k in range(teeth):
        a = 2 * math.pi * k / teeth
        parts.append(segment(cx + inner * 0.6 * math.cos(a), cy + inner * 0.6 * math.sin(a),
                             cx + (outer - 1.1) * math.cos(a), cy + (outer - 1.1) * math.sin(a), 2.6))
    return union(*parts)


# Chat window (rgb(59, 59, 59) behind).
def draw_chat():
    c = Canvas(23, 23)
    # Square but for the top-right corner, which the button's own rounding (6 px) expects.
    tile = intersect(rounded_rect(-10, 0, 23, 33, 6), rounded_rect(0, -10, 33, 23, 0))
    c.fill(tile, PURPLE)
    c.fill(union(segment(8, 8, 15, 15, 1.8), segment(15, 8, 8, 15, 1.8)), WHITE)
    save("image/windows_smallclose_hover.png", c.png())

    c = Canvas(24, 24)
    plane = polygon([(2, 11), (22, 3), (15, 21), (11.5, 13.5)])
    c.fill(plane, PURPLE)
    c.fill(segment(11.5, 13.5, 21, 4, 1.2), WHITE, 0.8)
    save("image/icon_talk_send.png", c.png())

    c = Canvas(12, 8)
    c.fill(union(segment(2, 2, 6, 6, 1.8), segment(6, 6, 10, 2, 1.8)), GREY)
    save("image/main/combo_btn.png", c.png())


# Device dialog (light title over rgb(241, 248, 254)).
def draw_dialog():
    w, h = 368, 40
    c = Canvas(w, h)
    top = rounded_rect(0, 0, w, h + 10, 8)
    light = (0xF4, 0xEE, 0xFF)
    c.fill(intersect(top, lambda x, y: y - h), lambda x, y: lerp(light, WHITE, x / w))
    c.fill(intersect(top, lambda x, y: max(y - h, h - 1.5 - y)), PURPLE, 0.35)
    save("image/head-line.png", c.png())

    c = Canvas(18, 18)
    c.fill(union(segment(4.5, 4.5, 13.5, 13.5, 1.8), segment(13.5, 4.5, 4.5, 13.5, 1.8)), DARK, 0.85)
    save("image/icon_windows_close.png", c.png())

    c = Canvas(10, 6)
    c.fill(polygon([(1, 1), (9, 1), (5, 5.5)]), (0x1B, 0x1B, 0x1B), 0.8)
    save("image/icon_menu_triangle.png", c.png())


if __name__ == "__main__":
    draw_window_icon()
    draw_head_icons()
    draw_head_buttons()
    draw_tile_badges()
    draw_tile_tools()
    draw_chat()
    draw_dialog()
