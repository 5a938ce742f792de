"""Common start-up of the scripted test servers: parse --port-file, bind 127.0.0.1 port 0,
publish the port once listening, serve until SIGTERM."""
import argparse
import http.server
import os
import signal
import socketserver
import sys
import threading


def parse_args(extra=None):
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    if extra:
        extra(p)
    return p.parse_args()


def publish_port(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.replace(tmp, path)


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
