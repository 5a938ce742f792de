#!/usr/bin/env python3
"""Checks the real peerweave.dll: exactly the 42 names of peerweave.def, ordinals 1-4 as
fixed there; and that the host program imports ordinals 1 and 2 of peerweave.dll by ordinal,
as swarmget does.
check_peer_exports.py OBJDUMP PEERWEAVE.DLL PEERWEAVE.DEF PEER_HOST.EXE"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core", "tests"))
from check_exports import def_names, exports  # noqa: E402


def ordinal_imports(objdump, program, dll):
    out = subprocess.run([objdump, "-p", program], capture_output=True, text=True, check=True).stdout
    block = out.split("DLL Name: " + dll, 1)
    if len(block) < 2:
        return None, None
    lines = block[1].split("\n\n", 1)[0].splitlines()
    by_ordinal, by_name = set(), set()
    for line in lines:
        m = re.match(r"\s+[0-9a-f]+\s+(\d+)\s+<none>", line)
        if m:
            by_ordinal.add(int(m.group(1)))
            continue
        m = re.match(r"\s+[0-9a-f]+\s+\d+\s+(\w+)", line)
        if m:
            by_name.add(m.group(1))
    return by_ordinal, by_name


def main():
    objdump, dll, def_path, host = sys.argv[1:5]
    failed = False
    names = exports(objdump, dll)
    wanted = def_names(def_path)
    print("peerweave: %d exports" % len(names))
    if set(names) != set(wanted) or len(names) != 42:
        print("exports differ from the .def: extra %s missing %s" % (sorted(set(names) - set(wanted)),
                                                                   sorted(set(wanted) - set(names))))
        failed = True
    for name, ordinal in wanted.items():
        if ordinal is not None and names.get(name) != ordinal:
            print("%s should have ordinal %d, has %s" % (name, ordinal, names.get(name)))
            failed = True
    by_ordinal, by_name = ordinal_imports(objdump, host, "peerweave.dll")
    print("host imports by ordinal %s, by name %s" % (sorted(by_ordinal or []), sorted(by_name or [])))
    if by_ordinal is None or not {1, 2} <= by_ordinal or {"p2p_initialize", "p2p_uninitialize"} & by_name:
        print("the host should import p2p_initialize and p2p_uninitialize by ordinal")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
