#!/usr/bin/env python3
"""A scripted index server for the P2SP download core's tests: POST /sul carrying the
44-byte header and a scrambled body (the check value and scrambler of
p2sp/core/index/index_wire.h, mirrored below). Requests of kinds 1 (url2finfo), 2
(fid2finfo) and 3 (finfo) are decoded and appended to STATE/requests.log as JSON lines:
  {"kind": 1|2, "idtype": 0|1, "id": URL text or upper-case hex, "size": N, "head": ...}
  {"kind": 3, "F": hex, "H": hex, "T": N, "Z": N, "C": [{"I","R","S","U"}...], "head": ...}
  {"error": "..."} for a request refused (bad header, body over 1,048,576 bytes, bad check).

Answers come from scenario files the tests write: STATE/scenario/KEY.json, where KEY is the
upper-case hex MD5 of the query's id text (the URL as sent, or the file id's upper-case hex;
for a commit, its "F" hex). Without a file the answer is result 2 (no record). Keys:
  "result": answer code (1 found, 2 no record, other: failure)
  "F", "H": hex; "T", "Z": numbers; "C": [{"I": url, "R": referrer}] (for result 1)
  "mode": "stall" (never answer), "close" (close before answering), "length0"
          (Content-Length: 0), "hugelength" (Content-Length: 5242881), "longhead" (a head of
          more than 2,049 characters), "badcheck" (answer body with a wrong check value)
  "delay": S    answer after S seconds (any mode)
  "fail_first": N  answer the first N requests of the key with the "fail_mode" mode
          (default "close"), then normally
"""
import hashlib
import json
import os
import struct
import threading
import time
import http.server

import scripted

LOCK = threading.Lock()
LOG = None
STATE = None
COUNTS = {}
MAGIC = bytes([0x16, 0x23, 0x34, 0x48])
MAX_BODY = 1048576


def check_value(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def scramble(data, check):
    s = (check ^ 0x9E3779B9) & 0xFFFFFFFF or 1
    out = bytearray(len(data))
    for i, b in enumerate(data):
        s ^= (s << 13) & 0xFFFFFFFF
        s ^= s >> 17
        s ^= (s << 5) & 0xFFFFFFFF
        out[i] = b ^ (s & 0xFF)
    return bytes(out)


# --- typed fields ---------------------------------------------------------------------
def dec_list(b):
    n = struct.unpack(">I", b[:4])[0]
    if len(b) < 4 + 6 * n:
        raise ValueError("list directory")
    at, entries = 4, []
    for _ in range(n):
        colon = b.index(b":", at)
        name = b[at:colon].decode("latin-1")
        typ = b[colon + 1]
        size = struct.unpack(">I", b[colon + 2:colon + 6])[0]
        entries.append((name, typ, size))
        at = colon + 6
    out = {}
    for name, typ, size in entries:
        if at + size > len(b):
            raise ValueError("list value")
        out[name] = (typ, b[at:at + size])
        at += size
    return out


def dec_bytes(v):
    n = struct.unpack("<I", v[:4])[0]
    return v[4:4 + n] if 0 < n <= len(v) - 4 else b""


def dec_u64(v):
    return struct.unpack("<Q", v[:8])[0]


def dec_u32(v):
    return struct.unpack(">I", v[:4])[0]


def dec_vector(v):
    m = struct.unpack(">I", v[:4])[0]
    sizes = [struct.unpack(">I", v[4 + 4 * k:8 + 4 * k])[0] for k in range(m)]
    at, items = 4 + 4 * m, []
    for s in sizes:
        items.append(dec_list(v[at:at + s]))
        at += s
    return items


def enc_list(fields):
    names = sorted(fields, key=lambda n: n.encode("latin-1"))
    out = struct.pack(">I", len(names))
    for n in names:
        typ, val = fields[n]
        out += n.encode("latin-1") + b":" + bytes([typ]) + struct.pack(">I", len(val))
    for n in names:
        out += fields[n][1]
    return out


def enc_bytes(b):
    return struct.pack("<I", len(b)) + b


def enc_vector(lists):
    encoded = [enc_list(x) for x in lists]
    return struct.pack(">I", len(encoded)) + b"".join(struct.pack(">I", len(e)) for e in encoded) + b"".join(encoded)


def enc_url(item):
    return {
        "B": (2, struct.pack("<Q", 0)), "I": (2, enc_bytes(item.get("I", "").encode("latin-1"))),
        "J": (2, struct.pack("<Q", 0)), "K": (2, struct.pack(">I", 0)), "L": (2, enc_bytes(b"")),
        "N": (2, enc_bytes(b"")), "R": (2, enc_bytes(item.get("R", "").encode("latin-1"))),
        "S": (2, struct.pack(">I", item.get("S", 0))),
        "U": (2, enc_bytes(hashlib.md5(item.get("I", "").upper().encode("latin-1")).digest())),
    }


def message(body):
    check = check_value(body)
    return MAGIC + struct.pack(">III", 0, len(body), check) + bytes(28) + scramble(body, check)


def answer_body(sc):
    result = sc.get("result", 2)
    body = struct.pack(">I", result)
    if result == 1:
        fields = {}
        if "C" in sc:
            fields["C"] = (8, enc_vector([enc_url(x) for x in sc["C"]]))
        for k in ("F", "H"):
            if k in sc:
                fields[k] = (2, enc_bytes(bytes.fromhex(sc[k])))
        for k in ("T", "Z"):
            if k in sc:
                fields[k] = (2, struct.pack("<Q", sc[k]))
        body += enc_list(fields)
    return body


def decode_request(data):
    if len(data) < 44 or data[:4] != MAGIC:
        raise ValueError("header")
    _, n, check = struct.unpack(">III", data[4:16])
    if n > MAX_BODY:
        raise ValueError("body over 1048576")
    if len(data) < 44 + n:
        raise ValueError("short body")
    body = scramble(data[44:44 + n], check)
    if check_value(body) != check:
        raise ValueError("check value")
    kind, rest = body[0], body[1:]
    if kind in (1, 2):
        idtype = rest[0]
        idlen = struct.unpack("<I", rest[1:5])[0]
        ident = rest[5:5 + idlen]
        size = dec_u64(rest[5 + idlen:13 + idlen])
        text = ident.decode("latin-1") if idtype == 0 else ident.hex().upper()
        return {"kind": kind, "idtype": idtype, "id": text, "size": size}, text
    if kind == 3:
        info = dec_list(rest[1:])
        rec = {"kind": 3}
        f = dec_bytes(info["F"][1]) if "F" in info else b""
        rec["F"] = f.hex().upper()
        rec["H"] = dec_bytes(info["H"][1]).hex().upper() if "H" in info else ""
        rec["T"] = dec_u64(info["T"][1]) if "T" in info else 0
        rec["Z"] = dec_u64(info["Z"][1]) if "Z" in info else 0
        rec["C"] = []
        if "C" in info:
            for u in dec_vector(info["C"][1]):
                rec["C"].append({"I": dec_bytes(u["I"][1]).decode("latin-1"),
                                 "R": dec_bytes(u["R"][1]).decode("latin-1"),
                                 "S": dec_u32(u["S"][1]),
                                 "U": dec_bytes(u["U"][1]).hex().upper()})
        return rec, rec["F"]
    raise ValueError("kind %d" % kind)


def scenario(key):
    name = hashlib.md5(key.encode("latin-1")).hexdigest().upper()
    path = os.path.join(STATE, "scenario", name + ".json")
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self, rec):
        rec["head"] = self.requestline + "\r\n" + "".join("%s: %s\r\n" % kv for kv in self.headers.items())
        with LOCK:
            with open(LOG, "a") as f:
                f.write(json.dumps(rec) + "\n")

    def send_raw(self, head, body=b""):
        self.wfile.write(head.encode("latin-1") + body)
        self.wfile.flush()
        self.close_connection = True

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        if length > MAX_BODY + 44:
            self.record({"error": "request over the limit"})
            self.send_raw("HTTP/1.1 413 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        data = self.rfile.read(length)
        try:
            rec, key = decode_request(data)
        except (ValueError, IndexError, KeyError, struct.error) as e:
            self.record({"error": str(e)})
            self.send_raw("HTTP/1.1 400 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        sc = scenario(key)
        with LOCK:
            COUNTS[key] = COUNTS.get(key, 0) + 1
            seen = COUNTS[key]
        mode = sc.get("mode", "")
        if seen <= sc.get("fail_first", 0):
            mode = sc.get("fail_mode", "close")
        rec["mode"] = mode
        self.record(rec)
        body = message(answer_body(sc))
        if sc.get("delay"):
            time.sleep(float(sc["delay"]))
        if mode == "stall":
            time.sleep(3600)
        elif mode == "close":
            self.close_connection = True
        elif mode == "length0":
            self.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", body)
        elif mode == "hugelength":
            self.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 5242881\r\n\r\n", body)
        elif mode == "longhead":
            self.send_raw("HTTP/1.1 200 OK\r\nX-Pad: " + "p" * 2100 + "\r\nContent-Length: %d\r\n\r\n" % len(body), body)
        elif mode == "badcheck":
            bad = bytearray(body)
            bad[-1] ^= 0x5A
            self.send_raw("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(bad), bytes(bad))
        else:
            # Bare line feeds, as some servers send; the client takes them like CR LF.
            self.send_raw("HTTP/1.1 200 OK\nContent-Type: application/octet-stream\nContent-Length: %d\n\n"
                          % len(body), body + b"trailing bytes past the body")


def main():
    global LOG, STATE
    args, LOG = scripted.parse_args_with_state()
    STATE = args.state
    os.makedirs(os.path.join(STATE, "scenario"), exist_ok=True)
    server = scripted.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    import signal
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    scripted.publish_port(args.port_file, server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
