#!/usr/bin/env python3
"""Checks export tables: swarmget's plain functions are exactly those of its .def,
undecorated, and its C++ exports are the 39 members of P2SP; the peer core stand-in
exports the 42 names of peerweave.def with their fixed ordinals.
check_exports.py OBJDUMP SWARMGET.DLL SWARMGET.DEF PEERWEAVE.DLL PEERWEAVE.DEF"""
import re
import subprocess
import sys


def exports(objdump, dll):
    out = subprocess.run([objdump, "-p", dll], capture_output=True, text=True, check=True).stdout
    table = out.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
    base = int(re.search(r"Ordinal Base\s+(\d+)", out).group(1))
    names = {}
    for m in re.finditer(r"\[\s*(\d+)\]\s+(\S+)", table):
        names[m.group(2)] = int(m.group(1)) + base
    return names


def def_names(path):
    names = {}
    for line in open(path):
        m = re.match(r"\s+(\w+)(?:\s+@(\d+))?", line)
        if m and line.strip() and not line.startswith(("LIBRARY", "EXPORTS")):
            names[m.group(1)] = int(m.group(2)) if m.group(2) else None
    return names


def main():
    objdump, swarmget, swarmget_def, peer, peer_def = sys.argv[1:6]
    failed = False
    names = exports(objdump, swarmget)
    plain = {n for n in names if not n.startswith("_Z")}
    wanted = set(def_names(swarmget_def))
    if plain != wanted or len(wanted) != 25:
        print("swarmget plain exports differ: extra %s missing %s" % (sorted(plain - wanted), sorted(wanted - plain)))
        failed = True
    mangled = sorted(n for n in names if n.startswith("_ZN4P2SP"))
    demangled = subprocess.run(["c++filt"], input="\n".join(mangled), capture_output=True, text=True).stdout.split("\n")
    members = {re.sub(r"\(.*", "", d) for d in demangled if d}
    print("swarmget: %d functions, %d members" % (len(plain), len(members)))
    for m in sorted(members):
        print("  " + m)
    if len(members) != 39 or any(not n.startswith("_ZN4P2SP") for n in names if n.startswith("_Z")):
        print("swarmget should export the 39 members of P2SP")
        failed = True
    peer_names = exports(objdump, peer)
    peer_wanted = def_names(peer_def)
    print("peerweave stand-in: %d exports" % len(peer_names))
    for name, ordinal in sorted(peer_names.items(), key=lambda kv: kv[1]):
        print("  %3d %s" % (ordinal, name))
    if set(peer_names) != set(peer_wanted) or len(peer_names) != 42:
        print("peerweave exports differ from its .def")
        failed = True
    for name, ordinal in peer_wanted.items():
        if ordinal is not None and peer_names.get(name) != ordinal:
            print("%s should have ordinal %d" % (name, ordinal))
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
