#!/usr/bin/env python3
"""Downloads one file (256 MiB by default) from the FTP fixture (tests/servers/p2sp_ftp.py,
pyftpdlib on 127.0.0.1) through p2sp_host.exe and swarmget.dll (with the idle peer core
stand-in) at N = 1 and 3 connections, and with `curl ftp://` of the same file; prints the
times and the ratios, best of --repeat runs each.

Our time is the task's own, from Start to the finished state (p2sp_host's clock), and the whole
process with Wine's start-up. A ratio above 1 means swarmget was faster than curl."""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchtools import Runs, SwarmgetHost, digest, make_file, mib, served  # noqa: E402

NS = (1, 3)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="x86_64 build tree")
    ap.add_argument("--source", required=True)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--before-dll", help="another swarmget.dll (say, of an earlier commit), timed in the same run")
    a = ap.parse_args()
    a.build, a.source = os.path.abspath(a.build), os.path.abspath(a.source)
    work = os.path.join(a.build, "bench", "p2sp-ftp-work")
    www = os.path.join(work, "www")
    out = os.path.join(work, "out")
    servers = os.path.join(work, "servers")
    for d in (www, out, servers):
        os.makedirs(d, exist_ok=True)
    big = os.path.join(www, "big.bin")
    make_file(big, a.size_mib << 20)
    want = {"big.bin": digest(big)}
    script = os.path.join(a.source, "tests", "servers", "p2sp_ftp.py")
    how = ["--script", script, "--", "--state", os.path.join(servers, "bench_p2sp_ftp"), "--root", www]
    with served(a.source, servers, "bench_p2sp_ftp", how) as port:
        base = "ftp://127.0.0.1:%d" % port
        host = SwarmgetHost(a.build, work, out)
        before = SwarmgetHost(a.build, work, out, a.before_dll, "program-before") if a.before_dll else None
        runs = Runs(out, base, want)

        def ours(n, host=host):
            seconds, wall, rss, peak, finished, text = host.run(base + "/big.bin", n)
            if not finished or not runs.check("/big.bin", "big.bin"):
                sys.exit("our download failed (N=%d): %s" % (n, text))
            return seconds, wall, rss, peak

        print("== %d MiB from the FTP fixture on 127.0.0.1, best of %d run(s) each" % (a.size_mib, a.repeat))
        c = runs.best(lambda: runs.curl("/big.bin"), a.repeat)
        print("curl ftp://        : %7.3f s  peak RSS %6.1f MiB" % (c[0], mib(c[1])))
        for n in NS:
            o = runs.best(lambda: ours(n), a.repeat)
            print("N=%d swarmget        : %7.3f s in the task (%.3f s with Wine start-up); peak working set"
                  " %6.1f MiB, peak RSS %6.1f MiB" % (n, o[0], o[1], mib(o[3]), mib(o[2])))
            print("N=%d ratio vs curl ftp:// : %.2f in the task, %.2f whole process" % (n, c[0] / o[0], c[0] / o[1]))
            if before:
                b = runs.best(lambda: ours(n, before), a.repeat)
                print("N=%d swarmget before : %7.3f s in the task; peak working set %6.1f MiB; ratio vs curl ftp://"
                      " %.2f" % (n, b[0], mib(b[3]), c[0] / b[0]))
        runs.clean()


if __name__ == "__main__":
    main()
