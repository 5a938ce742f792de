#!/usr/bin/env python3
"""Draws zelrun.ico (a green disc with a white upward arrow: an update) in 16, 32 and 48
pixels, as 32-bit DIB entries, with nothing but the standard library."""
import struct
import sys


def pixel(x, y, size):
    u, v = (x + 0.5) * 32.0 / size, (y + 0.5) * 32.0 / size
    dx, dy = u - 16, v - 16
    r2 = dx * dx + dy * dy
    if r2 > 15 * 15:
        return (0, 0, 0, 0)
    # The arrow: a head from v 6 to 16 and a shaft down to 26.
    if 6 <= v <= 16 and abs(dx) <= (v - 6) * 0.9:
        return (255, 255, 255, 255)
    if 16 <= v <= 26 and abs(dx) <= 3:
        return (255, 255, 255, 255)
    if r2 > 13.6 * 13.6:
        return (40, 110, 30, 255)
    return (60, 170, 50, 255)


def entry(size):
    rows = []
    for y in range(size - 1, -1, -1):
        rows.append(b"".join(struct.pack("BBBB", *pixel(x, y, size)) for x in range(size)))
    xor = b"".join(rows)
    mask_row = ((size + 31) // 32) * 4
    mask = b"\0" * (mask_row * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    return header + xor + mask


def main():
    sizes = [16, 32, 48]
    images = [entry(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, img in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
