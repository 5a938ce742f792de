#!/usr/bin/env python3
"""A scripted HTTP proxy that refuses CONNECT with 400 (and closes) and forwards
absolute-URI requests to their origin, one request per connection. Each request is logged as
a JSON line in STATE/requests.log (method, target, Proxy-Authorization, the raw head)."""
import json
import socket
import socketserver
import threading

import relay
import scripted

LOCK = threading.Lock()
LOG = {}


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        buf = b""
        while b"\r\n\r\n" not in buf:
            data = self.request.recv(65536)
            if not data:
                return
            buf += data
        head, rest = buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target = (lines[0].split(" ") + [""])[:2]
        auth = None
        for line in lines[1:]:
            if line.lower().startswith("proxy-authorization:"):
                auth = line.split(":", 1)[1].strip()
        with LOCK:
            with open(LOG["path"], "a") as f:
                f.write(json.dumps({"method": method, "target": target, "proxy_authorization": auth,
                                    "raw": head.decode("latin-1") + "\r\n\r\n"}) + "\n")
        if method == "CONNECT" or not target.startswith("http://"):
            body = b"<html>no tunnels here</html>"
            self.request.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                                 % (len(body), body))
            return
        hostport = target[7:].split("/", 1)[0]
        host, _, port = hostport.partition(":")
        kept = [l for l in lines[1:] if not l.lower().startswith(("connection:", "proxy-"))]
        out = "\r\n".join([lines[0]] + kept + ["Connection: close"]) + "\r\n\r\n"
        upstream = socket.create_connection((host, int(port or 80)))
        upstream.sendall(out.encode("latin-1") + rest)
        relay.relay(self.request, upstream)


if __name__ == "__main__":
    args, LOG["path"] = scripted.parse_args_with_state()
    server = scripted.ThreadingTCPServer(("127.0.0.1", 0), Handler)
    scripted.serve_tcp([server], args.port_file, server.server_address[1])
