#!/usr/bin/env python3
"""Draws Quillet's pictures (background, side picture, program icon) as PNG files.

Run from this folder; the PNG files it writes are committed beside it. Standard library only.
"""
import math
import struct
import zlib

SS = 3  # supersampling per axis


def write_png(path, width, height, pixels):
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(pixels[y * width + x])

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def render(width, height, shade):
    """shade(x, y) -> (r, g, b, a) in 0..1 for a point in picture coordinates."""
    pixels = []
    for py in range(height):
        for px in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    r, g, b, a = shade(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            a = acc[3] / n
            if a > 0:
                rgb = [acc[i] / acc[3] for i in range(3)]
            else:
                rgb = [0, 0, 0]
            pixels.append(bytes([round(255 * min(1, max(0, c))) for c in rgb] + [round(255 * a)]))
    return pixels


def rounded_rect(x, y, x0, y0, x1, y1, radius):
    cx = min(max(x, x0 + radius), x1 - radius)
    cy = min(max(y, y0 + radius), y1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius and x0 <= x <= x1 and y0 <= y <= y1


def mix(c0, c1, t):
    return tuple(c0[i] + (c1[i] - c0[i]) * t for i in range(3))


def key_shape(x, y, scale, ox, oy, angle):
    """A key: a ring bow, a shaft and two bits; true when (x, y) lies on it."""
    # Into key coordinates (bow centre at origin, shaft along +u).
    dx, dy = (x - ox) / scale, (y - oy) / scale
    ca, sa = math.cos(angle), math.sin(angle)
    u, v = dx * ca + dy * sa, -dx * sa + dy * ca
    d = math.hypot(u, v)
    if 0.45 <= d <= 1.0:
        return True
    if 0.9 <= u <= 3.6 and -0.16 <= v <= 0.16:
        return True
    if 2.9 <= u <= 3.15 and 0.16 <= v <= 0.62:
        return True
    if 3.35 <= u <= 3.6 and 0.16 <= v <= 0.5:
        return True
    return False


NAVY = (0.11, 0.20, 0.38)
STEEL = (0.80, 0.86, 0.93)
WHITE = (1.0, 1.0, 1.0)
GOLD = (0.93, 0.74, 0.25)
GOLD_DARK = (0.70, 0.50, 0.12)


def background(x, y):
    # Soft vertical gradient, a panel behind the edits and a thin band at the top.
    t = y / 323.0
    c = mix(STEEL, WHITE, t)
    if y < 6:
        c = NAVY
    if rounded_rect(x, y, 140, 14, 400, 262, 10):
        inner = rounded_rect(x, y, 141.5, 15.5, 398.5, 260.5, 9)
        c = mix(WHITE, STEEL, 0.15) if inner else mix(NAVY, STEEL, 0.55)
    return c + (1.0,)


def side_picture(x, y):
    w, h = 112, 246
    if not rounded_rect(x, y, 0, 0, w, h, 12):
        return (0, 0, 0, 0)
    t = y / h
    c = mix((0.16, 0.30, 0.55), NAVY, t)
    # A token: a card shape with a contact plate, and a key below it.
    if rounded_rect(x, y, 18, 24, 94, 122, 8):
        c = mix(WHITE, STEEL, 0.3)
        if rounded_rect(x, y, 34, 44, 62, 66, 3):
            c = GOLD if not (abs(x - 48) < 0.7 or abs(y - 55) < 0.7) else GOLD_DARK
        if 34 <= x <= 80 and 84 <= y <= 88:
            c = mix(NAVY, STEEL, 0.5)
        if 34 <= x <= 68 and 96 <= y <= 100:
            c = mix(NAVY, STEEL, 0.6)
    if key_shape(x, y, 17, 34, 176, math.radians(35)):
        c = GOLD
    return c + (1.0,)


def icon(x, y):
    s = 64
    if not rounded_rect(x, y, 1, 1, s - 1, s - 1, 12):
        return (0, 0, 0, 0)
    c = mix((0.20, 0.36, 0.62), NAVY, y / s)
    if key_shape(x, y, 11, 18, 20, math.radians(45)):
        c = GOLD
    return c + (1.0,)


write_png("background.png", 412, 323, render(412, 323, background))
write_png("side.png", 112, 246, render(112, 246, side_picture))
write_png("quillet.png", 64, 64, render(64, 64, icon))
