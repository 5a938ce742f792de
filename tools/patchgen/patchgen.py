#!/usr/bin/env python3
"""Delta patches for the update engine: converts a BSDIFF40 patch (Debian's bsdiff) into the
engine's GBSDIF42 form, packed as an LZMA-alone stream.

  patchgen.py convert OLD BSDIFF40-PATCH OUT [--stored-size]
  patchgen.py make OLD NEW OUT [--stored-size] [--bsdiff-out FILE]

"convert" keeps bsdiff's control triples as they are and only changes how they are carried:
copy counts, extra counts, seek adjustments (signed) and the difference bytes as a list of
skips over the unchanged bytes plus the bytes that differ, each in a stream of its own, with
the extra bytes raw. "make" runs bsdiff first. Without --stored-size the LZMA header's size
field is all ones and the stream ends with its end marker (Python's lzma writes it so); with
it the decoded size is written into the header.

The module is also imported by the test fixtures (streams(), content(), pack_lzma()).
"""
import argparse
import bz2
import lzma
import os
import struct
import subprocess
import sys
import tempfile
import zlib

TAG = b"GBSDIF42"
STREAM_SET_VERSION = 20090218


def varint(value):
    """Little-endian base 128, at most five bytes."""
    if value < 0 or value >= 1 << 32:
        raise ValueError("varint32 out of range: %d" % value)
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def signed(value):
    """0, -1, 1, -2, 2 ... as 0, 1, 2, 3, 4 ..."""
    if value < -(1 << 31) or value >= 1 << 31:
        raise ValueError("seek out of 32-bit range: %d" % value)
    return 2 * value if value >= 0 else 2 * (~value) + 1


def _offtin(b):
    y = struct.unpack("<Q", b)[0]
    if y & (1 << 63):
        return -(y & ~(1 << 63))
    return y


def read_bsdiff40(data):
    """(new size, [(copy, extra, seek)...], difference bytes, extra bytes) of a BSDIFF40 patch."""
    if len(data) < 32 or data[:8] != b"BSDIFF40":
        raise ValueError("not a BSDIFF40 patch")
    ctrl_len, diff_len, new_size = (_offtin(data[8 + 8 * i:16 + 8 * i]) for i in range(3))
    if ctrl_len < 0 or diff_len < 0 or new_size < 0 or 32 + ctrl_len + diff_len > len(data):
        raise ValueError("damaged BSDIFF40 header")
    ctrl_raw = bz2.decompress(data[32:32 + ctrl_len])
    diff = bz2.decompress(data[32 + ctrl_len:32 + ctrl_len + diff_len])
    extra = bz2.decompress(data[32 + ctrl_len + diff_len:])
    if len(ctrl_raw) % 24:
        raise ValueError("control block of %d bytes" % len(ctrl_raw))
    ctrl = [tuple(_offtin(ctrl_raw[i + 8 * k:i + 8 * k + 8]) for k in range(3)) for i in range(0, len(ctrl_raw), 24)]
    return new_size, ctrl, diff, extra


def streams(ctrl, diff, extra):
    """The six streams of the control triples: copy, extra, seek, skips, difference bytes, extra bytes."""
    copies = b"".join(varint(c) for c, _, _ in ctrl)
    extras = b"".join(varint(e) for _, e, _ in ctrl)
    seeks = b"".join(varint(signed(s)) for _, _, s in ctrl)
    total = sum(c for c, _, _ in ctrl)
    if total != len(diff) or sum(e for _, e, _ in ctrl) != len(extra):
        raise ValueError("control triples do not match the difference and extra bytes")
    # A skip counts the unchanged bytes before the next changed one; the first is read before
    # any byte, each later one together with a changed byte; the last covers the tail.
    changed = bytes(d for d in diff if d)
    gaps = [pos for pos, d in enumerate(diff) if d]
    skips = bytearray()
    if not gaps:
        skips += varint(total)
    else:
        skips += varint(gaps[0])
        for a, b in zip(gaps, gaps[1:]):
            skips += varint(b - a - 1)
        skips += varint(total - gaps[-1] - 1)
    return [copies, extras, seeks, bytes(skips), changed, bytes(extra)]


def content(old_len, old_crc, new_len, stream_list, version=STREAM_SET_VERSION, count=None, lengths=None):
    """A GBSDIF42 patch's decoded content from its streams; `count` and `lengths` may lie."""
    lengths = [len(s) for s in stream_list] if lengths is None else lengths
    count = len(stream_list) if count is None else count
    head = TAG + varint(old_len) + varint(old_crc) + varint(new_len) + varint(version) + varint(count)
    return head + b"".join(varint(n) for n in lengths) + b"".join(stream_list)


def pack_lzma(data, stored_size=False):
    packed = bytearray(lzma.compress(data, format=lzma.FORMAT_ALONE, preset=6))
    if stored_size:
        packed[5:13] = struct.pack("<Q", len(data))
    return bytes(packed)


def convert(old, bsdiff_patch, stored_size=False):
    new_size, ctrl, diff, extra = read_bsdiff40(bsdiff_patch)
    body = content(len(old), zlib.crc32(old), new_size, streams(ctrl, diff, extra))
    return pack_lzma(body, stored_size)


def run_bsdiff(old_path, new_path):
    fd, tmp = tempfile.mkstemp(suffix=".bsdiff")
    os.close(fd)
    try:
        subprocess.run(["bsdiff", old_path, new_path, tmp], check=True)
        with open(tmp, "rb") as f:
            return f.read()
    finally:
        os.unlink(tmp)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("convert")
    c.add_argument("old")
    c.add_argument("bsdiff")
    c.add_argument("out")
    c.add_argument("--stored-size", action="store_true")
    m = sub.add_parser("make")
    m.add_argument("old")
    m.add_argument("new")
    m.add_argument("out")
    m.add_argument("--stored-size", action="store_true")
    m.add_argument("--bsdiff-out")
    args = p.parse_args()
    with open(args.old, "rb") as f:
        old = f.read()
    if args.cmd == "convert":
        with open(args.bsdiff, "rb") as f:
            raw = f.read()
    else:
        raw = run_bsdiff(args.old, args.new)
        if args.bsdiff_out:
            with open(args.bsdiff_out, "wb") as f:
                f.write(raw)
    try:
        out = convert(old, raw, args.stored_size)
    except ValueError as e:
        sys.exit("patchgen: %s" % e)
    with open(args.out, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
