#!/usr/bin/env python3
"""Draws the images of the materials and recordings window and of the recording player.

The accent is the window's blue #1296db, the neutral the title grey #515151. Page buttons show a grey
sign when not chosen and a white sign on a blue rounded square when chosen; the player's buttons are
blue signs. The images are kept in the tree, so the build needs no Python.

    python3 core/resources/draw_records_images.py
"""
from draw_images import (
    WHITE,
    Canvas,
    circle,
    polygon,
    ring,
    rounded_rect,
    save,
    segment,
    subtract,
    union,
)

BLUE = (0x12, 0x96, 0xDB)
GREY = (0x51, 0x51, 0x51)
LIGHT = (0xD2, 0xE1, 0xF0)


def camera(s):
    """A video camera: a body and a lens cone, in an s x s box."""
    k = s / 60.0
    body = rounded_rect(12 * k, 20 * k, 38 * k, 40 * k, 4 * k)
    cone = polygon([(39 * k, 27 * k), (49 * k, 21 * k), (49 * k, 39 * k), (39 * k, 33 * k)])
    return union(body, cone)


def book(s):
    """An open book: two pages and a spine."""
    k = s / 60.0
    left = polygon([(11 * k, 18 * k), (29 * k, 21 * k), (29 * k, 43 * k), (11 * k, 40 * k)])
    right = polygon([(31 * k, 21 * k), (49 * k, 18 * k), (49 * k, 40 * k), (31 * k, 43 * k)])
    return union(left, right)


def draw_page_buttons():
    for name, sign in (("video", camera), ("courseware", book)):
        c = Canvas(60, 60)
        c.fill(rounded_rect(4, 4, 56, 56, 10), LIGHT, 0.35)
        c.fill(sign(60), GREY)
        save("image/icon_%s_normal.png" % name, c.png())

        c = Canvas(60, 60)
        c.fill(rounded_rect(4, 4, 56, 56, 10), BLUE)
        c.fill(sign(60), WHITE)
        save("image/icon_%s_selected.png" % name, c.png())


def draw_window_buttons():
    # A broom over a dustpan line: wipe the caches.
    c = Canvas(30, 30)
    handle = segment(20, 5, 14, 16, 2.4)
    brush = polygon([(9, 15), (19, 18), (17, 26), (6, 23)])
    c.fill(union(handle, brush), GREY)
    save("image/icon_clear_caches.png", c.png())

    c = Canvas(40, 40)
    cross = union(segment(14, 14, 26, 26, 2.4), segment(26, 14, 14, 26, 2.4))
    c.fill(cross, GREY)
    save("image/windows_close_black_normal.png", c.png())

    # A folder with its tab.
    c = Canvas(30, 30)
    folder = union(rounded_rect(4, 9, 26, 24, 2.5), rounded_rect(4, 6, 13, 11, 2))
    c.fill(folder, BLUE)
    c.fill(rounded_rect(6, 12, 24, 13.6, 0.6), WHITE, 0.8)
    save("image/icon_open_file.png", c.png())


def draw_player_buttons():
    c = Canvas(15, 15)
    c.fill(ring(rounded_rect(2, 2, 13, 13, 1.5), 1.6), BLUE)
    save("image/icon_windows_max.png", c.png())

    lines = union(*[segment(10, y, 24, y, 2.2) for y in (10, 16, 22)])
    dots = union(*[circle(6.5, y, 1.4) for y in (10, 16, 22)])
    for name, disc in (("normal", False), ("selected", True)):
        c = Canvas(32, 32)
        if disc:
            c.fill(circle(16, 16, 15.5), BLUE)
            c.fill(union(lines, dots), WHITE)
        else:
            c.fill(union(lines, dots), BLUE)
        save("image/icon_list_%s.png" % name, c.png())

    c = Canvas(32, 32)
    c.fill(subtract(circle(16, 16, 15.5), polygon([(12, 9), (24, 16), (12, 23)])), BLUE)
    save("image/icon_play.png", c.png())

    c = Canvas(32, 32)
    bars = union(rounded_rect(11, 9, 14.5, 23, 1), rounded_rect(17.5, 9, 21, 23, 1))
    c.fill(subtract(circle(16, 16, 15.5), bars), BLUE)
    save("image/icon_pause.png", c.png())

    c = Canvas(24, 24)
    c.fill(union(polygon([(18, 5), (8, 12), (18, 19)]), rounded_rect(5, 5, 7.5, 19, 1)), BLUE)
    save("image/icon_pre_video.png", c.png())

    c = Canvas(24, 24)
    c.fill(union(polygon([(6, 5), (16, 12), (6, 19)]), rounded_rect(16.5, 5, 19, 19, 1)), BLUE)
    save("image/icon_next_video.png", c.png())


if __name__ == "__main__":
    draw_page_buttons()
    draw_window_buttons()
    draw_player_buttons()
