#!/usr/bin/env python3
"""Writes the update engine's enciphered settings container ("ZelliveDat") from a plain file.

  zellivedat.py keygen KEYFILE             a throw-away key file (12 random characters)
  zellivedat.py encode KEYFILE IN OUT [--key-number N] [--chunk BYTES]
                       [--cut BYTES] [--oversize]
  zellivedat.py decode KEYFILE IN OUT      the plain bytes back (for checking by hand)

The container: a 36-byte header ("ZelliveDat" NUL-padded to 16 bytes, version 1, key number,
0, header size 36, 0), then chunks of an 8-byte header (a value readers ignore, the text
length L) and L upper-case hex digits of RC4-enciphered bytes, each chunk enciphered from a
fresh key schedule. The RC4 key is the first N bytes of the UTF-16LE form of the text
"<key number><key file's 12 characters>", N being that text's length in characters.
--cut drops the last BYTES of the file (a cut last chunk); --oversize appends a chunk whose
text is longer than readers accept."""
import argparse
import os
import secrets
import string
import struct
import sys

KEY_LENGTH = 12
MAGIC = b"ZelliveDat"
HEADER_SIZE = 36
READER_INPUT_LIMIT = (1 << 20) + 2


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 255
        s[i], s[j] = s[j], s[i]
    out = bytearray(len(data))
    a = b = 0
    for n, byte in enumerate(data):
        a = (a + 1) & 255
        b = (b + s[a]) & 255
        s[a], s[b] = s[b], s[a]
        out[n] = byte ^ s[(s[a] + s[b]) & 255]
    return bytes(out)


def read_key(path):
    with open(path, "r", encoding="ascii") as f:
        text = f.readline().rstrip("\r\n")
    if len(text) != KEY_LENGTH:
        sys.exit("%s: the key text must be %d characters" % (path, KEY_LENGTH))
    return text


def rc4_key(key_number, key_text):
    text = "%d%s" % (key_number, key_text)
    return text.encode("utf-16-le")[: len(text)]


def encode(key_text, plain, key_number=0, chunk=4096, cut=0, oversize=False):
    key = rc4_key(key_number, key_text)
    out = bytearray(MAGIC.ljust(16, b"\0"))
    out += struct.pack("<IiIII", 1, key_number, 0, HEADER_SIZE, 0)
    for index, start in enumerate(range(0, len(plain), chunk)):
        text = rc4(key, plain[start:start + chunk]).hex().upper().encode("ascii")
        out += struct.pack("<II", index, len(text)) + text
    if oversize:
        length = READER_INPUT_LIMIT + 2
        out += struct.pack("<II", 0xFFFF, length) + b"00" * (length // 2)
    if cut:
        del out[len(out) - cut:]
    return bytes(out)


def decode(key_text, data):
    if data[:11] != MAGIC + b"\0":
        sys.exit("not a ZelliveDat container")
    key_number = struct.unpack_from("<i", data, 20)[0]
    key = rc4_key(key_number, key_text)
    pos, plain = HEADER_SIZE, bytearray()
    while pos + 8 <= len(data):
        _, length = struct.unpack_from("<II", data, pos)
        if length == 0:
            break
        text = data[pos + 8:pos + 8 + length]
        pos += 8 + length
        plain += rc4(key, bytes.fromhex(text[: len(text) // 2 * 2].decode("ascii")))
    return bytes(plain)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    k = sub.add_parser("keygen")
    k.add_argument("keyfile")
    k.add_argument("--keep", action="store_true", help="keep an existing key file")
    e = sub.add_parser("encode")
    d = sub.add_parser("decode")
    for p in (e, d):
        p.add_argument("keyfile")
        p.add_argument("input")
        p.add_argument("output")
    e.add_argument("--key-number", type=int, default=0)
    e.add_argument("--chunk", type=int, default=4096)
    e.add_argument("--cut", type=int, default=0)
    e.add_argument("--oversize", action="store_true")
    a = ap.parse_args()
    if a.command == "keygen":
        if a.keep and os.path.exists(a.keyfile):
            return
        alphabet = string.ascii_letters + string.digits
        text = "".join(secrets.choice(alphabet) for _ in range(KEY_LENGTH))
        tmp = a.keyfile + ".tmp"
        with open(tmp, "w", encoding="ascii", newline="") as f:
            f.write(text + "\r\n")
        os.replace(tmp, a.keyfile)
        return
    key_text = read_key(a.keyfile)
    with open(a.input, "rb") as f:
        data = f.read()
    if a.command == "encode":
        result = encode(key_text, data, a.key_number, a.chunk, a.cut, a.oversize)
    else:
        result = decode(key_text, data)
    tmp = a.output + ".tmp"
    with open(tmp, "wb") as f:
        f.write(result)
    os.replace(tmp, a.output)


if __name__ == "__main__":
    main()
