#!/usr/bin/env python3
"""Draws Relaydesk's pictures into palette PNGs in this directory:
toolbar.png (bitmap 2: nine 16x15 button images in a 144x15 strip),
relaydesk.png (icon 2, the application) and smtpdoc.png (icon 3, the document
windows), all in the 16 colours of the standard VGA palette plus transparency.
Run it after changing a picture: python3 draw_images.py
"""
import os
import struct
import zlib

# The 16 standard colours, then the transparent index.
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
    (0xC0, 0xC0, 0xC0),
]
CLEAR = 16
# Letters of the pictures below.
COLOURS = {'k': 0, 'r': 1, 'g': 2, 'o': 3, 'n': 4, 'p': 5, 't': 6, 's': 7, 'd': 8,
           'R': 9, 'G': 10, 'Y': 11, 'B': 12, 'M': 13, 'C': 14, 'w': 15, '.': CLEAR}

BUTTONS = {
    'New': """
................
...kkkkkkkk.....
...kwwwwwwkk....
...kwwwwwwkwk...
...kwwwwwwkkkk..
...kwwwwwwwwwk..
...kwddddddwwk..
...kwwwwwwwwwk..
...kwddddddwwk..
...kwwwwwwwwwk..
...kwddddwwwwk..
...kwwwwwwwwwk..
...kwwwwwwwwwk..
...kkkkkkkkkkk..
................
""",
    'Open': """
................
..........kkk...
.........k...k.k
..............kk
.kkk.........kkk
kYwYkkkkkkk.....
kwYwYwYwYwk.....
kYwYwYwYwYk.....
kwYwYkkkkkkkkkk.
kYwYkoooooooook.
kwYkoooooooook..
kYkoooooooook...
kkoooooooook....
kkkkkkkkkkk.....
................
""",
    'Save': """
................
.kkkkkkkkkkkkkk.
.ktkwwwwwwwwktk.
.ktkwddddddwktk.
.ktkwwwwwwwwktk.
.ktkwddddddwktk.
.ktkwwwwwwwwktk.
.kttkkkkkkkkttk.
.kttttttttttttk.
.kttkkkkkkkkttk.
.kttkssskddkttk.
.kttkssskddkttk.
.kttkssskddkttk.
..kkkkkkkkkkkkk.
................
""",
    'Cut': """
................
....k.....k.....
....k.....k.....
....kk...kk.....
.....k...k......
.....kk.kk......
......kkk.......
.......k........
......nkn.......
....nnn.nnn.....
...n..n.n..n....
...n..n.n..n....
...n..n.n..n....
....nn...nn.....
................
""",
    'Copy': """
................
kkkkkkkkk.......
kwwwwwwwk.......
kwdddddwk.......
kwwwwwwwk.......
kwddkkkkkkkkkk..
kwwwkwwwwwwwwk..
kwddkwddddddwk..
kwwwkwwwwwwwwk..
kkkkkwddddddwk..
....kwwwwwwwwk..
....kwddddddwk..
....kwwwwwwwwk..
....kkkkkkkkkk..
................
""",
    'Paste': """
....kkkkk.......
.kkkkssskkkk....
kooookkkkoook...
koooooooooook...
koooooooooook...
koooookkkkkkkkkk
koooookwwwwwwwwk
koooookwddddddwk
koooookwwwwwwwwk
koooookwddddddwk
koooookwwwwwwwwk
koooookwddddwwwk
koooookwwwwwwwwk
kkkkkkkwwwwwwwwk
......kkkkkkkkkk
""",
    'Print': """
................
....kkkkkkkk....
....kwwwwwwk....
....kwddddwk....
....kwwwwwwk....
..kkkkkkkkkkkk..
.kwwwwwwwwwwwwk.
kssssssssssGGssk
kssssssssssssssk
kddddddddddddddk
kskkkkkkkkkkkksk
ksskwwwwwwwwkssk
kkkkwddddddwkkkk
....kwwwwwwk....
....kkkkkkkk....
""",
    'About': """
...kkkkkkkkkk...
..kYYYYYYYYYYk..
.kYYYYnnnnYYYYk.
.kYYYnnYYnnYYYk.
.kYYYYYYYnnYYYk.
.kYYYYYYnnYYYYk.
.kYYYYYnnYYYYYk.
.kYYYYYnnYYYYYk.
.kYYYYYYYYYYYYk.
.kYYYYYnnYYYYYk.
..kYYYYYYYYYYk..
...kkYYkkkkkkk..
....kYk.........
...kYk..........
..kk............
""",
    'Mail': """
................
................
kkkkkkkkkkkkkkkk
kkwwwwwwwwwwwwkk
kwkwwwwwwwwwwkwk
kwwkwwwwwwwwkwwk
kwwwkwwwwwwkwwwk
kwwwwkwwwwkwwwwk
kwwwwwkkkkwwwwwk
kwwwwkwwwwkwwwwk
kwwwkwwwwwwkwwwk
kwwkwwwwwwwwkwwk
kkkkkkkkkkkkkkkk
................
................
""",
}
# The order of the strip: New, Open, Save, Cut, Copy, Paste, Print, About, and
# a ninth image that the toolbar does not show.
STRIP = ['New', 'Open', 'Save', 'Cut', 'Copy', 'Paste', 'Print', 'About', 'Mail']


class Canvas:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = [[CLEAR] * width for _ in range(height)]

    def put(self, x, y, c):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.pixels[y][x] = c

    def rect(self, x0, y0, x1, y1, c):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.put(x, y, c)

    def frame(self, x0, y0, x1, y1, c):
        self.line(x0, y0, x1, y0, c)
        self.line(x0, y1, x1, y1, c)
        self.line(x0, y0, x0, y1, c)
        self.line(x1, y0, x1, y1, c)

    def line(self, x0, y0, x1, y1, c):
        dx, dy = abs(x1 - x0), -abs(y1 - y0)
        sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
        err = dx + dy
        while True:
            self.put(x0, y0, c)
            if (x0, y0) == (x1, y1):
                return
            e2 = 2 * err
            if e2 >= dy:
                err += dy
                x0 += sx
            if e2 <= dx:
                err += dx
                y0 += sy

    def polygon(self, points, fill, outline):
        for y in range(self.height):
            for x in range(self.width):
                if inside(points, x + 0.5, y + 0.5):
                    self.put(x, y, fill)
        for a, b in zip(points, points[1:] + points[:1]):
            self.line(a[0], a[1], b[0], b[1], outline)

    def paste(self, art, x0, y0):
        for y, row in enumerate(art):
            for x, c in enumerate(row):
                self.put(x0 + x, y0 + y, c)


def inside(points, x, y):
    result = False
    for (x0, y0), (x1, y1) in zip(points, points[1:] + points[:1]):
        if (y0 > y) != (y1 > y) and x < x0 + (y - y0) * (x1 - x0) / (y1 - y0):
            result = not result
    return result


def button(name):
    rows = BUTTONS[name].strip('\n').split('\n')
    assert len(rows) == 15 and all(len(r) == 16 for r in rows), name
    return [[COLOURS[c] for c in row] for row in rows]


def envelope(canvas, x0, y0, x1, y1):
    mx = (x0 + x1) // 2
    my = (y0 + y1) // 2 + 1
    canvas.rect(x0, y0, x1, y1, COLOURS['w'])
    canvas.line(x0, y1, mx - 3, my - 1, COLOURS['d'])
    canvas.line(x1, y1, mx + 3, my - 1, COLOURS['d'])
    canvas.line(x0, y0, mx, my, COLOURS['k'])
    canvas.line(x1, y0, mx, my, COLOURS['k'])
    canvas.frame(x0, y0, x1, y1, COLOURS['k'])


def application_icon():
    c = Canvas(32, 32)
    envelope(c, 1, 6, 28, 25)
    # The relay: a red arrow leaving the envelope.
    c.polygon([(12, 22), (21, 22), (21, 17), (30, 24), (21, 31), (21, 26), (12, 26)], COLOURS['R'], COLOURS['k'])
    return c


def document_icon():
    c = Canvas(32, 32)
    page = [(5, 1), (20, 1), (26, 7), (26, 30), (5, 30)]
    c.polygon(page, COLOURS['w'], COLOURS['k'])
    c.line(20, 1, 20, 7, COLOURS['k'])
    c.line(20, 7, 26, 7, COLOURS['k'])
    for y in (5, 8, 11):
        c.line(8, y, 17, y, COLOURS['d'])
    envelope(c, 8, 15, 23, 26)
    c.rect(19, 16, 21, 18, COLOURS['B'])  # the stamp
    return c


def write_png(path, pixels):
    height, width = len(pixels), len(pixels[0])
    raw = b''.join(b'\x00' + bytes(row) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xFFFFFFFF)

    png = b'\x89PNG\r\n\x1a\n'
    png += chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 3, 0, 0, 0))
    png += chunk(b'PLTE', b''.join(bytes(rgb) for rgb in PALETTE))
    png += chunk(b'tRNS', bytes([255] * CLEAR + [0]))
    png += chunk(b'IDAT', zlib.compress(raw, 9))
    png += chunk(b'IEND', b'')
    with open(path, 'wb') as f:
        f.write(png)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    strip = Canvas(16 * len(STRIP), 15)
    for i, name in enumerate(STRIP):
        strip.paste(button(name), 16 * i, 0)
    write_png(os.path.join(here, 'toolbar.png'), strip.pixels)
    write_png(os.path.join(here, 'relaydesk.png'), application_icon().pixels)
    write_png(os.path.join(here, 'smtpdoc.png'), document_icon().pixels)


if __name__ == '__main__':
    main()
