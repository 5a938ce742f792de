#!/usr/bin/env python3
"""A scripted HTTP server for the update engine. It serves sites from folders in its state
folder: GET /SITE/PATH answers STATE/sites/SITE/PATH. Each site may have a faults file
STATE/sites/SITE.faults.json, read on every request, mapping a PATH (or "*") to a fault:

  {"status": 500}        that status (with the file as its body when it is 2xx, else a short text)
  {"stall": SECONDS}     wait before the head
  {"cut": N}             the full Content-Length, then N bytes of the body, then close
  {"wrong": true}        every byte of the body XORed with 0x55
  {"fail_first": K, "fail_status": 500}   the first K requests of PATH get fail_status

Request targets may be absolute URIs ("http://host:port/SITE/PATH"): the server then answers
as the proxy for that origin would, and logs "proxy": true. Every request is one JSON line in
STATE/requests.log: method, target, path, proxy and all headers (names lower-cased). Every
answer closes its connection.
"""
import json
import os
import socketserver
import threading
import time

import scripted

LOCK = threading.Lock()
COUNTS = {}
STATE = {"root": None, "log": None}


def log(entry):
    with LOCK:
        with open(STATE["log"], "a") as f:
            f.write(json.dumps(entry) + "\n")


def faults_for(site, path):
    name = os.path.join(STATE["root"], "sites", site + ".faults.json")
    try:
        with open(name) as f:
            faults = json.load(f)
    except (OSError, ValueError):
        return {}
    return faults.get(path) or faults.get("*") or {}


class Handler(socketserver.BaseRequestHandler):
    def read_head(self):
        buf = b""
        while b"\r\n\r\n" not in buf:
            data = self.request.recv(65536)
            if not data:
                return None
            buf += data
            if len(buf) > 1 << 20:
                return None
        head = buf.split(b"\r\n\r\n", 1)[0]
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) < 2:
            return None
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        return parts[0], parts[1], headers

    def answer(self, status, body, length=None, cut=None, reason="OK"):
        length = len(body) if length is None else length
        head = "HTTP/1.1 %d %s\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n" \
               "Connection: close\r\n\r\n" % (status, reason, length)
        self.request.sendall(head.encode("latin-1"))
        self.request.sendall(body if cut is None else body[:cut])

    def handle(self):
        try:
            req = self.read_head()
            if req is None:
                return
            method, target, headers = req
            proxy = target.lower().startswith("http://")
            path = target
            if proxy:
                rest = target[7:]
                path = "/" + rest.split("/", 1)[1] if "/" in rest else "/"
            path = path.split("?", 1)[0]
            log({"method": method, "target": target, "path": path, "proxy": proxy, "headers": headers})
            parts = path.lstrip("/").split("/", 1)
            site, rel = parts[0], (parts[1] if len(parts) > 1 else "")
            fault = faults_for(site, rel)
            with LOCK:
                COUNTS[path] = COUNTS.get(path, 0) + 1
                count = COUNTS[path]
            if fault.get("stall"):
                time.sleep(float(fault["stall"]))
            if count <= int(fault.get("fail_first", 0)):
                self.answer(int(fault.get("fail_status", 500)), b"failing", reason="Failing")
                return
            file = os.path.normpath(os.path.join(STATE["root"], "sites", site, rel))
            base = os.path.normpath(os.path.join(STATE["root"], "sites", site))
            if not rel or not file.startswith(base + os.sep) or not os.path.isfile(file):
                self.answer(404, b"not found", reason="Not Found")
                return
            with open(file, "rb") as f:
                body = f.read()
            if fault.get("wrong"):
                body = bytes(b ^ 0x55 for b in body)
            status = int(fault.get("status", 200))
            if status < 200 or status > 299:
                self.answer(status, b"status", reason="Scripted")
                return
            cut = fault.get("cut")
            self.answer(status, body, cut=None if cut is None else int(cut),
                        reason="OK" if status == 200 else "Partial Content")
        except OSError:
            return


def main():
    args, log_path = scripted.parse_args_with_state()
    STATE["root"] = args.state
    STATE["log"] = log_path
    os.makedirs(os.path.join(args.state, "sites"), exist_ok=True)
    server = scripted.ThreadingTCPServer(("127.0.0.1", 0), Handler)
    scripted.serve_tcp([server], args.port_file, server.server_address[1])


if __name__ == "__main__":
    main()
