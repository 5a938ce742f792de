#!/usr/bin/env python3
"""Downloads from nginx on loopback through p2sp_host.exe and swarmget.dll (with the idle peer
core stand-in), with `curl -o` and with `aria2c -x N -s N -k 1M --file-allocation=none`, at
N = 1 and 5 connections, and prints each ratio and the peak memory.

Two cases:
- full speed: one file (256 MiB by default), best of --repeat runs;
- per-connection limit: a smaller file under nginx's `limit_rate` per connection, where five
  connections should take about a fifth of the time of one (one run each).

Our time is the task's own, from Start to the finished state (p2sp_host's clock), and the whole
process with Wine's start-up. A ratio above 1 means swarmget was faster than the peer."""
import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchtools import Runs, digest, install_host, make_file, mib, nginx, timed  # noqa: E402

NS = (1, 5)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="x86_64 build tree")
    ap.add_argument("--source", required=True)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=256, help="file of the full-speed case")
    ap.add_argument("--limited-mib", type=int, default=32, help="file of the per-connection limit case")
    ap.add_argument("--limit-rate", default="2m", help="nginx limit_rate per connection")
    a = ap.parse_args()
    a.build, a.source = os.path.abspath(a.build), os.path.abspath(a.source)
    work = os.path.join(a.build, "bench", "p2sp-work")
    www = os.path.join(work, "www")
    out = os.path.join(work, "out")
    program = os.path.join(work, "program")
    for d in (www, out, program):
        os.makedirs(d, exist_ok=True)
    install_host(a.build, program)
    big = os.path.join(www, "big.bin")
    small = os.path.join(www, "limited.bin")
    make_file(big, a.size_mib << 20)
    make_file(small, a.limited_mib << 20)
    want = {"big.bin": digest(big), "limited.bin": digest(small)}
    with nginx(a.source, os.path.join(work, "servers"), "bench_p2sp_nginx", www, a.limit_rate) as base:
        wine = os.path.join(a.build, "wine-run.sh")
        subprocess.run([wine, "--prepare-only"], check=True)
        host = os.path.join(program, "p2sp_host.exe")
        script = os.path.join(work, "script.txt")
        wout = "Z:" + out.replace("/", "\\")
        runs = Runs(out, base, want)

        def ours(path, n):
            with open(script, "w") as f:
                f.write("call Init\nnew\nclear\nset url=%s%s\nset save_dir=%s\nset max_connections=%d\n"
                        "set use_mirrors=1\nclock\ncall Start\nwait 5 900000\nclock\nmemory\ndestroy\ncall Quit\n"
                        % (base, path, wout, n))
            wall, rss, text = timed([wine, host, "Z:" + script.replace("/", "\\")])
            lines = [json.loads(l) for l in text.splitlines() if l.startswith("{")]
            clocks = [l["ms"] for l in lines if "ms" in l]
            info = [l for l in lines if l.get("info")]
            peak = [l["peak_working_set"] for l in lines if "peak_working_set" in l]
            whole = runs.check(path, os.path.basename(path))
            if len(clocks) != 2 or not info or info[-1]["state"] != 5 or not whole:
                sys.exit("our download failed (N=%d): %s" % (n, text))
            return (clocks[1] - clocks[0]) / 1000.0, wall, rss, (peak[0] if peak else 0) // 1024

        for case, path, repeat in (("full speed", "/big.bin", a.repeat),
                                   ("per-connection limit %s" % a.limit_rate, "/limited/limited.bin", 1)):
            size = a.size_mib if path == "/big.bin" else a.limited_mib
            print("== %s: %d MiB from nginx on 127.0.0.1, best of %d run(s) each" % (case, size, repeat))
            c = runs.best(lambda: runs.curl(path), repeat)
            print("curl -o            : %7.3f s  peak RSS %6.1f MiB" % (c[0], mib(c[1])))
            for n in NS:
                o = runs.best(lambda: ours(path, n), repeat)
                ar = runs.best(lambda: runs.aria(path, n), repeat)
                print("N=%d aria2c -x%d     : %7.3f s  peak RSS %6.1f MiB" % (n, n, ar[0], mib(ar[1])))
                print("N=%d swarmget        : %7.3f s in the task (%.3f s with Wine start-up); peak working set"
                      " %6.1f MiB, peak RSS %6.1f MiB" % (n, o[0], o[1], mib(o[3]), mib(o[2])))
                print("N=%d ratio vs aria2c -x%d: %.2f in the task, %.2f whole process; memory %.2f of aria2c's"
                      % (n, n, ar[0] / o[0], ar[0] / o[1], o[2] / max(ar[1], 1)))
                print("N=%d ratio vs curl -o : %.2f in the task, %.2f whole process; memory %.2f of curl's"
                      % (n, c[0] / o[0], c[0] / o[1], o[2] / max(c[1], 1)))
        runs.clean()


if __name__ == "__main__":
    main()
