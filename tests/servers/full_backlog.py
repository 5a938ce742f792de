#!/usr/bin/env python3
"""A listener whose accept queue is full and never drained: connects to it hang."""
import socket

import scripted

if __name__ == "__main__":
    args = scripted.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(8):  # more than the queue holds; the extra ones just stay pending
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(s)
    scripted.wait_for_term(args.port_file, port)
