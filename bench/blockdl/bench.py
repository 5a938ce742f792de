#!/usr/bin/env python3
"""Downloads from nginx on loopback with our downloader, with `curl -o`, with
`aria2c -x N -s N -k 1M` and with a plain libcurl program under the same Wine (one easy
transfer, a 512 KiB buffer, writes gathered into 1 MiB: what Wine allows), and prints each
ratio, the peak memory and the connections our downloader opened.

Two cases:
- full speed: one file (1 GiB by default) at N = 1, 2, 4, 8, 16, best of --repeat rounds, each
  of which runs every program once;
- per-connection limit: a smaller file served with nginx's `limit_rate` per connection, where
  N connections should take about 1/N of the time of one (one run each: the limit sets the time).
  nginx lets each request send one second's worth at once, so short shares run ahead of the
  limit.

A ratio above 1 means our downloader was faster than the peer."""
import argparse
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchtools import Runs, digest, make_file, mib, nginx, timed  # noqa: E402

NS = (1, 2, 4, 8, 16)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="x86_64 build tree")
    ap.add_argument("--source", required=True)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=1024, help="file of the full-speed case")
    ap.add_argument("--limited-mib", type=int, default=32, help="file of the per-connection limit case")
    ap.add_argument("--limit-rate", default="1m", help="nginx limit_rate per connection")
    ap.add_argument("--ours", help="another build of bench_blockdl.exe (an earlier one, say) in place of this tree's")
    ap.add_argument("--also", help="a second build of bench_blockdl.exe run beside ours at every N against the same"
                    " peer runs, with a summary table of its own")
    a = ap.parse_args()
    a.build, a.source = os.path.abspath(a.build), os.path.abspath(a.source)
    work = os.path.join(a.build, "bench", "blockdl-work")
    www = os.path.join(work, "www")
    out = os.path.join(work, "out")
    os.makedirs(www, exist_ok=True)
    os.makedirs(out, exist_ok=True)
    big = os.path.join(www, "big.bin")
    small = os.path.join(www, "limited.bin")
    make_file(big, a.size_mib << 20)
    make_file(small, a.limited_mib << 20)
    want = {"big.bin": digest(big), "limited.bin": digest(small)}
    with nginx(a.source, os.path.join(work, "servers"), "bench_nginx", www, a.limit_rate) as base:
        wine = os.path.join(a.build, "wine-run.sh")
        exe = os.path.abspath(a.ours) if a.ours else os.path.join(a.build, "testbin", "bench_blockdl.exe")
        builds = [("ours", exe)] + ([("also", os.path.abspath(a.also))] if a.also else [])
        plain_exe = os.path.join(a.build, "testbin", "plain_download.exe")
        plain_target = os.path.join(out, "plain.bin")
        subprocess.run([wine, "--prepare-only"], check=True)
        target = os.path.join(out, "ours.bin")
        wtarget = "Z:" + target.replace("/", "\\")
        runs = Runs(out, base, want)
        tables = {name: {} for name, _ in builds}  # build -> N -> the figures of the summary

        def ours(path, n, exe):
            wall, rss, text = timed([wine, exe, base + path, wtarget, str(n)])
            m = re.search(r"seconds=([\d.]+) peak_working_set=(\d+) peak_block_buffers=(\d+)", text)
            if not m or not runs.check(path, "ours.bin"):
                sys.exit("our file differs (N=%d): %s" % (n, text))
            c = re.search(r"connections=(\d+)", text)
            # seconds in Download, wall seconds, peak RSS KiB, peak working set KiB, block buffers,
            # connections opened (-1: not reported)
            return (float(m.group(1)), wall, rss, int(m.group(2)) // 1024, int(m.group(3)),
                    int(c.group(1)) if c else -1)

        def plain(path):
            wall, rss, text = timed([wine, plain_exe, base + path, "Z:" + plain_target.replace("/", "\\")])
            lines = [line for line in text.splitlines() if line.startswith("{")]
            if not lines or json.loads(lines[-1])["ok"] != 1 or not runs.check(path, "plain.bin"):
                sys.exit("the plain libcurl file differs: %s" % text)
            return float(json.loads(lines[-1])["seconds"]), wall, rss

        # Every program once a round, all rounds one after the other, and the best of each: a
        # shared machine whose load changes during the run weighs on all of them alike.
        print("== full speed: %d MiB from nginx on 127.0.0.1, best of %d interleaved rounds" % (a.size_mib, a.repeat))
        jobs = [("curl", lambda: runs.curl("/big.bin")), ("plain", lambda: plain("/big.bin"))]
        for n in NS:
            jobs.append((("aria", n), lambda n=n: runs.aria("/big.bin", n)))
            for name, path in builds:
                jobs.append(((name, n), lambda n=n, path=path: ours("/big.bin", n, path)))
        best = {}
        for _ in range(a.repeat):
            for key, job in jobs:
                runs.clean()
                r = job()
                if key not in best or r[0] < best[key][0]:
                    best[key] = r
        c, p = best["curl"], best["plain"]
        print("curl -o           : %7.3f s  peak RSS %6.1f MiB" % (c[0], mib(c[1])))
        print("plain libcurl/Wine: %7.3f s in its transfer (%.3f s with Wine start-up); peak RSS %6.1f MiB"
              % (p[0], p[1], mib(p[2])))
        for n in NS:
            ar = best[("aria", n)]
            print("N=%-2d aria2c        : %7.3f s  peak RSS %6.1f MiB" % (n, ar[0], mib(ar[1])))
            for name, path in builds:
                o = best[(name, n)]
                tag = "N=%-2d %s" % (n, "" if len(builds) == 1 else name + " ")
                print("%sdownload      : %7.3f s in Download (%.3f s with Wine start-up); peak working set"
                      " %6.1f MiB, peak RSS %6.1f MiB, at most %d block buffers, %d connections opened"
                      % (tag, o[0], o[1], mib(o[3]), mib(o[2]), o[4], o[5]))
                print("%sratio vs aria2c -x%d: %.2f in Download, %.2f whole process; memory %.2f of aria2c's"
                      % (tag, n, ar[0] / o[0], ar[0] / o[1], o[2] / max(ar[1], 1)))
                print("%sratio vs curl -o : %.2f in Download, %.2f whole process; memory %.2f of curl's"
                      % (tag, c[0] / o[0], c[0] / o[1], o[2] / max(c[1], 1)))
                print("%sratio vs plain libcurl under Wine: %.2f in the transfer, %.2f whole process;"
                      " memory %.2f of its" % (tag, p[0] / o[0], p[1] / o[1], o[2] / max(p[2], 1)))
                tables[name][n] = dict(aria=ar[0] / o[0], curl=c[0] / o[0], plain=p[0] / o[0],
                                       mem=o[2] / max(ar[1], 1), seconds=o[0], connections=o[5])

        print("== per-connection limit: %d MiB at limit_rate %s per connection, one run each"
              % (a.limited_mib, a.limit_rate))
        one = {}
        aria_one = None
        for n in NS:
            ar = runs.best(lambda: runs.aria("/limited/limited.bin", n), 1)
            aria_one = aria_one or ar[0]
            print("N=%-2d aria2c   %7.3f s, %.2f times its N=1" % (n, ar[0], aria_one / ar[0]))
            for name, path in builds:
                o = runs.best(lambda: ours("/limited/limited.bin", n, path), 1)
                one.setdefault(name, o[0])
                tag = "N=%-2d %s" % (n, "" if len(builds) == 1 else name + " ")
                print("%sdownload %7.3f s in Download, %.2f times N=1 (N=%d: ideal %d); peak working set %.1f MiB,"
                      " %d connections opened; ratio vs aria2c -x%d: %.2f"
                      % (tag, o[0], one[name] / o[0], n, n, mib(o[3]), o[5], n, ar[0] / o[0]))
                tables[name][n].update(limited=one[name] / o[0], limited_aria=ar[0] / o[0])
        for name, path in builds:
            table = tables[name]
            print("== summary of %s (above 1: ours faster; memory: peak RSS over aria2c's)" % path)
            print("| N | vs aria2c | vs curl -o | vs plain libcurl/Wine | of our N=1 | memory vs aria2c | connections"
                  " | limited: times N=1 | limited vs aria2c |")
            print("|---|---|---|---|---|---|---|---|---|")
            for n in NS:
                t = table[n]
                print("| %d | %.2f | %.2f | %.2f | %.2f | %.2f | %d | %.2f | %.2f |"
                      % (n, t["aria"], t["curl"], t["plain"], table[1]["seconds"] / t["seconds"], t["mem"],
                         t["connections"], t["limited"], t["limited_aria"]))
        runs.clean()


if __name__ == "__main__":
    main()
