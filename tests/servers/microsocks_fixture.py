#!/usr/bin/env python3
"""Runs Debian's microsocks on 127.0.0.1 with user "wl" and password "secret"."""
import shutil

import scripted

if __name__ == "__main__":
    args = scripted.parse_args()
    port = scripted.free_port()
    binary = shutil.which("microsocks") or "/usr/bin/microsocks"
    scripted.run_listening_program([binary, "-i", "127.0.0.1", "-p", str(port), "-u", "wl", "-P", "secret"],
                                   port, args.port_file)
