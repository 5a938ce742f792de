#!/usr/bin/env python3
"""Two peer processes exchange one file directly over loopback, best of three runs per setting,
against plain work under the same Wine layout in the same run: a bare Winsock sender and
receiver (bench_peer bare_send / bare_receive, each in its peer's prefix) moving the same
number of 1,060-byte datagrams, one per KiB, with at most 128 in flight and a request per 16,
as a peer connection does. Also printed: `curl -o` of the file from nginx on loopback.

A (peer_host with the real peerweave.dll) shares the file; B creates a peer task for it and
writes it through its on_data callback; both find each other through tests/servers/
supernode.py (direct endpoints, no NAT box). Printed: the bare rate in datagrams a second
(best of three), and per setting of A's [OthersSet] SyncIO and UseCache the peer core's data
datagrams a second and MB/s (best of three), request messages sent per answered KiB, resent
block requests, and the ratios to the bare rate and to curl (above 1: ours is faster)."""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, ".."))
from benchtools import digest, make_file  # noqa: E402

HASH = "0F1E2D3C4B5A69788796A5B4C3D2E1F0"


def win(path):
    return "Z:" + path.replace("/", "\\")


class Nodes:
    def __init__(self, source, work):
        self.port_file = os.path.join(work, "supernode.port")
        if os.path.exists(self.port_file):
            os.remove(self.port_file)
        self.p = subprocess.Popen([sys.executable, os.path.join(source, "tests", "servers", "supernode.py"),
                                   "--port-file", self.port_file])
        deadline = time.time() + 20
        while not os.path.exists(self.port_file) and time.time() < deadline:
            time.sleep(0.05)
        self.s = socket.create_connection(("127.0.0.1", int(open(self.port_file).read())))
        self.f = self.s.makefile("rw")

    def ask(self, q):
        self.f.write(json.dumps(q) + "\n")
        self.f.flush()
        return json.loads(self.f.readline())

    def close(self):
        self.s.close()
        self.p.terminate()
        self.p.wait(10)


def program(build, folder, ini):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for src, name in ((os.path.join(build, "dist", "peerweave.dll"), "peerweave.dll"),
                      (os.path.join(build, "standins", "tallycast", "tallycast.dll"), "tallycast.dll"),
                      (os.path.join(build, "testbin", "peer_host.exe"), "peer_host.exe")):
        shutil.copy(src, os.path.join(folder, name))
    with open(os.path.join(folder, "P2PCfg.ini"), "w") as f:
        f.write(ini)


def start(wine, folder, script, tag, prefix=None):
    with open(os.path.join(folder, tag + ".txt"), "w") as f:
        f.write(script)
    out = os.path.join(folder, tag + ".out")
    if os.path.exists(out):
        os.remove(out)
    env = dict(os.environ, WARELOOM_WINEPREFIX=prefix) if prefix else None
    return subprocess.Popen([wine, win(os.path.join(folder, "peer_host.exe")), win(os.path.join(folder, tag + ".txt")),
                             win(out)], env=env), out


def lines(path):
    if not os.path.exists(path):
        return {}
    out = {}
    for line in open(path):
        line = line.strip()
        if line:
            d = json.loads(line)
            out[d.get("op")] = d
    return out


def exchange(a, wine, nodes, work, shared, size, sync, cache):
    s = nodes.ask({"op": "new", "kind": "port_restricted", "nodes": 1})
    ini = ("[OthersSet]\r\nDebug=%d\r\nLocalShareList=1\r\nSyncIO=%d\r\nUseCache=%d\r\n"
           "%s[Servers]\r\nSuperNode=%s\r\nRefHost=127.0.0.1\r\n[AdvanceSet]\r\nUserID=%%d\r\n" %
           (9 if a.debug else 0, sync, cache, a.extra.replace("\\n", "\r\n"), s["address"]))
    fa, fb = os.path.join(work, "a"), os.path.join(work, "b")
    program(a.build, fa, ini % 3001)
    program(a.build, fb, ini % 3002)
    done = os.path.join(work, "done.flag")
    if os.path.exists(done):
        os.remove(done)
    pa, out_a = start(wine, fa, "init\nwait_login 60000\nshare %s %d %s\nwait_file %s 3600000\nuninit\n" %
                      (win(shared), size, HASH, win(done)), "a", a.prefix_a)
    deadline = time.time() + 90
    while "share" not in lines(out_a) and time.time() < deadline:
        time.sleep(0.1)
    target = os.path.join(fb, "x.part")
    pb, out_b = start(wine, fb, "init\nwait_login 60000\ntask %s %d 0 %s\nwait_done 3600000\nnetstats\ndelete\nuninit\n" %
                      (HASH, size, win(target)), "b", a.prefix_b)
    code_b = pb.wait()
    open(done, "w").write("1")
    code_a = pa.wait()
    nodes.ask({"op": "close", "set": s["set"]})
    r = lines(out_b)
    if not r.get("wait_done", {}).get("ok") or digest(target) != digest(shared):
        sys.exit("the exchange failed or the file differs (exit codes A %d, B %d): %s" % (code_a, code_b, r))
    ms = r["wait_done"]["ms"]
    n = r["netstats"]
    kib = size // 1024
    return size / 1e6 / (ms / 1000.0), n["commands_out"] / kib, n["resent"], ms


def bare(a, wine, work, kibs):
    """Datagrams a second of the bare Winsock pair."""
    exe = win(os.path.join(a.build, "testbin", "bench_peer.exe"))
    port_file = os.path.join(work, "bare.port")
    if os.path.exists(port_file):
        os.remove(port_file)
    env_b = dict(os.environ, WARELOOM_WINEPREFIX=a.prefix_b) if a.prefix_b else None
    env_a = dict(os.environ, WARELOOM_WINEPREFIX=a.prefix_a) if a.prefix_a else None
    receiver = subprocess.Popen([wine, exe, "bare_receive", win(port_file), str(kibs)], stdout=subprocess.PIPE,
                                text=True, env=env_b)
    deadline = time.time() + 60
    while not os.path.exists(port_file) and time.time() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)
    port = open(port_file).read().strip()
    sender = subprocess.Popen([wine, exe, "bare_send", "127.0.0.1", port, str(kibs)], env=env_a)
    out, _ = receiver.communicate(timeout=3600)
    sender.wait(60)
    v = dict(line.split() for line in out.split("\n") if line.strip())
    if int(v["taken"]) != kibs:
        sys.exit("the bare exchange lost datagrams: %s" % out)
    return kibs / float(v["seconds"])


def curl(a, work, shared):
    ctl = os.path.join(a.source, "tests", "servers", "serverctl.py")
    state = os.path.join(work, "servers")
    www = os.path.dirname(shared)
    subprocess.run([sys.executable, ctl, "stop", "bench_peer_nginx", "--state", state], capture_output=True)
    subprocess.run([sys.executable, ctl, "start", "bench_peer_nginx", "--state", state, "--nginx", "--root", www],
                   check=True)
    try:
        port = int(open(os.path.join(state, "bench_peer_nginx.port")).read())
        f = os.path.join(work, "curl.bin")
        start_t = time.perf_counter()
        subprocess.run(["curl", "-s", "--noproxy", "*", "-o", f, "http://127.0.0.1:%d/%s" %
                        (port, os.path.basename(shared))], check=True)
        seconds = time.perf_counter() - start_t
        assert digest(f) == digest(shared)
        os.remove(f)
        return os.path.getsize(shared) / 1e6 / seconds
    finally:
        subprocess.run([sys.executable, ctl, "stop", "bench_peer_nginx", "--state", state], capture_output=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--size-mib", type=int, default=64)
    ap.add_argument("--runs", type=int, default=3, help="runs per side; the best counts")
    ap.add_argument("--debug", action="store_true", help="both peers write p2p.log")
    ap.add_argument("--extra", default="UploadThreadCount=2\\n", help="more [OthersSet] lines (\\n between)")
    ap.add_argument("--settings", default="00", help="SyncIO and UseCache digits per setting (commas between)")
    ap.add_argument("--one-prefix", action="store_true", help="both peers in the build's Wine prefix")
    a = ap.parse_args()
    a.build, a.source = os.path.abspath(a.build), os.path.abspath(a.source)
    work = os.path.join(a.build, "bench", "peer-exchange")
    www = os.path.join(work, "www")
    os.makedirs(www, exist_ok=True)
    shared = os.path.join(www, "x.bin")
    size = a.size_mib << 20
    make_file(shared, size)
    wine = os.path.join(a.build, "wine-run.sh")
    subprocess.run([wine, "--prepare-only"], check=True)
    # Each peer runs in a Wine prefix of its own: two peers are two machines, and under Wine
    # every socket call is a request to the prefix's one wineserver, which two busy peers
    # would share. (The build's own prefix also has its server stopped by every test run.)
    a.prefix_a = a.prefix_b = None
    if not a.one_prefix:
        a.prefix_a, a.prefix_b = (os.path.join(work, "wineprefix-" + p) for p in "ab")
        for prefix in (a.prefix_a, a.prefix_b):
            subprocess.run([wine, "--prepare-only"], check=True, env=dict(os.environ, WARELOOM_WINEPREFIX=prefix))
    curl_mb = curl(a, work, shared)
    kibs = size // 1024
    bare_rate = max(bare(a, wine, work, kibs) for _ in range(a.runs))
    nodes = Nodes(a.source, work)
    try:
        print("%d MiB from one peer to another over loopback (A: 2 upload threads, %s), best of %d" %
              (a.size_mib, "one Wine prefix" if a.one_prefix else "a Wine prefix each", a.runs))
        print("  bare Winsock, 1,060-byte datagrams: %7.0f datagrams/s (%.1f MB/s)" %
              (bare_rate, bare_rate * 1024 / 1e6))
        print("  curl -o from nginx: %.1f MB/s" % curl_mb)
        for sync, cache in ((int(x[0]), int(x[1])) for x in a.settings.split(",")):
            runs = [exchange(a, wine, nodes, work, shared, size, sync, cache) for _ in range(a.runs)]
            mb, per_kib, resent, ms = max(runs, key=lambda r: r[0])
            rate = kibs / (ms / 1000.0)
            print("  SyncIO=%d UseCache=%d: %7.0f datagrams/s (%5.1f MB/s) in %6.1f s, %.3f requests per KiB, "
                  "%d resent; ratio to bare %.3f, to curl %.3f" %
                  (sync, cache, rate, mb, ms / 1000.0, per_kib, resent, rate / bare_rate, mb / curl_mb))
    finally:
        nodes.close()
        # The peers' own prefixes keep a wineserver each once prepared: stop them.
        server = "/usr/lib/wine/wineserver64" if os.path.exists("/usr/lib/wine/wineserver64") else "wineserver"
        for prefix in (a.prefix_a, a.prefix_b):
            if prefix:
                subprocess.run([server, "-k"], env=dict(os.environ, WINEPREFIX=prefix), capture_output=True)


if __name__ == "__main__":
    main()
