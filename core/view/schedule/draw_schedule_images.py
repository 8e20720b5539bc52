#!/usr/bin/env python3
"""Draws the images of the main window and the lesson rows from simple shapes.

Run it after changing a shape; the images it writes are kept in the tree, so the build needs no
Python. Only the standard library is used: shapes are signed distance functions, sampled 4 x 4 per
pixel and written as RGBA PNG.

    python3 core/view/schedule/draw_schedule_images.py
"""
import math
import os
import struct
import sys
import zlib

# The shapes are the ones the program's other images are drawn with.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources"))
from draw_images import circle, ring, rounded_rect, segment, subtract, union  # noqa: E402

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "image")
SAMPLES = 4
PURPLE = (0x6E, 0x60, 0xA8)
TEAL = (0x0C, 0xB4, 0xCA)
GREY = (0x8C, 0x8C, 0x8C)
LIGHT = (0xCC, 0xCC, 0xCC)
WHITE = (0xFF, 0xFF, 0xFF)
GREEN = (0x00, 0xC2, 0x52)
DARK = (0x3E, 0x3E, 0x40)


def box(x0, y0, x1, y1, r=0.0):
    return rounded_rect(x0, y0, x1, y1, r)


class Image:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = [[(0, 0, 0, 0)] * width for _ in range(height)]

    def fill(self, shape, colour):
        for py in range(self.height):
            for px in range(self.width):
                inside = 0
                for sy in range(SAMPLES):
                    for sx in range(SAMPLES):
                        if shape(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES) <= 0:
                            inside += 1
                if inside == 0:
                    continue
                a = inside / (SAMPLES * SAMPLES)
                r, g, b, da = self.pixels[py][px]
                da = da / 255
                out = a + da * (1 - a)
                mix = [(colour[i] * a + (r, g, b)[i] * da * (1 - a)) / out for i in range(3)]
                self.pixels[py][px] = (round(mix[0]), round(mix[1]), round(mix[2]), round(out * 255))
        return self

    def save(self, name):
        raw = b"".join(b"\0" + b"".join(struct.pack("4B", *p) for p in row) for row in self.pixels)
        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
        data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
        path = os.path.join(HERE, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def arrow(w, h, left, colour, width):
    x0, x1 = (w * 0.62, w * 0.38) if left else (w * 0.38, w * 0.62)
    return Image(w, h).fill(union(segment(x0, h * 0.25, x1, h * 0.5, width), segment(x1, h * 0.5, x0, h * 0.75, width)), colour)


def window_shadow(width, height, margin, radius, strongest):
    """The main window's frame: transparent over the rounded panel that the window's content fills (inset by
    margin), black fading out over the margin around it. Drawn at the window's size, since the style sheet
    stretches it over the whole window."""
    image = Image(width, height)
    panel = box(margin, margin, width - margin, height - margin, radius)
    for py in range(height):
        # Only the margin band and the corners carry shadow: skip the panel's straight inside quickly.
        inside_rows = radius + margin <= py < height - radius - margin
        row = image.pixels[py]
        for px in range(width):
            if inside_rows and margin <= px < width - margin:
                continue
            d = panel(px + 0.5, py + 0.5)
            if d <= -0.5:
                continue
            # Half a pixel of edge blending into the panel, then a quadratic fall-off over the margin.
            edge = min(1.0, d + 0.5)
            fade = max(0.0, 1.0 - max(d, 0.0) / margin) ** 2
            alpha = round(strongest * edge * fade)
            if alpha > 0:
                row[px] = (0, 0, 0, alpha)
    return image


def main():
    window_shadow(1020, 660, 5, 10, 90).save("img_bgshadow.png")
    arrow(32, 32, True, GREY, 3).save("back.png")
    arrow(40, 40, False, GREY, 3.5).save("forward.png")
    Image(20, 20).fill(subtract(ring(circle(10, 10, 6.5), 2.2), box(10, 1, 20, 10)), GREY) \
        .fill(segment(13, 3.5, 17, 7, 2.2), GREY).save("icon_refresh.png")
    Image(32, 32).fill(circle(16, 16, 15), (0, 0, 0)).fill(
        union(segment(10, 10, 22, 22, 3), segment(22, 10, 10, 22, 3)), WHITE).save("icon_cancel.png")
    Image(25, 24).fill(union(box(5, 6, 20, 22, 2), box(3, 3, 22, 5), box(9, 1, 16, 3)), GREY).save("icon_delete_files.png")
    Image(20, 24).fill(subtract(box(1, 1, 19, 23, 2), box(13, 0, 20, 7)), WHITE).fill(
        union(box(5, 11, 15, 12.5), box(5, 15, 15, 16.5)), DARK).save("icon_file_ic.png")
    Image(26, 26).fill(union(segment(13, 4, 13, 17, 2.5), segment(8, 12, 13, 17, 2.5), segment(18, 12, 13, 17, 2.5),
                             box(5, 20, 21, 22.5)), PURPLE).save("icon_download.png")
    Image(26, 26).fill(union(box(7, 8, 19, 23, 2), box(5, 5, 21, 7), box(10, 3, 16, 5)), PURPLE).save("icon_clear.png")
    Image(26, 26).fill(union(box(3, 7, 17, 19, 2), lambda x, y: max(abs(y - 13) - (x - 17) * 0.6, 17 - x, x - 23)), PURPLE) \
        .save("icon_video_record.png")
    Image(26, 26).fill(subtract(box(4, 3, 22, 23, 2), box(7, 6, 19, 20)), PURPLE).fill(
        union(box(9, 9, 17, 10.5), box(9, 13, 17, 14.5), box(9, 17, 14, 18.5)), PURPLE).save("icon_lesson_preview.png")
    Image(20, 20).fill(union(segment(4, 10, 8.5, 14.5, 2.5), segment(8.5, 14.5, 16, 5, 2.5)), WHITE).save("icon_check.png")
    Image(95, 95).fill(circle(47.5, 47.5, 45), (0xFF, 0xD5, 0x4F)).fill(
        union(circle(33, 38, 5), circle(62, 38, 5), subtract(ring(circle(47.5, 50, 24), 5), box(0, 0, 95, 55))), DARK) \
        .save("img_niceday.png")
    # The default avatar ":/image/main/img_head.png" comes with the profile page's pictures.
    poster = Image(340, 255).fill(box(0, 0, 340, 255), (0xEE, 0xEC, 0xF6))
    poster.fill(union(circle(120, 95, 22), lambda x, y: max(y - 200, 140 - y + (x - 170) * 0.0, abs(x - 170) - (y - 110))), (0xC7, 0xC2, 0xE2))
    poster.save("main/home_Image_blank.png")
    Image(120, 60).fill(box(20, 8, 100, 52, 10), TEAL).fill(
        union(segment(40, 20, 40, 40, 5), segment(40, 40, 52, 40, 5), ring(circle(70, 30, 10), 5)), WHITE).save("main/logo.png")
    Image(28, 28).fill(union(lambda x, y: max(abs(x - 14) + (y - 4) - 10 - 0 * y, y - 14, 4 - y - 10 + abs(x - 14) * 0),
                             box(7, 13, 21, 24)), WHITE).save("main/nav_icon_home_selected.png")
    Image(19, 30).fill(subtract(circle(9.5, 15, 8), circle(9.5, 15, 3)), WHITE).fill(
        union(*[segment(9.5 + 6 * math.cos(a), 15 + 6 * math.sin(a), 9.5 + 9 * math.cos(a), 15 + 9 * math.sin(a), 2.5)
                for a in [i * math.pi / 4 for i in range(8)]]), WHITE).save("main/setting_nor.png")
    Image(40, 40).fill(union(segment(14, 14, 26, 26, 2), segment(26, 14, 14, 26, 2)), GREY).save("main/btn_close.png")
    Image(40, 40).fill(box(13, 19, 27, 21), GREY).save("main/btn_min.png")


if __name__ == "__main__":
    main()
