#!/usr/bin/env python3
"""Checks that a DLL exports exactly the names of its .def (no decorated or extra names).
check_dll_exports.py OBJDUMP DLL DEF"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core", "tests"))
from check_exports import def_names, exports  # noqa: E402


def main():
    objdump, dll, def_path = sys.argv[1:4]
    names, wanted = set(exports(objdump, dll)), set(def_names(def_path))
    print("%s: %d exports" % (os.path.basename(dll), len(names)))
    if names != wanted:
        print("exports differ from the .def: extra %s missing %s" % (sorted(names - wanted), sorted(wanted - names)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
