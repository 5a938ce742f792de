#!/usr/bin/env python3
"""Benchmarks of the peer core, one run each, ratios printed:
  - command packets of 120 bytes offered at rising rates from Python: how many the peer
    core's receive loop (under Wine) checks and dispatches per second, against what iperf3's
    UDP receiver (native) takes at the same size and rate;
  - checksum (14) to hand answer (15) latency, p50 and p99 over 1,000 round trips, against a
    bare Winsock echo of the same datagram under the same Wine.
Ratios above 1 mean ours is faster."""
import argparse
import json
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "servers"))
import peerwire  # noqa: E402

SIZE = 120
SECONDS = 3


def values(text):
    return {k: float(v) for k, v in re.findall(r"^(\w+) ([\d.]+)\s*$", text, re.M)}


def offer(port, rate, seconds):
    """Sends sealed 97 packets at `rate` per second; gives the number sent."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)
    packet = peerwire.seal(b"\x61\x00" + bytes(SIZE - 22))
    assert len(packet) == SIZE
    sent = 0
    start = time.perf_counter()
    while True:
        now = time.perf_counter() - start
        if now >= seconds:
            break
        due = int(now * rate)
        while sent < due:
            try:
                s.sendto(packet, ("127.0.0.1", port))
            except OSError:
                pass
            sent += 1
    return sent


def ours(wine, exe, work, rate):
    port_file = os.path.join(work, "port")
    if os.path.exists(port_file):
        os.remove(port_file)
    win = "Z:" + port_file.replace("/", "\\")
    p = subprocess.Popen([wine, exe, "receive", win, str(SECONDS + 3)], stdout=subprocess.PIPE, text=True)
    deadline = time.time() + 30
    while not os.path.exists(port_file) and time.time() < deadline:
        time.sleep(0.05)
    port = int(open(port_file).read())
    sent = offer(port, rate, SECONDS)
    out, _ = p.communicate(timeout=60)
    v = values(out)
    return sent, v["dispatched"], v["dispatched"] / max(v["seconds"], 1e-6)


def iperf(rate):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen(["iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", str(port)], stdout=subprocess.DEVNULL)
    time.sleep(0.5)
    try:
        out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-u", "-l", str(SIZE), "-b",
                              str(rate * SIZE * 8), "-t", str(SECONDS), "--json"],
                             capture_output=True, text=True, check=True).stdout
    finally:
        server.wait(timeout=30)
    end = json.loads(out)["end"]["sum"]
    got = end["packets"] - end["lost_packets"]
    return got, got / end["seconds"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--rates", default="5000,20000,50000,100000")
    a = ap.parse_args()
    work = os.path.join(os.path.abspath(a.build), "bench", "peer-work")
    os.makedirs(work, exist_ok=True)
    wine = os.path.join(a.build, "wine-run.sh")
    exe = os.path.join(a.build, "testbin", "bench_peer.exe")
    subprocess.run([wine, "--prepare-only"], check=True)
    print("command packets of %d bytes for %d s: offered/s, ours dispatched/s, iperf3 received/s, ratio" %
          (SIZE, SECONDS))
    for rate in (int(r) for r in a.rates.split(",")):
        sent, dispatched, ours_rate = ours(wine, exe, work, rate)
        got, iperf_rate = iperf(rate)
        print("  %7d/s: ours %9.0f/s (%d of %d), iperf3 %9.0f/s (%d), ratio %.2f" %
              (rate, ours_rate, dispatched, sent, iperf_rate, got, ours_rate / max(iperf_rate, 1)))
    out = subprocess.run([wine, exe, "latency", "1000"], capture_output=True, text=True, check=True).stdout
    v = values(out)
    print("checksum to hand answer over %d round trips: ours p50 %.1f us p99 %.1f us; bare echo p50 %.1f us "
          "p99 %.1f us; ratio p50 %.2f p99 %.2f" %
          (v["answered"], v["ours_p50"], v["ours_p99"], v["echo_p50"], v["echo_p99"],
           v["echo_p50"] / v["ours_p50"], v["echo_p99"] / v["ours_p99"]))


if __name__ == "__main__":
    main()
