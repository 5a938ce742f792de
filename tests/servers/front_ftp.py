#!/usr/bin/env python3
"""An anonymous, read-only FTP server (pyftpdlib) over --root, for getfront's MDTM probe.
pyftpdlib comes from Debian's python3-pyftpdlib: when the interpreter that started us lacks
it (a pyenv shim), we run again under /usr/bin/python3."""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scripted  # noqa: E402

scripted.debian_module("pyftpdlib")
from pyftpdlib.authorizers import DummyAuthorizer  # noqa: E402
from pyftpdlib.handlers import FTPHandler  # noqa: E402
from pyftpdlib.servers import FTPServer  # noqa: E402


def main():
    args = scripted.parse_args(lambda p: p.add_argument("--root", required=True))
    os.makedirs(args.root, exist_ok=True)
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(args.root, perm="elr")
    handler = FTPHandler
    handler.authorizer = authorizer
    server = FTPServer(("127.0.0.1", 0), handler)
    signal.signal(signal.SIGTERM, lambda *_: server.close_all())
    scripted.publish_port(args.port_file, server.address[1])
    server.serve_forever(timeout=0.2, handle_exit=True)


if __name__ == "__main__":
    main()
