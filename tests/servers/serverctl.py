#!/usr/bin/env python3
"""Starts and stops the servers that tests talk to, on 127.0.0.1 with ports chosen at run time.

  serverctl.py start NAME --state DIR --nginx --root FOLDER [--limit-rate RATE]
  serverctl.py start NAME --state DIR --script FILE.py [-- ARGS...]
  serverctl.py stop NAME --state DIR

A started server leaves DIR/NAME.port (the port, in decimal) and DIR/NAME.pid. nginx keeps
its generated config and its logs in DIR/NAME/ (access.log records each request's Range
header). A scripted server is run as `python3 FILE.py --port-file PATH ARGS...`: it binds
127.0.0.1 port 0, writes the port it got into PATH once it listens, and serves until SIGTERM
(tests/servers/scripted.py does that part for it).
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

START_TIMEOUT = 10.0


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


NGINX_CONF = """\
daemon off;
worker_processes 1;
{user}
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 256; }}
http {{
    types {{ application/octet-stream bin; text/plain txt; }}
    default_type application/octet-stream;
    log_format ranges '$request_method $request_uri $status range="$http_range" sent=$body_bytes_sent';
    access_log {dir}/access.log ranges;
    client_body_temp_path {dir}/tmp;
    proxy_temp_path {dir}/tmp;
    fastcgi_temp_path {dir}/tmp;
    uwsgi_temp_path {dir}/tmp;
    scgi_temp_path {dir}/tmp;
    sendfile on;
    keepalive_requests 10000;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        location / {{ {limit} }}
    }}
}}
"""


def start_nginx(name, state, root, limit_rate=None):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    sdir = os.path.join(state, name)
    os.makedirs(os.path.join(sdir, "tmp"), exist_ok=True)
    user = "user root;" if os.geteuid() == 0 else ""
    for _ in range(5):
        port = free_port()
        conf = os.path.join(sdir, "nginx.conf")
        with open(conf, "w") as f:
            # limit_rate caps each connection, as a distant server would.
            limit = "limit_rate %s;" % limit_rate if limit_rate else ""
            f.write(NGINX_CONF.format(user=user, dir=sdir, port=port, root=os.path.abspath(root), limit=limit))
        log = open(os.path.join(sdir, "stdout.log"), "ab")
        proc = subprocess.Popen([nginx, "-p", sdir, "-c", conf], stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log, start_new_session=True)
        deadline = time.time() + START_TIMEOUT
        while time.time() < deadline and proc.poll() is None:
            if listening(port):
                return proc.pid, port
            time.sleep(0.05)
        if proc.poll() is None:
            proc.kill()
        # The port was taken between our probe and nginx's bind: try another.
    sys.exit("serverctl: nginx did not start; see %s" % os.path.join(sdir, "error.log"))


def start_script(name, state, script, args):
    port_file = os.path.join(state, name + ".port.script")
    if os.path.exists(port_file):
        os.unlink(port_file)
    log = open(os.path.join(state, name + ".log"), "ab")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.abspath(__file__)) + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.Popen([sys.executable, script, "--port-file", port_file] + args,
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            start_new_session=True, env=env)
    deadline = time.time() + START_TIMEOUT
    while time.time() < deadline:
        if proc.poll() is not None:
            sys.exit("serverctl: %s exited with %d; see %s.log" % (script, proc.returncode, name))
        if os.path.exists(port_file):
            with open(port_file) as f:
                text = f.read().strip()
            if text.isdigit():
                os.unlink(port_file)
                return proc.pid, int(text)
        time.sleep(0.05)
    proc.kill()
    sys.exit("serverctl: %s did not report a port within %.0f s" % (script, START_TIMEOUT))


def stop(name, state):
    pid_file = os.path.join(state, name + ".pid")
    try:
        with open(pid_file) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return
    try:
        os.killpg(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.time() + 5
    while time.time() < deadline:
        try:
            os.killpg(pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    else:
        try:
            os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for suffix in (".pid", ".port"):
        try:
            os.unlink(os.path.join(state, name + suffix))
        except FileNotFoundError:
            pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("action", choices=["start", "stop"])
    p.add_argument("name")
    p.add_argument("--state", required=True)
    p.add_argument("--nginx", action="store_true")
    p.add_argument("--root")
    p.add_argument("--limit-rate", help="nginx limit_rate per connection, e.g. 4m")
    p.add_argument("--script")
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:  # everything after "--" goes to the scripted server
        cut = argv.index("--")
        argv, extra = argv[:cut], argv[cut + 1:]
    a = p.parse_args(argv)
    a.args = extra
    os.makedirs(a.state, exist_ok=True)
    if a.action == "stop":
        stop(a.name, a.state)
        return
    stop(a.name, a.state)  # a server left over from an interrupted run
    if a.nginx:
        if not a.root:
            sys.exit("serverctl: --nginx needs --root")
        pid, port = start_nginx(a.name, a.state, a.root, a.limit_rate)
    elif a.script:
        pid, port = start_script(a.name, a.state, a.script, a.args)
    else:
        sys.exit("serverctl: give --nginx or --script")
    write_atomic(os.path.join(a.state, a.name + ".pid"), "%d\n" % pid)
    write_atomic(os.path.join(a.state, a.name + ".port"), "%d\n" % port)
    print("%s listening on 127.0.0.1:%d" % (a.name, port))


if __name__ == "__main__":
    main()
