#!/usr/bin/env python3
"""An anonymous, read-only FTP server (pyftpdlib) over --root, for getfront's MDTM probe.
pyftpdlib comes from Debian's python3-pyftpdlib: when the interpreter that started us lacks
it (a pyenv shim), we run again under /usr/bin/python3."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scripted  # noqa: E402

scripted.debian_module("pyftpdlib")
from pyftpdlib.authorizers import DummyAuthorizer  # noqa: E402
from pyftpdlib.handlers import FTPHandler  # noqa: E402


def main():
    args = scripted.parse_args(lambda p: p.add_argument("--root", required=True))
    os.makedirs(args.root, exist_ok=True)
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(args.root, perm="elr")
    FTPHandler.authorizer = authorizer
    scripted.serve_ftp(FTPHandler, args.port_file)


if __name__ == "__main__":
    main()
