#!/usr/bin/env python3
"""A scripted SOCKS5 proxy with one listener per behaviour; the ports are in
STATE/ports.json by mode name ("normal" is also the fixture's port). Each connection's
greeting, sub-negotiation and CONNECT request are logged as hex in STATE/requests.log.

  normal       chooses method 2 when offered (user "u", password "p"), else 0; relays
  choose2      always chooses method 2, even when it was not offered
  choose1      chooses method 1 (never offered)
  none         answers 255: no acceptable method
  badauth      method 2, then refuses the credentials
  refuse       method 0, then refuses the CONNECT
  atyp3 atyp4  relays, with a bound address of type 3 (a name) or 4 (IPv6) in the reply
"""
import json
import os
import socket
import socketserver
import struct
import threading

import relay
import scripted

MODES = ["normal", "choose2", "choose1", "none", "badauth", "refuse", "atyp3", "atyp4"]
LOCK = threading.Lock()
LOG = {}


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        more = sock.recv(n - len(data))
        if not more:
            raise OSError("closed")
        data += more
    return data


def make_handler(mode):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            s = self.request
            entry = {"mode": mode}
            try:
                head = recv_exact(s, 2)
                methods = recv_exact(s, head[1])
                entry["greeting"] = (head + methods).hex()
                if mode == "none":
                    s.sendall(b"\x05\xff")
                    return
                if mode == "choose1":
                    s.sendall(b"\x05\x01")
                    return
                choose = 2 if mode in ("choose2", "badauth") or (mode != "refuse" and 2 in methods) else 0
                s.sendall(bytes([5, choose]))
                if choose == 2:
                    ver_ulen = recv_exact(s, 2)
                    user = recv_exact(s, ver_ulen[1])
                    plen = recv_exact(s, 1)
                    password = recv_exact(s, plen[0])
                    entry["auth"] = (ver_ulen + user + plen + password).hex()
                    ok = mode != "badauth" and user == b"u" and password == b"p"
                    s.sendall(b"\x01\x00" if ok else b"\x01\x01")
                    if not ok:
                        return
                req = recv_exact(s, 10)
                entry["connect"] = req.hex()
                if mode == "refuse":
                    s.sendall(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
                    return
                host = socket.inet_ntoa(req[4:8])
                port = struct.unpack(">H", req[8:10])[0]
                upstream = socket.create_connection((host, port))
                if mode == "atyp3":
                    s.sendall(b"\x05\x00\x00\x03\x09localhost\x12\x34")
                elif mode == "atyp4":
                    s.sendall(b"\x05\x00\x00\x04" + b"\x00" * 15 + b"\x01" + b"\x12\x34")
                else:
                    s.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x12\x34")
            except OSError:
                return
            finally:
                with LOCK:
                    with open(LOG["path"], "a") as f:
                        f.write(json.dumps(entry) + "\n")
            relay.relay(s, upstream)
    return Handler


if __name__ == "__main__":
    args, LOG["path"] = scripted.parse_args_with_state()
    servers = {m: scripted.ThreadingTCPServer(("127.0.0.1", 0), make_handler(m)) for m in MODES}
    ports = {m: s.server_address[1] for m, s in servers.items()}
    tmp = os.path.join(args.state, "ports.json.tmp")
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.replace(tmp, os.path.join(args.state, "ports.json"))
    scripted.serve_tcp(list(servers.values()), args.port_file, ports["normal"])
