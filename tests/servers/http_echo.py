#!/usr/bin/env python3
"""A scripted HTTP server for the platform's own self-test: /echo/TEXT answers TEXT;
/status/N answers status N with a short body; /cut/N promises 2*N bytes and sends N."""
import http.server

import scripted


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, length=None):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = self.path.strip("/").split("/", 1)
        arg = parts[1] if len(parts) > 1 else ""
        if parts[0] == "echo":
            self.reply(200, arg.encode())
        elif parts[0] == "status" and arg.isdigit():
            self.reply(int(arg), b"status page")
        elif parts[0] == "cut" and arg.isdigit():
            self.reply(200, b"x" * int(arg), length=2 * int(arg))
            self.close_connection = True
        else:
            self.reply(404, b"not found")


if __name__ == "__main__":
    args = scripted.parse_args()
    scripted.serve_http(Handler, args.port_file)
