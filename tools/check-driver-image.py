#!/usr/bin/env python3
"""Checks a built kernel driver image: NT native subsystem, entry point at its DriverEntry, a
correct PE checksum, imports only from ntoskrnl.exe and hal.dll and each of them in the reviewed
allow-list, none of the routines that the driver looks up by name at run time (they are missing
on some supported kernels), and a version resource.
    check-driver-image.py --allow LIST --looked-up LIST --nm NM FILE.sys"""
import argparse
import struct
import subprocess
import sys


def pe_checksum(data, checksum_offset):
    total = 0
    padded = data + (b"\0" if len(data) % 2 else b"")
    for i in range(0, len(padded), 2):
        if checksum_offset <= i < checksum_offset + 4:
            continue
        total += padded[i] | padded[i + 1] << 8
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


class Image:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE image")
        self.machine, nsections, _, _, _, optsize, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        pe32plus = self.magic == 0x20B
        self.entry = struct.unpack_from("<I", data, opt + 16)[0]
        self.image_base = struct.unpack_from("<Q", data, opt + 24)[0] if pe32plus else struct.unpack_from("<I", data, opt + 28)[0]
        self.checksum_offset = opt + 64
        self.checksum = struct.unpack_from("<I", data, self.checksum_offset)[0]
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        dirs = opt + (112 if pe32plus else 96)
        self.dirs = [struct.unpack_from("<II", data, dirs + 8 * i) for i in range(16)]
        self.sections = []
        sec = opt + optsize
        for i in range(nsections):
            _, vsize, va, rsize, rptr = struct.unpack_from("<8sIIII", data, sec + 40 * i)
            self.sections.append((va, max(vsize, rsize), rptr))
        self.pe32plus = pe32plus

    def offset(self, rva):
        for va, size, ptr in self.sections:
            if va <= rva < va + size:
                return rva - va + ptr
        raise ValueError("RVA %#x outside every section" % rva)

    def cstr(self, rva):
        o = self.offset(rva)
        return self.data[o:self.data.index(b"\0", o)].decode("ascii")

    def imports(self):
        rva, size = self.dirs[1]
        out = {}
        if not rva:
            return out
        o = self.offset(rva)
        while True:
            ilt, _, _, name, iat = struct.unpack_from("<IIIII", self.data, o)
            if not name:
                break
            dll = self.cstr(name).lower()
            thunk = self.offset(ilt or iat)
            step, flag = (8, 1 << 63) if self.pe32plus else (4, 1 << 31)
            while True:
                v = struct.unpack_from("<Q" if self.pe32plus else "<I", self.data, thunk)[0]
                if not v:
                    break
                out.setdefault(dll, []).append("#%d" % (v & 0xFFFF) if v & flag else self.cstr((v & 0x7FFFFFFF) + 2))
                thunk += step
            o += 20
        return out

    def resource_types(self):
        rva, _ = self.dirs[2]
        if not rva:
            return []
        o = self.offset(rva)
        named, ids = struct.unpack_from("<HH", self.data, o + 12)
        types = []
        for i in range(named + ids):
            ident, _ = struct.unpack_from("<II", self.data, o + 16 + 8 * i)
            if not ident & 0x80000000:
                types.append(ident)
        return types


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
