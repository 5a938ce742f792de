#!/usr/bin/env python3
"""Draws zelrun.ico (a green disc with a white upward arrow: an update) in 16, 32 and
48 pixels."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
from icon_file import write_icon  # noqa: E402


def pixel(x, y, size):
    u, v = (x + 0.5) * 32.0 / size, (y + 0.5) * 32.0 / size
    dx, dy = u - 16, v - 16
    r2 = dx * dx + dy * dy
    if r2 > 15 * 15:
        return (0, 0, 0, 0)
    # The arrow: a head from v 6 to 16 and a shaft down to 26.
    if 6 <= v <= 16 and abs(dx) <= (v - 6) * 0.9:
        return (255, 255, 255, 255)
    if 16 <= v <= 26 and abs(dx) <= 3:
        return (255, 255, 255, 255)
    if r2 > 13.6 * 13.6:
        return (40, 110, 30, 255)
    return (60, 170, 50, 255)


if __name__ == "__main__":
    write_icon(sys.argv[1], pixel)
