#!/usr/bin/env python3
"""Checks a built zeluac.exe: GUI subsystem, exactly the five kernel32 imports it may have (it
carries no C runtime), and the manifest as resource type 24, id 1, asking for administrator
rights, with no version resource.
    check-zeluac-image.py FILE.exe..."""
import struct
import sys

EXPECTED_IMPORTS = {("kernel32.dll", name) for name in
                    ("GetCommandLineW", "GetStartupInfoW", "CreateProcessW", "CloseHandle", "ExitProcess")}


class Image:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE image")
        _, nsections, _, _, _, optsize, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.pe32plus = struct.unpack_from("<H", data, opt)[0] == 0x20B
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        dirs = opt + (112 if self.pe32plus else 96)
        self.dirs = [struct.unpack_from("<II", data, dirs + 8 * i) for i in range(16)]
        self.sections = []
        table = opt + optsize
        for i in range(nsections):
            _, vsize, va, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((va, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("RVA %#x outside the sections" % rva)

    def cstring(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imports(self):
        rva, size = self.dirs[1]
        out = set()
        if not rva:
            return out
        pos = self.offset(rva)
        thunk_size, by_ordinal = (8, 1 << 63) if self.pe32plus else (4, 1 << 31)
        while True:
            lookup, _, _, name, first = struct.unpack_from("<IIIII", self.data, pos)
            if not (lookup or name or first):
                return out
            dll = self.cstring(name).lower()
            t = self.offset(lookup or first)
            while True:
                entry = struct.unpack_from("<Q" if self.pe32plus else "<I", self.data, t)[0]
                if not entry:
                    break
                out.add((dll, "#%d" % (entry & 0xFFFF) if entry & by_ordinal else self.cstring((entry & 0x7FFFFFFF) + 2)))
                t += thunk_size
            pos += 20

    def resources(self):
        """{(type, id): bytes} of the first language of each entry (numeric ids only)."""
        rva, _ = self.dirs[2]
        if not rva:
            return {}
        base = self.offset(rva)

        def entries(at):
            named, ids = struct.unpack_from("<HH", self.data, at + 12)
            for i in range(named + ids):
                ident, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
                yield ident, target

        out = {}
        for rtype, t in entries(base):
            if not t & 0x80000000:
                continue
            for rid, n in entries(base + (t & 0x7FFFFFFF)):
                if not n & 0x80000000:
                    continue
                for _, leaf in entries(base + (n & 0x7FFFFFFF)):
                    data_rva, size = struct.unpack_from("<II", self.data, base + (leaf & 0x7FFFFFFF))
                    start = self.offset(data_rva)
                    out[(rtype, rid)] = self.data[start:start + size]
                    break
        return out


def check(path):
    with open(path, "rb") as f:
        image = Image(f.read())
    faults = []
    if image.subsystem != 2:
        faults.append("subsystem %d, not the GUI subsystem (2)" % image.subsystem)
    imports = image.imports()
    if imports != EXPECTED_IMPORTS:
        extra = sorted("%s!%s" % i for i in imports - EXPECTED_IMPORTS)
        missing = sorted("%s!%s" % i for i in EXPECTED_IMPORTS - imports)
        faults.append("imports differ: extra %s, missing %s" % (extra, missing))
    resources = image.resources()
    manifest = resources.get((24, 1))
    if manifest is None:
        faults.append("no manifest as resource type 24, id 1")
    elif b'level="requireAdministrator"' not in manifest or b'uiAccess="false"' not in manifest:
        faults.append("the manifest does not ask for administrator rights without UI access")
    if any(rtype == 16 for rtype, _ in resources):
        faults.append("a version resource is present")
    for fault in faults:
        print("%s: %s" % (path, fault), file=sys.stderr)
    return not faults


def main():
    ok = all([check(path) for path in sys.argv[1:]])
    return 0 if ok and len(sys.argv) > 1 else 1


if __name__ == "__main__":
    sys.exit(main())
