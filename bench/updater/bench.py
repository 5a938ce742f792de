#!/usr/bin/env python3
"""Benchmarks of the update service's download layer, one run each, ratios printed:
  - CRC-32 over 256 MiB in 16 KiB pieces against zlib's crc32;
  - one connection GET of 512 MiB from nginx against `curl -o`;
  - 200 MiB from nginx capped per connection (limit_rate), six workers against
    `aria2c -x6 -s6 -k1M` (aria2 refuses pieces under 1 MiB) and against one `curl`;
  - a 1 GiB .dlf written in shuffled 512 KiB blocks against one sequential WriteFile pass,
    and the time of the reopen after a kill.
Ratios above 1 mean ours is faster."""
import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchtools import digest, make_file  # noqa: E402


def wall(cmd):
    t0 = time.perf_counter()
    p = subprocess.run(cmd, capture_output=True, text=True)
    took = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit("failed (%d): %s\n%s\n%s" % (p.returncode, " ".join(cmd), p.stdout, p.stderr))
    return took, p.stdout


def values(text):
    return {k: float(v) for k, v in re.findall(r"^(\w+) ([\d.]+)$", text, re.M)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--rate", default="8m", help="nginx limit_rate per connection for the parallel test")
    a = ap.parse_args()
    work = os.path.join(os.path.abspath(a.build), "bench", "updater-work")
    www, out, state = (os.path.join(work, d) for d in ("www", "out", "servers"))
    for d in (www, out, state):
        os.makedirs(d, exist_ok=True)
    wine = os.path.join(a.build, "wine-run.sh")
    exe = os.path.join(a.build, "testbin", "bench_updater.exe")
    fetch = os.path.join(a.build, "testbin", "zavoupd_fetch.exe")
    win = lambda p: "Z:" + p.replace("/", "\\")
    subprocess.run([wine, "--prepare-only"], check=True)
    ctl = os.path.join(a.source, "tests", "servers", "serverctl.py")

    _, text = wall([wine, exe, "crc"])
    v = values(text)
    print("CRC-32 256 MiB in 16 KiB pieces: ours %.3f s, zlib %.3f s, ratio %.2f" %
          (v["crc_ours"], v["crc_zlib"], v["crc_zlib"] / v["crc_ours"]))

    make_file(os.path.join(www, "g512.bin"), 512 << 20)
    make_file(os.path.join(www, "g200.bin"), 200 << 20)
    servers = [("bench_upd_nginx", []), ("bench_upd_limited", ["--limit-rate", a.rate])]
    try:
        ports = {}
        for name, extra in servers:
            subprocess.run([sys.executable, ctl, "start", name, "--state", state, "--nginx", "--root", www] + extra,
                           check=True, capture_output=True)
            ports[name] = int(open(os.path.join(state, name + ".port")).read())
        base = "http://127.0.0.1:%d/" % ports["bench_upd_nginx"]
        limited = "http://127.0.0.1:%d/limited/" % ports["bench_upd_limited"]

        target = os.path.join(out, "ours.bin")
        _, text = wall([wine, exe, "get", base + "g512.bin", win(target)])
        ours = values(text)["get"]
        assert digest(target) == digest(os.path.join(www, "g512.bin"))
        os.remove(target)
        curl, _ = wall(["curl", "-s", "--noproxy", "*", "-o", os.path.join(out, "curl.bin"), base + "g512.bin"])
        os.remove(os.path.join(out, "curl.bin"))
        print("512 MiB on one connection: ours %.3f s (in process), curl -o %.3f s, ratio %.2f" %
              (ours, curl, curl / ours))

        want = digest(os.path.join(www, "g200.bin"))
        ours_wall, _ = wall([wine, fetch, limited + "g200.bin", win(target)])
        assert digest(target) == want
        os.remove(target)
        aria, _ = wall(["aria2c", "-q", "-x6", "-s6", "-k1M", "--file-allocation=none", "--allow-overwrite=true",
                        "--no-conf", "--all-proxy=", "-d", out, "-o", "aria.bin", limited + "g200.bin"])
        assert digest(os.path.join(out, "aria.bin")) == want
        os.remove(os.path.join(out, "aria.bin"))
        one, _ = wall(["curl", "-s", "--noproxy", "*", "-o", os.path.join(out, "curl.bin"), limited + "g200.bin"])
        os.remove(os.path.join(out, "curl.bin"))
        print("200 MiB at limit_rate %s per connection: ours (6 workers, whole process) %.3f s, "
              "aria2c -x6 -s6 -k1M %.3f s (ratio %.2f), one curl %.3f s (ratio %.2f)" %
              (a.rate, ours_wall, aria, aria / ours_wall, one, one / ours_wall))
    finally:
        for name, _ in servers:
            subprocess.run([sys.executable, ctl, "stop", name, "--state", state], capture_output=True)

    _, text = wall([wine, exe, "dlf", win(out)])
    v = values(text)
    print("1 GiB: .dlf in shuffled 512 KiB blocks %.3f s, sequential WriteFile %.3f s, ratio %.2f" %
          (v["dlf_shuffled"], v["writefile_sequential"], v["writefile_sequential"] / v["dlf_shuffled"]))

    child = subprocess.Popen([wine, exe, "dlfchild", win(out)], stdout=subprocess.PIPE, text=True,
                             start_new_session=True)
    child.stdout.readline()  # "half": 512 of 1,024 MiB written
    os.killpg(child.pid, 9)
    child.wait()
    time.sleep(1)  # let Wine drop the dead process's handles
    _, text = wall([wine, exe, "reopen", win(out)])
    v = values(text)
    print("reopen of a 1 GiB .dlf after a kill: %.4f s (%d MiB found done)" %
          (v["reopen"], v["reopen_done_bytes"] / (1 << 20)))


if __name__ == "__main__":
    main()
