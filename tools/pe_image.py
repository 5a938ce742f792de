"""Reading a PE image as the image checks need it: headers, sections, imports, resources and
the PE checksum."""
import struct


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

    def resources(self):
        """{(type, id): bytes} of the first language of each numbered resource."""
        rva, _ = self.dirs[2]
        if not rva:
            return {}
        base = self.offset(rva)

        def entries(at):
            named, ids = struct.unpack_from("<HH", self.data, at + 12)
            for i in range(named + ids):
                yield struct.unpack_from("<II", self.data, at + 16 + 8 * i)

        out = {}
        for rtype, types in entries(base):
            if rtype & 0x80000000 or not types & 0x80000000:
                continue
            for rid, names in entries(base + (types & 0x7FFFFFFF)):
                if rid & 0x80000000 or not names & 0x80000000:
                    continue
                for _, leaf in entries(base + (names & 0x7FFFFFFF)):
                    data_rva, size = struct.unpack_from("<II", self.data, base + (leaf & 0x7FFFFFFF))
                    start = self.offset(data_rva)
                    out[(rtype, rid)] = self.data[start:start + size]
                    break
        return out
