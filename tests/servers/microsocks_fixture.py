#!/usr/bin/env python3
"""Runs Debian's microsocks on 127.0.0.1 with user "wl" and password "secret"."""
import shutil
import signal
import socket
import subprocess
import sys
import time

import scripted

if __name__ == "__main__":
    args = scripted.parse_args()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    binary = shutil.which("microsocks") or "/usr/bin/microsocks"
    proc = subprocess.Popen([binary, "-i", "127.0.0.1", "-p", str(port), "-u", "wl", "-P", "secret"],
                            stdin=subprocess.DEVNULL)
    signal.signal(signal.SIGTERM, lambda *_: (proc.terminate(), sys.exit(0)))
    deadline = time.time() + 8
    while time.time() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.3).close()
            break
        except OSError:
            time.sleep(0.05)
    scripted.publish_port(args.port_file, port)
    proc.wait()
