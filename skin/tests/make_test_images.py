#!/usr/bin/env python3
"""Writes the small images of known patterns that the skin tests draw and probe.

Most images encode their own coordinates: pixel (x, y) has red = x & 0xFF, green = y and
blue = 0x10 | (x >> 8), so a probe of a drawn pixel tells which source pixel landed there.
"""
import struct
import sys
import zlib
from pathlib import Path

MAGENTA = (255, 0, 255)


def coord(x, y):
    return (x & 0xFF, y, 0x10 | (x >> 8))


def write_bmp24(path, w, h, pixel):
    stride = (w * 3 + 3) & ~3
    rows = []
    for y in range(h - 1, -1, -1):  # bottom-up
        row = bytearray()
        for x in range(w):
            r, g, b = pixel(x, y)
            row += bytes((b, g, r))
        row += b"\0" * (stride - w * 3)
        rows.append(bytes(row))
    data = b"".join(rows)
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    Path(path).write_bytes(header + info + data)


def write_bmp32(path, w, h, pixel):
    rows = []
    for y in range(h - 1, -1, -1):
        row = bytearray()
        for x in range(w):
            r, g, b, a = pixel(x, y)
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    data = b"".join(rows)
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 32, 0, len(data), 2835, 2835, 0, 0)
    Path(path).write_bytes(header + info + data)


def write_png(path, w, h, pixel):
    raw = bytearray()
    for y in range(h):
        raw.append(0)
        for x in range(w):
            raw += bytes(pixel(x, y))

    def chunk(tag, body):
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)
    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
                           chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b""))


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    # A strip of four 71-pixel sub-images.
    write_bmp24(out / "strip.bmp", 284, 8, coord)
    # The message-box head frame's shape: 11 x 37, edges at column 5 and row 32.
    write_bmp24(out / "frame.bmp", 11, 37, coord)
    # A horizontal stretch bitmap: 28 wide (four 7-pixel states), 5 high.
    write_bmp24(out / "horz.bmp", 28, 5, coord)
    # Mask mode: the left half of every row is the mask colour.
    write_bmp24(out / "masked.bmp", 20, 10, lambda x, y: MAGENTA if x < 10 else coord(x, y))
    # Alpha mode: pure red with alpha 0, 128 and 255 in three columns.
    write_bmp32(out / "alpha.bmp", 3, 2, lambda x, y: (255, 0, 0, (0, 128, 255)[x]))
    # A PNG of three 43-pixel sub-images.
    write_png(out / "coords.png", 129, 10, coord)
    # Bytes that no decoder accepts.
    (out / "broken.png").write_bytes(b"this is not an image")


if __name__ == "__main__":
    main(sys.argv[1])
