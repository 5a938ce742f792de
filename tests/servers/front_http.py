#!/usr/bin/env python3
"""The HTTP peer of getfront's probe tests: an origin and a proxy in one. Every request is
journaled as a JSON line to STATE/requests.log (request line, User-Agent, Authorization and
Proxy-Authorization). A path holding "/auth/" answers 401 (Basic) until the request carries
credentials; everything else answers 200 with the fixed Last-Modified below. A proxy request
shows as an absolute URL in the request line."""
import http.server
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scripted  # noqa: E402

LAST_MODIFIED = "Sat, 06 May 2023 07:08:09 GMT"
LOCK = threading.Lock()


def main():
    args, log = scripted.parse_args_with_state()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            entry = {"line": self.requestline, "agent": self.headers.get("User-Agent", ""),
                     "auth": self.headers.get("Authorization", ""),
                     "proxy_auth": self.headers.get("Proxy-Authorization", "")}
            with LOCK, open(log, "a") as f:
                f.write(json.dumps(entry) + "\n")
            body = b"probe body\n"
            if "/auth/" in self.path and not entry["auth"]:
                self.send_response(401)
                self.send_header("WWW-Authenticate", 'Basic realm="probe"')
            else:
                self.send_response(200)
                self.send_header("Last-Modified", LAST_MODIFIED)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    scripted.serve_http(Handler, args.port_file)


if __name__ == "__main__":
    main()
