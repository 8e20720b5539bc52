#!/usr/bin/env python3
"""Draws the drawing canvas's pen cursor: a red pen whose tip is the top-left pixel (the cursor's hot
spot), with a white outline so it shows on dark and light pages alike.

Same helpers as the other image scripts (draw_images.py). The image is kept in the tree, so the build
needs no Python.

    python3 core/resources/draw_canvas_images.py
"""
from draw_images import RED, WHITE, Canvas, save, segment, union

SIZE = 24


def pen_shape(grow):
    """The pen from its tip at (0, 0) up to the top-right end, grown by grow pixels all round."""
    tip = segment(0.6, 0.6, 6.0, 6.0, 2.0 + 2 * grow)
    body = segment(5.0, 5.0, 20.5, 20.5, 6.0 + 2 * grow)
    return union(tip, body)


def draw_pen_cursor():
    c = Canvas(SIZE, SIZE)
    c.fill(pen_shape(1.2), WHITE)
    c.fill(pen_shape(0.0), RED)
    # A light band marks the end of the pen's cap.
    c.fill(segment(16.2, 16.2, 17.4, 17.4, 6.0), WHITE, 0.7)
    save("image/pen_red.png", c.png())


if __name__ == "__main__":
    draw_pen_cursor()
