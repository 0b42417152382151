#!/usr/bin/env python3
"""Draws Kelvaro's application icon and writes it as a .ico with six sizes.

The picture: a rounded blue square (Fluent's brand blue), a white disk platter with a hub, and
a four-pointed sparkle at the upper right for "clean". Shapes are drawn as signed distance
fields with one-pixel edge coverage, so every size is rendered sharp from the same description.
Each size is stored as a PNG inside the .ico (supported since Windows Vista).
Usage: make_icon.py OUTPUT.ico
"""
import math
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 256)


def rounded_box(px, py, cx, cy, half, radius):
    qx = abs(px - cx) - (half - radius)
    qy = abs(py - cy) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def circle(px, py, cx, cy, r):
    return math.hypot(px - cx, py - cy) - r


def sparkle(px, py, cx, cy, r):
    # A four-pointed star: |x|^0.5 + |y|^0.5 = r^0.5 (an astroid-like curve), as a rough distance.
    dx = abs(px - cx) / r
    dy = abs(py - cy) / r
    v = math.sqrt(dx) + math.sqrt(dy)
    return (v - 1.0) * r * 0.5


def coverage(d, pixel):
    return min(max(0.5 - d / pixel, 0.0), 1.0)


def blend(dst, src, a):
    return tuple(d * (1 - a) + s * a for d, s in zip(dst, src))


def render(size):
    rows = []
    pixel = 1.0 / size  # picture coordinates run from 0 to 1
    top = (0.37, 0.64, 0.98)
    bottom = (0.06, 0.42, 0.74)
    for y in range(size):
        row = bytearray([0])  # PNG filter type: none
        for x in range(size):
            px = (x + 0.5) / size
            py = (y + 0.5) / size
            # background square with a vertical gradient
            a = coverage(rounded_box(px, py, 0.5, 0.5, 0.47, 0.12), pixel)
            rgb = tuple(t + (b - t) * py for t, b in zip(top, bottom))
            # disk platter: a white ring with a hub
            ring_outer = circle(px, py, 0.45, 0.55, 0.30)
            ring_inner = -circle(px, py, 0.45, 0.55, 0.20)
            rgb = blend(rgb, (1, 1, 1), coverage(max(ring_outer, ring_inner), pixel))
            rgb = blend(rgb, (1, 1, 1), coverage(circle(px, py, 0.45, 0.55, 0.08), pixel))
            # the sparkle
            rgb = blend(rgb, (1.0, 0.86, 0.35), coverage(sparkle(px, py, 0.76, 0.25, 0.17), pixel))
            row += bytes(int(round(c * 255)) for c in rgb) + bytes([int(round(a * 255))])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(render(size), 9)) +
            chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + entries + b"".join(data for _, data in images)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUTPUT.ico")
    with open(sys.argv[1], "wb") as f:
        f.write(ico([(s, png(s)) for s in SIZES]))


if __name__ == "__main__":
    main()
