#!/usr/bin/env python3
"""A scripted HTTP server for the update service's download layer, on two ports (the second
one's port is in STATE/second.port). Every request is logged as one JSON line in
STATE/requests.log with its connection number, port, method, target, Range, Host,
Connection, Proxy-Authorization and If-Modified-Since. Request targets may be absolute URIs.

Bodies are a pattern: byte i of every file is (i * 7 + i // 65536) & 255.
Every file has Last-Modified "Wed, 09 Jun 2021 10:18:14 GMT" unless the path says otherwise.

  /f/N          HEAD; If-Modified-Since equal to Last-Modified gives 304; GET with
                "Range: bytes=S-" gives 206 on a kept-alive connection, without Range 200
  /slow/N/KBPS  as /f, each connection sends about KBPS KiB/s
  /close/N      as /f, every answer with "Connection: close"
  /nolm/N /badlm/N   as /f without Last-Modified, or with an unparsable one
  /r200/N       200 with the whole file to every GET
  /badcr/N      ranges after 0 are answered 206 with a Content-Range one byte late
  /r403/N       403 to a GET with Range
  /cutbody/N    the first GET of each distinct target is cut after a third of its body
  /lower/N      "content-length" in lower case
  /redir/K/REST 302 (or /redir301/ with 301) to /redir/K-1/REST ... then to /REST
  /rel/REST     302 with a relative Location
  /away/REST    302 to the second port
  /spaced/REST  302 with blanks before the absolute Location
  /status13 /status14 /http2 /endless /bighead   broken or borderline heads (bighead: 70 KB of
                short header lines)
  /len/VALUE    HEAD with "Content-Length: VALUE"
  anything else 404
"""
import json
import os
import socketserver
import threading
import time

import scripted

LM = "Wed, 09 Jun 2021 10:18:14 GMT"
LOCK = threading.Lock()
CUT_DONE = set()
CONN_IDS = iter(range(1, 1 << 30))
STATE = {"log": None, "ports": []}


def chunks(start, count, step=65536):
    pos = start
    end = start + count
    while pos < end:
        n = min(step, end - pos)
        yield pattern(pos, n)
        pos += n


BASE = bytes(((i * 7) & 255) for i in range(256))


def pattern(start, count):
    # (i*7 + i//65536) & 255: within one 64 KiB page the second term is constant.
    out = bytearray()
    pos = start
    while len(out) < count:
        page = pos // 65536
        take = min(65536 - pos % 65536, count - len(out))
        shift = page & 255
        first = (pos * 7 + shift) & 255
        # the sequence (x*7 + shift) repeats every 256 bytes
        row = bytes(((first + 7 * k) & 255) for k in range(256))
        reps = take // 256 + 1
        out += (row * reps)[:take]
        pos += take
    return bytes(out)


def log(entry):
    with LOCK:
        with open(STATE["log"], "a") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        with LOCK:
            self.conn = next(CONN_IDS)
        self.buf = b""
        self.port = self.request.getsockname()[1]

    def read_head(self):
        while b"\r\n\r\n" not in self.buf:
            data = self.request.recv(65536)
            if not data:
                return None
            self.buf += data
            if len(self.buf) > 1 << 20:
                return None
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = (lines[0].split(" ") + ["", ""])[:3]
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        return method, target, headers, lines

    def send(self, data):
        self.request.sendall(data)

    def answer(self, status, headers, body=b"", close=False, reason="X"):
        lines = ["HTTP/1.1 %d %s" % (status, reason)] + ["%s: %s" % kv for kv in headers]
        if close:
            lines.append("Connection: close")
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)

    def handle(self):
        try:
            while True:
                req = self.read_head()
                if req is None:
                    return
                if not self.serve(*req):
                    return
        except OSError:
            return

    def serve(self, method, target, headers, lines):
        path = target
        if path.startswith("http://"):
            path = "/" + path[7:].split("/", 1)[1] if "/" in path[7:] else "/"
        query = "?" + path.split("?", 1)[1] if "?" in path else ""
        path = path.split("?", 1)[0]
        log({"conn": self.conn, "port": self.port, "method": method, "target": target,
             "range": headers.get("range"), "host": headers.get("host"),
             "connection": headers.get("connection"),
             "proxy_authorization": headers.get("proxy-authorization"),
             "if_modified_since": headers.get("if-modified-since"),
             "head_lines": len(lines)})
        parts = path.strip("/").split("/")
        kind = parts[0]
        rest = "/".join(parts[1:])
        nums = []
        for p in parts[1:]:
            try:
                nums.append(int(p))
            except ValueError:
                break
        host_port = "127.0.0.1:%d" % self.port
        if kind in ("redir", "redir301") and nums:
            left = nums[0]
            tail = "/".join(parts[2:])
            nxt = "/%s/%d/%s" % (kind, left - 1, tail) if left > 1 else "/" + tail
            self.answer(301 if kind == "redir301" else 302,
                        [("Location", "http://%s%s%s" % (host_port, nxt, query)), ("Content-Length", "0")])
            return True
        if kind == "rel":
            self.answer(302, [("Location", "/" + rest + query), ("Content-Length", "0")])
            return True
        if kind == "away":
            self.answer(302, [("Location", "http://127.0.0.1:%d/%s%s" % (STATE["ports"][1], rest, query)),
                              ("Content-Length", "0")])
            return True
        if kind == "spaced":
            self.answer(302, [("Location", "    http://%s/%s%s" % (host_port, rest, query)),
                              ("Content-Length", "0")])
            return True
        if kind == "status13":
            self.send(b"HTTP/1.1 20\r\nContent-Length: 0\r\n\r\n")
            return True
        if kind == "status14":
            self.send(b"HTTP/1.1 200\r\nLast-Modified: " + LM.encode() + b"\r\nContent-Length: 5\r\n\r\n")
            return True
        if kind == "http2":
            self.send(b"HTTP/2.0 200 OK\r\nContent-Length: 5\r\n\r\n")
            return True
        if kind == "endless":
            try:
                self.send(b"HTTP/1.1 200 OK\r\nX-Long: ")
                for _ in range(200):
                    self.send(b"a" * 1024)
                time.sleep(2)
            except OSError:
                pass
            return False
        if kind == "bighead":
            self.send(b"HTTP/1.1 200 OK\r\n" + b"X-Filler: 0123456789012345678901234567890123456789\r\n" * 1400 +
                      b"Content-Length: 0\r\n\r\n")
            return True
        if kind == "len":
            self.answer(200, [("Content-Length", rest), ("Last-Modified", LM)])
            return True
        if kind not in ("f", "slow", "close", "nolm", "badlm", "r200", "badcr", "r403", "cutbody", "lower") \
                or not nums:
            body = b"not found"
            self.answer(404, [("Content-Length", str(len(body)))], body)
            return True
        size = nums[0]
        close = kind == "close"
        lm = [] if kind == "nolm" else [("Last-Modified", "Wed, 39 Jux 2021 10:18:14 GMT" if kind == "badlm" else LM)]
        length_name = "content-length" if kind == "lower" else "Content-Length"
        if method == "HEAD":
            if headers.get("if-modified-since") == LM:
                self.answer(304, lm + [(length_name, str(size))], close=close)
            else:
                self.answer(200, lm + [(length_name, str(size)), ("Content-Type", "application/octet-stream")],
                            close=close)
            return not close
        rng = headers.get("range")
        start = 0
        if rng and rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[6:-1])
        if rng and kind == "r403":
            body = b"forbidden"
            self.answer(403, [("Content-Length", str(len(body)))], body)
            return True
        if start >= size and rng:
            self.answer(416, [("Content-Length", "0"), ("Content-Range", "bytes */%d" % size)])
            return True
        if not rng or kind == "r200":
            status, start, extra = 200, 0, []
        else:
            shown = start + 1 if kind == "badcr" and start > 0 else start
            status, extra = 206, [("Content-Range", "bytes %d-%d/%d" % (shown, size - 1, size))]
        count = size - start
        limit = None
        if kind == "cutbody":
            with LOCK:
                if target not in CUT_DONE:
                    CUT_DONE.add(target)
                    limit = count // 3
        self.answer(status, lm + extra + [(length_name, str(count))], close=close)
        rate = nums[1] * 1024 if kind == "slow" and len(nums) > 1 else None
        sent = 0
        began = time.time()
        for piece in chunks(start, count, 16384 if rate else 65536):
            if limit is not None and sent + len(piece) > limit:
                self.send(piece[:limit - sent])
                return False
            self.send(piece)
            sent += len(piece)
            if rate:
                ahead = sent / rate - (time.time() - began)
                if ahead > 0:
                    time.sleep(ahead)
        return not close


def main():
    args, STATE["log"] = scripted.parse_args_with_state()
    servers = [scripted.ThreadingTCPServer(("127.0.0.1", 0), Handler) for _ in range(2)]
    STATE["ports"] = [s.server_address[1] for s in servers]
    scripted.publish_port(os.path.join(args.state, "second.port"), STATE["ports"][1])
    scripted.serve_tcp(servers, args.port_file, STATE["ports"][0])


if __name__ == "__main__":
    main()
