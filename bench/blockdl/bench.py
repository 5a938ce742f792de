#!/usr/bin/env python3
"""Downloads from nginx on loopback with our downloader, with `curl -o` and with
`aria2c -x N -s N -k 1M`, and prints each ratio and the peak memory.

Two cases:
- full speed: one file (1 GiB by default) at N = 1, 2, 4, 8, 16, best of --repeat runs;
- per-connection limit: a smaller file served with nginx's `limit_rate` per connection, where
  N connections should take about 1/N of the time of one (one run each: the limit sets the time).
  nginx lets each connection send one second's worth at once, so short shares run ahead of the
  limit, and the downloader's blocks of at most 10 MiB each take a connection of their own.

A ratio above 1 means our downloader was faster than the peer."""
import argparse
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
        exe = os.path.join(a.build, "testbin", "bench_blockdl.exe")
        subprocess.run([wine, "--prepare-only"], check=True)
        target = os.path.join(out, "ours.bin")
        wtarget = "Z:" + target.replace("/", "\\")
        runs = Runs(out, base, want)

        def ours(path, n):
            wall, rss, text = timed([wine, exe, base + path, wtarget, str(n)])
            m = re.search(r"seconds=([\d.]+) peak_working_set=(\d+) peak_block_buffers=(\d+)", text)
            if not m or not runs.check(path, "ours.bin"):
                sys.exit("our file differs (N=%d): %s" % (n, text))
            # seconds in Download, wall seconds, peak RSS KiB, peak working set KiB, block buffers
            return float(m.group(1)), wall, rss, int(m.group(2)) // 1024, int(m.group(3))

        print("== full speed: %d MiB from nginx on 127.0.0.1, best of %d runs each" % (a.size_mib, a.repeat))
        c = runs.best(lambda: runs.curl("/big.bin"), a.repeat)
        print("curl -o           : %7.3f s  peak RSS %6.1f MiB" % (c[0], mib(c[1])))
        for n in NS:
            o = runs.best(lambda: ours("/big.bin", n), a.repeat)
            ar = runs.best(lambda: runs.aria("/big.bin", n), a.repeat)
            print("N=%-2d aria2c        : %7.3f s  peak RSS %6.1f MiB" % (n, ar[0], mib(ar[1])))
            print("N=%-2d download      : %7.3f s in Download (%.3f s with Wine start-up); peak working set"
                  " %6.1f MiB, peak RSS %6.1f MiB, at most %d block buffers"
                  % (n, o[0], o[1], mib(o[3]), mib(o[2]), o[4]))
            print("N=%-2d ratio vs aria2c -x%d: %.2f in Download, %.2f whole process; memory %.2f of aria2c's"
                  % (n, n, ar[0] / o[0], ar[0] / o[1], o[2] / max(ar[1], 1)))
            if n == 1:
                print("N=1  ratio vs curl -o : %.2f in Download, %.2f whole process; memory %.2f of curl's"
                      % (c[0] / o[0], c[0] / o[1], o[2] / max(c[1], 1)))

        print("== per-connection limit: %d MiB at limit_rate %s per connection, one run each"
              % (a.limited_mib, a.limit_rate))
        one = None
        aria_one = None
        for n in NS:
            o = runs.best(lambda: ours("/limited/limited.bin", n), 1)
            ar = runs.best(lambda: runs.aria("/limited/limited.bin", n), 1)
            one = one or o[0]
            aria_one = aria_one or ar[0]
            print("N=%-2d download %7.3f s in Download, %.2f times N=1 (N=%d: ideal %d); peak working set %.1f MiB"
                  % (n, o[0], one / o[0], n, n, mib(o[3])))
            print("N=%-2d aria2c   %7.3f s, %.2f times its N=1; ratio ours vs aria2c -x%d: %.2f"
                  % (n, ar[0], aria_one / ar[0], n, ar[0] / o[0]))
        runs.clean()


if __name__ == "__main__":
    main()
