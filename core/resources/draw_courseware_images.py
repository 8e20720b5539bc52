#!/usr/bin/env python3
"""Draws the courseware pane's images: the tool bar buttons, the palette frame and the content logo.

Same shapes and colours as the login art (draw_images.py): purple #ab7aff and white. A button's
normal look is a white sign on a faint disc, its other look (checked, hover or pressed) the same sign
on a purple disc. The images are kept in the tree, so the build needs no Python.

    python3 core/resources/draw_courseware_images.py
"""
import math

from draw_images import (
    PURPLE,
    RED,
    WHITE,
    Canvas,
    circle,
    logo,
    polygon,
    ring,
    rounded_rect,
    save,
    segment,
    subtract,
    union,
)

SIZE = 40


def arc(cx, cy, r, start, end, width):
    """A ring segment from angle start to end (degrees, clockwise on screen from 3 o'clock)."""
    a0, a1 = math.radians(start), math.radians(end)

    def d(x, y):
        ang = math.atan2(y - cy, x - cx) % (2 * math.pi)
        lo, hi = a0 % (2 * math.pi), a1 % (2 * math.pi)
        within = lo <= ang <= hi if lo <= hi else (ang >= lo or ang <= hi)
        if within:
            return abs(math.hypot(x - cx, y - cy) - r) - width / 2
        ends = [(cx + r * math.cos(a), cy + r * math.sin(a)) for a in (a0, a1)]
        return min(math.hypot(x - ex, y - ey) for ex, ey in ends) - width / 2

    return d


# The signs, drawn in a 40 x 40 box.
def sign_pen():
    body = segment(13, 27, 26, 14, 5.0)
    tip = polygon([(10.5, 29.5), (11.5, 24.5), (15.5, 28.5)])
    return union(body, tip, segment(25, 11, 29, 15, 3.0))


def sign_text():
    return union(segment(12, 12, 28, 12, 3.6), segment(20, 12, 20, 29, 3.6))


def sign_clear():
    bin_body = subtract(rounded_rect(13, 15, 27, 30, 2), rounded_rect(15.5, 17, 24.5, 28, 1))
    return union(bin_body, segment(11, 13, 29, 13, 2.4), segment(17, 10.5, 23, 10.5, 2.4),
                 segment(18.5, 19, 18.5, 26, 1.6), segment(21.5, 19, 21.5, 26, 1.6))


def sign_ppt():
    frame = ring(rounded_rect(10, 11, 30, 26, 2), 2.2)
    play = polygon([(18, 15), (18, 22), (24, 18.5)])
    return union(frame, play, segment(20, 26, 20, 30, 2.2), segment(15, 30, 25, 30, 2.2))


def sign_refresh():
    return union(arc(20, 20, 8.5, 200, 140, 2.8), polygon([(24, 24), (30, 22), (29, 29)]))


def sign_hand():
    palm = rounded_rect(13, 19, 27, 31, 5)
    fingers = union(segment(15, 20, 15, 13, 3), segment(18.5, 20, 18.5, 10, 3),
                    segment(22, 20, 22, 11, 3), segment(25.5, 21, 25.5, 14, 3))
    thumb = segment(13.5, 25, 10, 20, 3)
    return union(palm, fingers, thumb)


def sign_screenshot():
    corners = union(
        segment(10, 10, 16, 10, 2.2), segment(10, 10, 10, 16, 2.2),
        segment(30, 10, 24, 10, 2.2), segment(30, 10, 30, 16, 2.2),
        segment(10, 30, 16, 30, 2.2), segment(10, 30, 10, 24, 2.2),
        segment(30, 30, 24, 30, 2.2), segment(30, 30, 30, 24, 2.2))
    return union(corners, circle(20, 20, 3.5))


def sign_record_ring():
    return ring(circle(20, 20, 10), 2.2)


def sign_prev():
    return union(segment(23, 12, 15, 20, 3.4), segment(15, 20, 23, 28, 3.4))


def sign_next():
    return union(segment(17, 12, 25, 20, 3.4), segment(25, 20, 17, 28, 3.4))


def sign_talk():
    bubble = union(rounded_rect(10, 11, 30, 26, 4), polygon([(14, 25), (13, 31), (20, 25)]))
    dots = union(circle(15, 18.5, 1.6), circle(20, 18.5, 1.6), circle(25, 18.5, 1.6))
    return subtract(bubble, dots)


def button(name, sign, backdrop, backdrop_alpha, extra=None):
    c = Canvas(SIZE, SIZE)
    c.fill(circle(20, 20, 19), backdrop, backdrop_alpha)
    c.fill(sign, WHITE)
    if extra:
        extra(c)
    save("image/%s.png" % name, c.png())


def draw_buttons():
    faint = (WHITE, 0.14)
    strong = (PURPLE, 1.0)
    pairs = [
        ("btn_pen_nml", "btn_pen_sel", sign_pen()),
        ("btn_text_nml", "btn_text_sel", sign_text()),
        ("tools_ppt_clear_normal", "tools_ppt_clear_press", sign_clear()),
        ("btn_ppt_nml", "btn_ppt_hover", sign_ppt()),
        ("btn_refresh_nor", "btn_refresh", sign_refresh()),
        ("videocall_hand_normal", "videocall_hand_sel", sign_hand()),
        ("screenshots_nor", "screenshots_sel", sign_screenshot()),
        ("ppt_last_normal", "ppt_last_hover", sign_prev()),
        ("ppt_next_normal", "ppt_next_hover", sign_next()),
    ]
    for normal, other, sign in pairs:
        button(normal, sign, *faint)
        button(other, sign, *strong)

    # Recording: a ring around a dot, the dot red while recording.
    button("rec_nor", sign_record_ring(), *faint, extra=lambda c: c.fill(circle(20, 20, 5.5), WHITE))
    button("rec_sel", sign_record_ring(), *strong, extra=lambda c: c.fill(circle(20, 20, 5.5), RED))

    # Chat: normal, hover over the checked look, checked.
    talk = sign_talk()
    button("videocall_talk_normal", talk, *faint)
    button("videocall_talk_sel_hover", talk, PURPLE, 0.7)
    button("videocall_talk_sel", talk, *strong)


def draw_palette():
    w, h = 308, 28
    c = Canvas(w, h)
    c.fill(rounded_rect(0.5, 0.5, w - 0.5, h - 0.5, 13), WHITE, 0.12)
    c.fill(ring(rounded_rect(1, 1, w - 1, h - 1, 13), 1.2), WHITE, 0.6)
    save("image/class_palette_border.png", c.png())

    c = Canvas(12, 12)
    c.fill(ring(circle(6, 6, 4.8), 1.6), WHITE)
    save("image/class_palette_point.png", c.png())


def draw_content_logo():
    # Seen centred on the grey-violet content area wherever the page does not cover it.
    c = Canvas(160, 160)
    c.fill(circle(80, 80, 78), WHITE, 0.08)
    logo(c, 30, 30, 100)
    save("image/ppt_img_logo.png", c.png())


if __name__ == "__main__":
    draw_buttons()
    draw_palette()
    draw_content_logo()
