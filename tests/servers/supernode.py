#!/usr/bin/env python3
"""Scripted super nodes for the peer core's tests, reached over a TCP control port.

A test connects to the control port and sends one JSON object per line; each gets one JSON
line back:
  {"op": "new", "kind": "full_cone"|"restricted"|"port_restricted"|"symmetric", "nodes": 3}
      -> {"set": N, "address": "127.Y.X.1", "nodes": ["127.Y.X.2:8000", ...], "probes": [...],
          "foreign": "ip:port"}
      A set of its own: the super-node host at ADDRESS:8000 (answers register 1 with 2 and
      query 10 with the list 11), listed nodes on other 127 addresses at port 8000 (answer
      login 3 with 4, keep-alive 6 with 7, keep NAT port 18 with 19), each with a probe
      socket beside it, and one foreign socket that is not listed.
  {"op": "journal", "set": N}  -> {"journal": [decoded datagram, ...]}
      Every datagram any socket of the set received: at (socket name), from, code, length,
      user, seq, payload (hex); undecodable ones carry "bad": true.
  {"op": "send", "set": N, "from": socket name, "to": "ip:port", "payload": hex,
   "forge": ""|"bad_check"|"type3", "raw": hex}  -> {"sent": bytes}
  {"op": "close", "set": N}
NAT test: node 0 plays the kind when a NAT check (61) reaches it: full cone sends the
full-cone test 63 from the foreign socket; restricted sends 68 from node 1 naming node 1's
probe port; port restricted sends 66 from node 0 naming node 0's probe socket; symmetric
sends no probe. The answer (64, 69, 67) arriving where it was asked for earns the NAT result
71 (kind 1, 2, 3; 4 for symmetric at once), sent from node 0 to the node's main address; its
high four bits are 1 when the LAN address the node reported is the address it came from.
"""
import json
import random
import os
import select
import socket
import socketserver
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerwire  # noqa: E402
import scripted  # noqa: E402

KINDS = {"full_cone": 1, "restricted": 2, "port_restricted": 3, "symmetric": 4}
SN_PORT = 8000


class SuperNodeSet:
    def __init__(self, number, kind, nodes, net):
        self.number = number
        self.kind = kind
        self.lock = threading.Lock()
        self.journal = []
        self.sockets = {}
        self.node_names = []
        self.user_id = 700000 + number
        self.main_address = None  # where the node's login came from
        self.nat_lan = None
        self.closed = False
        # NET.1 is the host; nodes at NET.(2+i); the foreign socket at NET.200.
        self.net = net
        self.address = self.net + "1"
        try:
            self._bind("sn", self.address, SN_PORT)
            for i in range(nodes):
                name = "node%d" % i
                self._bind(name, self.net + str(2 + i), SN_PORT)
                self._bind(name + "_probe", self.net + str(2 + i), 0)
                self.node_names.append(name)
            self._bind("foreign", self.net + "200", 0)
        except OSError:
            for sock in self.sockets.values():
                sock.close()
            raise
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _bind(self, name, ip, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((ip, port))
        self.sockets[name] = s

    def addr(self, name):
        ip, port = self.sockets[name].getsockname()
        return "%s:%d" % (ip, port)

    def describe(self):
        return {"set": self.number, "address": self.address, "nodes": [self.addr(n) for n in self.node_names],
                "probes": [self.addr(n + "_probe") for n in self.node_names], "foreign": self.addr("foreign")}

    def send(self, name, to, payload, forge="", user_id=0):
        if forge == "type3":
            data = peerwire.seal(payload, 0, 77, ptype=3)
        else:
            data = peerwire.seal(payload, user_id)
            if forge == "bad_check":
                data = data[:-1] + bytes([data[-1] ^ 0x55])
        return self.sockets[name].sendto(data, to)

    def _serve(self):
        by_fd = {s.fileno(): (n, s) for n, s in self.sockets.items()}
        while not self.closed:
            try:
                ready, _, _ = select.select(list(self.sockets.values()), [], [], 0.2)
            except (OSError, ValueError):
                return
            for s in ready:
                try:
                    data, peer = s.recvfrom(65536)
                except OSError:
                    continue
                name = by_fd[s.fileno()][0]
                self._handle(name, s, data, peer)

    def _handle(self, name, sock, data, peer):
        opened = peerwire.open_packet(data)
        entry = {"at": name, "from": "%s:%d" % peer, "length": len(data)}
        if opened is None:
            entry["bad"] = True
            with self.lock:
                self.journal.append(entry)
            return
        _, user, seq, payload = opened
        code = peerwire.code_of(payload)
        entry.update({"code": code, "user": user, "seq": seq, "payload": payload.hex()})
        with self.lock:
            self.journal.append(entry)
        p = payload + bytes(64)  # reads past the end see zeros
        if name == "sn" and code == 1:
            subnet = struct.unpack_from("<H", p, 5)[0]
            sock.sendto(peerwire.seal(struct.pack("<HQH", 2, self.user_id, subnet or 3)), peer)
        elif name == "sn" and code == 10:
            body = struct.pack("<HBH", 11, 1, len(self.node_names))
            for i, n in enumerate(self.node_names):
                ip, port = self.sockets[n].getsockname()
                body += struct.pack("<BI", 1, 1000 + i) + peerwire.ip_bytes(ip) + struct.pack("<HB", port, 0x10)
            sock.sendto(peerwire.seal(body), peer)
        elif name in self.node_names and code == 3:
            self.main_address = peer
            body = struct.pack("<HB", 4, 0) + peerwire.ip_bytes(peer[0]) + struct.pack("<HIH", peer[1], 0, 3)
            sock.sendto(peerwire.seal(body), peer)
        elif name in self.node_names and code == 6:
            body = struct.pack("<HB", 7, 1) + peerwire.ip_bytes(peer[0]) + struct.pack("<HIB", peer[1], 0, 0)
            sock.sendto(peerwire.seal(body), peer)
        elif name in self.node_names and code == 18:
            body = struct.pack("<HI", 19, peerwire.KEEP_NAT_PORT_CHECK) + bytes(12) + struct.pack("<H", peer[1])
            sock.sendto(peerwire.seal(body), peer)
        elif name == "node0" and code == 61:
            self.nat_lan = peerwire.ip_text(p[2:6])
            self._probe(peer)
        elif (name, code) in (("foreign", 64), ("node1_probe", 69), ("node0_probe", 67)):
            self._result()

    def _probe(self, nat_peer):
        if self.kind == "full_cone":
            self.send("foreign", nat_peer, struct.pack("<HQ", 63, 0))
        elif self.kind == "restricted":
            probe_port = self.sockets["node1_probe"].getsockname()[1]
            self.send("node1", nat_peer, struct.pack("<HQH", 68, 0, probe_port))
        elif self.kind == "port_restricted":
            ip, port = self.sockets["node0_probe"].getsockname()
            self.send("node0", nat_peer, struct.pack("<H", 66) + bytes(14) + peerwire.ip_bytes(ip) +
                      struct.pack("<H", port))
        else:
            self._result()

    def _result(self):
        if not self.main_address:
            return
        public = 1 if self.nat_lan == self.main_address[0] else 0
        self.send("node0", self.main_address, struct.pack("<HB", 71, (public << 4) | KINDS[self.kind]))

    def close(self):
        self.closed = True
        self.thread.join(2)
        for s in self.sockets.values():
            s.close()


class Control(socketserver.StreamRequestHandler):
    sets = {}
    counter = [0]
    lock = threading.Lock()

    def handle(self):
        for line in self.rfile:
            try:
                answer = self.run(json.loads(line))
            except Exception as e:  # the test sees the error in its answer
                answer = {"error": repr(e)}
            self.wfile.write((json.dumps(answer) + "\n").encode())
            self.wfile.flush()

    def run(self, q):
        op = q.get("op")
        if op == "new":
            with self.lock:
                self.counter[0] += 1
                number = self.counter[0]
            # Port 8000 is fixed: another run on this machine may hold a network, so take
            # the first 127.0.X.0/24 (from a random start) where every socket binds.
            start = random.randrange(200)
            for step in range(200):
                net = "127.%d.%d." % (1 + (start + step) // 100 % 2, 20 + (start + step) % 100 * 2)
                try:
                    s = SuperNodeSet(number, q.get("kind", "port_restricted"), int(q.get("nodes", 3)), net)
                    break
                except OSError:
                    continue
            else:
                raise OSError("no free 127 network for port 8000")
            self.sets[number] = s
            return s.describe()
        s = self.sets[int(q["set"])]
        if op == "journal":
            with s.lock:
                return {"journal": list(s.journal)}
        if op == "send":
            ip, port = q["to"].rsplit(":", 1)
            if q.get("raw"):
                return {"sent": s.sockets[q["from"]].sendto(bytes.fromhex(q["raw"]), (ip, int(port)))}
            return {"sent": s.send(q["from"], (ip, int(port)), bytes.fromhex(q.get("payload", "")),
                                   q.get("forge", ""), int(q.get("user", 0)))}
        if op == "close":
            s.close()
            del self.sets[int(q["set"])]
            return {"closed": True}
        return {"error": "unknown op"}


def main():
    args = scripted.parse_args()
    server = scripted.ThreadingTCPServer(("127.0.0.1", 0), Control)
    scripted.serve_tcp([server], args.port_file, server.server_address[1])


if __name__ == "__main__":
    main()
