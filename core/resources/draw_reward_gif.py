#!/usr/bin/env python3
"""Draws the award animation picture image/reward.gif: a gold trophy that rises and grows while a
star above it spins in and rays flash around it.

580 x 580 pixels, 20 frames of 100 ms each, played once (no looping extension), on a transparent
background. Only the standard library is used: shapes are filled row by row into a palette image and
written as GIF with our own LZW coder. Run it after changing a shape; the picture is kept in the tree.

    python3 core/resources/draw_reward_gif.py
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SIZE = 580
FRAMES = 20
DELAY_CS = 10  # per frame, in hundredths of a second

# Palette index 0 is the transparent background.
PALETTE = [
    (0, 0, 0),        # 0 transparent
    (0xFF, 0xC1, 0x2E),  # 1 gold
    (0xE0, 0x9A, 0x10),  # 2 dark gold
    (0xFF, 0xE8, 0x8A),  # 3 light gold
    (0xFF, 0xFF, 0xFF),  # 4 white
    (0xD8, 0x1E, 0x06),  # 5 red
    (0x8A, 0x4B, 0x08),  # 6 brown
    (0xFF, 0x8C, 0x1A),  # 7 orange
]
TRANSPARENT = 0


class Canvas:
    def __init__(self):
        self.px = bytearray(SIZE * SIZE)

    def span(self, y, x0, x1, colour):
        if y < 0 or y >= SIZE:
            return
        a = max(0, int(math.ceil(x0)))
        b = min(SIZE - 1, int(math.floor(x1)))
        if a <= b:
            row = y * SIZE
            self.px[row + a:row + b + 1] = bytes([colour]) * (b - a + 1)

    def polygon(self, points, colour):
        ys = [p[1] for p in points]
        for y in range(max(0, int(min(ys))), min(SIZE, int(max(ys)) + 1)):
            yc = y + 0.5
            xs = []
            n = len(points)
            for i in range(n):
                (x0, y0), (x1, y1) = points[i], points[(i + 1) % n]
                if (y0 <= yc < y1) or (y1 <= yc < y0):
                    xs.append(x0 + (yc - y0) * (x1 - x0) / (y1 - y0))
            xs.sort()
            for i in range(0, len(xs) - 1, 2):
                self.span(y, xs[i] - 0.5, xs[i + 1] - 0.5, colour)

    def ellipse(self, cx, cy, rx, ry, colour, top_only=False, bottom_only=False):
        for y in range(int(cy - ry), int(cy + ry) + 1):
            dy = (y + 0.5 - cy) / ry
            if abs(dy) > 1 or (top_only and dy > 0) or (bottom_only and dy < 0):
                continue
            half = rx * math.sqrt(1 - dy * dy)
            self.span(y, cx - half, cx + half, colour)

    def rect(self, x0, y0, x1, y1, colour):
        for y in range(int(y0), int(y1)):
            self.span(y, x0, x1, colour)


def star(cx, cy, outer, inner, angle):
    pts = []
    for i in range(10):
        r = outer if i % 2 == 0 else inner
        a = angle + i * math.pi / 5 - math.pi / 2
        pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return pts


def ease_out(t):
    return 1 - (1 - t) ** 3


def trophy(c, cx, top, s):
    """A cup of width 200*s whose rim is at top."""
    w = 100 * s
    # handles
    c.ellipse(cx - w, top + 60 * s, 42 * s, 50 * s, 2)
    c.ellipse(cx - w, top + 60 * s, 24 * s, 32 * s, TRANSPARENT)
    c.ellipse(cx + w, top + 60 * s, 42 * s, 50 * s, 2)
    c.ellipse(cx + w, top + 60 * s, 24 * s, 32 * s, TRANSPARENT)
    # bowl: a rim band and a half ellipse below it
    c.rect(cx - w, top, cx + w, top + 40 * s, 1)
    c.ellipse(cx, top + 40 * s, w, 120 * s, 1, bottom_only=True)
    c.ellipse(cx, top, w, 14 * s, 3)
    c.rect(cx - w * 0.55, top + 30 * s, cx - w * 0.4, top + 120 * s, 3)  # shine
    # stem and base
    c.rect(cx - 16 * s, top + 150 * s, cx + 16 * s, top + 210 * s, 2)
    c.polygon([(cx - 60 * s, top + 250 * s), (cx - 40 * s, top + 205 * s),
               (cx + 40 * s, top + 205 * s), (cx + 60 * s, top + 250 * s)], 1)
    c.rect(cx - 80 * s, top + 250 * s, cx + 80 * s, top + 285 * s, 6)
    c.rect(cx - 30 * s, top + 258 * s, cx + 30 * s, top + 277 * s, 3)


def frame(i):
    c = Canvas()
    t = i / (FRAMES - 1)
    cx = SIZE / 2
    grow = ease_out(min(1.0, t / 0.6))

    # rays flashing around the trophy from the sixth frame on
    if i >= 5:
        n = 12
        length = 120 + 140 * min(1.0, (i - 5) / 8)
        spin = i * 0.06
        for k in range(n):
            a = spin + k * 2 * math.pi / n
            r0 = 150
            colour = 7 if k % 2 else 3
            half = 0.07
            c.polygon([(cx + r0 * math.cos(a - half), 300 + r0 * math.sin(a - half)),
                       (cx + (r0 + length) * math.cos(a), 300 + (r0 + length) * math.sin(a)),
                       (cx + r0 * math.cos(a + half), 300 + r0 * math.sin(a + half))], colour)

    s = 0.35 + 0.65 * grow
    top = 330 - 150 * s + 60 * (1 - grow)
    trophy(c, cx, top, s)

    # the star spins in above the cup and settles
    spin = (1 - grow) * 2 * math.pi
    outer = 20 + 50 * grow
    c.polygon(star(cx, top - 70 * s, outer, outer * 0.45, spin), 5 if i % 4 == 3 else 1)
    c.polygon(star(cx, top - 70 * s, outer * 0.55, outer * 0.25, spin), 4)

    # sparkles in the last frames
    if i >= 12:
        for k in range(6):
            a = k * math.pi / 3 + i * 0.2
            r = 200 + 12 * (i - 12)
            c.polygon(star(cx + r * math.cos(a), 300 + r * math.sin(a), 16, 6, i * 0.3), 4)
    return c.px


def lzw(indices, min_code_size):
    clear = 1 << min_code_size
    end = clear + 1
    out = bytearray()
    acc = 0
    nbits = 0

    def emit(code, size):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    table = {bytes([k]): k for k in range(clear)}
    size = min_code_size + 1
    next_code = end + 1
    emit(clear, size)
    w = b""
    for b in indices:
        wc = w + bytes([b])
        if wc in table:
            w = wc
            continue
        emit(table[w], size)
        if next_code < 4096:
            table[wc] = next_code
            next_code += 1
            if next_code > (1 << size) and size < 12:
                size += 1
        else:
            emit(clear, size)
            table = {bytes([k]): k for k in range(clear)}
            size = min_code_size + 1
            next_code = end + 1
        w = bytes([b])
    if w:
        emit(table[w], size)
    emit(end, size)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out.append(len(chunk))
        out += chunk
    out.append(0)
    return bytes(out)


def write_gif(path, frames):
    colour_bits = 3  # 8 palette entries
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", SIZE, SIZE, 0x80 | ((colour_bits - 1) << 4) | (colour_bits - 1), 0, 0)
    for rgb in PALETTE:
        out += bytes(rgb)
    # No application (looping) extension: the picture plays once.
    for px in frames:
        # graphic control: restore to background after the frame, transparent index 0
        out += struct.pack("<BBBBHBB", 0x21, 0xF9, 4, (2 << 2) | 1, DELAY_CS, TRANSPARENT, 0)
        out += struct.pack("<BHHHHB", 0x2C, 0, 0, SIZE, SIZE, 0)
        out.append(colour_bits)
        out += sub_blocks(lzw(px, colour_bits))
    out.append(0x3B)
    with open(path, "wb") as f:
        f.write(out)


def main():
    os.makedirs(os.path.join(HERE, "image"), exist_ok=True)
    write_gif(os.path.join(HERE, "image", "reward.gif"), [frame(i) for i in range(FRAMES)])


if __name__ == "__main__":
    main()
