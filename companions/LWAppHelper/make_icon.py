#!/usr/bin/env python3
"""Draws LWAppHelper.ico (a carton with a red minus badge) in 16, 32 and 48 pixels."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from icon_file import write_icon  # noqa: E402


def pixel(x, y, size):
    """The BGRA colour at (x, y), y counted from the top."""
    u, v = (x + 0.5) * 32.0 / size, (y + 0.5) * 32.0 / size
    # The minus badge: this program takes things away.
    dx, dy = u - 22.5, v - 22.5
    if dx * dx + dy * dy <= 8.5 * 8.5:
        if 17 <= u <= 28 and 21 <= v <= 24:
            return (255, 255, 255, 255)
        if dx * dx + dy * dy >= 7.3 * 7.3:
            return (255, 255, 255, 255)
        return (40, 40, 204, 255)
    # An open carton seen from the front.
    if 4 <= u <= 26 and 10 <= v <= 28:
        edge = u < 5 or u > 25 or v < 11 or v > 27
        return (40, 84, 120, 255) if edge else (92, 156, 201, 255)
    if 4 <= v < 10 and 9 - (v - 4) * 5 / 6 <= u <= 31 - (v - 4) * 5 / 6:
        return (122, 186, 226, 255)
    return (0, 0, 0, 0)


if __name__ == "__main__":
    write_icon(sys.argv[1], pixel)
