#!/usr/bin/env python3
"""The report server of the installer's install and uninstall report.

GET /install/installok_loom.php?b=B64 and /install/uninstallok_loom.php?b=B64: the query
parameter is read with the standard decoder, Base64-decoded (ANSI bytes) and checked:
exactly the keys u, p, n, v, cs in that order; u 32 upper-case hexadecimal digits; n "loom";
p and v equal to the request headers X-Expect-P and X-Expect-V; cs the lower-case MD5 of
u + p + n + v + the CheckText of the factsend.ini that the header X-Check-Ini names (a
host path, or a Windows path under Z:). Answers 200 "ok PATH" or 400 with the first fault found."""
import base64
import binascii
import configparser
import hashlib
import http.server
import re
import urllib.parse

import scripted

PAGES = {"/install/installok_loom.php", "/install/uninstallok_loom.php"}


def host_path(path):
    if path.startswith("/"):
        return path
    if not re.match(r"^[Zz]:\\", path):
        raise ValueError("neither a host nor a Z: path: " + path)
    return path[2:].replace("\\", "/")


def check_text(ini_path):
    parser = configparser.RawConfigParser()
    parser.optionxform = str
    with open(host_path(ini_path), encoding="latin-1") as f:
        parser.read_file(f)
    return parser.get("Report", "CheckText")


def check(path, query, headers):
    if path not in PAGES:
        return "unknown page " + path
    params = urllib.parse.parse_qs(query, keep_blank_values=True)
    if list(params) != ["b"] or len(params["b"]) != 1:
        return "the query must hold b only"
    try:
        decoded = base64.b64decode(params["b"][0], validate=True).decode("latin-1")
    except (binascii.Error, ValueError) as e:
        return "b is not Base64: %s" % e
    pairs = [item.split("=", 1) for item in decoded.split("&")]
    if any(len(p) != 2 for p in pairs):
        return "a field without '=': " + decoded
    keys = [k for k, _ in pairs]
    if keys != ["u", "p", "n", "v", "cs"]:
        return "keys %s, not u p n v cs" % keys
    f = dict(pairs)
    if not re.fullmatch(r"[0-9A-F]{32}", f["u"]):
        return "u is not 32 upper-case hex digits: " + f["u"]
    if f["n"] != "loom":
        return "n is " + f["n"]
    for key, header in (("p", "X-Expect-P"), ("v", "X-Expect-V")):
        if f[key] != headers.get(header, ""):
            return "%s is %r, not %r" % (key, f[key], headers.get(header, ""))
    try:
        mixed = check_text(headers.get("X-Check-Ini", ""))
    except (OSError, ValueError, configparser.Error) as e:
        return "no check text: %s" % e
    want = hashlib.md5((f["u"] + f["p"] + f["n"] + f["v"] + mixed).encode("latin-1")).hexdigest()
    if f["cs"] != want:
        return "cs is %s, not %s" % (f["cs"], want)
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, text):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        fault = check(path, query, self.headers)
        if fault:
            self.reply(400, fault)
        else:
            self.reply(200, "ok " + path)


if __name__ == "__main__":
    args = scripted.parse_args()
    scripted.serve_http(Handler, args.port_file)
