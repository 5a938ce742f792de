"""Helpers shared by the benchmark scripts."""
import hashlib
import os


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
