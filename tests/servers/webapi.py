#!/usr/bin/env python3
"""The scripted web API server of the game service's account tests: every endpoint on one
port. At start it writes the secrets file (--secrets PATH) with throw-away values and keeps
them: the consumer secret verifies every signature and deciphers pass_signature.

Requests carry the test's tag in their path prefix, so that parallel tests never share
answers:  /t/TAG/api/NAME?c=PACKED&version=V   (the base URL a request is signed over is
"http://HOST/t/TAG/api/NAME").

For each request the server unpacks "c" (percent-decoded Base64 of the parameter text),
refuses a name or value holding a reserved character as it is, decodes them (UTF-8),
checks them against its table, refuses a reused nonce, verifies the HMAC-SHA1 signature
with python3-oauthlib (method, base URL, parameters with "version", the row's key), and
for the login deciphers pass_signature (DES, ECB, key = first 8 bytes of MD5(nonce text +
consumer secret)) to compare the password. A failed check answers 401.

Answers come from recorded UTF-16 reply files (webapi/replies/), picked per tag and path by
  GET /control/TAG?path=/api/NAME&status=S&reply=FILE&delay=MS&user=U&password=P&code=N&lw=N
(values percent-encoded UTF-8; user and password are what the login must carry; a reply
"@descript:B", "@comment:B" or "@entities" is made here, see generated_reply). In a
reply, $token and $secret are a pair the server issues (and later accepts), $lw, $code,
$nickname and $face the control's values. Without a control entry a request is answered
200 with ok.xml. The anonymous software list (empty oauth_token) is verified with the secret
last issued to its tag and "lw".

  /t/TAG/face/NAME   an avatar image (unsigned); /t/TAG/face/size-N.jpg one of N bytes

  /t/TAG/plain/FILE  the reply file FILE, unsigned (a complete address a host may give)
  POST /t/TAG/api/upload  signed over "POST"; the body is a multipart form whose parts must
                     all be named "tomvek_upload_file", two of them, and "archive_size" must
                     be the size of the second; the journal gives "parts" and "sizes"
  /api/comparison_download and /api/download answer 200 with the body
  "archive <tag> <app_id>" (delay and status as the control says)
A delayed request writes {"tag", "arrived": path} to the journal as it arrives.

Every request is a JSON line in STATE/requests.log: tag, path, status, verdict, the
parameter names and their decoded values, the user name, the token it issued, and
"oauthlib" (whether that library checked the signature).
"""
import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import random
import string
import threading
import time
import urllib.parse

import scripted

try:  # Debian's python3-oauthlib: the signature checked as any RFC 5849 verifier would
    from oauthlib.oauth1.rfc5849 import signature as oauth_signature
except ImportError:
    oauth_signature = None
UNRESERVED = set(string.ascii_letters + string.digits + "-._~")

try:  # newer releases keep DES among the decrepit ciphers
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES
from cryptography.hazmat.primitives.ciphers import Cipher, modes

LOCK = threading.Lock()
STATE = {}
CONTROL = {}  # (tag, path) -> dict
TOKENS = {}  # token -> secret
NONCES = set()
REPLIES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "webapi", "replies")

COMMON = {"oauth_consumer_key", "oauth_signature_method", "oauth_nonce", "oauth_timestamp", "encoding",
          "oauth_signature"}
# path: version, "oauth_token" (empty, issued, optional: empty or issued, absent), "lw" (True,
# False, "optional": present, maybe empty), key secret (none, issued, consumer), own names
TABLE = {
    "/api/access_token_simple": ("2.0", "empty", False, "none", {"user_name", "pass_signature"}),
    "/api/user_info": ("1.0", "issued", True, "issued", set()),
    "/api/logout": ("1.0", "issued", True, "issued", set()),
    "/api/get_nanny_apps": ("1.0", "issued", True, "none", set()),
    "/api/run_soft": ("1.0", "optional", "optional", "consumer", {"uuid", "mainchnl", "secchnl", "productinfo", "app_id"}),
    "/api/heartbeat": ("1.0", "optional", "optional", "consumer", {"app_ids", "productinfo", "mainchnl", "secchnl", "uuid"}),
    "/user/jump": ("1.0", "issued", True, "issued", {"callback"}),
    # The anonymous list sends the token empty but is still keyed with the user's secret.
    "/api/software_list": ("1.0", "optional", True, "issued", set()),
    "/api/software_sync": ("1.0", "issued", True, "issued", {"app_id"}),
    "/api/software_delete": ("1.0", "issued", True, "issued", {"app_id"}),
    # Push: no token, keyed with the consumer secret and nothing after the "&".
    "/api/info": ("1.0", "absent", False, "none", {"uuid", "lastNumber", "lostNumber", "mainChannel",
                                                    "secondChannel", "bigVersion", "smallVersion", "kernelVersion"}),
    "/api/feedback": ("1.0", "absent", False, "none", {"uuid", "id", "buttonId"}),
    # Authorisation: the request token (and its secret) this server issued keys the exchange.
    "/api/request_token": ("1.0", "absent", False, "none", set()),
    "/api/access_token": ("1.0", "issued", False, "issued", set()),
    # Archives: the issued token, no token secret in the key.
    "/api/get_archives": ("2.0", "issued", True, "none", set()),
    "/api/comparison_download": ("2.0", "issued", True, "none", {"app_id"}),
    "/api/download": ("2.0", "issued", True, "none", {"app_id"}),
    "/api/upload": ("2.0", "issued", True, "none", {"app_id", "archive_size", "version_name"}),
    "/api/chang_version_name": ("2.0", "issued", True, "none", {"app_id", "version_name"}),
}
# Names a request may leave out.
OPTIONAL = {"/api/software_list": {"channel"}, "/api/info": {"lw"}, "/api/feedback": {"lw"},
            "/api/request_token": {"consumer", "z"}, "/api/access_token": {"consumer"}}
# Answers that are files: the body names the request's tag and application.
DOWNLOADS = {"/api/comparison_download", "/api/download"}
# The replies that hand out a pair for the user (the anonymous list is keyed with it).
USER_PAIRS = {"/api/access_token_simple", "/api/user_info"}
LW_SECRETS = {}  # (tag, lw) -> the secret issued last with that user number


def pe(text):
    return urllib.parse.quote(text, safe="-._~")


def log(entry):
    with LOCK:
        with open(STATE["log"], "a") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def random_text(n, alphabet=string.ascii_letters + string.digits):
    return "".join(random.SystemRandom().choice(alphabet) for _ in range(n))


def write_secrets(path):
    consumer = random_text(32)
    key = random_text(8)
    text = ("[DataServer]\r\nCredential=%s\r\n[Login]\r\nRecordKey=%s\r\n[WebApi]\r\nConsumerSecret=%s\r\n"
            % (random_text(8), key, consumer))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", newline="") as f:
        f.write(text)
    os.replace(tmp, path)
    STATE["consumer"] = consumer


def decipher_password(nonce, hex_text):
    key = hashlib.md5((nonce + STATE["consumer"]).encode("latin-1")).digest()[:8]
    data = bytes.fromhex(hex_text)
    if not data or len(data) % 8:
        raise ValueError("pass_signature is not whole blocks")
    plain = Cipher(TripleDES(key * 3), modes.ECB()).decryptor().update(data)
    return plain.rstrip(b"\0").decode("utf-8")


def check(method, host, path, query):
    """(verdict, params, user name) of one signed request; verdict "ok" when it holds."""
    row = TABLE.get(path[1])
    if row is None:
        return "unknown path", {}, None
    version, token_rule, lw_rule, key_rule, own = row
    fields = {}
    for pair in query.split("&"):
        name, _, value = pair.partition("=")
        fields[name] = value
    if set(fields) != {"c", "version"}:
        return "query is not c and version", {}, None
    if fields["version"] != version:
        return "version %s" % fields["version"], {}, None
    packed = fields["c"]
    if any(ch in packed for ch in "+/="):
        return "raw Base64 character in c", {}, None
    try:
        text = base64.b64decode(urllib.parse.unquote(packed), validate=True).decode("latin-1")
    except ValueError:
        return "c does not decode", {}, None
    raw = {}
    for pair in text.split("&"):
        name, sep, value = pair.partition("=")
        if not sep or name in raw:
            return "bad or repeated pair %r" % name, {}, None
        raw[name] = value
    params = {}
    for name, value in raw.items():
        # Every name and value arrives percent-encoded: a reserved character sent as it is
        # would change what a verifier reads.
        if any(ch not in UNRESERVED and ch != "%" for ch in name + value):
            return "raw reserved character in %r" % name, {}, None
        try:
            params[urllib.parse.unquote(name, errors="strict")] = urllib.parse.unquote(value, errors="strict")
        except UnicodeDecodeError:
            return "value of %r is not UTF-8" % name, {}, None
    expected = set(COMMON) | set(own) | (set(params) & OPTIONAL.get(path[1], set()))
    if token_rule != "absent":
        expected.add("oauth_token")
    if lw_rule:
        expected.add("lw")
    if set(params) != expected:
        return "names %s" % sorted(set(params) ^ expected), params, None
    if (params["oauth_consumer_key"] != "lw_client" or params["oauth_signature_method"] != "HMAC-SHA1"
            or params["encoding"] != "utf16"):
        return "common values", params, None
    if abs(int(params["oauth_timestamp"]) - time.time()) > 86400:
        return "timestamp", params, None
    token = params.get("oauth_token")
    if token_rule == "empty" and token != "":
        return "oauth_token not empty", params, None
    if (token_rule == "issued" or (token_rule == "optional" and token)) and token not in TOKENS:
        return "unknown token", params, None
    if lw_rule and not (lw_rule == "optional" and params["lw"] == "") and not params["lw"].lstrip("-").isdigit():
        return "lw", params, None
    nonce = params["oauth_nonce"]
    with LOCK:
        if nonce in NONCES:
            return "nonce reused", params, None
        NONCES.add(nonce)
    signed = dict(params)
    signature = signed.pop("oauth_signature")
    signed["version"] = fields["version"]
    uri = "http://%s%s" % (host, path[0])
    issued = TOKENS.get(token, "") if token else LW_SECRETS.get((path[2], params.get("lw")), "")
    key_part = {"issued": issued, "consumer": STATE["consumer"]}.get(key_rule, "")
    if oauth_signature:
        normalized = oauth_signature.normalize_parameters(list(signed.items()))
        base = oauth_signature.signature_base_string(method, oauth_signature.base_string_uri(uri), normalized)
        digest = oauth_signature.sign_hmac_sha1(base, STATE["consumer"], key_part)
    else:
        param_text = "&".join("%s=%s" % (pe(k), pe(signed[k])) for k in sorted(signed))
        base = "%s&%s&%s" % (method, pe(uri), pe(param_text))
        key = pe(STATE["consumer"]) + "&" + pe(key_part)
        digest = base64.b64encode(hmac.new(key.encode(), base.encode(), hashlib.sha1).digest()).decode()
    if not hmac.compare_digest(digest, signature):
        return "signature", params, None
    user = None
    if "user_name" in params:
        user = params["user_name"]
        control = CONTROL.get((path[2], path[1]), {})
        try:
            password = decipher_password(nonce, params["pass_signature"])
        except (ValueError, UnicodeDecodeError):
            return "pass_signature", params, user
        if "user" in control and control["user"] != user:
            return "user name", params, user
        if "password" in control and control["password"] != password:
            return "password", params, user
    return "ok", params, user


def reply_body(name, values):
    """The reply file with the values put in, and whether it hands out the issued pair."""
    with open(os.path.join(REPLIES, os.path.basename(name)), "rb") as f:
        text = f.read().decode("utf-16")
    return string.Template(text).safe_substitute(values).encode("utf-16"), "$token" in text


def generated_reply(recipe):
    """A failure reply made here: "@descript:B" or "@comment:B" fills a descript or a comment
    so that the whole answer is B bytes; "@entities" nests ten levels of ten references."""
    kind, _, size = recipe[1:].partition(":")
    head = '<?xml version="1.0" encoding="utf-16"?>'
    result = '<result><success>false</success><code>7</code>'
    if kind == "entities":
        decl = '<!DOCTYPE result [<!ENTITY e0 "laugh">' + "".join(
            '<!ENTITY e%d "%s">' % (i, ("&e%d;" % (i - 1)) * 10) for i in range(1, 10)) + "]>"
        return (head + decl + result + "<descript>&e9;</descript></result>").encode("utf-16")
    opening, closing = ("<descript>", "</descript></result>") if kind == "descript" else ("<!--", "--></result>")
    fixed = len((head + result + opening + closing).encode("utf-16"))
    return (head + result + opening + "x" * max(0, (int(size) - fixed) // 2) + closing).encode("utf-16")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body=b"", ctype="text/xml"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self.handle_request("POST")

    def do_GET(self):
        self.handle_request("GET")

    def upload_parts(self):
        """(names, sizes) of the multipart body's parts, or None when it is not multipart."""
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length)
        ctype = self.headers.get("Content-Type", "")
        if "boundary=" not in ctype:
            return None
        boundary = ctype.split("boundary=", 1)[1].strip().strip('"').encode()
        names, sizes = [], []
        for chunk in body.split(b"--" + boundary)[1:]:
            if chunk.startswith(b"--"):
                break
            head, _, data = chunk.partition(b"\r\n\r\n")
            if data.endswith(b"\r\n"):
                data = data[:-2]
            name = ""
            for line in head.decode("latin-1").split("\r\n"):
                if line.lower().startswith("content-disposition") and 'name="' in line:
                    name = line.split('name="', 1)[1].split('"', 1)[0]
            names.append(name)
            sizes.append(len(data))
        return names, sizes

    def handle_request(self, method):
        target, _, query = self.path.partition("?")
        parts = target.split("/")
        if len(parts) >= 3 and parts[1] == "control":
            values = {k: v[0] for k, v in urllib.parse.parse_qs(query, keep_blank_values=True).items()}
            with LOCK:
                CONTROL[(parts[2], values.get("path", ""))] = values
            self.answer(200, b"ok", "text/plain")
            return
        if len(parts) < 4 or parts[1] != "t":
            self.answer(404)
            return
        tag = parts[2]
        path = "/" + "/".join(parts[3:])
        if path.startswith("/face/"):
            log({"tag": tag, "path": path, "status": 200, "verdict": "face"})
            name = path[len("/face/"):]
            if name.startswith("size-"):
                self.answer(200, b"\xff\xd8" + b"f" * (int(name[5:].split(".")[0]) - 2), "image/jpeg")
            else:
                self.answer(200, b"\xff\xd8face-" + tag.encode(), "image/jpeg")
            return
        if path.startswith("/plain/"):
            log({"tag": tag, "path": path, "status": 200, "verdict": "plain", "query": query})
            self.answer(200, reply_body(path[len("/plain/"):], {})[0])
            return
        parts = self.upload_parts() if method == "POST" else None
        verdict, params, user = check(method, self.headers.get("Host", ""), (target, path, tag), query)
        if verdict == "ok" and (method == "POST") != (path == "/api/upload"):
            verdict = "method %s" % method
        if verdict == "ok" and path == "/api/upload":
            if parts is None or parts[0] != ["tomvek_upload_file"] * 2:
                verdict = "parts %r" % (parts,)
            elif params.get("archive_size") != str(parts[1][1]):
                verdict = "archive_size %s for %d bytes" % (params.get("archive_size"), parts[1][1])
        control = dict(CONTROL.get((tag, path), {}))
        entry = {"tag": tag, "path": path, "verdict": verdict, "params": params, "user": user,
                 "oauthlib": oauth_signature is not None}
        if parts is not None:
            entry["parts"], entry["sizes"] = parts
        if verdict != "ok":
            entry["status"] = 401
            log(entry)
            self.answer(401)
            return
        delay = int(control.get("delay", "0") or 0)
        if delay:
            # A line as the delayed request arrives (no "path" key: it is not an answer).
            log({"tag": tag, "arrived": path})
            time.sleep(delay / 1000.0)
        status = int(control.get("status", "200") or 200)
        token, secret = "tk" + random_text(20), random_text(24)
        with LOCK:
            TOKENS[token] = secret
        values = {"token": token, "secret": secret, "lw": control.get("lw", "1001"), "code": control.get("code", "0"),
                  "nickname": control.get("nickname", "Nick"),
                  "face": control.get("face", "http://%s/t/%s/face/me.jpg" % (self.headers.get("Host", ""), tag))}
        if path in DOWNLOADS:
            body, issued = ("archive %s %s" % (tag, params.get("app_id", ""))).encode() if status == 200 else b"", False
        elif control.get("reply", "").startswith("@"):
            body, issued = generated_reply(control["reply"]) if status == 200 else b"", False
        else:
            body, issued = reply_body(control.get("reply", "ok.xml"), values) if status == 200 else (b"", False)
        entry["status"] = status
        if issued:
            entry["issued"] = token
            if path in USER_PAIRS:
                with LOCK:
                    LW_SECRETS[(tag, values["lw"])] = secret
        log(entry)
        try:
            self.answer(status, body)
        except (BrokenPipeError, ConnectionResetError):
            pass


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--secrets", required=True)
    args = parser.parse_args()
    os.makedirs(args.state, exist_ok=True)
    STATE["log"] = os.path.join(args.state, "requests.log")
    open(STATE["log"], "w").close()
    write_secrets(args.secrets)
    scripted.serve_http(Handler, args.port_file)
