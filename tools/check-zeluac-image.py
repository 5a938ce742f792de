#!/usr/bin/env python3
"""Checks a built zeluac.exe: GUI subsystem, exactly the five kernel32 imports it may have (it
carries no C runtime), and the manifest as resource type 24, id 1, asking for administrator
rights, with no version resource.
    check-zeluac-image.py FILE.exe..."""
import sys

from pe_image import Image

EXPECTED_IMPORTS = {"kernel32.dll": ["CloseHandle", "CreateProcessW", "ExitProcess", "GetCommandLineW",
                                     "GetStartupInfoW"]}


def check(path):
    with open(path, "rb") as f:
        image = Image(f.read())
    faults = []
    if image.subsystem != 2:
        faults.append("subsystem %d, not the GUI subsystem (2)" % image.subsystem)
    imports = {dll: sorted(names) for dll, names in image.imports().items()}
    if imports != EXPECTED_IMPORTS:
        faults.append("imports %s, not exactly %s" % (imports, EXPECTED_IMPORTS))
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
