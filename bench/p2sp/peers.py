#!/usr/bin/env python3
"""B takes one file (256 MiB by default) from peer A alone: two p2sp_host processes with
swarmget.dll and the real peer core, named to each other by tests/servers/supernode.py; A
offers the file through p2s_make_upload, B fetches it from a share link with no URL source.
In the same run the file comes from nginx on loopback through p2sp_host (the idle peer core
stand-in) and through `aria2c -x N -s N` (the loopback ceiling).

Times are the task's own (p2sp_host's clock from Start to the finished state); aria2c's is its
whole process. Printed: MB/s of each, the ratios (above 1: the peer download is faster) and
the peak working sets of A and B and the peak RSS of aria2c."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(here))
sys.path.insert(0, os.path.join(os.path.dirname(here), "peer"))
from benchtools import Runs, SwarmgetHost, digest, make_file, mib, nginx  # noqa: E402
from exchange import Nodes, win  # noqa: E402


def program(build, folder, user, address):
    """A program folder: swarmget.dll, the real peer core and its ini, the tallycast stand-in."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for src, name in ((os.path.join(build, "dist", "swarmget.dll"), "swarmget.dll"),
                      (os.path.join(build, "dist", "peerweave.dll"), "peerweave.dll"),
                      (os.path.join(build, "standins", "tallycast", "tallycast.dll"), "tallycast.dll"),
                      (os.path.join(build, "testbin", "p2sp_host.exe"), "p2sp_host.exe")):
        shutil.copy(src, os.path.join(folder, name))
    with open(os.path.join(folder, "P2PCfg.ini"), "w") as f:
        f.write("[OthersSet]\r\nDebug=0\r\nLocalShareList=1\r\nUploadThreadCount=2\r\n[AdvanceSet]\r\nUserID=%d\r\n"
                "[Servers]\r\nSuperNode=%s\r\nRefHost=127.0.0.1\r\n" % (user, address))
    # No index server: the task stays with its peers.
    with open(os.path.join(folder, "p2sp.ini"), "w") as f:
        f.write("[p2s]\r\nIndexHost=127.0.0.1:1\r\n")


def host(wine, folder, script):
    with open(os.path.join(folder, "script.txt"), "w") as f:
        f.write(script)
    out = open(os.path.join(folder, "out.txt"), "w")
    return subprocess.Popen([wine, win(os.path.join(folder, "p2sp_host.exe")), win(os.path.join(folder, "script.txt"))],
                            stdout=out), os.path.join(folder, "out.txt")


def records(path):
    out = []
    for line in open(path, errors="replace"):
        line = line.strip()
        if line.startswith("{"):
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
    return out


def from_peer(a, wine, work, shared, size):
    nodes = Nodes(a.source, work)
    try:
        s = nodes.ask({"op": "new", "kind": "port_restricted", "nodes": 1})
        fa, fb = os.path.join(work, "a"), os.path.join(work, "b")
        program(a.build, fa, 4001, s["address"])
        program(a.build, fb, 4002, s["address"])
        flag, done = os.path.join(fa, "shared.flag"), os.path.join(fa, "done.flag")
        pa, out_a = host(wine, fa, "call Init\ncall InitOther\nmakeupload %s 600000\ntouch %s\nwaitfile %s 3600000\n"
                                   "memory\ncall Quit\n" % (win(shared), win(flag), win(done)))
        deadline = time.time() + 600
        while not os.path.exists(flag) and time.time() < deadline:
            time.sleep(0.2)
        made = [r for r in records(out_a) if "makeupload" in r]
        if not made or made[0].get("shared") != 1:
            sys.exit("A did not share the file: %s" % made)
        link = "vopxp://|file|eC5iaW4=|%d|%s|/" % (size, made[0]["hash"])
        save = os.path.join(fb, "save")
        os.makedirs(save)
        pb, out_b = host(wine, fb, "call Init\ncall InitOther\nnew\nclear\nset url=%s\nset save_dir=%s\nset use_peers=1\n"
                                   "set use_mirrors=0\nclock\ncall Start\nwait 5 3600000\nclock\nmemory\ndestroy\n"
                                   "call Quit\n" % (link, win(save)))
        pb.wait()
        open(done, "w").write("1")
        pa.wait()
        nodes.ask({"op": "close", "set": s["set"]})
    finally:
        nodes.close()
    rb = records(out_b)
    clocks = [r["ms"] for r in rb if "ms" in r]
    info = [r for r in rb if r.get("info")]
    got = os.path.join(save, "x.bin")
    if len(clocks) != 2 or not info or info[-1]["state"] != 5 or digest(got) != digest(shared):
        sys.exit("the peer download failed or the file differs: %s" % info[-1:])
    if info[-1]["peer_bytes"] != size:
        sys.exit("not every byte came from the peer: %s" % info[-1])
    peak = lambda rs: max([r["peak_working_set"] for r in rs if "peak_working_set" in r] or [0]) // 1024
    return (clocks[1] - clocks[0]) / 1000.0, peak(rb), peak(records(out_a))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="x86_64 build tree")
    ap.add_argument("--source", required=True)
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--connections", type=int, default=5, help="for p2sp_host and aria2c against nginx")
    a = ap.parse_args()
    a.build, a.source = os.path.abspath(a.build), os.path.abspath(a.source)
    wine = os.path.join(a.build, "wine-run.sh")
    work = os.path.join(a.build, "bench", "p2sp-peers")
    www, out = os.path.join(work, "www"), os.path.join(work, "out")
    for d in (www, out):
        os.makedirs(d, exist_ok=True)
    big = os.path.join(www, "x.bin")
    size = a.size_mib << 20
    make_file(big, size)
    n = a.connections
    print("== %d MiB: from peer A alone, against nginx on 127.0.0.1 through p2sp_host and aria2c (N=%d)"
          % (a.size_mib, n))
    peer_s, peak_b, peak_a = from_peer(a, wine, work, big, size)
    with nginx(a.source, os.path.join(work, "servers"), "bench_p2sp_peers_nginx", www, "2m") as base:
        runs = Runs(out, base, {"x.bin": digest(big)})
        runs.clean()
        seconds, _, _, peak_h, finished, text = SwarmgetHost(a.build, work, out).run(base + "/x.bin", n)
        if not finished or not runs.check("/x.bin", "x.bin"):
            sys.exit("the nginx download through p2sp_host failed: %s" % text)
        runs.clean()
        aria_s, aria_rss = runs.aria("/x.bin", n)
        runs.clean()
    rate = lambda t: size / 1e6 / t
    print("peer A -> B (p2sp_host)   : %7.3f s  %7.1f MB/s  peak working set B %6.1f MiB, A %6.1f MiB"
          % (peer_s, rate(peer_s), mib(peak_b), mib(peak_a)))
    print("nginx -> p2sp_host (N=%d)  : %7.3f s  %7.1f MB/s  peak working set %6.1f MiB"
          % (n, seconds, rate(seconds), mib(peak_h)))
    print("nginx -> aria2c -x%d       : %7.3f s  %7.1f MB/s  peak RSS %6.1f MiB" % (n, aria_s, rate(aria_s), mib(aria_rss)))
    print("ratio peer / nginx via p2sp_host: %.2f" % (seconds / peer_s))
    print("ratio peer / aria2c             : %.2f" % (aria_s / peer_s))
    print("memory: B's peak %.2f of p2sp_host's from nginx, %.2f of aria2c's" %
          (peak_b / max(peak_h, 1), peak_b / max(aria_rss, 1)))


if __name__ == "__main__":
    main()
