#!/usr/bin/env python3
"""Checks a built kernel driver image: NT native subsystem, entry point at its DriverEntry, a
correct PE checksum, imports only from ntoskrnl.exe and hal.dll and each of them in the reviewed
allow-list, none of the routines that the driver looks up by name at run time (they are missing
on some supported kernels), and a version resource.
    check-driver-image.py --allow LIST --looked-up LIST --nm NM FILE.sys"""
import argparse
import subprocess
import sys

from pe_image import Image, pe_checksum


def read_list(path):
    with open(path) as f:
        return {line.split("#")[0].strip() for line in f if line.split("#")[0].strip()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--allow", required=True)
    ap.add_argument("--looked-up", required=True)
    ap.add_argument("--nm", required=True)
    ap.add_argument("images", nargs="+")
    args = ap.parse_args()
    allow, looked_up = read_list(args.allow), read_list(args.looked_up)
    bad = []
    for path in args.images:
        with open(path, "rb") as f:
            img = Image(f.read())
        if img.subsystem != 1:
            bad.append("%s: subsystem %d, not NT native" % (path, img.subsystem))
        symbols = subprocess.run([args.nm, path], capture_output=True, text=True, check=True).stdout.split("\n")
        entry_names = {"_DriverEntry@8", "DriverEntry"}
        entry = [int(s.split()[0], 16) for s in symbols if len(s.split()) == 3 and s.split()[2] in entry_names]
        if not entry or entry[0] != img.image_base + img.entry:
            bad.append("%s: the entry point is not DriverEntry" % path)
        computed = pe_checksum(img.data, img.checksum_offset)
        if img.checksum != computed:
            bad.append("%s: PE checksum %#x, the image sums to %#x" % (path, img.checksum, computed))
        for dll, names in img.imports().items():
            if dll not in ("ntoskrnl.exe", "hal.dll"):
                bad.append("%s imports from %s" % (path, dll))
            for name in names:
                if name in looked_up:
                    bad.append("%s imports %s, which it must look up at run time" % (path, name))
                elif name not in allow:
                    bad.append("%s imports %s, which is not in %s" % (path, name, args.allow))
        if 16 not in img.resource_types():
            bad.append("%s has no version resource" % path)
    for line in bad:
        print(line, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
