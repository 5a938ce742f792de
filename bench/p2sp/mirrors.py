#!/usr/bin/env python3
"""The download core with mirrors named by the index server, against aria2c given the same
URIs. Three nginx servers on 127.0.0.1 serve one file (256 MiB by default) under a
per-connection `limit_rate`; tests/servers/p2s_index.py answers the main URL's query with the
file id, part hashes and one, then two, of the other servers as mirrors. swarmget (through
p2sp_host.exe, N connections to the main URL and up to 5 to each mirror) is timed from Start
to the finished state, aria2c runs `-x N -s N` with the main URL plus the same mirrors (two and
three URIs), and again like for like: `-x 5 -s S` with S the connections swarmget may open in
all (N + 5 a mirror). The requests each server logged are printed for every run. Then
part hashing of a 1 GiB file (ComputePartHashes through p2sp_hash_bench.exe) against
`md5sum`. Prints the times, the ratios (above 1: swarmget faster) and the peak memory."""
import argparse
import contextlib
import hashlib
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchtools import Runs, digest, install_host, make_file, mib, nginx, timed  # noqa: E402


def part_hashes(path, size):
    part = 65536
    while (size - 1) // part + 1 > 512 and part < 1048576:
        part *= 2
    hs = b""
    with open(path, "rb") as f:
        while True:
            b = f.read(part)
            if not b:
                break
            hs += hashlib.md5(b).digest()
    return hs, hashlib.md5(hs).hexdigest().upper()


@contextlib.contextmanager
def index_server(source, state):
    ctl = os.path.join(source, "tests", "servers", "serverctl.py")
    script = os.path.join(source, "tests", "servers", "p2s_index.py")
    folder = os.path.join(state, "bench_index")
    subprocess.run([sys.executable, ctl, "stop", "bench_index", "--state", state], capture_output=True)
    subprocess.run([sys.executable, ctl, "start", "bench_index", "--state", state, "--script", script, "--",
                    "--state", folder], check=True)
    try:
        yield int(open(os.path.join(state, "bench_index.port")).read()), folder
    finally:
        subprocess.run([sys.executable, ctl, "stop", "bench_index", "--state", state], capture_output=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="x86_64 build tree")
    ap.add_argument("--source", required=True)
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--limit-rate", default="8m", help="nginx limit_rate per connection")
    ap.add_argument("--connections", type=int, default=2, help="N: connections to the main URL / aria2c -x N")
    ap.add_argument("--hash-mib", type=int, default=1024)
    a = ap.parse_args()
    a.build, a.source = os.path.abspath(a.build), os.path.abspath(a.source)
    work = os.path.join(a.build, "bench", "p2sp-mirrors")
    www, out, program, state = (os.path.join(work, d) for d in ("www", "out", "program", "servers"))
    for d in (www, out, program, state):
        os.makedirs(d, exist_ok=True)
    install_host(a.build, program)
    big = os.path.join(www, "mirrored.bin")
    make_file(big, a.size_mib << 20)
    want = {"mirrored.bin": digest(big)}
    hashes, fid = part_hashes(big, a.size_mib << 20)
    wine = os.path.join(a.build, "wine-run.sh")
    subprocess.run([wine, "--prepare-only"], check=True)
    n = a.connections
    with contextlib.ExitStack() as stack:
        bases = [stack.enter_context(nginx(a.source, state, "bench_mirror%d" % i, www, a.limit_rate)) for i in range(3)]
        iport, ifolder = stack.enter_context(index_server(a.source, state))
        with open(os.path.join(program, "p2sp.ini"), "w") as f:
            f.write("[p2s]\r\nIndexHost=127.0.0.1:%d\r\n" % iport)
        urls = [b + "/limited/mirrored.bin" for b in bases]
        logs = [os.path.join(state, "bench_mirror%d" % i, "access.log") for i in range(3)]

        def logged():
            counts = []
            for log in logs:
                try:
                    with open(log) as f:
                        counts.append(sum(1 for _ in f))
                except OSError:
                    counts.append(0)
            return counts

        def requests(fn):
            """fn's result and the requests each server logged meanwhile."""
            before = logged()
            r = fn()
            return r, [b - a for a, b in zip(before, logged())]
        runs = Runs(out, bases[0], want)
        script = os.path.join(work, "script.txt")
        wout = "Z:" + out.replace("/", "\\")

        def ours(mirrors):
            scenario = {"result": 1, "F": fid, "H": hashes.hex().upper(), "Z": a.size_mib << 20,
                        "C": [{"I": u, "R": ""} for u in mirrors]}
            key = hashlib.md5(urls[0].encode()).hexdigest().upper()
            with open(os.path.join(ifolder, "scenario", key + ".json"), "w") as f:
                json.dump(scenario, f)
            with open(script, "w") as f:
                f.write("call Init\nnew\nclear\nset url=%s\nset save_dir=%s\nset max_connections=%d\n"
                        "set use_mirrors=1\nclock\ncall Start\nwait 5 1800000\nclock\nmemory\ndestroy\ncall Quit\n"
                        % (urls[0], wout, n))
            wall, rss, text = timed([wine, os.path.join(program, "p2sp_host.exe"), "Z:" + script.replace("/", "\\")])
            lines = [json.loads(l) for l in text.splitlines() if l.startswith("{")]
            clocks = [l["ms"] for l in lines if "ms" in l]
            info = [l for l in lines if l.get("info")]
            peak = [l["peak_working_set"] for l in lines if "peak_working_set" in l]
            name = info[-1]["file_name"] if info else ""
            if len(clocks) != 2 or info[-1]["state"] != 5 or not runs.check("/mirrored.bin", name):
                sys.exit("our download failed: %s" % text)
            return (clocks[1] - clocks[0]) / 1000.0, wall, (peak[0] if peak else 0) // 1024

        def aria(uris, per_server=n, splits=n):
            wall, rss, _ = timed(["aria2c", "-q", "-x", str(per_server), "-s", str(splits), "-k", "1M",
                                  "--file-allocation=none",
                                  "--allow-overwrite=true", "--no-conf", "--all-proxy=", "-d", out, "-o", "aria.bin"]
                                 + uris)
            assert runs.check("/mirrored.bin", "aria.bin")
            return wall, rss

        print("== %d MiB over nginx limit_rate %s per connection, N = %d" % (a.size_mib, a.limit_rate, n))
        for k in (1, 2):
            runs.clean()
            o, oq = requests(lambda: ours(urls[1:1 + k]))
            runs.clean()
            ar, aq = requests(lambda: aria(urls[:1 + k]))
            runs.clean()
            splits = n + 5 * k
            al, alq = requests(lambda: aria(urls[:1 + k], max(n, 5), splits))
            shown = lambda q: "/".join(str(c) for c in q[:1 + k])
            print("main + %d mirror(s): swarmget %7.3f s in the task (%.3f s whole), peak working set %6.1f MiB,"
                  " requests main/mirrors %s" % (k, o[0], o[1], mib(o[2]), shown(oq)))
            print("main + %d mirror(s): aria2c -x%d -s%d with %d URIs %7.3f s, peak RSS %6.1f MiB, requests %s"
                  % (k, n, n, 1 + k, ar[0], mib(ar[1]), shown(aq)))
            print("main + %d mirror(s): aria2c -x%d -s%d with %d URIs (like for like) %7.3f s, peak RSS %6.1f MiB,"
                  " requests %s" % (k, max(n, 5), splits, 1 + k, al[0], mib(al[1]), shown(alq)))
            print("main + %d mirror(s): ratio vs aria2c -x%d -s%d %.2f in the task, %.2f whole process; memory %.2f"
                  " of aria2c's" % (k, n, n, ar[0] / o[0], ar[0] / o[1], o[2] / max(ar[1], 1)))
            print("main + %d mirror(s): ratio vs aria2c like for like %.2f in the task, %.2f whole process; memory"
                  " %.2f of aria2c's" % (k, al[0] / o[0], al[0] / o[1], o[2] / max(al[1], 1)))
        runs.clean()
    hashed = os.path.join(www, "hashed.bin")
    make_file(hashed, a.hash_mib << 20)
    subprocess.run(["md5sum", hashed], capture_output=True)  # the page cache holds it for both
    m_wall, m_rss, _ = timed(["md5sum", hashed])
    h_wall, h_rss, text = timed([wine, os.path.join(a.build, "testbin", "p2sp_hash_bench.exe"),
                                 "Z:" + hashed.replace("/", "\\")])
    r = json.loads([l for l in text.splitlines() if l.startswith("{")][0])
    print("== part hashing of %d MiB: ComputePartHashes %.3f s (%.3f s with Wine), peak working set %.1f MiB;"
          " md5sum %.3f s, peak RSS %.1f MiB" % (a.hash_mib, r["ms"] / 1000.0, h_wall,
                                                 r["peak_working_set"] / 1048576.0, m_wall, mib(m_rss)))
    print("part hashing ratio vs md5sum: %.2f in the call, %.2f whole process" % (m_wall / max(r["ms"] / 1000.0, 1e-6),
                                                                              m_wall / h_wall))


if __name__ == "__main__":
    main()
