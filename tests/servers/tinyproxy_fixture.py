#!/usr/bin/env python3
"""Runs Debian's tinyproxy on 127.0.0.1 with Basic authorisation (user "wl", password
"secret") and CONNECT allowed to the port in --connect-port-file (waited for)."""
import os
import shutil
import time

import scripted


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
    port = scripted.free_port()
    conf = os.path.join(args.state, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write("Port %d\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nLogLevel Info\n"
                "LogFile \"%s\"\nPidFile \"%s\"\nBasicAuth wl secret\nConnectPort %d\nAllow 127.0.0.1\n"
                % (port, os.path.join(args.state, "tinyproxy.log"), os.path.join(args.state, "tinyproxy.pid"),
                   connect_port))
    binary = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
    scripted.run_listening_program([binary, "-d", "-c", conf], port, args.port_file)
