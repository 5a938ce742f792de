#!/usr/bin/env python3
"""The statistics server for tallycast's tests: UDP 127.0.0.1:8000 (the port the library
always sends to), with a TCP control port (the fixture's port).

Every datagram is decoded on its own (peerwire.open_stat: header, check and stream, record
header, TypedFieldGroups) and journaled as one JSON line to STATE/journal.jsonl, with
"from" ("ip:port") and "at" (seconds). The control port takes one JSON object per line and
answers one JSON line:
  {"op": "answer", "mode": "ack"|"nak"|"silent"|"foreign"|"foreign_then_ack"|"late_once"|"first_only"}
      ack: an acknowledgement (129) to each request; nak: the same packet with 128; silent:
      nothing; foreign: an acknowledgement from another port of this host only;
      foreign_then_ack: that first, then the real acknowledgement 200 ms later; late_once:
      the first request after the mode was set is acknowledged 700 ms late, later ones not at
      all; first_only: only that first request is acknowledged, at once.
  {"op": "clear"}: empties the journal.
"""
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerwire  # noqa: E402
import scripted  # noqa: E402

STAT_PORT = 8000


class Catcher:
    def __init__(self, state):
        self.lock = threading.Lock()
        self.mode = "ack"
        self.answered = 0  # requests seen since the mode was set
        self.journal = os.path.join(state, "journal.jsonl")
        open(self.journal, "w").close()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", STAT_PORT))
        self.foreign = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.foreign.bind(("127.0.0.1", 0))

    def serve_udp(self):
        while True:
            data, sender = self.udp.recvfrom(65536)
            entry = peerwire.open_stat(data)
            entry["from"] = "%s:%d" % sender
            entry["at"] = round(time.time(), 3)
            with self.lock:
                mode = self.mode
                first = self.answered == 0
                if entry.get("marker") == peerwire.STAT_REQUEST:
                    self.answered += 1
                with open(self.journal, "a") as f:
                    f.write(json.dumps(entry) + "\n")
            # Any request whose header holds is answered, whatever its payload.
            if entry.get("marker") != peerwire.STAT_REQUEST:
                continue
            ack = peerwire.seal_stat(entry["record"], entry["argument"], b"", peerwire.STAT_ACK)
            if mode == "ack" or (mode == "first_only" and first):
                self.udp.sendto(ack, sender)
            elif mode == "late_once" and first:
                threading.Timer(0.7, self.udp.sendto, (ack, sender)).start()
            elif mode == "nak":
                self.udp.sendto(peerwire.seal_stat(entry["record"], entry["argument"], b"",
                                                   peerwire.STAT_REQUEST), sender)
            elif mode in ("foreign", "foreign_then_ack"):
                self.foreign.sendto(ack, sender)
                if mode == "foreign_then_ack":
                    threading.Timer(0.2, self.udp.sendto, (ack, sender)).start()

    def control(self, request):
        op = request.get("op")
        if op == "answer":
            if request.get("mode") not in ("ack", "nak", "silent", "foreign", "foreign_then_ack", "late_once",
                                           "first_only"):
                return {"error": "unknown mode"}
            with self.lock:
                self.mode = request["mode"]
                self.answered = 0
            return {"ok": True}
        if op == "clear":
            with self.lock:
                open(self.journal, "w").close()
            return {"ok": True}
        return {"error": "unknown op"}


def main():
    args, _ = scripted.parse_args_with_state()
    catcher = Catcher(args.state)
    threading.Thread(target=catcher.serve_udp, daemon=True).start()

    class Handler(scripted.socketserver.StreamRequestHandler):
        def handle(self):
            for line in self.rfile:
                try:
                    reply = catcher.control(json.loads(line))
                except ValueError:
                    reply = {"error": "bad json"}
                self.wfile.write((json.dumps(reply) + "\n").encode())
                self.wfile.flush()

    server = scripted.ThreadingTCPServer(("127.0.0.1", 0), Handler)
    scripted.serve_tcp([server], args.port_file, server.server_address[1])


if __name__ == "__main__":
    main()
