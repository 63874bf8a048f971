#!/usr/bin/env python3
# Draws the add-on's icons (8-bit RGBA PNGs): a rounded blue square, lighter at the upper left,
# a white envelope, an orange dot at the upper right. Run from this folder; the PNGs are kept,
# and so are the program's window icon, the same 32 px drawing as raw RGBA bytes (4096), and
# the icons that the package installs (app/icons/): five PNGs, and from them an .ico (icotool,
# Debian's icoutils) and an .icns (png2icns, Debian's icnsutils; it takes no 64 px image).
# Building needs none of these tools: only this script does.
import os
import struct
import subprocess
import zlib


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + bytes(row) for row in pixels)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def inside_rounded(x, y, size, r):
    cx = min(max(x, r), size - r)
    cy = min(max(y, r), size - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def on_envelope(x, y, size):
    left, right, top, bottom = 0.22 * size, 0.78 * size, 0.32 * size, 0.70 * size
    if not (left <= x <= right and top <= y <= bottom):
        return False
    line = max(1.0, size / 24)
    if x - left < line or right - x < line or y - top < line or bottom - y < line:
        return True
    # the flap: two lines from the upper corners to the middle
    mid = (left + right) / 2
    depth = top + (bottom - top) * 0.55
    t = abs(x - mid) / (mid - left)
    return abs(y - (depth - t * (depth - top))) < line


def draw(size):
    rows = []
    light, deep = (110, 180, 255), (20, 80, 200)
    dot = (0.80 * size, 0.20 * size, 0.12 * size)
    for y in range(size):
        row = []
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            if (px - dot[0]) ** 2 + (py - dot[1]) ** 2 <= dot[2] ** 2:
                row += [255, 140, 30, 255]
            elif not inside_rounded(px, py, size, size * 0.2):
                row += [0, 0, 0, 0]
            elif on_envelope(px, py, size):
                row += [255, 255, 255, 255]
            else:
                t = (px + py) / (2 * size)
                row += [round(a + (b - a) * t) for a, b in zip(light, deep)] + [255]
        rows.append(row)
    return rows


for n in (32, 48, 96):
    with open(f"icons/icon-{n}.png", "wb") as f:
        f.write(png(n, draw(n)))

with open("../../app/src/lib/window-icon-32.rgba", "wb") as f:
    f.write(b"".join(bytes(row) for row in draw(32)))

packaging = "../../app/icons"
os.makedirs(packaging, exist_ok=True)
sizes = (32, 64, 128, 256, 512)
for n in sizes:
    with open(f"{packaging}/icon-{n}x{n}.png", "wb") as f:
        f.write(png(n, draw(n)))
pngs = {n: f"{packaging}/icon-{n}x{n}.png" for n in sizes}
# The 256 px image goes into the .ico as PNG, as the format asks for that size.
subprocess.run(["icotool", "--create", "--bit-depth=32", "--output", f"{packaging}/icon.ico",
                pngs[32], pngs[64], pngs[128], "--raw", pngs[256]], check=True)
subprocess.run(["png2icns", f"{packaging}/icon.icns", pngs[32], pngs[128], pngs[256], pngs[512]],
               check=True, stdout=subprocess.DEVNULL)
