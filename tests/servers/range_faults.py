#!/usr/bin/env python3
"""A scripted HTTP range server with faults, for the block downloader's tests.

Bodies are a fixed pattern: byte i of every file is T[i % 65521] with
T[k] = ((k * 1103515245 + 12345) >> 16) & 255. Every answer carries "Connection: close".

  /file/SIZE          honest: 206 for a Range, 200 without
  /slow/SIZE          honest, about 1 MB/s per connection
  /norange/SIZE       200 with the whole file for every request
  /badrange/SIZE      ranges from offset 0 honest; later ranges answered one byte late
  /cut/SIZE/K         the first request of this path is cut after K bytes, later ones honest
  /stall/SIZE/K       sends K bytes of the answer, then stalls (20 s at most) and closes
  /wronglen/SIZE      honest ranges, Content-Length 1000 more than the body
  /changing/SIZE      ranges past offset 0 announce twice the size
  /nolength/SIZE      200 without Content-Length, ended by closing the connection
  /huge               announces 3,000,000,000 bytes
  /status/N           status N with a small body
"""
import http.server
import re
import threading
import time

import scripted

PERIOD = 65521
TABLE = bytes(((k * 1103515245 + 12345) >> 16) & 255 for k in range(PERIOD))
CUT_DONE = set()
LOCK = threading.Lock()


def pattern(start, count):
    out = bytearray()
    pos = start
    while len(out) < count:
        off = pos % PERIOD
        take = min(PERIOD - off, count - len(out))
        out += TABLE[off:off + take]
        pos += take
    return bytes(out)


def parse_range(header, size):
    """(start, end) of a "bytes=START-[END]" Range header, END cut to the file; None for any other."""
    m = re.match(r"bytes=(\d+)-(\d*)$", header)
    if not m:
        return None
    start = int(m.group(1))
    end = int(m.group(2)) if m.group(2) else size - 1
    return start, min(end, size - 1)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def parse_range(self, size):
        return parse_range(self.headers.get("Range", ""), size)

    def head(self, status, length, content_range=None):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        if content_range:
            self.send_header("Content-Range", content_range)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def send_body(self, start, count, slow=False, limit=None):
        sent = 0
        step = 16384
        while sent < count:
            if limit is not None and sent >= limit:
                return
            n = min(step, count - sent)
            if limit is not None:
                n = min(n, limit - sent)
            try:
                self.wfile.write(pattern(start + sent, n))
            except OSError:
                return
            sent += n
            if slow:
                time.sleep(0.015)

    def serve(self, size, slow=False, limit=None, late=0, extra_length=0, later_total=None):
        rng = self.parse_range(size)
        if rng is None:
            self.head(200, size + extra_length)
            self.send_body(0, size, slow, limit)
            return
        start, end = rng
        if start >= size:
            self.head(416, 0, "bytes */%d" % size)
            return
        shown = start + late if start > 0 else start
        total = later_total if later_total and start > 0 else size
        self.head(206, end - start + 1 + extra_length, "bytes %d-%d/%d" % (shown, end, total))
        self.send_body(start, end - start + 1, slow, limit)

    def do_GET(self):
        parts = self.path.split("?", 1)[0].strip("/").split("/")
        kind = parts[0]
        nums = [int(p) for p in parts[1:] if p.isdigit()]
        size = nums[0] if nums else 0
        if kind == "file" and nums:
            self.serve(size)
        elif kind == "slow" and nums:
            self.serve(size, slow=True)
        elif kind == "norange" and nums:
            self.head(200, size)
            self.send_body(0, size)
        elif kind == "badrange" and nums:
            self.serve(size, late=1)
        elif kind == "cut" and len(nums) == 2:
            with LOCK:
                first = self.path not in CUT_DONE
                CUT_DONE.add(self.path)
            self.serve(size, limit=nums[1] if first else None)
        elif kind == "stall" and len(nums) == 2:
            self.serve(size, limit=nums[1])
            try:
                self.wfile.flush()
            except OSError:
                return
            time.sleep(20)
        elif kind == "wronglen" and nums:
            self.serve(size, extra_length=1000)
        elif kind == "changing" and nums:
            self.serve(size, later_total=2 * size)
        elif kind == "nolength" and nums:
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            self.send_body(0, size)
        elif kind == "huge":
            self.head(206, 3000000000, "bytes 0-2999999999/3000000000")
            self.send_body(0, 65536)
        elif kind == "status" and nums:
            body = b"<html>error page</html>"
            self.head(nums[0], len(body))
            self.wfile.write(body)
        else:
            body = b"not found"
            self.head(404, len(body))
            self.wfile.write(body)


if __name__ == "__main__":
    args = scripted.parse_args()
    scripted.serve_http(Handler, args.port_file)
