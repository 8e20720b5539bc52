#!/usr/bin/env python3
"""Draws the preview dialogs' maximise and restore signs, seen on their green title bar.

A white sign on a faint white disc, in the 22 x 22 box the title bar's toggle button has. The
images are kept in the tree, so the build needs no Python.

    python3 core/resources/draw_preview_images.py
"""
from draw_images import WHITE, Canvas, circle, rounded_rect, ring, save, subtract, union

SIZE = 22


def sign_maximise():
    return ring(rounded_rect(6, 6, 16, 16, 1), 1.6)


def sign_restore():
    # Two windows, the one behind showing only where the front one does not cover it.
    front = rounded_rect(5, 8, 14, 17, 1)
    back = subtract(ring(rounded_rect(8, 5, 17, 14, 1), 1.6), rounded_rect(4, 7, 15, 18, 1))
    return union(ring(front, 1.6), back)


def toggle(name, sign):
    c = Canvas(SIZE, SIZE)
    c.fill(circle(11, 11, 10.5), WHITE, 0.18)
    c.fill(sign, WHITE)
    save("image/%s.png" % name, c.png())


if __name__ == "__main__":
    toggle("icon_ppt_max", sign_maximise())
    toggle("icon_ppt_min", sign_restore())
