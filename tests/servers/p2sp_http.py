#!/usr/bin/env python3
"""A scripted HTTP source for the P2SP download core's tests. Bodies carry the byte pattern
of range_faults.py (byte i is T[i % 65521]). Every request head is appended to
STATE/requests.log as one JSON line {"path": ..., "head": ...}.

  /file/SIZE            206 for a Range (200 without); keep-alive when asked
  /plus/SIZE            206 whose Content-Range total is "+SIZE+1000"
  /hugetotal/SIZE       206 whose Content-Range total has 25 digits
  /badlength/SIZE       200 with "Content-Length: 12x"
  /nolength/SIZE        200 without Content-Length, closed at the end (?type=T: Content-Type T)
  /accept/SIZE          200 without Content-Length, with Accept-Length: SIZE
  /chunked/SIZE         200, chunked in 5,000-byte chunks
  /rel/SIZE             302 to "/file/SIZE" (relative)
  /abs/SIZE             302 to http://127.0.0.1:PORT/file/SIZE
  /otherhost/SIZE       302 to http://localhost:PORT/file/SIZE
  /cookies/SIZE         Set-Cookie a=1 (Path) and b=2 (Expires), then as /file
  /disp/N/SIZE          as /file with Content-Disposition variant N (see DISPOSITIONS)
  /status/N             status N with a small HTML body
  /cut/SIZE/K           promises the range, sends K bytes and closes
  /ignore/SIZE          200 with the whole file for every request
  /longhead/SIZE        a head of more than 16,384 characters, then a body of "H" bytes
  /slow/SIZE            honest, 16 KiB every 10 ms per connection
  /cutting/SIZE/K       honest ranges, each connection cut after K bytes
  /typed/SIZE?type=T    as /file with Content-Type T
  /dated/SIZE           as /file with Last-Modified: Tue, 15 Nov 1994 08:12:31 GMT
  /zerotail/SIZE/...    as /file, but the last SIZE % 4096 bytes (4096 when 0) are zeros
  /acceptcut/SIZE/K     200 with Accept-Length: SIZE and no Content-Length; K bytes, closed
  /slownolength/SIZE    as /nolength, 16 KiB every 10 ms
  /late/SIZE            as /file, answered after 2 s
  /lying/TAG/SIZE       honest ranges with every byte changed (XOR 0x5A); with ?once only
                        the first ranged request of TAG (bytes the client asked for) is
                        changed, later ones are honest
  ?after=TAG            (on /file/ and /slow/) the body waits until the first ranged answer
                        of /lying/TAG/ has been sent or cut (at most 30 s): the liar is sure
                        to serve before the others can fetch the whole file
  /nohead/SIZE          reads the request and never answers (the connection stays open)
  /stall/SIZE/K         promises the range, sends K bytes and then nothing, keeping the
                        connection open
  /wrongstart/SIZE      206 for any Range whose Content-Range and body start at byte 0
  /changes/SIZE/K       the first request of a path and query: 200 of SIZE with a
                        Content-Disposition, cut after K bytes; every later one: an honest
                        file of SIZE + 1 bytes (the file changed on the server)
"""
import json
import os
import re
import threading
import time
import http.server

import scripted
from range_faults import parse_range, pattern

LOCK = threading.Lock()
SEEN = set()
LIED = threading.Condition(LOCK)  # notified when a /lying/TAG/ ranged answer has ended
LOG = None
PORT = 0

DISPOSITIONS = {
    "1": 'attachment; filename="quoted name.bin"',
    "2": "attachment; filename=%E6%97%A5%E6%9C%AC.bin",
    "3": 'attachment; filename="..\\..\\x.bin"',
    "4": "attachment; filename=C:\\x.bin",
    "5": "attachment; filename=CON",
    "6": "attachment; filename=\"../\"",
    "7": "attachment; filename=%s.bin" % ("d" * 296),
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self):
        head = self.requestline + "\r\n" + "".join("%s: %s\r\n" % kv for kv in self.headers.items())
        with LOCK:
            with open(LOG, "a") as f:
                f.write(json.dumps({"path": self.path, "head": head}) + "\n")

    def raw(self, status, headers, body=b"", close=True):
        lines = ["HTTP/1.1 %d X" % status] + ["%s: %s" % h for h in headers]
        if close:
            lines.append("Connection: close")
            self.close_connection = True
        else:
            lines.append("Connection: keep-alive")
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        if body:
            self.wfile.write(body)

    def parse_range(self, size):
        return parse_range(self.headers.get("Range", ""), size)

    def send_pattern(self, start, count, slow=False, limit=None):
        if getattr(self, "lying", False):
            self.wfile.write(bytes(b ^ 0x5A for b in pattern(start, count)))
            return
        if getattr(self, "zero_from", None) is not None:
            data = bytearray(pattern(start, count))
            for i in range(max(self.zero_from - start, 0), count):
                data[i] = 0
            self.wfile.write(bytes(data))
            return
        sent = 0
        while sent < count:
            n = min(16384, count - sent)
            if limit is not None:
                n = min(n, limit - sent)
                if n <= 0:
                    return
            try:
                self.wfile.write(pattern(start + sent, n))
                self.wfile.flush()
            except OSError:
                return
            sent += n
            if slow:
                time.sleep(0.01)

    def hold_open(self):
        """Silence until the client goes (or a minute passes)."""
        try:
            self.wfile.flush()
            self.connection.settimeout(60)
            while self.connection.recv(4096):
                pass
        except OSError:
            pass
        self.close_connection = True

    def serve(self, size, extra=(), total=None, slow=False, limit=None, keep=False):
        rng = self.parse_range(size)
        close = not keep or "keep-alive" not in self.headers.get("Connection", "").lower()
        if rng is None:
            self.raw(200, [("Content-Length", str(size))] + list(extra), close=close)
            self.await_liar()
            self.send_pattern(0, size, slow, limit)
            return
        start, end = rng
        if start >= size:
            self.raw(416, [("Content-Length", "0"), ("Content-Range", "bytes */%d" % size)])
            return
        shown = total if total is not None else str(size)
        self.raw(206, [("Content-Length", str(end - start + 1)),
                       ("Content-Range", "bytes %d-%d/%s" % (start, end, shown))] + list(extra), close=close)
        self.await_liar()
        self.send_pattern(start, end - start + 1, slow, limit)

    def await_liar(self):
        tag = getattr(self, "after", None)
        if tag is None:
            return
        try:
            self.wfile.flush()
        except OSError:
            return
        with LIED:
            LIED.wait_for(lambda: ("lied", tag) in SEEN, timeout=30)

    def do_GET(self):
        self.record()
        # A request through a proxy names the whole URL.
        target = re.sub(r"^http://[^/]*", "", self.path)
        path, _, query = target.partition("?")
        tail = "?" + query if query else ""
        parts = path.strip("/").split("/")
        kind = parts[0]
        nums = [int(p) for p in parts[1:] if p.isdigit()]
        size = nums[-1] if kind != "cut" and kind != "cutting" and nums else (nums[0] if nums else 0)
        m = re.search(r"(?:^|&)after=([^&]*)", query)
        self.after = m.group(1) if m and kind in ("file", "slow") else None
        if kind == "file":
            self.serve(size, keep=True)
        elif kind == "typed":
            ctype = query.split("&")[0][5:] if query.startswith("type=") else "application/octet-stream"
            self.serve(size, extra=[("Content-Type", ctype)], keep=True)
        elif kind == "dated":
            self.serve(size, extra=[("Last-Modified", "Tue, 15 Nov 1994 08:12:31 GMT")], keep=True)
        elif kind == "zerotail" and nums:
            self.zero_from = size - (size % 4096 or 4096)
            self.serve(nums[0])
        elif kind == "lying" and len(parts) == 3:
            ranged = self.parse_range(size) is not None
            with LOCK:
                first = ranged and ("lying", parts[1]) not in SEEN
                if ranged:
                    SEEN.add(("lying", parts[1]))
            self.lying = first or "once" not in query
            try:
                self.serve(size, keep=True)
                self.wfile.flush()
            finally:
                if first:
                    with LIED:
                        SEEN.add(("lied", parts[1]))
                        LIED.notify_all()
        elif kind == "nohead":
            self.hold_open()
        elif kind == "stall" and len(nums) == 2:
            self.serve(nums[0], limit=nums[1])
            self.hold_open()
        elif kind == "wrongstart":
            rng = self.parse_range(size)
            if rng is None:
                self.serve(size)
            else:
                count = rng[1] - rng[0] + 1
                self.raw(206, [("Content-Length", str(count)), ("Content-Range", "bytes 0-%d/%d" % (count - 1, size))])
                self.send_pattern(0, count)
        elif kind == "late":
            time.sleep(2)
            self.serve(size, keep=True)
        elif kind == "changes" and len(nums) == 2:
            with LOCK:
                first = self.path not in SEEN
                SEEN.add(self.path)
            disposition = ("Content-Disposition", "attachment; filename=changed.bin")
            if first:
                self.raw(200, [("Content-Length", str(nums[0])), disposition])
                self.send_pattern(0, nums[1])
            else:
                self.serve(nums[0] + 1, extra=[disposition])
        elif kind == "slownolength":
            self.raw(200, [("Content-Type", "application/octet-stream")])
            self.send_pattern(0, size, slow=True)
        elif kind == "acceptcut" and len(nums) == 2:
            self.raw(200, [("Accept-Length", str(nums[0]))])
            self.send_pattern(0, nums[1])
        elif kind == "plus":
            self.serve(size, total="+%d" % (size + 1000))
        elif kind == "hugetotal":
            self.serve(size, total="1" * 25)
        elif kind == "badlength":
            self.raw(200, [("Content-Length", "12x")], b"x" * 12)
        elif kind == "nolength":
            ctype = query.split("&")[0][5:] if query.startswith("type=") else "application/octet-stream"
            self.raw(200, [("Content-Type", ctype)])
            self.send_pattern(0, size)
        elif kind == "accept":
            self.raw(200, [("Accept-Length", str(size))])
            self.send_pattern(0, size)
        elif kind == "chunked":
            self.raw(200, [("Transfer-Encoding", "chunked")])
            data = pattern(0, size)
            for at in range(0, size, 5000):
                piece = data[at:at + 5000]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        elif kind == "rel":
            self.raw(302, [("Location", "/file/%d%s" % (size, tail)), ("Content-Length", "0")])
        elif kind == "abs":
            self.raw(302, [("Location", "http://127.0.0.1:%d/file/%d%s" % (PORT, size, tail)), ("Content-Length", "0")])
        elif kind == "otherhost":
            self.raw(302, [("Location", "http://localhost:%d/file/%d%s" % (PORT, size, tail)), ("Content-Length", "0"),
                           ("Set-Cookie", "sid=7; Path=/")])
        elif kind == "cookies":
            self.serve(size, extra=[("Set-Cookie", "a=1; Path=/"),
                                    ("Set-Cookie", "b=2; Expires=Wed, 09 Jun 2038 10:18:14 GMT")])
        elif kind == "disp" and len(parts) == 3:
            self.serve(size, extra=[("Content-Disposition", DISPOSITIONS.get(parts[1], ""))])
        elif kind == "status" and nums:
            body = b"<html>error page</html>"
            self.raw(nums[0], [("Content-Type", "text/html"), ("Content-Length", str(len(body)))], body)
        elif kind == "cut" and len(nums) == 2:
            self.serve(nums[0], limit=nums[1])
        elif kind == "ignore":
            self.raw(200, [("Content-Length", str(size))])
            self.send_pattern(0, size)
        elif kind == "longhead":
            filler = [("X-Filler-%d" % i, "f" * 100) for i in range(200)]
            self.raw(200, [("Content-Length", str(size))] + filler, b"H" * size)
        elif kind == "slow":
            self.serve(size, slow=True)
        elif kind == "cutting" and len(nums) == 2:
            self.serve(nums[0], limit=nums[1])
        else:
            body = b"not found"
            self.raw(404, [("Content-Length", str(len(body)))], body)


def main():
    global LOG, PORT
    args, LOG = scripted.parse_args_with_state()
    server = scripted.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    PORT = server.server_address[1]
    import signal
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    scripted.publish_port(args.port_file, PORT)
    server.serve_forever()


if __name__ == "__main__":
    main()
