#!/usr/bin/env python3
"""Writes Orvyn.ico: a camera lens with a signal arc on a square tile, at 48, 32 and 16 pixels, each
once with an 8-bit palette and once at 24 bits per pixel. The tile is opaque, so the pictures look the
same to readers that ignore the transparency mask of images above 8 bits. Standard library only.

Usage: make_icon.py [OUTPUT]          (default: Orvyn.ico beside this script)
       make_icon.py --png SIZE OUTPUT  the same picture as a PNG, for desktop entries"""

import math
import os
import struct
import sys
import zlib

SIZES = (48, 32, 16)

# The few colours of the picture; the 8-bit images use them as their palette.
TILE = (232, 236, 242)
BODY = (24, 52, 112)
RING = (0, 168, 204)
LENS = (12, 24, 48)
GLINT = (255, 255, 255)
SIGNAL = (255, 150, 0)
COLOURS = (TILE, BODY, RING, LENS, GLINT, SIGNAL)


def pixel(x, y, size):
    """The colour at pixel (x, y) counted from the top left."""
    c = size / 2.0
    dx = (x + 0.5 - c) / c
    dy = (y + 0.5 - c) / c
    r = math.hypot(dx, dy)
    # A signal arc in the top right corner, outside the lens body.
    ax, ay = (x + 0.5) / size - 1.0, (y + 0.5) / size
    ar = math.hypot(ax, ay)
    if 0.40 <= ar <= 0.52 and r > 0.82:
        return SIGNAL
    if r > 0.82:
        return TILE
    if r > 0.64:
        return BODY
    if r > 0.48:
        return RING
    if math.hypot(dx + 0.16, dy + 0.16) < 0.14:
        return GLINT
    return LENS


def rows_bottom_up(size):
    return [[pixel(x, y, size) for x in range(size)] for y in reversed(range(size))]


def and_mask(rows, size):
    """1 bit a pixel, set where transparent; rows padded to 4 bytes."""
    stride = ((size + 31) // 32) * 4
    out = bytearray()
    for row in rows:
        line = bytearray(stride)
        for x, colour in enumerate(row):
            if colour is None:
                line[x // 8] |= 0x80 >> (x % 8)
        out += line
    return bytes(out)


def bitmap(size, bits):
    rows = rows_bottom_up(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, 0, 0, 0,
                         256 if bits == 8 else 0, 0)
    stride = ((size * bits + 31) // 32) * 4
    pixels = bytearray()
    for row in rows:
        line = bytearray()
        for colour in row:
            if bits == 8:
                line.append(0 if colour is None else COLOURS.index(colour) + 1)
            else:
                r, g, b = colour or (0, 0, 0)
                line += bytes((b, g, r))
        line += bytes(stride - len(line))
        pixels += line
    palette = b""
    if bits == 8:
        entries = [(0, 0, 0)] + list(COLOURS)
        entries += [(0, 0, 0)] * (256 - len(entries))
        palette = b"".join(bytes((b, g, r, 0)) for r, g, b in entries)
    return header + palette + bytes(pixels) + and_mask(rows, size)


def png(size):
    """The picture as an 8-bit RGB PNG."""
    raw = b"".join(b"\0" + bytes(c for colour in row for c in colour)
                   for row in reversed(rows_bottom_up(size)))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--png":
        with open(sys.argv[3], "wb") as f:
            f.write(png(int(sys.argv[2])))
        return
    images = [(size, bits, bitmap(size, bits)) for size in SIZES for bits in (8, 24)]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, bits, data in images:
        # The colour count 0 stands for 256 colours in the 8-bit images and for none above 8 bits.
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, bits, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, _, data in images)
    if len(sys.argv) > 1:
        path = sys.argv[1]
    else:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "Orvyn.ico")
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
