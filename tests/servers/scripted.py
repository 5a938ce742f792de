"""Common start-up of the scripted test servers: parse --port-file, bind 127.0.0.1 port 0,
publish the port once listening, serve until SIGTERM."""
import argparse
import http.server
import os
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time


def debian_module(name):
    """Imports a module of a Debian package (python3-pyftpdlib, ...). When the interpreter that
    started us lacks it (a pyenv shim), runs the script again under /usr/bin/python3."""
    import importlib
    try:
        return importlib.import_module(name)
    except ImportError:
        if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
            os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
        raise


def serve_ftp(handler_class, port_file):
    """Serves FTP (pyftpdlib) with handler_class, its authorizer set, on 127.0.0.1 port 0 until
    SIGTERM."""
    from pyftpdlib.servers import FTPServer
    server = FTPServer(("127.0.0.1", 0), handler_class)
    signal.signal(signal.SIGTERM, lambda *_: server.close_all())
    publish_port(port_file, server.address[1])
    server.serve_forever(timeout=0.2, handle_exit=True)


def parse_args(extra=None):
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    if extra:
        extra(p)
    return p.parse_args()


def parse_args_with_state():
    """parse_args with --state FOLDER (made if missing); gives the arguments and the path of
    a fresh STATE/requests.log."""
    args = parse_args(lambda p: p.add_argument("--state", required=True))
    os.makedirs(args.state, exist_ok=True)
    log = os.path.join(args.state, "requests.log")
    open(log, "w").close()
    return args, log


def publish_port(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.replace(tmp, path)


def publish_ports(state, servers):
    """Writes STATE/ports.json with the port of each server by name; gives the ports."""
    import json
    ports = {name: s.server_address[1] for name, s in servers.items()}
    tmp = os.path.join(state, "ports.json.tmp")
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.replace(tmp, os.path.join(state, "ports.json"))
    return ports


class ThreadingHTTPServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve_http(handler_class, port_file):
    """Serves HTTP with handler_class (a BaseHTTPRequestHandler) until SIGTERM."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    publish_port(port_file, server.server_address[1])
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        server.server_close()
    sys.exit(0)


class ThreadingTCPServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve_tcp(servers, port_file, port):
    """Runs each socketserver on a thread of its own, publishes `port`, returns on SIGTERM."""
    for s in servers:
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    wait_for_term(port_file, port)
    for s in servers:
        s.shutdown()


def wait_for_term(port_file, port):
    """Publishes `port` and waits until SIGTERM."""
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    publish_port(port_file, port)
    while not done.wait(0.2):
        pass


def run_listening_program(cmd, port, port_file, seconds=8):
    """Runs an outside server program, publishes `port` once it accepts connections, and ends
    it on SIGTERM."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
    signal.signal(signal.SIGTERM, lambda *_: (proc.terminate(), sys.exit(0)))
    deadline = time.time() + seconds
    while time.time() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.3).close()
            break
        except OSError:
            time.sleep(0.05)
    publish_port(port_file, port)
    sys.exit(proc.wait())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
