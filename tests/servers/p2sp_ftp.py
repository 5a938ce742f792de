#!/usr/bin/env python3
"""A scripted FTP source for the P2SP download core's tests and its benchmark, on Debian's
pyftpdlib (python3-pyftpdlib).

  p2sp_ftp.py --port-file PATH --state DIR [--root FOLDER] [--write-limit BYTES]

Serves FOLDER read-only to the account "loom" (password "weave") and to anonymous users, with
passive ports on 127.0.0.1. Without --root it serves DIR/root, made with "file.bin" and
"two words.bin" (300,000 bytes of the range_faults.py pattern each) and "big.bin" (2 MiB of
it). With --write-limit each
data connection sends at most BYTES a second. Every command line is
appended to DIR/commands.log as "N LINE", N numbering the control connections from 1.

Each control connection reads DIR/mode when it opens (missing or empty: "normal") and keeps
that mode for its life:
  normal          pyftpdlib as it is (USER 331, PASS 230)
  greeting-multi  a greeting of three "220" lines
  greeting-421    a "421" greeting, then the connection closes
  acct            PASS answered "332"; ACCT (with any account) logs in with "230"
  pasv-elsewhere  PASV names 127.0.0.2, where nothing listens, with the real port
  pasv-refused    PASV answered "502"
  no-data         PASV and PORT answered "502"
  rest-refused    REST answered "502"
  mdtm-fixed      MDTM answered "213 20240102030405"
  mdtm-fraction   MDTM answered "213 20240102030405.678"
  mdtm-malformed  MDTM answered "213 2024-01-02 03:04:05"
  mdtm-refused    MDTM answered "550"
  size-refused    SIZE answered "550"
  cut             RETR sends 100,000 bytes from the restart offset, then ends the transfer
  port-foreign    PASV answered "502"; PORT makes the data connection from 127.0.0.2, and
                  RETR sends the whole file over it
  silent          accepts the connection and never greets
  data-silent     RETR answers "150" and sends nothing over the data connection
"""
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scripted  # noqa: E402
from range_faults import pattern  # noqa: E402

scripted.debian_module("pyftpdlib")
from pyftpdlib.authorizers import DummyAuthorizer  # noqa: E402
from pyftpdlib.handlers import FileProducer, FTPHandler, ThrottledDTPHandler  # noqa: E402

USER, PASSWORD = "loom", "weave"
FILE_BYTES = 300000
CUT_BYTES = 100000
REFUSED = "502 Not available here."

EDGES = {
    "pasv-refused": {"PASV": REFUSED},
    "no-data": {"PASV": REFUSED, "PORT": REFUSED},
    "rest-refused": {"REST": REFUSED},
    "mdtm-fixed": {"MDTM": "213 20240102030405"},
    "mdtm-fraction": {"MDTM": "213 20240102030405.678"},
    "mdtm-malformed": {"MDTM": "213 2024-01-02 03:04:05"},
    "mdtm-refused": {"MDTM": "550 MDTM not understood."},
    "size-refused": {"SIZE": "550 Could not get file size."},
    "port-foreign": {"PASV": REFUSED},
}

STATE = None
LOCK = threading.Lock()
CONNECTIONS = [0]


def record(number, line):
    with LOCK:
        with open(os.path.join(STATE, "commands.log"), "a") as f:
            f.write("%d %s\n" % (number, line))


def current_mode():
    try:
        with open(os.path.join(STATE, "mode")) as f:
            return f.read().strip() or "normal"
    except OSError:
        return "normal"


class Cut:
    """A file that ends CUT_BYTES after the place where reading starts."""

    def __init__(self, f, count):
        self.f, self.left, self.name = f, count, f.name

    @property
    def closed(self):
        return self.f.closed

    def read(self, size=-1):
        want = self.left if size is None or size < 0 else min(size, self.left)
        data = self.f.read(want) if want > 0 else b""
        self.left -= len(data)
        return data

    def seek(self, *args):
        return self.f.seek(*args)

    def tell(self):
        return self.f.tell()

    def close(self):
        self.f.close()


class Handler(FTPHandler):
    def handle(self):
        with LOCK:
            CONNECTIONS[0] += 1
            self.number = CONNECTIONS[0]
        self.mode = current_mode()
        self.foreign = None
        if self.mode == "pasv-elsewhere":
            self.masquerade_address = "127.0.0.2"
        if self.mode == "greeting-multi":
            self.on_connect()
            self.push("220-Welcome to the test source.\r\n220-A second line of it.\r\n")
            self.respond("220 Ready.")
        elif self.mode == "silent":
            self.on_connect()
        elif self.mode == "greeting-421":
            self.on_connect()
            self.respond("421 Service not available.")
            self.close_when_done()
        else:
            super().handle()

    def pre_process_command(self, line, cmd, arg):
        record(self.number, line)
        edge = EDGES.get(self.mode, {}).get(cmd)
        if edge:
            self.respond(edge)
        elif self.mode == "acct" and cmd == "PASS" and self.username and not self.authenticated:
            self.held_password = arg or ""
            self.respond("332 Need account for login.")
        elif self.mode == "acct" and cmd == "ACCT":
            self.ftp_PASS(getattr(self, "held_password", ""))
        elif self.mode == "port-foreign" and cmd == "PORT":
            self.connect_from_elsewhere(arg)
        elif self.mode == "port-foreign" and cmd == "RETR":
            self.respond("150 Opening data connection.")
            threading.Thread(target=self.send_from_elsewhere, daemon=True).start()
        else:
            super().pre_process_command(line, cmd, arg)

    def connect_from_elsewhere(self, arg):
        try:
            numbers = [int(x) for x in arg.split(",")]
            s = socket.socket()
            s.bind(("127.0.0.2", 0))
            s.settimeout(5)
            s.connect((".".join(map(str, numbers[:4])), numbers[4] * 256 + numbers[5]))
            self.foreign = s
            self.respond("200 Active data connection established.")
        except (OSError, ValueError, IndexError) as e:
            self.respond("425 %s" % e)

    def send_from_elsewhere(self):
        # The whole file, so that a client that took this connection would finish "well".
        try:
            self.foreign.sendall(pattern(0, FILE_BYTES))
            self.foreign.close()
        except (OSError, AttributeError):
            pass

    def on_disconnect(self):
        if self.foreign:
            self.foreign.close()
            self.foreign = None

    def ftp_RETR(self, file):
        if self.mode == "data-silent":
            self._restart_position = 0
            self.respond("150 Opening data connection.")
            return file
        if self.mode != "cut":
            return super().ftp_RETR(file)
        rest, self._restart_position = self._restart_position, 0
        try:
            fd = self.run_as_current_user(self.fs.open, file, "rb")
        except OSError as e:
            self.respond("550 %s." % e.strerror)
            return None
        fd.seek(rest)
        cut = Cut(fd, CUT_BYTES)
        self.push_dtp_data(FileProducer(cut, self._current_type), isproducer=True, file=cut, cmd="RETR")
        return file


def main():
    global STATE

    def extra(p):
        p.add_argument("--state", required=True)
        p.add_argument("--root")
        p.add_argument("--write-limit", type=int, default=0)

    args = scripted.parse_args(extra)
    STATE = args.state
    os.makedirs(STATE, exist_ok=True)
    open(os.path.join(STATE, "commands.log"), "w").close()
    root = args.root or os.path.join(STATE, "root")
    if not args.root:
        os.makedirs(root, exist_ok=True)
        for name, size in (("file.bin", FILE_BYTES), ("two words.bin", FILE_BYTES), ("big.bin", 2 << 20)):
            with open(os.path.join(root, name), "wb") as f:
                f.write(pattern(0, size))
    authorizer = DummyAuthorizer()
    authorizer.add_user(USER, PASSWORD, root, perm="elr")
    authorizer.add_anonymous(root, perm="elr")
    Handler.authorizer = authorizer
    Handler.auth_failed_timeout = 0.1
    if args.write_limit:
        ThrottledDTPHandler.write_limit = args.write_limit
        Handler.dtp_handler = ThrottledDTPHandler
    scripted.serve_ftp(Handler, args.port_file)


if __name__ == "__main__":
    main()
