#!/usr/bin/env python3
"""Draws the program's pictures into resources/images/ (status balls, pane and button icons,
the maker's logo and the product icon). Run it by hand after changing a drawing; the build
only copies the committed PNG files to bin/images/.

    make_images.py [--out-dir DIR]

Every picture is a handful of simple shapes, anti-aliased by sampling each pixel 4 x 4 times.
A "...mask.png" is the matching transparency mask: black where the picture is opaque, white
where it is clear.
"""

import argparse
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "resources", "images")
SAMPLES = 4


# ---------------------------------------------------------------- PNG files


def write_png(path, width, height, pixels, channels):
    """pixels: rows of tuples (gray), (r, g, b) or (r, g, b, a)."""
    kind = {1: 0, 3: 2, 4: 6}[channels]
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for px in row:
            raw.extend(px)

    def chunk(tag, data):
        return (struct.pack(">I", len(data)) + tag + data
                + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF))

    data = (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, kind, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(data)


# ---------------------------------------------------------------- shapes
# A shape is (test, paint): test(x, y) tells whether a point lies inside, paint(x, y) gives
# its colour (r, g, b, a) there. Coordinates are in pixels, (0, 0) the top left corner.


def solid(color):
    return lambda x, y: color


def radial(cx, cy, r, inner, outer):
    def paint(x, y):
        t = min(1.0, math.hypot(x - cx, y - cy) / r)
        return tuple(round(a + (b - a) * t) for a, b in zip(inner, outer))
    return paint


def vertical(top, bottom, c0, c1):
    def paint(x, y):
        t = min(1.0, max(0.0, (y - top) / max(1e-9, bottom - top)))
        return tuple(round(a + (b - a) * t) for a, b in zip(c0, c1))
    return paint


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r, width):
    return lambda x, y: (r - width) ** 2 <= (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ellipse(cx, cy, rx, ry):
    return lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def rounded(x0, y0, x1, y1, r):
    def test(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        dx = max(x0 + r - x, 0, x - (x1 - r))
        dy = max(y0 + r - y, 0, y - (y1 - r))
        return dx * dx + dy * dy <= r * r
    return test


def segment(ax, ay, bx, by, width):
    def test(x, y):
        vx, vy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)))
        return math.hypot(x - ax - t * vx, y - ay - t * vy) <= width / 2
    return test


def polyline(points, width):
    parts = [segment(*points[i], *points[i + 1], width) for i in range(len(points) - 1)]
    return lambda x, y: any(p(x, y) for p in parts)


def polygon(points):
    def test(x, y):
        inside = False
        j = len(points) - 1
        for i in range(len(points)):
            xi, yi = points[i]
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                inside = not inside
            j = i
        return inside
    return test


def both(a, b):
    return lambda x, y: a(x, y) and b(x, y)


def minus(a, b):
    return lambda x, y: a(x, y) and not b(x, y)


def render(width, height, shapes, background=None):
    """RGBA rows; with a background colour the picture is opaque RGB."""
    rows = []
    step = 1.0 / SAMPLES
    for py in range(height):
        row = []
        for px in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x, y = px + (sx + 0.5) * step, py + (sy + 0.5) * step
                    r, g, b, a = 0.0, 0.0, 0.0, 0.0
                    if background:
                        r, g, b, a = background[0], background[1], background[2], 1.0
                    for test, paint in shapes:
                        if test(x, y):
                            c = paint(x, y)
                            ca = (c[3] if len(c) > 3 else 255) / 255.0
                            out_a = ca + a * (1 - ca)
                            if out_a > 0:
                                r = (c[0] * ca + r * a * (1 - ca)) / out_a
                                g = (c[1] * ca + g * a * (1 - ca)) / out_a
                                b = (c[2] * ca + b * a * (1 - ca)) / out_a
                            a = out_a
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if alpha > 0:
                color = tuple(min(255, round(acc[i] / acc[3])) for i in range(3))
            else:
                color = (0, 0, 0)
            if background:
                row.append(color)
            else:
                row.append(color + (round(alpha * 255),))
        rows.append(row)
    return rows


def mask_of(rgba_rows):
    return [[(255 - px[3],) for px in row] for row in rgba_rows]


# ---------------------------------------------------------------- pictures

BALL_COLORS = {
    "red": ((255, 150, 140), (200, 20, 20), (120, 0, 0)),
    "yellow": ((255, 250, 170), (240, 200, 0), (150, 110, 0)),
    "green": ((180, 250, 170), (30, 170, 40), (0, 90, 10)),
    "blue": ((170, 205, 255), (30, 100, 220), (0, 40, 120)),
    "gray": ((235, 235, 235), (150, 150, 150), (80, 80, 80)),
}


def ball_shapes(color, size=16.0, cx=None, cy=None, r=None):
    light, base, dark = BALL_COLORS[color]
    cx = size / 2 if cx is None else cx
    cy = size / 2 if cy is None else cy
    r = size / 2 - 1 if r is None else r
    return [
        (circle(cx, cy, r), solid(dark + (255,))),
        (circle(cx - r * 0.08, cy - r * 0.08, r * 0.9), radial(cx - r * 0.35, cy - r * 0.4, r * 1.3, light, base)),
        (ellipse(cx - r * 0.25, cy - r * 0.45, r * 0.45, r * 0.25), solid((255, 255, 255, 150))),
    ]


def flag_shapes(x, y):
    """A small red pennant on a pole, the mark of a message collected for its country."""
    return [
        (segment(x, y, x, y + 9, 1.3), solid((60, 60, 60, 255))),
        (polygon([(x + 0.4, y), (x + 6, y + 2), (x + 0.4, y + 4.5)]), solid((40, 60, 200, 255))),
        (polygon([(x + 1.2, y + 0.9), (x + 4.3, y + 2), (x + 1.2, y + 3.3)]), solid((255, 255, 255, 255))),
    ]


def sheet(x0, y0, x1, y1, fill, edge):
    fold = 7
    outline = polygon([(x0, y0), (x1 - fold, y0), (x1, y0 + fold), (x1, y1), (x0, y1)])
    inner = polygon([(x0 + 1.5, y0 + 1.5), (x1 - fold - 0.6, y0 + 1.5), (x1 - 1.5, y0 + fold + 0.6),
                     (x1 - 1.5, y1 - 1.5), (x0 + 1.5, y1 - 1.5)])
    corner = polygon([(x1 - fold, y0), (x1 - fold, y0 + fold), (x1, y0 + fold)])
    lines = [(rect(x0 + 6, yy, x1 - 9, yy + 1.4), solid(edge + (120,))) for yy in (y0 + 12, y0 + 17, y0 + 22)]
    return [(outline, solid(edge + (255,))), (inner, solid(fill + (255,))),
            (corner, solid(edge + (255,)))] + lines


def icon_controlpanel():
    shapes = [(rounded(4, 4, 44, 44, 8), vertical(4, 44, (120, 130, 150), (60, 70, 90))),
              (rounded(6, 6, 42, 42, 6), vertical(6, 42, (235, 238, 245), (200, 205, 215)))]
    for i, (yy, knob) in enumerate(((15, 30), (24, 16), (33, 26))):
        shapes.append((rounded(11, yy - 1.5, 37, yy + 1.5, 1.5), solid((90, 95, 110, 255))))
        shapes.append((circle(knob, yy, 4.2), solid((50, 60, 80, 255))))
        shapes.append((circle(knob, yy, 3.2), radial(knob - 1, yy - 1, 4, (250, 250, 255), (150, 170, 210))))
    return shapes


def icon_accounts():
    blue = radial(20, 14, 26, (140, 180, 250), (30, 80, 170))
    return [
        (circle(31, 15, 6.5), solid((120, 130, 150, 255))),
        (both(ellipse(31, 36, 12, 11), rect(0, 0, 48, 40)), solid((120, 130, 150, 255))),
        (circle(20, 16, 8), blue),
        (both(ellipse(20, 41, 15, 14), rect(0, 0, 48, 44)), blue),
        (ellipse(17.5, 13, 3, 2), solid((255, 255, 255, 140))),
    ]


def check_mark(color):
    return [(polyline([(15, 29), (21, 35), (35, 18)], 5), solid(color + (255,)))]


def icon_whitelist():
    return sheet(9, 4, 39, 44, (255, 255, 255), (110, 120, 130)) + check_mark((30, 160, 50))


def icon_blacklist():
    return sheet(9, 4, 39, 44, (70, 72, 78), (30, 30, 35)) + [
        (segment(17, 20, 31, 34, 4.5), solid((230, 40, 40, 255))),
        (segment(31, 20, 17, 34, 4.5), solid((230, 40, 40, 255))),
    ]


def icon_ignorelist():
    return sheet(9, 4, 39, 44, (255, 250, 225), (140, 130, 90)) + [
        (ring(24, 27, 9, 3), solid((225, 160, 20, 255))),
        (segment(17.5, 33.5, 30.5, 20.5, 3), solid((225, 160, 20, 255))),
    ]


def icon_countryfilter():
    globe = circle(24, 24, 19)
    grid = (55, 110, 190, 255)
    shapes = [(globe, radial(17, 16, 30, (150, 205, 255), (20, 90, 190)))]
    for part in (ellipse(16, 17, 7, 5), ellipse(30, 30, 6, 8), ellipse(31, 13, 5, 3)):
        shapes.append((both(globe, part), solid((70, 170, 80, 255))))
    for dy in (-8, 0, 8):
        shapes.append((both(globe, segment(4, 24 + dy, 44, 24 + dy, 1.1)), solid(grid)))
    shapes.append((minus(ellipse(24, 24, 9.2, 19), ellipse(24, 24, 8.1, 18)), solid(grid)))
    shapes.append((segment(24, 5, 24, 43, 1.1), solid(grid)))
    shapes.append((ring(24, 24, 19.5, 1.6), solid((20, 60, 130, 255))))
    return shapes


def icon_corvian():
    """A black bird in profile on a pale disc."""
    ink = (30, 32, 40, 255)
    return [
        (circle(24, 24, 21), radial(18, 16, 28, (255, 255, 255), (205, 215, 235))),
        (ellipse(22, 28, 11, 7.5), solid(ink)),
        (circle(32, 19, 5.5), solid(ink)),
        (polygon([(36, 16.5), (44, 20), (36.5, 22)]), solid((90, 90, 100, 255))),
        (polygon([(13, 26), (3, 33), (5, 35), (15, 31)]), solid(ink)),
        (polygon([(14, 25), (26, 23), (20, 33)]), solid((70, 75, 95, 255))),
        (segment(20, 35, 19, 41, 1.4), solid(ink)),
        (segment(25, 35, 26, 41, 1.4), solid(ink)),
        (circle(33.5, 18, 1.2), solid((255, 255, 255, 255))),
    ]


def icon_reportabuse():
    env = rounded(4, 12, 38, 38, 3)
    edge = (120, 110, 90, 255)
    return [
        (env, solid(edge)),
        (rounded(5.5, 13.5, 36.5, 36.5, 2), vertical(13, 37, (255, 255, 250), (235, 230, 215))),
        (polyline([(6, 15), (21, 27), (36, 15)], 1.6), solid(edge)),
        (polygon([(33, 20), (45, 42), (21, 42)]), solid((180, 20, 20, 255))),
        (polygon([(33, 23), (42.3, 40.5), (23.7, 40.5)]), solid((235, 50, 40, 255))),
        (rounded(31.8, 27, 34.2, 35, 1.1), solid((255, 255, 255, 255))),
        (circle(33, 38, 1.4), solid((255, 255, 255, 255))),
    ]


def icon_add():
    return [(circle(8, 8, 7), radial(6, 5, 9, (150, 230, 140), (20, 140, 30))),
            (rect(4, 7, 12, 9), solid((255, 255, 255, 255))), (rect(7, 4, 9, 12), solid((255, 255, 255, 255)))]


def icon_delete():
    return [(circle(8, 8, 7), radial(6, 5, 9, (255, 160, 150), (190, 20, 20))),
            (rect(4, 7, 12, 9), solid((255, 255, 255, 255)))]


def icon_modify():
    return [
        (segment(4, 12, 12, 4, 4), solid((60, 90, 170, 255))),
        (segment(4.2, 11.8, 11.5, 4.5, 2), solid((120, 160, 240, 255))),
        (polygon([(2, 14), (2.6, 10.8), (5.2, 13.4)]), solid((40, 40, 40, 255))),
        (segment(11, 3, 13, 5, 3.2), solid((230, 120, 140, 255))),
    ]


def icon_search(active):
    frame = (40, 60, 110, 255) if active else (150, 150, 150, 255)
    glass = ((225, 240, 255), (170, 200, 240)) if active else ((245, 245, 245), (215, 215, 215))
    return [
        (circle(8.5, 8.5, 6.5), solid(frame)),
        (circle(8.5, 8.5, 4.8), radial(7, 7, 6, *glass)),
        (segment(13, 13, 17.5, 17.5, 3.2), solid(frame)),
    ]


GLYPHS = {  # 5 x 7 letters of the maker's logo, one row of bits per line
    "t": ["01000", "01000", "11110", "01000", "01000", "01001", "00110"],
    "r": ["00000", "00000", "10110", "11001", "10000", "10000", "10000"],
    "e": ["00000", "00000", "01110", "10001", "11111", "10000", "01110"],
    "l": ["11000", "01000", "01000", "01000", "01000", "01000", "11100"],
    "k": ["10000", "10000", "10010", "10100", "11000", "10100", "10010"],
}


def logo():
    """The maker's name in rounded blue letters above a swoosh."""
    shapes = []
    blue = vertical(3, 26, (70, 140, 240), (10, 60, 170))
    x = 2.5
    scale = 1.9
    for letter in "trelk":
        for gy, bits in enumerate(GLYPHS[letter]):
            for gx, bit in enumerate(bits):
                if bit == "1":
                    x0, y0 = x + gx * scale, 8 + gy * scale
                    shapes.append((rounded(x0, y0, x0 + scale + 0.15, y0 + scale + 0.15, 0.6), blue))
        x += 5 * scale + 0.8
    swoosh = minus(ellipse(27, 26, 26, 7), ellipse(29, 23.5, 26, 6.5))
    shapes.append((both(swoosh, rect(0, 25, 56, 34)), solid((240, 150, 20, 255))))
    return shapes


def product_icon():
    """A shield guarding an envelope."""
    shield = polygon([(28, 3), (50, 10), (48, 32), (28, 53), (8, 32), (6, 10)])
    inner = polygon([(28, 6.5), (47, 12.5), (45.2, 31), (28, 49), (10.8, 31), (9, 12.5)])
    return [
        (shield, solid((15, 50, 120, 255))),
        (inner, vertical(6, 49, (80, 150, 240), (20, 75, 180))),
        (rounded(14, 19, 42, 38, 2), solid((255, 255, 255, 255))),
        (polyline([(15, 20.5), (28, 30), (41, 20.5)], 1.8), solid((20, 75, 180, 255))),
        (polyline([(15, 37), (24.5, 28.5)], 1.2), solid((150, 170, 210, 255))),
        (polyline([(41, 37), (31.5, 28.5)], 1.2), solid((150, 170, 210, 255))),
    ]


def pictures():
    """(file name, width, height, shapes, opaque background or None, mask file or None)."""
    out = []
    for color in BALL_COLORS:
        out.append((f"ball{color}.png", 16, 16, ball_shapes(color), None, None))
    out.append(("ballmask.png", 16, 16, ball_shapes("gray"), None, "only-mask"))
    for color in ("red", "green", "gray"):
        out.append((f"ball{color}wflag.png", 16, 16,
                    ball_shapes(color, cx=7, cy=9, r=6.5) + flag_shapes(10.5, 1), None, None))
    out.append(("ballred_nomask.png", 16, 16, ball_shapes("red"), (255, 255, 255), None))
    for color in ("red", "green", "gray"):
        out.append((f"ball{color}_nomask_graybkgnd.png", 16, 16, ball_shapes(color), (221, 221, 221), None))
    for name, shapes in (("controlpanel", icon_controlpanel()), ("accounts", icon_accounts()),
                         ("whitelist", icon_whitelist()), ("blacklist", icon_blacklist()),
                         ("ignorelist", icon_ignorelist()), ("countryfilter", icon_countryfilter()),
                         ("corvian", icon_corvian()), ("reportabuse", icon_reportabuse())):
        out.append((name + ".png", 48, 48, shapes, None, name + "mask.png"))
    out.append(("addbuttonicon.png", 16, 16, icon_add(), None, None))
    out.append(("deletebuttonicon.png", 16, 16, icon_delete(), None, None))
    out.append(("modifybuttonicon.png", 16, 16, icon_modify(), None, None))
    out.append(("search.png", 20, 20, icon_search(True), None, None))
    out.append(("search_inactive.png", 20, 20, icon_search(False), None, None))
    out.append(("trelkbluesmall.png", 56, 34, logo(), None, None))
    out.append(("briskoicon_medium.png", 56, 56, product_icon(), None, None))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out-dir", default=OUT)
    args = parser.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    for name, width, height, shapes, background, mask in pictures():
        rows = render(width, height, shapes, background)
        path = os.path.join(args.out_dir, name)
        if mask == "only-mask":
            write_png(path, width, height, mask_of(rows), 1)
            continue
        write_png(path, width, height, rows, 3 if background else 4)
        if mask:
            write_png(os.path.join(args.out_dir, mask), width, height, mask_of(rows), 1)
        print(name)


if __name__ == "__main__":
    main()
