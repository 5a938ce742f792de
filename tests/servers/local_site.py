#!/usr/bin/env python3
"""The servers of a laid-out program on this machine: starts, on 127.0.0.1 and free ports, a
scripted server for everything the game service and the update program talk to, and points
the program folder's own configuration files at them, so that no lookup or connection leaves
the machine.

  local_site.py start --install FOLDER --state DIR --pxbf PXBF-TOOL
  local_site.py check --install FOLDER
  local_site.py stop --state DIR

start writes, in FOLDER:
  gryd_secrets.ini     [Servers] oauth, api, ctdt, idata, push: the web API server (webapi.py,
                       which also gives the file its throw-away secrets)
  update.cfg           the same four endpoints, "apps" and "gamelib": the game service's file
                       server (gryd_http.py; its /lib/run/ is empty, so the library stays)
  data_server_list.dat the channel "auto" with its data and UPS server on the file server
  zelupdate.kid        server0: the update server (update_server.py) with the site "wareloom",
                       whose index is empty: the program is current
  ressrc/chs/zellive.dat  NoticeServer: the update server (enciphered with FOLDER/zellive.key)
  p2sp.ini             the peer download core's index and area hosts (p2s_index.py, which
                       knows no file: downloads go to their own servers), its carrier gateway
                       and referrer site, and the statistics host (UDP, nobody listens): this
                       machine
check lists every server address in those files and fails (exit 1) on one that is not
http://127.0.0.1:PORT or that names a placeholder host; stop ends the servers start began.
"""
import argparse
import configparser
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ZELLIVEDAT = os.path.join(ROOT, "tools", "zellivedat", "zellivedat.py")
MAKE_SITE = os.path.join(ROOT, "tests", "fixtures", "update", "make_site.py")
SERVERS = ("webapi", "grydfiles", "zelupdate", "p2sindex")
P2SP_HOSTS = ("IndexHost", "AreaLookupHost", "CarrierGateway", "ReferrerSitePath", "ReferrerPage")
WEB_ENDPOINTS = ("oauth", "api", "ctdt", "idata")
LOCAL = re.compile(r"^(http://)?127\.0\.0\.1(:\d+)?(/.*)?$")


def serverctl(*args):
    subprocess.run([sys.executable, os.path.join(HERE, "serverctl.py"), *args], check=True,
                   stdout=subprocess.DEVNULL)


def start_server(state, name, script, *args):
    serverctl("start", name, "--state", state, "--script", os.path.join(HERE, script), "--", *args)
    with open(os.path.join(state, name + ".port")) as f:
        return int(f.read().strip())


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def set_ini_value(text, section, key, value):
    """text (CR LF lines) with key=value in [section], replacing a value already there."""
    lines = text.replace("\r\n", "\n").split("\n")
    out, current, done = [], None, False
    for line in lines:
        stripped = line.strip()
        if stripped.startswith("[") and stripped.endswith("]"):
            if current == section.lower() and not done:
                out.append("%s=%s" % (key, value))
                done = True
            current = stripped[1:-1].strip().lower()
        elif current == section.lower() and stripped.split("=", 1)[0].strip().lower() == key.lower():
            if not done:
                out.append("%s=%s" % (key, value))
                done = True
            continue
        out.append(line)
    if not done:
        if current != section.lower():
            out.append("[%s]" % section)
        out.append("%s=%s" % (key, value))
    return "\r\n".join(out).rstrip("\r\n") + "\r\n"


def zellive(args, folder, plain_in, plain_out=None):
    key = os.path.join(folder, "zellive.key")
    return subprocess.run([sys.executable, ZELLIVEDAT, args, key, plain_in, plain_out or plain_in],
                          check=True, stdout=subprocess.DEVNULL)


def read_zellive(folder):
    with tempfile.TemporaryDirectory() as work:
        plain = os.path.join(work, "zellive.ini")
        zellive("decode", folder, os.path.join(folder, "ressrc", "chs", "zellive.dat"), plain)
        with open(plain, "rb") as f:
            return f.read()


def start(args):
    folder, state = os.path.abspath(args.install), os.path.abspath(args.state)
    os.makedirs(state, exist_ok=True)
    secrets = os.path.join(folder, "gryd_secrets.ini")
    web = "http://127.0.0.1:%d/t/run" % start_server(
        state, "webapi", "webapi.py", "--state", os.path.join(state, "webapi"), "--secrets", secrets)
    files = "http://127.0.0.1:%d" % start_server(
        state, "grydfiles", "gryd_http.py", "--state", os.path.join(state, "grydfiles"))
    site_state = os.path.join(state, "zelupdate")
    update = "http://127.0.0.1:%d" % start_server(state, "zelupdate", "update_server.py", "--state", site_state)
    index = "127.0.0.1:%d" % start_server(state, "p2sindex", "p2s_index.py", "--state", os.path.join(state, "p2sindex"))

    # The game service: the web API endpoints (the push one and the archives' own idata come
    # from the secrets file alone), the file server and the data servers.
    with open(secrets, newline="") as f:
        text = f.read()
    for name in WEB_ENDPOINTS + ("push",):
        text = set_ini_value(text, "Servers", name, web)
    write(secrets, text.encode("latin-1"))
    rows = "".join('<%s url="%s"/>' % (name, web) for name in WEB_ENDPOINTS)
    rows += '<apps url="%s/apps/"/><gamelib url="%s/lib/run/"/>' % (files, files)
    write(os.path.join(folder, "update.cfg"),
          ('<?xml version="1.0" encoding="utf-8"?>\r\n<update_cfg>%s</update_cfg>\r\n' % rows).encode())
    host = files[len("http://"):]
    servers = ('<?xml version="1.0" encoding="utf-8"?>\n<ServerChannels><G Name="auto"><DataServer>'
               '<D GroupName="auto" ServerUrl="%s" UserName="wareloom" Password="" ProtocolType="1"/>'
               '</DataServer><UPSServer><U ServerUrl="%s"/></UPSServer></G></ServerChannels>\n') % (host, host)
    with tempfile.TemporaryDirectory() as work:
        plain = os.path.join(work, "list.xml")
        write(plain, servers.encode())
        subprocess.run([args.pxbf, "pack", plain, os.path.join(folder, "data_server_list.dat")], check=True,
                       stdout=subprocess.DEVNULL)

        # The update program: a site on which the program is current, and the notice server.
        description = os.path.join(work, "site.json")
        write(description, json.dumps({"index": "wareloom", "files": []}).encode())
        made = os.path.join(work, "made")
        subprocess.run([sys.executable, MAKE_SITE, description, made], check=True, stdout=subprocess.DEVNULL)
        site = os.path.join(site_state, "sites", "wareloom")
        subprocess.run(["rm", "-rf", site], check=True)
        subprocess.run(["cp", "-r", os.path.join(made, "site"), site], check=True)
        kid = os.path.join(folder, "zelupdate.kid")
        with open(kid, newline="") as f:
            text = f.read()
        write(kid, set_ini_value(text, "update", "server0", update + "/wareloom/").encode("latin-1"))
        plain = os.path.join(work, "zellive.ini")
        write(plain, set_ini_value(read_zellive(folder).decode("utf-8"), "ZELLIVE", "NoticeServer",
                                   update + "/notice").encode("utf-8"))
        zellive("encode", folder, plain, os.path.join(folder, "ressrc", "chs", "zellive.dat"))
    # The peer download core of the store's downloads, and its statistics.
    values = {"IndexHost": index, "AreaLookupHost": index, "CarrierGateway": "127.0.0.1",
              "ReferrerSitePath": index + "/soft/", "ReferrerPage": "http://%s/" % index}
    text = "".join("%s=%s\r\n" % (key, values[key]) for key in P2SP_HOSTS)
    write(os.path.join(folder, "p2sp.ini"), ("[p2s]\r\n%s[p2sp_stat]\r\nSvrHost=127.0.0.1\r\n" % text).encode())
    print("web API %s, game files %s, update %s, peer index %s" % (web, files, update, index))


def text_of(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def addresses(folder):
    """(file, name, address) of every server address the program folder configures."""
    found = []
    ini = configparser.ConfigParser(interpolation=None, strict=False)
    ini.read(os.path.join(folder, "gryd_secrets.ini"), encoding="latin-1")
    for name in WEB_ENDPOINTS + ("push",):
        found.append(("gryd_secrets.ini", name, ini.get("Servers", name, fallback="")))
    cfg = text_of(os.path.join(folder, "update.cfg"))
    for name in WEB_ENDPOINTS + ("apps", "gamelib"):
        m = re.search(r'<%s\s+url="([^"]*)"' % name, cfg)
        found.append(("update.cfg", name, m.group(1) if m else ""))
    with tempfile.TemporaryDirectory() as work:
        plain = os.path.join(work, "list.xml")
        subprocess.run([os.environ.get("PXBF", "pxbf"), "unpack", os.path.join(folder, "data_server_list.dat"),
                        plain], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        servers = re.findall(r'ServerUrl="([^"]*)"', text_of(plain))
    for address in servers or [""]:
        found.append(("data_server_list.dat", "ServerUrl", address))
    kid = configparser.ConfigParser(interpolation=None, strict=False)
    kid.read(os.path.join(folder, "zelupdate.kid"), encoding="latin-1")
    for key, value in kid.items("update") if kid.has_section("update") else []:
        if key.startswith("server"):
            found.append(("zelupdate.kid", key, value))
    live = configparser.ConfigParser(interpolation=None, strict=False)
    live.read_string(read_zellive(folder).decode("utf-8", errors="replace"))
    found.append(("zellive.dat", "NoticeServer", live.get("ZELLIVE", "NoticeServer", fallback="")))
    p2sp = configparser.ConfigParser(interpolation=None, strict=False)
    p2sp.optionxform = str
    p2sp.read(os.path.join(folder, "p2sp.ini"), encoding="latin-1")
    for key in P2SP_HOSTS:
        found.append(("p2sp.ini", key, p2sp.get("p2s", key, fallback="")))
    found.append(("p2sp.ini", "SvrHost", p2sp.get("p2sp_stat", "SvrHost", fallback="")))
    return found


def check(args):
    bad = 0
    for file, name, address in addresses(os.path.abspath(args.install)):
        ok = bool(LOCAL.match(address)) and ".invalid" not in address
        bad += not ok
        print("%-4s %-22s %-12s %s" % ("ok" if ok else "BAD", file, name, address or "(none)"))
    return 1 if bad else 0


def stop(args):
    for name in SERVERS:
        serverctl("stop", name, "--state", args.state)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=("start", "check", "stop"))
    parser.add_argument("--install")
    parser.add_argument("--state")
    parser.add_argument("--pxbf", default=os.environ.get("PXBF", "pxbf"))
    args = parser.parse_args()
    os.environ["PXBF"] = args.pxbf
    if args.command == "start":
        try:
            start(args)
        except BaseException:
            stop(args)
            raise
        return 0
    if args.command == "check":
        return check(args)
    stop(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
