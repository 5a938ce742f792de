#!/usr/bin/env python3
"""Downloads a 256 MiB file from nginx on loopback with our downloader (N = 1, 2, 4), with
`curl -o` and with `aria2c -x N -s N`, and prints each ratio and the peak memory."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchtools import digest  # noqa: E402

SIZE = 256 << 20


def timed(cmd, env=None):
    """Wall seconds, peak resident KiB (GNU time), stdout."""
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "MAXRSS %M"] + cmd, capture_output=True, text=True, env=env)
    wall = time.perf_counter() - t0
    m = re.search(r"MAXRSS (\d+)", p.stderr)
    if p.returncode != 0:
        sys.exit("failed: %s\n%s\n%s" % (" ".join(cmd), p.stdout, p.stderr))
    return wall, int(m.group(1)) if m else 0, p.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="x86_64 build tree")
    ap.add_argument("--source", required=True)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    a.build, a.source = os.path.abspath(a.build), os.path.abspath(a.source)
    work = os.path.join(a.build, "bench", "blockdl-work")
    www = os.path.join(work, "www")
    out = os.path.join(work, "out")
    os.makedirs(www, exist_ok=True)
    os.makedirs(out, exist_ok=True)
    src = os.path.join(www, "big.bin")
    if not os.path.exists(src) or os.path.getsize(src) != SIZE:
        block = os.urandom(1 << 20)
        with open(src, "wb") as f:
            for i in range(SIZE >> 20):
                f.write(block[i:] + block[:i])
    want = digest(src)
    ctl = os.path.join(a.source, "tests", "servers", "serverctl.py")
    state = os.path.join(work, "servers")
    subprocess.run([sys.executable, ctl, "stop", "bench_nginx", "--state", state], capture_output=True)
    subprocess.run([sys.executable, ctl, "start", "bench_nginx", "--state", state, "--nginx", "--root", www], check=True)
    try:
        port = int(open(os.path.join(state, "bench_nginx.port")).read())
        url = "http://127.0.0.1:%d/big.bin" % port
        wine = os.path.join(a.build, "wine-run.sh")
        exe = os.path.join(a.build, "testbin", "bench_blockdl.exe")
        subprocess.run([wine, "--prepare-only"], check=True)
        target = os.path.join(out, "ours.bin")
        wtarget = "Z:" + target.replace("/", "\\")

        def clean():
            for f in os.listdir(out):
                os.remove(os.path.join(out, f))

        def best(fn):
            runs = []
            for _ in range(a.repeat):
                clean()
                runs.append(fn())
            return min(runs, key=lambda r: r[0])

        def ours(n):
            wall, rss, text = timed([wine, exe, url, wtarget, str(n)])
            m = re.search(r"seconds=([\d.]+) peak_working_set=(\d+)", text)
            if digest(target) != want:
                sys.exit("our file differs (N=%d)" % n)
            return float(m.group(1)), wall, rss, int(m.group(2)) // 1024

        def curl():
            f = os.path.join(out, "curl.bin")
            wall, rss, _ = timed(["curl", "-s", "--noproxy", "*", "-o", f, url])
            assert digest(f) == want
            return wall, rss

        def aria(n):
            wall, rss, _ = timed(["aria2c", "-q", "-x", str(n), "-s", str(n), "--file-allocation=none",
                                  "--allow-overwrite=true", "--no-conf", "--all-proxy=", "-d", out, "-o", "aria.bin", url])
            assert digest(os.path.join(out, "aria.bin")) == want
            return wall, rss

        c = best(curl)
        print("256 MiB from nginx on 127.0.0.1, best of %d runs each" % a.repeat)
        print("curl -o         : %.3f s  peak RSS %d KiB" % (c[0], c[1]))
        for n in (1, 2, 4):
            o = best(lambda: ours(n))
            ar = best(lambda: aria(n))
            print("N=%d aria2c      : %.3f s  peak RSS %d KiB" % (n, ar[0], ar[1]))
            print("N=%d download   : %.3f s in Download, %.3f s with Wine start-up;"
                  " peak working set %d KiB, peak RSS of the Wine process %d KiB" % (n, o[0], o[1], o[3], o[2]))
            print("N=%d speed ratio vs aria2c -x%d: %.2f (in Download) %.2f (whole process)"
                  % (n, n, ar[0] / o[0], ar[0] / o[1]))
            if n == 1:
                print("N=1 speed ratio vs curl -o : %.2f (in Download) %.2f (whole process)" % (c[0] / o[0], c[0] / o[1]))
        clean()
    finally:
        subprocess.run([sys.executable, ctl, "stop", "bench_nginx", "--state", state], capture_output=True)


if __name__ == "__main__":
    main()
