#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# Draws the Printer Application's icons (a laser printer with a sheet in its output tray
# and "QV" on its front) as PNG files of 48, 128 and 512 pixels: python3 make_icons.py DIR
import os
import struct
import sys
import zlib

# Shapes on a 64-unit square, drawn in order: (x0, y0, x1, y1, colour, corner radius).
SHAPES = [
    (14, 4, 50, 22, (250, 250, 250), 1),      # the sheet going in
    (6, 18, 58, 48, (70, 78, 90), 5),         # the body
    (6, 18, 58, 24, (96, 106, 120), 3),       # its lid
    (12, 40, 52, 44, (30, 34, 40), 1),        # the output slot
    (14, 44, 50, 60, (250, 250, 250), 1),     # the printed sheet
    (18, 49, 46, 51, (120, 130, 145), 0),     # lines on it
    (18, 54, 40, 56, (120, 130, 145), 0),
    (48, 28, 53, 33, (60, 200, 120), 2),      # the ready light
]
# "QV" in a 5x7 dot font, placed on the body.
GLYPHS = {"Q": ["01110", "10001", "10001", "10001", "10101", "10010", "01101"],
          "V": ["10001", "10001", "10001", "10001", "01010", "01010", "00100"]}
TEXT_AT, DOT = (12, 26), 2
TEXT_COLOUR = (235, 240, 248)


def inside(x, y, shape):
    x0, y0, x1, y1, _, r = shape
    if not (x0 <= x < x1 and y0 <= y < y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def colour_at(x, y):
    for i, letter in enumerate("QV"):
        gx = int((x - TEXT_AT[0] - i * 6 * DOT) // DOT)
        gy = int((y - TEXT_AT[1]) // DOT)
        if 0 <= gx < 5 and 0 <= gy < 7 and x >= TEXT_AT[0] + i * 6 * DOT and GLYPHS[letter][gy][gx] == "1":
            return TEXT_COLOUR + (255,)
    for shape in reversed(SHAPES):
        if inside(x, y, shape):
            return shape[4] + (255,)
    return (0, 0, 0, 0)


def png(size):
    rows = []
    samples = 4  # 4x4 samples per pixel smooth the edges
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    c = colour_at((px + (sx + 0.5) / samples) * 64 / size, (py + (sy + 0.5) / samples) * 64 / size)
                    for k in range(3):
                        acc[k] += c[k] * c[3]
                    acc[3] += c[3]
            alpha = acc[3] / (samples * samples)
            row += bytes([round(acc[k] / acc[3]) if acc[3] else 0 for k in range(3)] + [round(alpha)])
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, size in (("icon-sm.png", 48), ("icon-md.png", 128), ("icon-lg.png", 512)):
        with open(os.path.join(out, name), "wb") as f:
            f.write(png(size))


if __name__ == "__main__":
    main()
