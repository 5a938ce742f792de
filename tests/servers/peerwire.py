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
FILE_SCRAMBLE_OFFSET = 0x2A7
FILE_MAGIC = b"VQ\x00\x01"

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


def _rotl(b, n):
    n &= 7
    return ((b << n) | (b >> (8 - n))) & 0xFF if n else b


def write_file(body, key):
    """A share-list or statistics file: the 12-byte header and the scrambled body."""
    c = check(body)
    start = (key & 0xFFFF) + FILE_SCRAMBLE_OFFSET
    out = bytes(_rotl(b ^ STREAM[(start + i) % 1024], i & 7) for i, b in enumerate(body))
    return FILE_MAGIC + struct.pack("<II", key, c) + out


def read_file(data):
    """The plain body of a share-list or statistics file, or None when the header or the
    check value is wrong."""
    if len(data) < 12 or data[:4] != FILE_MAGIC:
        return None
    key, c = struct.unpack_from("<II", data, 4)
    start = (key & 0xFFFF) + FILE_SCRAMBLE_OFFSET
    body = bytes(_rotl(b, (8 - (i & 7)) & 7) ^ STREAM[(start + i) % 1024] for i, b in enumerate(data[12:]))
    return body if check(body) == c else None


def share_record(size, file_hash, path, mtime=0, paused=0):
    raw = path.encode("latin-1")
    return (struct.pack("<Q", size) + bytes(file_hash) + bytes(4) + struct.pack("<QBB", mtime, paused, len(raw)) +
            raw.ljust(255, b"\0"))


def parse_share_records(body):
    out = []
    for at in range(0, len(body) - 292, 293):
        r = body[at:at + 293]
        size, = struct.unpack_from("<Q", r, 0)
        mtime, paused, n = struct.unpack_from("<QBB", r, 28)
        out.append({"size": size, "hash": r[8:24].hex(), "mtime": mtime, "paused": paused,
                    "path": r[38:38 + 255].split(b"\0", 1)[0].decode("latin-1")})
    return out


# --- finished ranges (VO finish range 52 and its answer 53) ---------------------------------
# The range record: kind, overwrite, reset (8 bits each), unit, wrap (32 bits), range width
# and count (16 bits), 8 zero bytes, then count ranges of width bytes (first and last unit,
# width / 2 bytes each). The message: code, hash, 6 zero bytes, the sender's user id at 24,
# need reply at 32, 15 zero bytes, the record from 48 (only its used part).
RANGE_HEADER = 23
VO_HEADER = 48


def range_record(ranges, unit=16384, width=8, overwrite=1, reset=0, wrap=0, kind=2):
    half = width // 2
    body = b"".join(first.to_bytes(half, "little") + last.to_bytes(half, "little") for first, last in ranges)
    return struct.pack("<BBBIIHH", kind, overwrite, reset, unit, wrap, width, len(ranges)) + bytes(8) + body


def parse_range_record(record):
    """The header fields and the ranges of a record (ranges of an unknown width read as
    zeros), or None when it is shorter than its header or its ranges."""
    if len(record) < RANGE_HEADER:
        return None
    kind, overwrite, reset, unit, wrap, width, count = struct.unpack_from("<BBBIIHH", record, 0)
    if len(record) < RANGE_HEADER + count * width:
        return None
    half = width // 2
    ranges = []
    for k in range(count):
        at = RANGE_HEADER + k * width
        if width in (2, 4, 8, 16):
            ranges.append([int.from_bytes(record[at:at + half], "little"),
                           int.from_bytes(record[at + half:at + width], "little")])
        else:
            ranges.append([0, 0])
    return {"kind": kind, "overwrite": overwrite, "reset": reset, "unit": unit, "wrap": wrap, "width": width,
            "count": count, "ranges": ranges}


def vo_message(code, file_hash, user_id, record, need_reply=0):
    return (struct.pack("<H", code) + bytes(file_hash) + bytes(6) + struct.pack("<QB", user_id, need_reply) +
            bytes(15) + record)


def parse_vo_message(payload):
    """code, sender, need_reply and the record's fields of a 52 or 53, or None when the length
    is not 71 + count x width."""
    if len(payload) < VO_HEADER + RANGE_HEADER:
        return None
    width, count = struct.unpack_from("<HH", payload, 59)
    if len(payload) != VO_HEADER + RANGE_HEADER + width * count:
        return None
    out = parse_range_record(payload[VO_HEADER:])
    out.update(code=code_of(payload), user=struct.unpack_from("<Q", payload, 24)[0], need_reply=payload[32],
               hash=payload[2:18].hex())
    return out


# --- statistics packets (tallycast) --------------------------------------------------------
# After the header: marker (128 request, 129 acknowledgement), 0, record type, record
# argument, payload length (16 bits each), then the payload; the check and the scrambling
# cover bytes 6 to the end, as in command packets.
STAT_RECORD_HEADER = 10
STAT_REQUEST = 128
STAT_ACK = 129


def seal_stat(record_type=1, argument=0, payload=b"", marker=STAT_ACK, sequence=None):
    body = struct.pack("<HHHHH", marker, 0, record_type, argument & 0xFFFF, len(payload)) + payload
    return seal(body, user_id=0, sequence=argument if sequence is None else sequence, ptype=3)


def open_stat(datagram):
    """The fields of a statistics packet as a dict, with "bad" naming what is wrong when it
    does not decode."""
    out = {"length": len(datagram)}
    if len(datagram) < HEADER + STAT_RECORD_HEADER:
        out["bad"] = "short"
        return out
    c = struct.unpack_from("<I", datagram, 2)[0]
    plain = _xor(datagram[6:], c)
    out.update(type=datagram[0], version=datagram[1])
    if check(plain) != c:
        out["bad"] = "check"
        return out
    user, seq, one, zero = struct.unpack_from("<QIBB", plain, 0)
    marker, pad, record, argument, n = struct.unpack_from("<HHHHH", plain, 14)
    payload = plain[24:]
    out.update(user=user, seq=seq, byte18=one, byte19=zero, marker=marker, pad=pad, record=record,
               argument=argument, payload_length=n, payload=payload.hex())
    if n != len(payload):
        out["bad"] = "payload length"
        return out
    fields = decode_fields(payload)
    if fields is None:
        out["bad"] = "fields"
    else:
        out["fields"] = fields
    return out


# TypedFieldGroups: per non-empty group a 16-bit type, a 16-bit count and the entries (16-bit
# key, then the value; type 16 values carry a 16-bit length).
FIELD_WIDTHS = {1: ("u8", 1), 2: ("u16", 2), 3: ("u32", 4), 4: ("u64", 8), 5: ("u128", 16), 16: ("bytes", None)}


def decode_fields(data):
    """{"u8": [[key, value], ...], ...} with every group present, or None when malformed."""
    groups = {name: [] for name, _ in FIELD_WIDTHS.values()}
    pos = 0
    while pos < len(data):
        if len(data) - pos < 4:
            return None
        gtype, count = struct.unpack_from("<HH", data, pos)
        pos += 4
        if gtype not in FIELD_WIDTHS:
            return None
        name, width = FIELD_WIDTHS[gtype]
        for _ in range(count):
            if len(data) - pos < 2:
                return None
            key = struct.unpack_from("<H", data, pos)[0]
            pos += 2
            size = width
            if size is None:
                if len(data) - pos < 2:
                    return None
                size = struct.unpack_from("<H", data, pos)[0]
                pos += 2
            if len(data) - pos < size:
                return None
            raw = data[pos:pos + size]
            pos += size
            value = raw.hex() if width in (None, 16) else int.from_bytes(raw, "little")
            groups[name].append([key, value])
    return groups


def encode_fields(groups):
    """The inverse of decode_fields (bytes and u128 values as hex texts)."""
    out = b""
    for gtype, (name, width) in sorted(FIELD_WIDTHS.items()):
        entries = groups.get(name, [])
        if not entries:
            continue
        out += struct.pack("<HH", gtype, len(entries))
        for key, value in entries:
            out += struct.pack("<H", key)
            if width is None:
                raw = bytes.fromhex(value)
                out += struct.pack("<H", len(raw)) + raw
            elif width == 16:
                out += bytes.fromhex(value)
            else:
                out += int(value).to_bytes(width, "little")
    return out
