#!/usr/bin/env python3
"""The identity hash of a file as the update index fixtures compute it: MD5 (hex, lower case)
of the file's MD5 hex digest followed by its file name, lower-cased."""
import hashlib
import os
import sys

path, out = sys.argv[1], sys.argv[2]
with open(path, "rb") as f:
    digest = hashlib.md5(f.read()).hexdigest()
text = (digest + os.path.basename(path)).lower().encode("ascii")
with open(out, "w", encoding="ascii") as f:
    f.write(hashlib.md5(text).hexdigest())
