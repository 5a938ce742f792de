#!/usr/bin/env python3
"""Draws plugwell's bitmap resources: make_bitmaps.py OUT_DIR
  plugwell_background.bmp  102, 100 x 80: four coloured quarters and a magenta
                           (255, 0, 255) square, so tiling and the transparent colour show
  plugwell_splash.bmp      101, 320 x 200: the splash"""
import os
import sys

from PIL import Image, ImageDraw

MAGENTA = (255, 0, 255)


def background():
    image = Image.new("RGB", (100, 80), (30, 60, 120))
    draw = ImageDraw.Draw(image)
    draw.rectangle([50, 0, 99, 39], fill=(200, 40, 40))
    draw.rectangle([0, 40, 49, 79], fill=(40, 160, 60))
    draw.rectangle([50, 40, 99, 79], fill=(230, 200, 40))
    draw.rectangle([30, 25, 69, 54], fill=MAGENTA)
    draw.point((0, 0), fill=(255, 255, 255))  # a corner mark: where each tile starts
    return image


def splash():
    image = Image.new("RGB", (320, 200), (20, 40, 90))
    draw = ImageDraw.Draw(image)
    for y in range(200):
        draw.line([(0, y), (319, y)], fill=(20 + y // 4, 40 + y // 3, 90 + y // 2))
    draw.rectangle([8, 8, 311, 191], outline=(240, 240, 240), width=2)
    draw.text((110, 90), "Wareloom setup", fill=(255, 255, 255))
    return image


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    background().save(os.path.join(out, "plugwell_background.bmp"))
    splash().save(os.path.join(out, "plugwell_splash.bmp"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
