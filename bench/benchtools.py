"""Helpers shared by the benchmark scripts."""
import contextlib
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time


def digest(path):
    """SHA-256 of a file, read in 1 MiB pieces."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


def make_file(path, size):
    """A file of `size` bytes (whole MiB) that no two MiB of repeat; kept when it has that size."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for i in range(size >> 20):
            f.write(block[i % len(block):] + block[:i % len(block)])


# The CPU seconds (user, system) of the last command `timed` ran, as GNU time saw them.
LAST_CPU = {"user": 0.0, "system": 0.0}


def timed(cmd, env=None):
    """Wall seconds, peak resident KiB (GNU time), stdout; exits with the output on failure.
    The command's CPU times are left in LAST_CPU."""
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "MAXRSS %M CPU %U %S"] + cmd, capture_output=True, text=True, env=env)
    wall = time.perf_counter() - t0
    m = re.search(r"MAXRSS (\d+)", p.stderr)
    c = re.search(r"CPU ([\d.]+) ([\d.]+)", p.stderr)
    if p.returncode != 0:
        sys.exit("failed: %s\n%s\n%s" % (" ".join(cmd), p.stdout, p.stderr))
    LAST_CPU["user"], LAST_CPU["system"] = (float(c.group(1)), float(c.group(2))) if c else (0.0, 0.0)
    return wall, int(m.group(1)) if m else 0, p.stdout


def mib(kib):
    return kib / 1024.0


@contextlib.contextmanager
def served(source, state, name, how):
    """A server on 127.0.0.1 started by tests/servers/serverctl.py with the start arguments
    `how` (["--nginx", ...] or ["--script", FILE, "--", ...]); yields its port and stops it
    after."""
    ctl = os.path.join(source, "tests", "servers", "serverctl.py")
    subprocess.run([sys.executable, ctl, "stop", name, "--state", state], capture_output=True)
    subprocess.run([sys.executable, ctl, "start", name, "--state", state] + how, check=True)
    try:
        yield int(open(os.path.join(state, name + ".port")).read())
    finally:
        subprocess.run([sys.executable, ctl, "stop", name, "--state", state], capture_output=True)


def install_host(build, program, dll=None):
    """p2sp_host.exe, swarmget.dll (or `dll`, another build of it) and the idle peer core
    stand-in of an x86_64 build tree, copied into `program` (made if missing)."""
    os.makedirs(program, exist_ok=True)
    for src, name in ((os.path.join(build, "testbin", "p2sp_host.exe"), "p2sp_host.exe"),
                      (dll or os.path.join(build, "dist", "swarmget.dll"), "swarmget.dll"),
                      (os.path.join(build, "standins", "peerweave", "peerweave.dll"), "peerweave.dll")):
        shutil.copyfile(src, os.path.join(program, name))
    # Wine reads a DLL's debug sections into memory with the rest: those of a RelWithDebInfo
    # swarmget.dll (about 21 MiB) would count in its working set, and they are not what ships.
    strip = shutil.which("x86_64-w64-mingw32-strip")
    if strip:
        subprocess.run([strip, "--strip-debug", os.path.join(program, "swarmget.dll")], check=True)


@contextlib.contextmanager
def nginx(source, state, name, root, limit_rate):
    """nginx serving `root` (under /limited/ at `limit_rate` per connection); yields its base
    URL."""
    with served(source, state, name, ["--nginx", "--root", root, "--limit-rate", limit_rate]) as port:
        yield "http://127.0.0.1:%d" % port


class SwarmgetHost:
    """p2sp_host.exe with swarmget.dll and the idle peer core stand-in of an x86_64 build tree,
    copied into `work`/program, downloading into `out`."""

    def __init__(self, build, work, out, dll=None, program="program"):
        self.wine = os.path.join(build, "wine-run.sh")
        program = os.path.join(work, program)
        install_host(build, program, dll)
        self.host = os.path.join(program, "p2sp_host.exe")
        self.script = os.path.join(program, "script.txt")
        self.wout = "Z:" + out.replace("/", "\\")
        subprocess.run([self.wine, "--prepare-only"], check=True)

    def run(self, url, n):
        """One task of `url` with `n` connections: (seconds in the task, wall seconds, peak RSS
        KiB, peak working set KiB, whether it finished, the host's output)."""
        with open(self.script, "w") as f:
            f.write("call Init\nnew\nclear\nset url=%s\nset save_dir=%s\nset max_connections=%d\n"
                    "set use_mirrors=1\nclock\ncall Start\nwait 5 900000\nclock\nmemory\ndestroy\ncall Quit\n"
                    % (url, self.wout, n))
        wall, rss, text = timed([self.wine, self.host, "Z:" + self.script.replace("/", "\\")])
        lines = [json.loads(l) for l in text.splitlines() if l.startswith("{")]
        clocks = [l["ms"] for l in lines if "ms" in l]
        info = [l for l in lines if l.get("info")]
        peak = [l["peak_working_set"] for l in lines if "peak_working_set" in l]
        finished = len(clocks) == 2 and bool(info) and info[-1]["state"] == 5
        seconds = (clocks[1] - clocks[0]) / 1000.0 if len(clocks) == 2 else 0.0
        return seconds, wall, rss, (peak[0] if peak else 0) // 1024, finished, text


class Runs:
    """Timed downloads into one output folder, each checked against the served file's digest
    (`want`: file name -> digest), with curl and aria2c as the peers."""

    def __init__(self, out, base, want):
        self.out, self.base, self.want = out, base, want

    def clean(self):
        for f in os.listdir(self.out):
            p = os.path.join(self.out, f)
            if os.path.isfile(p):
                os.remove(p)

    def best(self, fn, repeat):
        """The fastest of `repeat` runs of fn (its results are tuples, seconds first)."""
        runs = []
        for _ in range(repeat):
            self.clean()
            runs.append(fn())
        return min(runs, key=lambda r: r[0])

    def check(self, path, name):
        return digest(os.path.join(self.out, name)) == self.want[os.path.basename(path)]

    def curl(self, path):
        wall, rss, _ = timed(["curl", "-s", "--noproxy", "*", "-o", os.path.join(self.out, "curl.bin"),
                              self.base + path])
        assert self.check(path, "curl.bin")
        return wall, rss

    def aria(self, path, n):
        wall, rss, _ = timed(["aria2c", "-q", "-x", str(n), "-s", str(n), "-k", "1M", "--file-allocation=none",
                              "--allow-overwrite=true", "--no-conf", "--all-proxy=", "-d", self.out, "-o",
                              "aria.bin", self.base + path])
        assert self.check(path, "aria.bin")
        return wall, rss
