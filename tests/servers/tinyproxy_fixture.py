#!/usr/bin/env python3
"""Runs Debian's tinyproxy on 127.0.0.1 with Basic authorisation (user "wl", password
"secret") and CONNECT allowed to the port in --connect-port-file (waited for)."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import scripted


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    def extra(p):
        p.add_argument("--state", required=True)
        p.add_argument("--connect-port-file", required=True)
    args = scripted.parse_args(extra)
    os.makedirs(args.state, exist_ok=True)
    deadline = time.time() + 8
    while not os.path.exists(args.connect_port_file) and time.time() < deadline:
        time.sleep(0.05)
    with open(args.connect_port_file) as f:
        connect_port = int(f.read().strip())
    port = free_port()
    conf = os.path.join(args.state, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write("Port %d\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nLogLevel Info\n"
                "LogFile \"%s\"\nPidFile \"%s\"\nBasicAuth wl secret\nConnectPort %d\nAllow 127.0.0.1\n"
                % (port, os.path.join(args.state, "tinyproxy.log"), os.path.join(args.state, "tinyproxy.pid"),
                   connect_port))
    binary = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
    proc = subprocess.Popen([binary, "-d", "-c", conf], stdin=subprocess.DEVNULL)
    signal.signal(signal.SIGTERM, lambda *_: (proc.terminate(), sys.exit(0)))
    while time.time() < deadline + 5 and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.3).close()
            break
        except OSError:
            time.sleep(0.05)
    scripted.publish_port(args.port_file, port)
    proc.wait()
