#!/usr/bin/env python3
"""Downloads from nginx on loopback through p2sp_host.exe and swarmget.dll (with the idle peer
core stand-in), with `curl -o` and with `aria2c -x N -s N -k 1M --file-allocation=none`, at
N = 1 and 5 connections, and prints each ratio and the peak memory.

Two cases:
- full speed: one file (256 MiB by default), best of --repeat runs;
- per-connection limit: a smaller file under nginx's `limit_rate` per connection, where five
  connections should take about a fifth of the time of one (one run each).

Our time is the task's own, from Start to the finished state (p2sp_host's clock), and the whole
process with Wine's start-up. A ratio above 1 means swarmget was faster than the peer. Each side
also shows its CPU time (user and system, of the process as GNU time sees it) and the requests
nginx logged for it (each of our connections asks once). A third peer is the same download done
plainly under Wine (plain_download.exe: libcurl with large receives and writes), which tells
Wine's own cost from ours."""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import benchtools  # noqa: E402
from benchtools import Runs, SwarmgetHost, digest, make_file, mib, nginx  # noqa: E402

CPU = benchtools.LAST_CPU  # of each timed run: ours, curl's, aria2c's


class Requests:
    """The requests nginx logged since the last look."""

    def __init__(self, work):
        self.log = os.path.join(work, "servers", "bench_p2sp_nginx", "access.log")
        self.seen = self.count()

    def count(self):
        try:
            with open(self.log) as f:
                return sum(1 for _ in f)
        except OSError:
            return 0

    def since(self):
        n = self.count()
        new, self.seen = n - self.seen, n
        return new


NS = (1, 5)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="x86_64 build tree")
    ap.add_argument("--source", required=True)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=256, help="file of the full-speed case")
    ap.add_argument("--limited-mib", type=int, default=32, help="file of the per-connection limit case")
    ap.add_argument("--limit-rate", default="2m", help="nginx limit_rate per connection")
    ap.add_argument("--before-dll", help="another swarmget.dll (say, of an earlier commit), timed in the same run")
    a = ap.parse_args()
    a.build, a.source = os.path.abspath(a.build), os.path.abspath(a.source)
    work = os.path.join(a.build, "bench", "p2sp-work")
    www = os.path.join(work, "www")
    out = os.path.join(work, "out")
    for d in (www, out):
        os.makedirs(d, exist_ok=True)
    big = os.path.join(www, "big.bin")
    small = os.path.join(www, "limited.bin")
    make_file(big, a.size_mib << 20)
    make_file(small, a.limited_mib << 20)
    want = {"big.bin": digest(big), "limited.bin": digest(small)}
    with nginx(a.source, os.path.join(work, "servers"), "bench_p2sp_nginx", www, a.limit_rate) as base:
        host = SwarmgetHost(a.build, work, out)
        before = SwarmgetHost(a.build, work, out, a.before_dll, "program-before") if a.before_dll else None
        runs = Runs(out, base, want)

        requests = Requests(work)
        plain = os.path.join(a.build, "testbin", "plain_download.exe")
        wine = os.path.join(a.build, "wine-run.sh")
        wout = "Z:" + out.replace("/", "\\")

        def ours(path, n, host=host):
            requests.since()
            seconds, wall, rss, peak, finished, text = host.run(base + path, n)
            if not finished or not runs.check(path, os.path.basename(path)):
                sys.exit("our download failed (N=%d): %s" % (n, text))
            return seconds, wall, rss, peak, CPU["user"], CPU["system"], requests.since()

        def measured(fn):
            """fn's result with the CPU times and requests of its run."""
            def run():
                requests.since()
                r = fn()
                return tuple(r) + (CPU["user"], CPU["system"], requests.since())
            return run

        def under_wine(path):
            wall, rss, text = benchtools.timed([wine, plain, base + path, wout + "\\plain.bin"])
            line = json.loads([l for l in text.splitlines() if l.startswith("{")][-1])
            assert line["ok"] == 1 and runs.check(path, "plain.bin")
            return line["seconds"], rss, line["user"], line["system"], line["peak_working_set"] // 1024

        def cpu(r, at):
            return "CPU %.2f user + %.2f system s, %d request(s)" % (r[at], r[at + 1], r[at + 2])

        for case, path, repeat in (("full speed", "/big.bin", a.repeat),
                                   ("per-connection limit %s" % a.limit_rate, "/limited/limited.bin", 1)):
            size = a.size_mib if path == "/big.bin" else a.limited_mib
            print("== %s: %d MiB from nginx on 127.0.0.1, best of %d run(s) each" % (case, size, repeat))
            c = runs.best(measured(lambda: runs.curl(path)), repeat)
            print("curl -o            : %7.3f s  peak RSS %6.1f MiB  %s" % (c[0], mib(c[1]), cpu(c, 2)))
            w = runs.best(lambda: under_wine(path), repeat)
            print("plain under Wine   : %7.3f s  peak working set %6.1f MiB, peak RSS %6.1f MiB  CPU %.2f user + %.2f"
                  " system s (in the process)" % (w[0], mib(w[4]), mib(w[1]), w[2], w[3]))
            for n in NS:
                o = runs.best(lambda: ours(path, n), repeat)
                ar = runs.best(measured(lambda: runs.aria(path, n)), repeat)
                print("N=%d aria2c -x%d     : %7.3f s  peak RSS %6.1f MiB  %s" % (n, n, ar[0], mib(ar[1]), cpu(ar, 2)))
                print("N=%d swarmget        : %7.3f s in the task (%.3f s with Wine start-up); peak working set"
                      " %6.1f MiB, peak RSS %6.1f MiB  %s" % (n, o[0], o[1], mib(o[3]), mib(o[2]), cpu(o, 4)))
                if before:
                    b = runs.best(lambda: ours(path, n, before), repeat)
                    print("N=%d swarmget before : %7.3f s in the task; peak working set %6.1f MiB  %s; ratio vs"
                          " aria2c %.2f, vs plain under Wine %.2f, CPU %.2f of aria2c's"
                          % (n, b[0], mib(b[3]), cpu(b, 4), ar[0] / b[0], w[0] / b[0],
                             (b[4] + b[5]) / max(ar[2] + ar[3], 0.001)))
                print("N=%d ratio vs aria2c -x%d: %.2f in the task, %.2f whole process; memory %.2f of aria2c's;"
                      " CPU %.2f of aria2c's" % (n, n, ar[0] / o[0], ar[0] / o[1], o[2] / max(ar[1], 1),
                                                 (o[4] + o[5]) / max(ar[2] + ar[3], 0.001)))
                print("N=%d ratio vs curl -o : %.2f in the task, %.2f whole process; memory %.2f of curl's"
                      % (n, c[0] / o[0], c[0] / o[1], o[2] / max(c[1], 1)))
                print("N=%d ratio vs plain under Wine: %.2f in the task; working set %.2f of its"
                      % (n, w[0] / o[0], o[3] / max(w[4], 1)))
        runs.clean()


if __name__ == "__main__":
    main()
