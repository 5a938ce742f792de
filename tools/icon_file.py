"""Writes a Windows .ico file of 32-bit DIB entries, with nothing but the standard library.

pixel(x, y, size) gives the BGRA colour at (x, y) of the size-pixel image, y counted from
the top; the AND mask is left empty (the alpha channel carries the shape)."""
import struct


def dib_entry(pixel, size):
    rows = []
    for y in reversed(range(size)):  # DIBs run bottom-up
        rows.append(b"".join(bytes(pixel(x, y, size)) for x in range(size)))
    xor = b"".join(rows)
    mask = b"\0" * (((size + 31) // 32) * 4 * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(mask),
                         0, 0, 0, 0)
    return header + xor + mask


def write_icon(path, pixel, sizes=(16, 32, 48)):
    images = [dib_entry(pixel, n) for n in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for n, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))
