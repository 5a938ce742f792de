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
  {"op": "peer", "set": N, "kind": "good"|"bad"|"silent"|"vo"|"requester"|"spoofer", "hash": hex,
   "size": bytes, "user": id, "hold": [first KiB, count]}
      -> {"peer": "ip:port"}  a scripted peer that shares the file: it answers checksum 14
      with hand 15 (result 0; the silent one never answers) and block requests 16 with data
      packets of pattern_byte(i) (the bad one XORs every byte with 0x5A and answers at most
      one request each 100 ms). With "hold" it leaves requests for those KiBs unanswered
      until the test releases them:
  {"op": "release", "set": N, "user": id}  -> {"released": bool}  that peer's held KiBs
      are answered from now on. The VO peer answers the checksum with result 5 (downloading
      while uploading) and a VO finish range 52 that asks for a reply with its answer 53, the
      first time after a block request for blocks 0 and 1
      (the whole file in 16 KiB units, need reply 1). The requester answers a checksum with a
      hand of result 1 (byte 34 copied, as every peer does); the spoofer only listens.
  {"op": "forge_data", "set": N, "user": scripted peer, "target": node user id, "claim": user id,
   "hash": hex, "first": KiB, "count": n, "byte": b}  data packets for KiBs first.. (all bytes
      b) from that peer's socket to the node, naming the user id "claim" as their sender
  {"op": "vo_send", "set": N, "user": VO peer, "target": node user id, "hash": hex,
   "code": 52|53, "need_reply": 0|1, "reset": 0|1}  the VO peer's ranges to a node
  {"op": "peerlog", "set": N}  -> {"requests": n, "served": n, "received": {peer: {code: n,
      "data": n, "vo": [decoded 52 and 53, ...], "served": data packets it sent}}} of the
      scripted peers
  {"op": "push_list", "set": N, "user": id, "hash": hex}  a peer list 32 sent unasked
  {"op": "read_share_file", "hex": ..., "kind": "list"|"stat"}  -> its records or entries
  {"op": "write_share_file", "kind": ..., "records": [...] | "entries": [...]}  -> {"hex": ...}
Peers: register gives each registering node a user id of its own (the first 700000 + N).
Share batches 12 are acknowledged with 13 and remembered; a peer query 31 (39 bytes) is
answered with a peer list 32 naming every other node and scripted peer whose batch carried
the hash; a call-me 8 is relayed as 9 to the peer it names. With "box" in "new" (a map of
user id to NAT kind) the nodes sit behind simulated NATs: a node is known only by external
endpoints on 127.1.0.x (the first) or 127.2.0.x (the others) that this script owns, and
the script forwards between them, dropping what the node's NAT kind drops (full cone,
restricted, port restricted, symmetric with a new port per destination); its own packets to
a node pass the same filter. Without a box the lists name the nodes' loopback endpoints with
zero LAN addresses.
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
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerwire  # noqa: E402
import scripted  # noqa: E402

KINDS = {"full_cone": 1, "restricted": 2, "port_restricted": 3, "symmetric": 4}
SN_PORT = 8000


def pattern_byte(i):
    return ((i * 131) ^ (i >> 9)) & 0xFF


def pattern(offset, length):
    return bytes(pattern_byte(offset + k) for k in range(length))


class Nat:
    """One node's NAT in the box: its external address, its mappings (one for cone kinds, one
    per destination for symmetric) and the destinations it has sent to, per mapping."""

    def __init__(self, box, user, kind, ext_ip, real):
        self.box, self.user, self.kind, self.ext_ip, self.real = box, user, kind, ext_ip, real
        self.mappings = {}  # destination (or None for cone kinds) -> socket
        self.sent = {}  # mapping port -> set of (ip, port) sent to

    def mapping(self, dest):
        key = dest if self.kind == "symmetric" else None
        if key not in self.mappings:
            self.mappings[key] = self.box.bind_mapping(self, self.ext_ip)
        return self.mappings[key]

    def public(self):
        return self.mapping(None if self.kind != "symmetric" else ("sn", 0)).getsockname()

    def note_sent(self, sock, dest):
        self.sent.setdefault(sock.getsockname()[1], set()).add(dest)

    def admits_sn(self, sn):
        """The super nodes' own packets pass the same filter: the node must have sent to them."""
        return self.kind == "full_cone" or any(
            (sn in sent) or (self.kind == "restricted" and any(ip == sn[0] for ip, _ in sent))
            for sent in self.sent.values())

    def admits(self, sock, src):
        """A packet from src arriving at this node's mapping `sock`."""
        if self.kind == "full_cone":
            return True
        sent = self.sent.get(sock.getsockname()[1], set())
        if self.kind == "restricted":
            return any(ip == src[0] for ip, _ in sent)
        return src in sent


class SuperNodeSet:
    def __init__(self, number, kind, nodes, net, box=None):
        self.number = number
        self.kind = kind
        self.box = {int(k): v for k, v in (box or {}).items()}
        self.nats = {}  # user id -> Nat
        self.by_real = {}  # real endpoint -> user id
        self.mapping_owner = {}  # mapping fileno -> Nat
        self.ext_count = [0, 0]
        self.users = {}  # user id -> real endpoint of its main socket
        self.nat_types = {}
        self.shares = {}  # hash bytes -> set of user ids
        self.scripted = {}  # user id -> (socket, kind, size)
        self.next_user = 0
        self.peer_requests = 0
        self.received = {}  # scripted peer -> {"data": n, code: n}
        self.peer_served = 0
        self.bad_paced = {}  # the bad peers' last answered request
        self.held = {}  # scripted peer -> (first KiB, end KiB) it does not answer yet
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

    def bind_mapping(self, nat, ext_ip):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((ext_ip, 0))
        with self.lock:
            self.mapping_owner[s.fileno()] = nat
            self.sockets["map%d" % s.fileno()] = s
        return s

    def _serve(self):
        while not self.closed:
            with self.lock:
                socks = list(self.sockets.items())
            by_fd = {s.fileno(): (n, s) for n, s in socks}
            try:
                ready, _, _ = select.select([s for _, s in socks], [], [], 0.05)
            except (OSError, ValueError):
                if self.closed:
                    return
                continue
            for s in ready:
                for _ in range(64):
                    try:
                        s.setblocking(False)
                        data, peer = s.recvfrom(65536)
                    except (BlockingIOError, OSError):
                        break
                    name = by_fd[s.fileno()][0]
                    try:
                        if s.fileno() in self.mapping_owner:
                            self._forward(s, data, peer)
                        elif name.startswith("peer"):
                            self._scripted(name, s, data, peer)
                        else:
                            self._handle(name, s, data, peer)
                    except Exception:  # a bad datagram must not stop the set
                        pass

    # --- the NAT box ------------------------------------------------------------------
    def _seen(self, real):
        """The address a super node sees a node's packets come from."""
        nat = self._nat_of_real(real)
        return nat.public() if nat is not None else real

    def _nat_of_real(self, real):
        uid = self.by_real.get(real)
        return self.nats.get(uid) if uid is not None else None

    def _forward(self, sock, data, src):
        """A datagram from a node's real socket to another node's external endpoint."""
        target = self.mapping_owner[sock.fileno()]
        sender = self._nat_of_real(src)
        if sender is None:
            return
        dest = sock.getsockname()
        out = sender.mapping(dest)
        sender.note_sent(out, dest)
        if not target.admits(sock, out.getsockname()):
            with self.lock:
                self.journal.append({"at": "box", "dropped": True, "from": sender.user, "to": target.user,
                                     "length": len(data)})
            return
        out.sendto(data, target.real)

    def _to_node(self, sock, payload, uid):
        """A packet of a super node to a node: through its NAT when there is a box."""
        nat = self.nats.get(uid)
        real = self.users.get(uid)
        if real is None:
            return
        if nat is not None and not nat.admits_sn(sock.getsockname()):
            return
        sock.sendto(peerwire.seal(payload), real)

    def _external(self, uid):
        nat = self.nats.get(uid)
        if nat is None:
            real = self.users.get(uid) or self.scripted_addr(uid)
            return real
        return nat.public()

    def scripted_addr(self, uid):
        s = self.scripted.get(uid)
        return s[0].getsockname() if s else None

    def _peer_record(self, uid):
        ip, port = self._external(uid)
        node_ip, node_port = self.sockets[self.node_names[0]].getsockname()
        return (struct.pack("<Q", uid) + peerwire.ip_bytes(ip) + struct.pack("<H", port) + bytes(4) +
                struct.pack("<H", 0) + bytes(4) + bytes([self.nat_types.get(uid, 0)]) +
                peerwire.ip_bytes(node_ip) + struct.pack("<H", node_port))

    def peer_list(self, uid, file_hash, code=32):
        others = [u for u in sorted(self.shares.get(bytes(file_hash), ())) if u != uid]
        body = struct.pack("<HQ", code, uid) + bytes(file_hash) + struct.pack("<IH", len(others), len(others))
        for u in others:
            body += self._peer_record(u)
        return body

    # --- scripted peers ---------------------------------------------------------------
    def add_peer(self, kind, file_hash, size, uid, hold=None):
        name = "peer%d" % uid
        self._bind(name, "127.0.0.1", 0)
        with self.lock:
            if hold:
                self.held[uid] = (int(hold[0]), int(hold[0]) + int(hold[1]))
            self.scripted[uid] = (self.sockets[name], kind, size)
            self.shares.setdefault(bytes(file_hash), set()).add(uid)
            self.nat_types[uid] = 0x03
        return self.addr(name)

    def vo_ranges(self, uid, file_hash, code, need_reply=0, reset=0):
        """A VO peer's finished-range message: the whole file in 16 KiB units."""
        size = self.scripted[uid][2]
        record = peerwire.range_record([(0, max(size - 1, 0) // 16384)], reset=reset)
        return peerwire.vo_message(code, file_hash, uid, record, need_reply)

    def _scripted(self, name, sock, data, src):
        uid = int(name[4:])
        _, kind, size = self.scripted[uid]
        got = self.received.setdefault(uid, {})
        if data and data[0] == 2:
            got["data"] = got.get("data", 0) + 1
            return
        opened = peerwire.open_packet(data)
        if opened is not None:
            c = str(peerwire.code_of(opened[3]))
            got[c] = got.get(c, 0) + 1
            if c in ("52", "53"):
                got.setdefault("vo", []).append(peerwire.parse_vo_message(opened[3]) or {"code": int(c), "bad": True})
        if kind == "spoofer":
            return
        if kind == "requester":
            # It shares nothing, but answers a checksum as every peer does, copying byte 34.
            if opened is not None and peerwire.code_of(opened[3]) == 14:
                ask = opened[3] + bytes(64)
                sock.sendto(peerwire.seal(struct.pack("<H", 15) + ask[2:18] +
                                          struct.pack("<QQBB", 0, uid, ask[34], 1), uid), src)
            return
        if opened is None or kind == "silent":
            return
        payload = opened[3] + bytes(64)
        code = peerwire.code_of(payload)
        if code == 14:
            file_hash = payload[2:18]
            # A VO peer is downloading the file itself: "downloading while uploading".
            result = 5 if kind == "vo" else 0
            # The hand copies the asker's byte 34, which proves this address to it.
            sock.sendto(peerwire.seal(struct.pack("<H", 15) + file_hash +
                                      struct.pack("<QQBB", size, uid, payload[34], result), uid), src)
        elif code == 52 and kind == "vo" and payload[32] == 1:
            # Asked for its ranges: the first time it first asks the sender for blocks 0 and 1
            # (which a peer that has just connected does not have yet); then it answers with its own ranges and
            # asks for the sender's in return.
            file_hash = payload[2:18]
            if not got.get("asked"):
                got["asked"] = True
                request = struct.pack("<H", 16) + file_hash + struct.pack("<QBBBII", uid, 0x03, 0, 2, 0, 1)
                sock.sendto(peerwire.seal(request, uid), src)
            sock.sendto(peerwire.seal(self.vo_ranges(uid, file_hash, 53, need_reply=1), uid), src)
        elif code == 16:
            file_hash = payload[2:18]
            n = min(payload[28], 16)
            self.peer_requests += 1
            if kind == "bad":
                # At most one request each 100 ms (the rest go unanswered and come again): a
                # liar that outruns a loaded honest host takes every part, and then no part
                # the check could compare it with is ever whole.
                now = time.monotonic()
                if now - self.bad_paced.get(uid, 0.0) < 0.1:
                    return
                self.bad_paced[uid] = now
            with self.lock:
                held = self.held.get(uid)
            for i in range(n):
                block = struct.unpack_from("<I", payload, 29 + 4 * i)[0]
                offset = block * 1024
                if offset >= size or (held and held[0] <= block < held[1]):
                    continue
                body = pattern(offset, min(1024, size - offset))
                if kind == "bad":
                    body = bytes(b ^ 0x5A for b in body)
                rest = struct.pack("<QBIH", uid, 0, block, len(body)) + body
                sock.sendto(peerwire.data_packet(file_hash, rest), src)
                self.peer_served += 1
                got["served"] = got.get("served", 0) + 1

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
            uid = self.user_id + 1000 * self.next_user
            self.next_user += 1
            sock.sendto(peerwire.seal(struct.pack("<HQH", 2, uid, subnet or 3)), peer)
        elif name == "sn" and code == 10:
            body = struct.pack("<HBH", 11, 1, len(self.node_names))
            for i, n in enumerate(self.node_names):
                ip, port = self.sockets[n].getsockname()
                body += struct.pack("<BI", 1, 1000 + i) + peerwire.ip_bytes(ip) + struct.pack("<HB", port, 0x10)
            sock.sendto(peerwire.seal(body), peer)
        elif name in self.node_names and code == 3:
            self.main_address = peer
            uid = struct.unpack_from("<Q", p, 3)[0]
            with self.lock:
                self.users[uid] = peer
                self.by_real[peer] = uid
                if uid in self.box and uid not in self.nats:
                    n = 0 if not self.nats else 1
                    self.ext_count[n] += 1
                    ext = "127.%d.0.%d" % (n + 1, self.ext_count[n] + 1)
                    self.nats[uid] = Nat(self, uid, self.box[uid], ext, peer)
                self.nat_types[uid] = KINDS.get(self.box.get(uid, ""), 0)
            nat = self.nats.get(uid)
            if nat is not None:
                # The node reaches the super nodes through its NAT: those are destinations too.
                for n_name in self.node_names:
                    nat.note_sent(nat.mapping(("sn", 0)), self.sockets[n_name].getsockname())
                ip, port = nat.public()
            else:
                ip, port = peer
            body = struct.pack("<HB", 4, 0) + peerwire.ip_bytes(ip) + struct.pack("<HIH", port, 0, 3)
            sock.sendto(peerwire.seal(body), peer)
        elif name in self.node_names and code == 12:
            uid = struct.unpack_from("<Q", p, 3)[0]
            batch = struct.unpack_from("<I", p, 11)[0]
            with self.lock:
                for at in range(15, len(payload) - 15, 16):
                    self.shares.setdefault(bytes(payload[at:at + 16]), set()).add(uid)
            sock.sendto(peerwire.seal(struct.pack("<HBI", 13, 0, batch)), peer)
        elif name in self.node_names and code == 31 and len(payload) == 39:
            uid = struct.unpack_from("<Q", p, 2)[0]
            with self.lock:
                body = self.peer_list(uid, p[15:31])
            sock.sendto(peerwire.seal(body), peer)
        elif name in self.node_names and code == 8 and len(payload) == 61:
            target = struct.unpack_from("<Q", p, 47)[0]
            relay = struct.pack("<H", 9) + payload[2:47]
            if target in self.scripted:
                return
            self._to_node(sock, relay, target)
        elif name in self.node_names and code == 6:
            seen = self._seen(peer)
            body = struct.pack("<HB", 7, 1) + peerwire.ip_bytes(seen[0]) + struct.pack("<HIB", seen[1], 0, 0)
            sock.sendto(peerwire.seal(body), peer)
        elif name in self.node_names and code == 18:
            body = struct.pack("<HI", 19, peerwire.KEEP_NAT_PORT_CHECK) + bytes(12) + struct.pack("<H", self._seen(peer)[1])
            sock.sendto(peerwire.seal(body), peer)
        elif name == "node0" and code == 61:
            self.nat_lan = peerwire.ip_text(p[2:6])
            uid = struct.unpack_from("<Q", p, 9)[0]
            if uid in self.box:
                real = self.users.get(uid)
                if real:
                    self.send("node0", real, struct.pack("<HB", 71, KINDS[self.box[uid]]))
                return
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
        if op == "read_share_file":
            # A share list or statistics file made elsewhere, opened by peerwire.py's rules.
            body = peerwire.read_file(bytes.fromhex(q["hex"]))
            if body is None:
                return {"ok": False}
            if q.get("kind") == "stat":
                entries = [{"hash": body[at:at + 16].hex(), "uploads": struct.unpack_from("<I", body, at + 16)[0],
                            "bytes": struct.unpack_from("<Q", body, at + 32)[0]}
                           for at in range(192, len(body) - 47, 48)]
                down_ok, down_try = struct.unpack_from("<II", body, 20)[0], struct.unpack_from("<I", body, 16)[0]
                return {"ok": True, "down_ok": down_ok, "down_try": down_try, "entries": entries}
            return {"ok": True, "records": peerwire.parse_share_records(body)}
        if op == "write_share_file":
            if q.get("kind") == "stat":
                body = bytearray(192)
                struct.pack_into("<II", body, 16, int(q["down_try"]), int(q["down_ok"]))
                for e in q["entries"]:
                    entry = bytearray(48)
                    entry[0:16] = bytes.fromhex(e["hash"])
                    struct.pack_into("<I", entry, 16, int(e["uploads"]))
                    struct.pack_into("<Q", entry, 32, int(e["bytes"]))
                    body += entry
            else:
                body = b"".join(peerwire.share_record(int(r["size"]), bytes.fromhex(r["hash"]), r["path"],
                                                      int(r.get("mtime", 0))) for r in q["records"])
            return {"hex": peerwire.write_file(bytes(body), int(q.get("key", 0x4321))).hex()}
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
                    s = SuperNodeSet(number, q.get("kind", "port_restricted"), int(q.get("nodes", 3)), net,
                                     q.get("box"))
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
        if op == "peer":
            return {"peer": s.add_peer(q.get("kind", "good"), bytes.fromhex(q["hash"]), int(q["size"]),
                                       int(q["user"]), q.get("hold"))}
        if op == "release":
            with s.lock:
                return {"released": s.held.pop(int(q["user"]), None) is not None}
        if op == "push_list":
            uid = int(q["user"])
            with s.lock:
                body = s.peer_list(uid, bytes.fromhex(q["hash"]))
            s._to_node(s.sockets[s.node_names[0]], body, uid)
            return {"pushed": len(body)}
        if op == "peerlog":
            return {"requests": s.peer_requests, "served": s.peer_served,
                    "received": {str(k): v for k, v in s.received.items()}}
        if op == "poke":
            # A scripted requester asks a node for 16 blocks and sends its swap version; with
            # "checksum" it first asks the checksum question that lets it in.
            uid = int(q["user"])
            sock = s.scripted[uid][0]
            to = s.users[int(q["target"])]
            file_hash = bytes.fromhex(q["hash"])
            if q.get("checksum"):
                sock.sendto(peerwire.seal(struct.pack("<H", 14) + file_hash + struct.pack("<QQB", 0, uid, 0), uid), to)
                time.sleep(0.5)
            blocks = [int(b) for b in q.get("blocks", range(16))]
            request = struct.pack("<H", 16) + file_hash + struct.pack("<QBBB", uid, 0x03, 0, len(blocks))
            request += b"".join(struct.pack("<I", b) for b in blocks)
            sock.sendto(peerwire.seal(request, uid), to)
            swap = struct.pack("<H", 48) + file_hash + struct.pack("<QII", uid, 1, 7) + bytes(106 - 34)
            sock.sendto(peerwire.seal(swap, uid), to)
            return {"poked": len(request)}
        if op == "forge_data":
            sock = s.scripted[int(q["user"])][0]
            to = s.users.get(int(q["target"]))
            if to is None:
                return {"sent": 0}  # not logged in yet
            file_hash = bytes.fromhex(q["hash"])
            body = bytes([int(q.get("byte", 0x5A))]) * 1024
            sent = 0
            for block in range(int(q.get("first", 0)), int(q.get("first", 0)) + int(q.get("count", 1))):
                rest = struct.pack("<QBIH", int(q["claim"]), 0, block, len(body)) + body
                sent += sock.sendto(peerwire.data_packet(file_hash, rest), to)
            return {"sent": sent}
        if op == "vo_send":
            # A scripted VO peer sends its finished ranges (52 or 53) to a node's main socket.
            uid = int(q["user"])
            sock = s.scripted[uid][0]
            body = s.vo_ranges(uid, bytes.fromhex(q["hash"]), int(q.get("code", 52)), int(q.get("need_reply", 0)),
                               int(q.get("reset", 0)))
            return {"sent": sock.sendto(peerwire.seal(body, uid), s.users[int(q["target"])])}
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
