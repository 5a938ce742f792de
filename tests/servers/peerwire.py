"""The peer core's UDP framing in Python, written from the same rules as
p2sp/peer/wire/peer_wire.h (keep the three fixed values below equal to the header's):
the 20-byte header, the packet check (reflected CRC-32 table, our own start value, no final
inversion), the 1,024-byte scramble stream and the data-packet check. Every field is packed
as explicit little-endian bytes."""
import struct

CHECK_START = 0x5A3C96E1
STREAM_MULTIPLIER = 7
STREAM_OFFSET = 13
KEEP_NAT_PORT_CHECK = 0x1F2E3D4C

HEADER = 20


def _table():
    t = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (0xEDB88320 ^ (c >> 1)) if c & 1 else c >> 1
        t.append(c)
    return t


TABLE = _table()
STREAM = bytes((TABLE[(i * STREAM_MULTIPLIER + STREAM_OFFSET) & 255] >> (8 * (i & 3))) & 0xFF for i in range(1024))


def check(data):
    reg = CHECK_START
    for b in data:
        reg = TABLE[(reg ^ b) & 0xFF] ^ (reg >> 8)
    return reg


def _xor(data, start):
    return bytes(b ^ STREAM[(start + i) % 1024] for i, b in enumerate(data))


def seal(payload, user_id=0, sequence=1, ptype=1, version=1):
    """A command packet (type 1) around `payload` (which starts with the command code)."""
    plain = struct.pack("<QIBB", user_id, sequence, 1, 0) + payload
    c = check(plain)
    return struct.pack("<BBI", ptype, version, c) + _xor(plain, c)


def open_packet(datagram):
    """(type, user_id, sequence, payload) of a command packet, or None when it is too short
    or its check fails."""
    if len(datagram) < HEADER or datagram[0] != 1:
        return None
    c = struct.unpack_from("<I", datagram, 2)[0]
    plain = _xor(datagram[6:], c)
    if check(plain) != c:
        return None
    user_id, sequence = struct.unpack_from("<QI", plain, 0)
    return datagram[0], user_id, sequence, plain[14:]


def data_packet(file_hash, body):
    rest = bytes(file_hash) + body
    return struct.pack("<BI", 2, check(rest)) + rest


def code_of(payload):
    return struct.unpack_from("<H", payload, 0)[0] if len(payload) >= 2 else -1


def ip_bytes(dotted):
    return bytes(int(x) for x in dotted.split("."))


def ip_text(b):
    return ".".join(str(x) for x in b[:4])
