#!/usr/bin/env python3
"""Re-encodes a UTF-8 XML source as UTF-16 LE with a byte-order mark, as the system's
documents are stored: to_utf16.py IN OUT"""
import sys

text = open(sys.argv[1], encoding="utf-8").read()
text = text.replace('encoding="UTF-8"', 'encoding="UTF-16"', 1)
with open(sys.argv[2], "wb") as f:
    f.write(b"\xff\xfe" + text.encode("utf-16-le"))
