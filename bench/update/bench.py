#!/usr/bin/env python3
"""Checksums of the update family's common library on one 256 MiB file, one run each:
  - Crc32OfFile against zlib's crc32 in the same program (same 153,600-byte reads);
  - Md5HexOfFile (which reads the whole file into memory) against `md5sum`.
Prints each side's time and peak working set, and the ratios (above 1: ours is faster)."""
import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchtools import make_file  # noqa: E402


def run(cmd):
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit("failed (%d): %s\n%s%s" % (p.returncode, " ".join(cmd), p.stdout, p.stderr))
    return p.stdout


def side(wine, exe, mode, path):
    text = run([wine, exe, mode, "Z:" + path.replace("/", "\\")])
    v = dict(re.findall(r"^(\w+) (\S+)$", text, re.M))
    return v["value"], float(v["seconds"]), float(v["peak_bytes"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    work = os.path.join(build, "bench", "update-work")
    os.makedirs(work, exist_ok=True)
    data = os.path.join(work, "g256.bin")
    make_file(data, 256 << 20)
    wine = os.path.join(build, "wine-run.sh")
    exe = os.path.join(build, "testbin", "bench_zel_checksum.exe")
    subprocess.run([wine, "--prepare-only"], check=True)
    mib = 256.0

    ours_crc, ours_t, ours_peak = side(wine, exe, "crc-ours", data)
    zlib_crc, zlib_t, zlib_peak = side(wine, exe, "crc-zlib", data)
    assert ours_crc == zlib_crc, (ours_crc, zlib_crc)
    print("CRC-32 of 256 MiB: Crc32OfFile %.3f s (%.0f MiB/s, peak %.1f MiB), zlib crc32 %.3f s (%.0f MiB/s, "
          "peak %.1f MiB); throughput ratio ours/zlib %.2f" %
          (ours_t, mib / ours_t, ours_peak / 2**20, zlib_t, mib / zlib_t, zlib_peak / 2**20, zlib_t / ours_t))

    ours_md5, md5_t, md5_peak = side(wine, exe, "md5-ours", data)
    t0 = time.perf_counter()
    child = subprocess.Popen(["md5sum", data], stdout=subprocess.PIPE)
    out = child.stdout.read().decode()
    _, status, usage = os.wait4(child.pid, 0)
    peer_t = time.perf_counter() - t0
    child.returncode = 0
    if status != 0:
        sys.exit("md5sum failed")
    peer = out.split()[0]
    assert ours_md5 == peer, (ours_md5, peer)
    peak_note = "%.1f MiB" % (usage.ru_maxrss / 1024.0)  # this child's own peak (KiB)
    print("MD5 of 256 MiB: Md5HexOfFile %.3f s (%.0f MiB/s, peak %.1f MiB, holds the whole file), md5sum %.3f s "
          "(%.0f MiB/s, peak %s, process start included); throughput ratio ours/md5sum %.2f" %
          (md5_t, mib / md5_t, md5_peak / 2**20, peer_t, mib / peer_t, peak_note, peer_t / md5_t))


if __name__ == "__main__":
    main()
