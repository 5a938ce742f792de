#!/usr/bin/env python3
"""A scripted file server for the store's flash and icon downloads.

  python3 store_files.py --port-file P --state DIR --root FOLDER [--icon-delay-ms N]

Paths start with a token of the test's choosing, so that every test has fresh counters:

  /TOKEN/short/REL   FOLDER/REL; the first request of each such path is answered one byte
                     short (Content-Length and body both), later ones whole
  /TOKEN/stub/REL    FOLDER/REL, every answer one byte short
  /TOKEN/plain/REL   FOLDER/REL, honest
  /TOKEN/slow/REL    FOLDER/REL, honest, sent at about 80 KB/s (8 KiB every 0.1 s), so that
                     a download can be paused half-way
  /TOKEN/icon/REL    FOLDER/icon/REL, or a built-in 32x32 PNG when that file is missing; each
                     answer is held N ms (default 150) so that overlapping connections show

Every answer carries "Connection: close" and honours "Range: bytes=A-[B]". Each request is
logged to DIR/requests.log as "GET PATH STATUS BYTES [Range]", and the end of a slow answer
as "END PATH sent=N" (what the client had taken when it closed or the answer ended). For each token the icon
connections are counted in DIR/TOKEN.icons: "open=N max=M total=T" after every change, and
the arrival of each file request is kept in DIR/TOKEN.times as "SECONDS PATH" (a monotonic
clock), so that a test can see the pace of retries.
"""
import http.server
import os
import re
import struct
import threading
import time
import zlib

import scripted

LOCK = threading.Lock()
SHORT_DONE = set()
ICONS = {}  # token -> [open, max, total]


def make_png(size=32, rgb=(70, 130, 180)):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    row = b"\x00" + bytes(rgb) * size
    raw = row * size
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


DEFAULT_ICON = make_png()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    state = "."
    icon_delay = 0.15

    def log_message(self, fmt, *args):
        pass

    def log_request_line(self, status, length):
        rng = self.headers.get("Range", "")
        line = "GET %s %d %d%s\n" % (self.path, status, length, (" " + rng) if rng else "")
        with LOCK:
            with open(os.path.join(self.state, "requests.log"), "a") as f:
                f.write(line)

    def answer(self, status, body, content_range=None, slow=False):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        if content_range:
            self.send_header("Content-Range", content_range)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        self.log_request_line(status, len(body))
        sent = 0
        try:
            step = 8192 if slow else max(len(body), 1)
            for at in range(0, len(body), step):
                self.wfile.write(body[at:at + step])
                self.wfile.flush()
                sent += len(body[at:at + step])
                if slow:
                    time.sleep(0.1)
        except OSError:
            pass
        if slow:
            with LOCK:
                with open(os.path.join(self.state, "requests.log"), "a") as f:
                    f.write("END %s sent=%d\n" % (self.path, sent))

    def answer_file(self, data, short=False, slow=False):
        m = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
        if short:
            data = data[:-1]
        if not m:
            self.answer(200, data, slow=slow)
            return
        start = int(m.group(1))
        end = int(m.group(2)) if m.group(2) else len(data) - 1
        end = min(end, len(data) - 1)
        if start >= len(data):
            self.answer(416, b"", "bytes */%d" % len(data))
            return
        self.answer(206, data[start:end + 1], "bytes %d-%d/%d" % (start, end, len(data)), slow=slow)

    def read(self, rel):
        path = os.path.normpath(os.path.join(self.root, rel))
        if not path.startswith(os.path.normpath(self.root) + os.sep) or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def count_icons(self, token, delta):
        with LOCK:
            c = ICONS.setdefault(token, [0, 0, 0])
            c[0] += delta
            if delta > 0:
                c[1] = max(c[1], c[0])
                c[2] += 1
            tmp = os.path.join(self.state, token + ".icons.tmp")
            with open(tmp, "w") as f:
                f.write("open=%d max=%d total=%d\n" % tuple(c))
            os.replace(tmp, os.path.join(self.state, token + ".icons"))

    def do_GET(self):
        parts = self.path.split("?", 1)[0].lstrip("/").split("/", 2)
        if len(parts) < 3 or not re.match(r"^[A-Za-z0-9_-]+$", parts[0]):
            self.answer(404, b"not found")
            return
        token, kind, rel = parts
        if kind == "icon":
            self.count_icons(token, 1)
            try:
                time.sleep(self.icon_delay)
                data = self.read(os.path.join("icon", rel))
                self.answer_file(DEFAULT_ICON if data is None else data)
            finally:
                self.count_icons(token, -1)
            return
        with LOCK:
            with open(os.path.join(self.state, token + ".times"), "a") as f:
                f.write("%.3f %s\n" % (time.monotonic(), self.path))
        data = self.read(rel)
        if data is None or kind not in ("short", "stub", "plain", "slow"):
            self.answer(404, b"not found")
            return
        first = False
        if kind == "short":
            with LOCK:
                first = self.path not in SHORT_DONE
                SHORT_DONE.add(self.path)
        self.answer_file(data, short=first or kind == "stub", slow=kind == "slow")


if __name__ == "__main__":
    def extra(p):
        p.add_argument("--state", required=True)
        p.add_argument("--root", required=True)
        p.add_argument("--icon-delay-ms", type=int, default=150)

    args = scripted.parse_args(extra)
    os.makedirs(args.state, exist_ok=True)
    open(os.path.join(args.state, "requests.log"), "w").close()
    Handler.root = os.path.abspath(args.root)
    Handler.state = args.state
    Handler.icon_delay = args.icon_delay_ms / 1000.0
    scripted.serve_http(Handler, args.port_file)
