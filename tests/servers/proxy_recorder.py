#!/usr/bin/env python3
"""HTTP, SOCKS4/4A and SOCKS5 proxies that record every byte a client sends and forward
only to 127.0.0.1 (names: "localhost" only). One listener per mode; the ports are in
STATE/ports.json by mode name ("http" is also the fixture's port). Each connection ends as
one JSON line in STATE/requests.log: {"mode": ..., "sent": hex of every client byte}.

  http        forwards absolute-URL requests ("GET http://127.0.0.1:PORT/... HTTP/1.1")
  socks4      SOCKS4 and SOCKS4A (address 0.0.0.x with a host name after the user id)
  socks5      method 2 when offered (user "u", password "p"), else method 0
  socks5m1    answers method 1, which no client offers
"""
import json
import socket
import socketserver
import struct
import threading

import relay
import scripted

MODES = ["http", "socks4", "socks5", "socks5m1"]
LOCK = threading.Lock()
LOG = {}


class Recorder:
    def __init__(self, sock):
        self.sock = sock
        self.sent = bytearray()

    def recv(self, n):
        data = self.sock.recv(n)
        self.sent += data
        return data

    # The rest of a socket's face, for relay.relay.
    def sendall(self, data):
        self.sock.sendall(data)

    def shutdown(self, how):
        self.sock.shutdown(how)

    def close(self):
        self.sock.close()

    def exact(self, n):
        data = b""
        while len(data) < n:
            more = self.recv(n - len(data))
            if not more:
                raise OSError("closed")
            data += more
        return data

    def until_zero(self):
        data = b""
        while True:
            c = self.exact(1)
            if c == b"\0":
                return data
            data += c


def target_address(name):
    if name in ("127.0.0.1", "localhost"):
        return "127.0.0.1"
    return None


def handle_http(rec):
    head = b""
    while b"\r\n\r\n" not in head:
        more = rec.recv(4096)
        if not more:
            return
        head += more
    line = head.split(b"\r\n", 1)[0].decode("latin-1")
    method, url, version = line.split(" ", 2)
    if not url.startswith("http://"):
        rec.sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        return
    hostport, _, path = url[7:].partition("/")
    host, _, port = hostport.partition(":")
    if target_address(host) is None:
        rec.sock.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        return
    upstream = socket.create_connection(("127.0.0.1", int(port or 80)))
    rest = head.split(b"\r\n", 1)[1]
    upstream.sendall(("%s /%s %s\r\n" % (method, path, version)).encode("latin-1") + rest)
    relay.relay(rec, upstream)


def handle_socks4(rec):
    head = rec.exact(8)
    port = struct.unpack(">H", head[2:4])[0]
    rec.until_zero()  # user id
    if head[4:7] == b"\0\0\0" and head[7] != 0:
        host = target_address(rec.until_zero().decode("latin-1"))
    else:
        host = target_address(socket.inet_ntoa(head[4:8]))
    if head[1] != 1 or host is None:
        rec.sock.sendall(b"\0\x5b" + b"\0" * 6)
        return
    upstream = socket.create_connection((host, port))
    rec.sock.sendall(b"\0\x5a" + head[2:8])
    relay.relay(rec, upstream)


def handle_socks5(rec, mode):
    head = rec.exact(2)
    methods = rec.exact(head[1])
    if mode == "socks5m1":
        rec.sock.sendall(b"\x05\x01")
        return
    choose = 2 if 2 in methods else 0
    rec.sock.sendall(bytes([5, choose]))
    if choose == 2:
        ver_ulen = rec.exact(2)
        user = rec.exact(ver_ulen[1])
        password = rec.exact(rec.exact(1)[0])
        ok = user == b"u" and password == b"p"
        rec.sock.sendall(b"\x01\x00" if ok else b"\x01\x01")
        if not ok:
            return
    req = rec.exact(4)
    if req[3] == 1:
        host = target_address(socket.inet_ntoa(rec.exact(4)))
    elif req[3] == 3:
        host = target_address(rec.exact(rec.exact(1)[0]).decode("latin-1"))
    else:
        host = None
    port = struct.unpack(">H", rec.exact(2))[0]
    if host is None:
        rec.sock.sendall(b"\x05\x02\x00\x01\0\0\0\0\0\0")
        return
    upstream = socket.create_connection((host, port))
    rec.sock.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", port))
    relay.relay(rec, upstream)


def make_handler(mode):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            rec = Recorder(self.request)
            try:
                if mode == "http":
                    handle_http(rec)
                elif mode == "socks4":
                    handle_socks4(rec)
                else:
                    handle_socks5(rec, mode)
            except (OSError, ValueError):
                pass
            finally:
                with LOCK:
                    with open(LOG["path"], "a") as f:
                        f.write(json.dumps({"mode": mode, "sent": rec.sent.hex()}) + "\n")
    return Handler


if __name__ == "__main__":
    args, LOG["path"] = scripted.parse_args_with_state()
    servers = {m: scripted.ThreadingTCPServer(("127.0.0.1", 0), make_handler(m)) for m in MODES}
    ports = scripted.publish_ports(args.state, servers)
    scripted.serve_tcp(list(servers.values()), args.port_file, ports["http"])
