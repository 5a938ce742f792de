#!/usr/bin/env python3
"""A scripted HTTP server for the game service's transfers. Every request is logged as one
JSON line in STATE/requests.log: method, path, If-Modified-Since, start and end (seconds,
float) and, for POSTs, the multipart part names and sizes.

  /lm/NAME        a 3000-byte body with Last-Modified "Wed, 09 Jun 2021 10:18:14 GMT";
                  If-Modified-Since at or after it gives 304
  /nolm/NAME      the same body without Last-Modified
  /empty          200 with no body
  /r301           301 to /lm/moved
  /slow/N         N pieces of 1024 bytes, 100 ms apart
  /pieces/N       N pieces of 1000 bytes (byte i = i % 251), flushed one by one
  /reset          the connection is closed without an answer
  /lib/DIR/FILE   STATE/lib/DIR/FILE with its modification time as Last-Modified (304 as
                  above; 404 when missing); STATE/lib/DIR/delay_ms delays the answer
  POST /upload    records the parts; answers "ok"
  anything else   404

At start it builds, with 7zz, in STATE/built/: gamelib3.7z (gamelib3.7z.xml with the item
7A2B0C4D-1111-4222-8333-944455556666, and sub/kept.txt: read-only, modified 2020-01-02
03:04:05 UTC), damaged.7z (a gamelib3.7z.xml that is not well formed), crc.7z (a stored
document with the item C0C0C0C0-1111-4222-8333-944455556666 whose CRC fails), planted.7z
(the good document beside a garbage gamelib3.xml and
5C1D2E3F-0A0B-4C0D-8E0F-102030405060/status.ini with Initialized=1) and planted_only.7z
(those two alone).
"""
import email.utils
import http.server
import json
import os
import shutil
import subprocess
import threading
import time

import scripted

LOCK = threading.Lock()
STATE = {}
LM = "Wed, 09 Jun 2021 10:18:14 GMT"
BODY = bytes((i * 7 + 3) & 255 for i in range(3000))
ARCHIVE_ITEM = "7A2B0C4D-1111-4222-8333-944455556666"


def log(entry):
    with LOCK:
        with open(STATE["log"], "a") as f:
            f.write(json.dumps(entry) + "\n")


PLANTED_ITEM = "5C1D2E3F-0A0B-4C0D-8E0F-102030405060"
CRC_ITEM = "C0C0C0C0-1111-4222-8333-944455556666"


def library_doc(item, name):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<GameLib Version="3.7.0.1"><GameList>'
            '<Item i="%s" n="%s" o="1" c="x"/>'
            '<Item i="0B7D3C1A-58E2-4F6B-A9C4-2D1E0F3B5A77" n="Both"/></GameList></GameLib>\n' % (item, name))


def build_archive(built, name, files, switches=()):
    """Packs `files` (relative path: text) into built/NAME; sub/kept.txt comes read-only and dated."""
    src = os.path.join(built, name + ".src")
    for rel, text in files.items():
        path = os.path.join(src, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        if rel == "sub/kept.txt":
            stamp = 1577934245  # 2020-01-02 03:04:05 UTC
            os.utime(path, (stamp, stamp))
            os.chmod(path, 0o444)
    tops = sorted({rel.split("/")[0] for rel in files})
    subprocess.run(["7zz", "a", "-bd", "-y", *switches, os.path.join(built, name), *tops],
                   cwd=src, check=True, stdout=subprocess.DEVNULL)


def build_archives(state):
    built = os.path.join(state, "built")
    shutil.rmtree(built, ignore_errors=True)
    planted = {"gamelib3.xml": "garbage, not a document",
               PLANTED_ITEM + "/status.ini": "[Status]\r\nInitialized=1\r\n"}
    build_archive(built, "gamelib3.7z", {"gamelib3.7z.xml": library_doc(ARCHIVE_ITEM, "Archive only"),
                                         "sub/kept.txt": "kept\n"})
    build_archive(built, "damaged.7z", {"gamelib3.7z.xml": '<GameLib Version="9"><GameList><Item i="DAMAGED" n="x">'
                                                          '</GameList>', "sub/kept.txt": "kept\n"})
    build_archive(built, "planted.7z", dict(planted, **{"gamelib3.7z.xml": library_doc(ARCHIVE_ITEM, "Archive only")}))
    build_archive(built, "planted_only.7z", planted)
    # Stored, not compressed, then one byte of an item's name changed: the archive opens,
    # the document's CRC does not match.
    crc = os.path.join(built, "crc.7z")
    build_archive(built, "crc.7z", {"gamelib3.7z.xml": library_doc(CRC_ITEM, "Checksummed")}, ["-mx0"])
    data = bytearray(open(crc, "rb").read())
    at = data.index(b"Checksummed")
    data[at] ^= 0x20
    open(crc, "wb").write(bytes(data))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def head(self, status, length, extra=()):
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(length))
        self.end_headers()

    def not_modified(self, stamp):
        ims = self.headers.get("If-Modified-Since")
        if not ims:
            return False
        try:
            return email.utils.parsedate_to_datetime(ims).timestamp() >= stamp
        except (TypeError, ValueError):
            return False

    def serve(self):
        path = self.path
        if path.startswith("http://"):
            path = "/" + path[7:].split("/", 1)[1]
        parts = path.split("?", 1)[0].strip("/").split("/")
        if parts[0] == "lm" or parts[0] == "nolm":
            stamp = email.utils.parsedate_to_datetime(LM).timestamp()
            if parts[0] == "lm" and self.not_modified(stamp):
                self.head(304, 0)
                return
            self.head(200, len(BODY), [("Last-Modified", LM)] if parts[0] == "lm" else [])
            self.wfile.write(BODY)
        elif parts[0] == "empty":
            self.head(200, 0)
        elif parts[0] == "r301":
            self.head(301, 0, [("Location", "/lm/moved")])
        elif parts[0] == "slow" and len(parts) > 1:
            n = int(parts[1])
            self.head(200, n * 1024)
            for i in range(n):
                if i:
                    time.sleep(0.1)
                self.wfile.write(b"s" * 1024)
                self.wfile.flush()
        elif parts[0] == "pieces" and len(parts) > 1:
            n = int(parts[1])
            data = bytes(i % 251 for i in range(n * 1000))
            self.head(200, len(data))
            for i in range(n):
                if i:
                    time.sleep(0.01)
                self.wfile.write(data[i * 1000:(i + 1) * 1000])
                self.wfile.flush()
        elif parts[0] == "reset":
            self.close_connection = True
            self.connection.close()
        elif parts[0] == "lib" and len(parts) == 3:
            folder = os.path.join(STATE["dir"], "lib", parts[1])
            delay = os.path.join(folder, "delay_ms")
            if os.path.exists(delay):
                time.sleep(int(open(delay).read().strip() or "0") / 1000.0)
            file = os.path.join(folder, parts[2])
            if not os.path.isfile(file):
                self.head(404, 0)
                return
            stamp = int(os.path.getmtime(file))
            if self.not_modified(stamp):
                self.head(304, 0)
                return
            data = open(file, "rb").read()
            self.head(200, len(data), [("Last-Modified", email.utils.formatdate(stamp, usegmt=True))])
            self.wfile.write(data)
        else:
            self.head(404, 0)

    def do_GET(self):
        entry = {"method": "GET", "path": self.path, "ims": self.headers.get("If-Modified-Since"),
                 "start": time.time()}
        try:
            self.serve()
        finally:
            entry["end"] = time.time()
            log(entry)

    def do_POST(self):
        entry = {"method": "POST", "path": self.path, "start": time.time()}
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        ctype = self.headers.get("Content-Type", "")
        boundary = ctype.split("boundary=", 1)[1].strip('"') if "boundary=" in ctype else ""
        parts = []
        if boundary:
            for chunk in body.split(b"--" + boundary.encode())[1:]:
                if chunk.startswith(b"--"):
                    break
                head, _, data = chunk.partition(b"\r\n\r\n")
                name = ""
                for line in head.decode("latin-1").split("\r\n"):
                    if line.lower().startswith("content-disposition:"):
                        for field in line.split(";"):
                            field = field.strip()
                            if field.startswith("name="):
                                name = field[5:].strip('"')
                parts.append({"name": name, "size": len(data) - 2})
        entry["parts"] = parts
        self.head(200, 2)
        self.wfile.write(b"ok")
        entry["end"] = time.time()
        log(entry)


if __name__ == "__main__":
    args, STATE["log"] = scripted.parse_args_with_state()
    STATE["dir"] = args.state
    os.makedirs(os.path.join(args.state, "lib"), exist_ok=True)
    build_archives(args.state)
    scripted.serve_http(Handler, args.port_file)
