#!/usr/bin/env python3
"""Draws every bitmap, PNG image and icon of the store's skin.

    make_images.py OUTDIR

writes OUTDIR/bmp/<id>.bmp, OUTDIR/png/<id>.png, OUTDIR/ico/<id>.ico and
OUTDIR/icon/soft.png (the default item icon that ships beside the program). Sizes and
frame counts are the ones the skin definitions (skins.xml) and the owner-drawn lists
expect; store/res/tests checks them in the compiled resources.

One palette for everything: a light, airy blue frame, white content, green for install,
orange for update, red for warnings. Shapes are drawn four times larger and scaled down
for smooth edges; text is drawn at final size so that it stays crisp.
"""
import math
import os
import sys

from PIL import Image, ImageDraw, ImageFont

# --- palette -------------------------------------------------------------------------
BG = (251, 252, 253)            # content background (FBFCFD in the styles)
WIN_BORDER = (74, 129, 190)     # outer line of the windows
SIDE = (230, 239, 248)          # side strips of the main body
INNER_LINE = (191, 211, 232)    # thin separators inside the frame
HEAD_TOP, HEAD_BOT = (236, 244, 252), (220, 234, 249)
BAND_TOP, BAND_BOT = (220, 234, 249), (240, 246, 253)
FOOT_TOP, FOOT_BOT = (236, 242, 248), (222, 231, 241)
BLUE, BLUE_D, BLUE_L = (42, 123, 212), (27, 95, 174), (96, 165, 236)
GREEN, GREEN_D, GREEN_L = (46, 163, 80), (33, 128, 60), (86, 196, 113)
ORANGE, ORANGE_D, ORANGE_L = (246, 126, 0), (212, 92, 0), (255, 164, 48)
RED, RED_D = (232, 72, 59), (196, 43, 32)
GREY, GREY_L, GREY_D = (150, 160, 172), (214, 220, 228), (96, 106, 118)
GLYPH = (64, 82, 104)           # caption-button and small-icon glyphs
WHITE = (255, 255, 255)
MAGENTA = (255, 0, 255)         # transparent colour of the masked bitmaps

SS = 4  # supersampling factor

FONT_DIRS = ["/usr/share/fonts/opentype/ipafont-gothic", "/usr/share/fonts/truetype/dejavu"]


def font(name, size):
    for d in FONT_DIRS:
        p = os.path.join(d, name)
        if os.path.exists(p):
            return ImageFont.truetype(p, size)
    raise SystemExit("make_images.py: font %s not found (install fonts-ipafont-gothic, fonts-dejavu-core)" % name)


def jp(size):
    return font("ipagp.ttf", size)


def latin_bold(size):
    return font("DejaVuSans-Bold.ttf", size)


# --- drawing helpers -------------------------------------------------------------------
def lerp(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(len(a)))


def vgrad(w, h, top, bot):
    img = Image.new("RGBA", (w, h))
    px = img.load()
    for y in range(h):
        c = lerp(top, bot, y / max(1, h - 1))
        for x in range(w):
            px[x, y] = c + (255,) if len(c) == 3 else c
    return img


def smooth(w, h, painter):
    """Runs painter(draw, s) on a canvas SS times larger; returns the scaled-down RGBA."""
    big = Image.new("RGBA", (w * SS, h * SS), (0, 0, 0, 0))
    painter(ImageDraw.Draw(big), SS, big)
    return big.resize((w, h), Image.LANCZOS)


def rrect(d, box, r, fill=None, outline=None, width=1):
    d.rounded_rectangle(box, radius=r, fill=fill, outline=outline, width=width)


def gradient_rrect(w, h, r, top, bot, border=None, inset=0):
    """A rounded box filled with a vertical gradient, as an RGBA image of w x h."""
    def paint(d, s, big):
        mask = Image.new("L", big.size, 0)
        ImageDraw.Draw(mask).rounded_rectangle(
            (inset * s, inset * s, (w - inset) * s - 1, (h - inset) * s - 1), radius=r * s, fill=255)
        g = vgrad(big.size[0], big.size[1], top, bot)
        big.paste(g, (0, 0), mask)
        if border:
            d.rounded_rectangle((inset * s, inset * s, (w - inset) * s - 1, (h - inset) * s - 1),
                                radius=r * s, outline=border + (255,), width=s)
    return smooth(w, h, paint)


def text_center(img, text, fnt, fill, dy=0, box=None, shadow=None):
    d = ImageDraw.Draw(img)
    x0, y0, x1, y1 = box or (0, 0, img.size[0], img.size[1])
    l, t, r, b = d.textbbox((0, 0), text, font=fnt)
    x = x0 + (x1 - x0 - (r - l)) / 2 - l
    y = y0 + (y1 - y0 - (b - t)) / 2 - t + dy
    if shadow:
        d.text((x, y + 1), text, font=fnt, fill=shadow)
    d.text((x, y), text, font=fnt, fill=fill)
    return img


def strip(frames):
    w = sum(f.size[0] for f in frames)
    h = max(f.size[1] for f in frames)
    out = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    x = 0
    for f in frames:
        out.paste(f, (x, 0), f)
        x += f.size[0]
    return out


def over(base, top):
    out = base.copy()
    out.alpha_composite(top)
    return out


def flatten(img, bg):
    """RGBA over a solid colour (or an RGBA background image) -> RGB."""
    if isinstance(bg, tuple):
        base = Image.new("RGBA", img.size, bg + (255,))
    else:
        base = bg.copy().convert("RGBA")
    base.alpha_composite(img)
    return base.convert("RGB")


def masked(img, under=None):
    """RGBA -> RGB bitmap for mode mask: covered pixels over `under`, the rest magenta.
    Pixels that are mostly transparent become magenta; the others are blended over the
    background they will be drawn on, so that edges stay smooth there."""
    w, h = img.size
    base = under.convert("RGBA") if under is not None else Image.new("RGBA", img.size, BG + (255,))
    comp = base.copy()
    comp.alpha_composite(img)
    out = Image.new("RGB", img.size, MAGENTA)
    src, cp, dst = img.load(), comp.load(), out.load()
    for y in range(h):
        for x in range(w):
            if src[x, y][3] >= 96:
                c = cp[x, y][:3]
                dst[x, y] = (c[0], c[1], 254) if c == MAGENTA else c
    return out


# --- glyphs (drawn on a supersampled canvas) --------------------------------------------
def glyph_image(size, painter, colour):
    def paint(d, s, big):
        painter(d, s, colour + (255,))
    return smooth(size[0], size[1], paint)


def g_close(d, s, c, cx, cy, r=4.5):
    w = int(1.4 * s)
    d.line(((cx - r) * s, (cy - r) * s, (cx + r) * s, (cy + r) * s), fill=c, width=w)
    d.line(((cx - r) * s, (cy + r) * s, (cx + r) * s, (cy - r) * s), fill=c, width=w)


def g_min(d, s, c, cx, cy):
    d.rectangle(((cx - 5) * s, (cy + 3) * s, (cx + 5) * s, (cy + 4.4) * s), fill=c)


def g_max(d, s, c, cx, cy):
    d.rectangle(((cx - 5) * s, (cy - 4) * s, (cx + 5) * s, (cy + 5) * s), outline=c, width=int(1.3 * s))
    d.rectangle(((cx - 5) * s, (cy - 4) * s, (cx + 5) * s, (cy - 2.2) * s), fill=c)


def g_restore(d, s, c, cx, cy):
    d.rectangle(((cx - 2) * s, (cy - 6) * s, (cx + 6) * s, (cy + 1) * s), outline=c, width=int(1.3 * s))
    d.rectangle(((cx - 6) * s, (cy - 2) * s, (cx + 2) * s, (cy + 5) * s), fill=(0, 0, 0, 0))
    d.rectangle(((cx - 6) * s, (cy - 2) * s, (cx + 2) * s, (cy + 5) * s), outline=c, width=int(1.3 * s))


def g_check(d, s, c, cx, cy, k=1.0, width=2.0):
    pts = [((cx - 4 * k) * s, (cy + 0.2 * k) * s), ((cx - 1.2 * k) * s, (cy + 3 * k) * s),
           ((cx + 4.2 * k) * s, (cy - 3.2 * k) * s)]
    d.line(pts, fill=c, width=int(width * s), joint="curve")


def g_arrow_down(d, s, c, cx, cy, k=1.0):
    d.rectangle(((cx - 1.6 * k) * s, (cy - 6 * k) * s, (cx + 1.6 * k) * s, (cy + 1 * k) * s), fill=c)
    d.polygon([((cx - 5 * k) * s, (cy + 0 * k) * s), ((cx + 5 * k) * s, (cy + 0 * k) * s),
               (cx * s, (cy + 5.5 * k) * s)], fill=c)


def g_arrow_up(d, s, c, cx, cy, k=1.0):
    d.rectangle(((cx - 1.6 * k) * s, (cy - 1 * k) * s, (cx + 1.6 * k) * s, (cy + 6 * k) * s), fill=c)
    d.polygon([((cx - 5 * k) * s, (cy + 0 * k) * s), ((cx + 5 * k) * s, (cy + 0 * k) * s),
               (cx * s, (cy - 5.5 * k) * s)], fill=c)


def g_gear(d, s, c, cx, cy, r=6.0, hole=(0, 0, 0, 0)):
    teeth = 8
    pts = []
    for i in range(teeth * 4):
        a = 2 * math.pi * i / (teeth * 4)
        rr = r if (i % 4) in (0, 1) else r * 0.74
        pts.append(((cx + rr * math.cos(a)) * s, (cy + rr * math.sin(a)) * s))
    d.polygon(pts, fill=c)
    hr = r * 0.36
    d.ellipse(((cx - hr) * s, (cy - hr) * s, (cx + hr) * s, (cy + hr) * s), fill=hole)


def g_refresh(d, s, c, cx, cy, r=5.5):
    w = int(1.8 * s)
    d.arc(((cx - r) * s, (cy - r) * s, (cx + r) * s, (cy + r) * s), 40, 330, fill=c, width=w)
    a = math.radians(40)
    tx, ty = cx + r * math.cos(a), cy + r * math.sin(a)
    d.polygon([((tx - 3.6) * s, (ty - 0.6) * s), ((tx + 2.6) * s, (ty - 1.6) * s), ((tx + 0.6) * s, (ty + 3.8) * s)], fill=c)


def g_search(d, s, c, cx, cy, r=4.2):
    w = int(1.8 * s)
    d.ellipse(((cx - r - 1) * s, (cy - r - 1) * s, (cx + r - 1) * s, (cy + r - 1) * s), outline=c, width=w)
    d.line(((cx + r * 0.55) * s, (cy + r * 0.55) * s, (cx + r + 2.2) * s, (cy + r + 2.2) * s), fill=c, width=int(2.4 * s))


def g_folder(d, s, c, cx, cy):
    d.rounded_rectangle(((cx - 7) * s, (cy - 4) * s, (cx + 7) * s, (cy + 6) * s), radius=1.5 * s, fill=c)
    d.rounded_rectangle(((cx - 7) * s, (cy - 6) * s, (cx - 1) * s, (cy - 2) * s), radius=1.2 * s, fill=c)


def g_pause(d, s, c, cx, cy, k=1.0):
    d.rectangle(((cx - 3 * k) * s, (cy - 3.5 * k) * s, (cx - 1 * k) * s, (cy + 3.5 * k) * s), fill=c)
    d.rectangle(((cx + 1 * k) * s, (cy - 3.5 * k) * s, (cx + 3 * k) * s, (cy + 3.5 * k) * s), fill=c)


def g_play(d, s, c, cx, cy, k=1.0):
    d.polygon([((cx - 2.5 * k) * s, (cy - 4 * k) * s), ((cx - 2.5 * k) * s, (cy + 4 * k) * s),
               ((cx + 4 * k) * s, cy * s)], fill=c)


# --- pieces of the windows ---------------------------------------------------------------

def bmp_mainbghead():
    # 7 x 23: left cap 3, stretched column 3, right cap 3. Top row and the outer columns
    # are the window's border; the cut-corner region trims the corners.
    w, h = 7, 23
    img = vgrad(w, h, HEAD_TOP, HEAD_BOT).convert("RGB")
    px = img.load()
    for x in range(w):
        px[x, 0] = WIN_BORDER
        px[x, 1] = lerp(HEAD_TOP, WHITE, 0.6)
    for y in range(h):
        px[0, y] = WIN_BORDER
        px[w - 1, y] = WIN_BORDER
    return img


def band_colour(y):
    """Colour of the body's top band at body row y (0 = right under the header)."""
    return lerp(BAND_TOP, BAND_BOT, min(1.0, y / 80.0))


def bmp_mainbgbody():
    # 15 x 92: top band 88 rows (logo and tab row), edges 7 wide, bottom 3 rows.
    w, h, a, b = 15, 92, 7, 88
    img = Image.new("RGB", (w, h), BG)
    px = img.load()
    for y in range(h):
        for x in range(w):
            if y <= 80:
                c = band_colour(y)
            elif y == 81:
                c = INNER_LINE
            elif y < b + 1 and (x < a - 1 or x > a + 1):
                c = SIDE
            else:
                c = BG
            if y > 81 and (x < a - 1 or x > a + 1):
                c = SIDE
            if y > 81 and (x == a - 1 or x == a + 1):
                c = INNER_LINE
            if y > 81 and x == a:
                c = BG
            if y == b + 1 and a - 1 <= x <= a + 1:
                c = INNER_LINE
            if y > b + 1 and a - 1 <= x <= a + 1:
                c = SIDE
            px[x, y] = c
    for y in range(h):
        px[0, y] = WIN_BORDER
        px[w - 1, y] = WIN_BORDER
    return img


def bmp_mainbgfoot():
    # 5 x 23: left cap 2, stretched column 2, right cap 2; bottom row is the border.
    w, h = 5, 23
    img = vgrad(w, h, FOOT_TOP, FOOT_BOT).convert("RGB")
    px = img.load()
    for x in range(w):
        px[x, 0] = INNER_LINE
        px[x, h - 1] = WIN_BORDER
    for y in range(h):
        px[0, y] = WIN_BORDER
        px[w - 1, y] = WIN_BORDER
    return img


def bmp_msgbox():
    # 11 x 37, left 5, top 32: the title band of a dialog, its sides and its bottom.
    w, h = 11, 37
    img = Image.new("RGB", (w, h), BG)
    top = vgrad(w, 31, (231, 240, 251), (212, 228, 246)).convert("RGB")
    img.paste(top, (0, 0))
    px = img.load()
    for x in range(w):
        px[x, 0] = WIN_BORDER
        px[x, 1] = lerp((231, 240, 251), WHITE, 0.6)
        px[x, 30] = INNER_LINE
        px[x, h - 1] = WIN_BORDER
    for y in range(h):
        px[0, y] = WIN_BORDER
        px[w - 1, y] = WIN_BORDER
    return img


def bmp_thin_frame():
    # 3 x 2, left 1, top 0: sides and bottom line of the message box body and footer.
    img = Image.new("RGB", (3, 2), BG)
    px = img.load()
    px[0, 0] = px[2, 0] = WIN_BORDER
    for x in range(3):
        px[x, 1] = WIN_BORDER
    return img


def bmp_tabmain():
    # 3 frames of 71 x 71 (normal, hover, current), masked over the body's band.
    w = h = 71
    under = Image.new("RGB", (w, h))
    for y in range(h):
        for x in range(w):
            under.putpixel((x, y), band_colour(y + 4))
    frames = [Image.new("RGB", (w, h), MAGENTA)]
    hover = gradient_rrect(w, h, 6, (255, 255, 255, 120), (255, 255, 255, 170), inset=1)
    frames.append(masked(hover, under))
    cur = gradient_rrect(w, h, 6, (255, 255, 255, 255), (242, 248, 255, 255), border=(120, 170, 225), inset=1)

    def accent(d, s, big):
        d.rounded_rectangle((14 * s, (h - 5) * s, (w - 14) * s, (h - 2) * s), radius=1.5 * s, fill=BLUE + (255,))
    cur.alpha_composite(smooth(w, h, accent))
    frames.append(masked(cur, under))
    out = Image.new("RGB", (w * 3, h))
    for i, f in enumerate(frames):
        out.paste(f, (i * w, 0))
    return out


def bmp_simple_frame(border, fill, size=3):
    img = Image.new("RGB", (size, size), fill)
    d = ImageDraw.Draw(img)
    d.rectangle((0, 0, size - 1, size - 1), outline=border)
    return img


def bmp_gradient_frame(w, h, top, bot, border, bottom_line=None):
    img = vgrad(w, h, top, bot).convert("RGB")
    d = ImageDraw.Draw(img)
    d.rectangle((0, 0, w - 1, h - 1), outline=border)
    if bottom_line:
        d.line((0, h - 1, w - 1, h - 1), fill=bottom_line)
    return img


def bmp_horz(w, h, top, bot, line_top=None, line_bottom=None, edge=None):
    img = vgrad(w, h, top, bot).convert("RGB")
    d = ImageDraw.Draw(img)
    if line_top:
        d.line((0, 0, w - 1, 0), fill=line_top)
    if line_bottom:
        d.line((0, h - 1, w - 1, h - 1), fill=line_bottom)
    if edge:
        d.line((0, 0, 0, h - 1), fill=edge)
        d.line((w - 1, 0, w - 1, h - 1), fill=edge)
    return img


def bmp_progress(h, top, bot, border):
    # 7 x h, left cap 3: a rounded track (masked corners).
    w = 7
    body = gradient_rrect(w, h, h // 2 - 1 if h > 8 else 3, top, bot, border=border)
    return masked(body, Image.new("RGB", (w, h), BG))


def bmp_tableft():
    # 4 frames of 5 x 31 (normal, hover, selected, disabled) for the left-hand tab rows.
    frames = []
    for top, bot, line in [(BG, BG, (226, 232, 240)), ((238, 245, 253), (228, 239, 252), (205, 220, 238)),
                           ((221, 236, 252), (205, 226, 250), (150, 190, 232)), ((244, 245, 247), (244, 245, 247), (226, 230, 236))]:
        frames.append(bmp_horz(5, 31, top, bot, line_bottom=line))
    out = Image.new("RGB", (20, 31))
    for i, f in enumerate(frames):
        out.paste(f, (i * 5, 0))
    d = ImageDraw.Draw(out)
    d.line((10, 0, 10, 30), fill=BLUE)  # the selected row's left accent
    d.line((11, 0, 11, 30), fill=BLUE)
    return out


def bmp_check():
    # 26 x 13: checked box at x 0, unchecked box at x 13.
    frames = []
    for checked in (True, False):
        def paint(d, s, big, checked=checked):
            if checked:
                d.rounded_rectangle((0, 0, 13 * s - 1, 13 * s - 1), radius=2.5 * s, fill=BLUE + (255,))
                g_check(d, s, WHITE + (255,), 6.5, 6.5, k=1.0, width=1.8)
            else:
                d.rounded_rectangle((0, 0, 13 * s - 1, 13 * s - 1), radius=2.5 * s, fill=WHITE + (255,),
                                    outline=(146, 170, 196, 255), width=s)
        frames.append(smooth(13, 13, paint))
    return flatten(strip(frames), WHITE)


def bmp_radio():
    frames = []
    for checked in (True, False):
        def paint(d, s, big, checked=checked):
            d.ellipse((0, 0, 13 * s - 1, 13 * s - 1), fill=WHITE + (255,),
                      outline=(BLUE if checked else (146, 170, 196)) + (255,), width=s)
            if checked:
                d.ellipse((3.5 * s, 3.5 * s, 9.5 * s, 9.5 * s), fill=BLUE + (255,))
        frames.append(smooth(13, 13, paint))
    return flatten(strip(frames), WHITE)


def bmp_list_arrow(up):
    # 4 frames of 134 x 20: normal, hot, pressed, disabled.
    frames = []
    looks = [((246, 249, 252), (234, 240, 247), GLYPH), ((232, 242, 253), (214, 231, 250), BLUE_D),
             ((206, 224, 246), (196, 216, 242), BLUE_D), ((246, 247, 249), (240, 242, 245), (196, 202, 210))]
    for top, bot, gc in looks:
        f = vgrad(134, 20, top, bot)
        d = ImageDraw.Draw(f)
        d.line((0, 19 if up else 0, 133, 19 if up else 0), fill=INNER_LINE)

        def paint(dd, s, big, gc=gc):
            cx, cy = 67, 10
            if up:
                pts = [((cx - 5) * s, (cy + 2.5) * s), (cx * s, (cy - 2.5) * s), ((cx + 5) * s, (cy + 2.5) * s)]
            else:
                pts = [((cx - 5) * s, (cy - 2.5) * s), (cx * s, (cy + 2.5) * s), ((cx + 5) * s, (cy - 2.5) * s)]
            dd.line(pts, fill=gc + (255,), width=int(1.8 * s), joint="curve")
        f.alpha_composite(smooth(134, 20, paint))
        frames.append(f)
    return strip(frames).convert("RGB")


def bmp_sort_arrow(up):
    img = Image.new("RGBA", (9, 6), (0, 0, 0, 0))

    def paint(d, s, big):
        if up:
            d.polygon([(0.5 * s, 5.5 * s), (4.5 * s, 0.5 * s), (8.5 * s, 5.5 * s)], fill=GREY_D + (255,))
        else:
            d.polygon([(0.5 * s, 0.5 * s), (4.5 * s, 5.5 * s), (8.5 * s, 0.5 * s)], fill=GREY_D + (255,))
    img.alpha_composite(smooth(9, 6, paint))
    return masked(img, vgrad(9, 6, (246, 249, 252), (234, 240, 247)))


def bmp_triangle(colour):
    # 12 x 6 pointer under a selected option, masked.
    def paint(d, s, big):
        d.polygon([(0, 6 * s), (6 * s, 0), (12 * s, 6 * s)], fill=colour + (255,))
    return masked(smooth(12, 6, paint), Image.new("RGB", (12, 6), BG))


def bmp_icondetail():
    # 36 x 36 rounded frame around a 32 x 32 item icon, centre masked out.
    def paint(d, s, big):
        d.rounded_rectangle((0, 0, 36 * s - 1, 36 * s - 1), radius=6 * s, fill=WHITE + (255,),
                            outline=(205, 218, 232, 255), width=s)
    img = smooth(36, 36, paint)
    out = masked(img, Image.new("RGB", (36, 36), (252, 253, 254)))
    ImageDraw.Draw(out).rectangle((2, 2, 33, 33), fill=MAGENTA)
    return out


def bmp_tab_splitter():
    img = Image.new("RGB", (2, 24), MAGENTA)
    for y in range(24):
        t = 1 - abs(y - 11.5) / 12
        img.putpixel((0, y), lerp(BAND_BOT, (170, 196, 224), t))
        img.putpixel((1, y), lerp(BAND_BOT, WHITE, t))
    return img


def status_icon(kind, size=16):
    """The small round status icons: info, error, success, warning, tip, question."""
    def paint(d, s, big):
        c = size / 2
        if kind == "warning":
            d.polygon([(c * s, 1 * s), ((size - 0.5) * s, (size - 1.5) * s), (0.5 * s, (size - 1.5) * s)],
                      fill=ORANGE + (255,))
            d.rounded_rectangle(((c - 1) * s, 5 * s, (c + 1) * s, 10 * s), radius=0.8 * s, fill=WHITE + (255,))
            d.ellipse(((c - 1) * s, 11 * s, (c + 1) * s, 13 * s), fill=WHITE + (255,))
            return
        if kind == "tip":
            d.ellipse((3 * s, 1 * s, 13 * s, 11 * s), fill=(255, 196, 40, 255))
            d.rectangle((5.5 * s, 9 * s, 10.5 * s, 12 * s), fill=(255, 196, 40, 255))
            d.rectangle((5.5 * s, 12.6 * s, 10.5 * s, 13.8 * s), fill=GREY_D + (255,))
            d.rectangle((6.5 * s, 14.3 * s, 9.5 * s, 15.3 * s), fill=GREY_D + (255,))
            d.ellipse((5 * s, 3 * s, 8 * s, 6 * s), fill=(255, 240, 190, 255))
            return
        fill = {"info": BLUE, "error": RED, "success": GREEN, "question": BLUE_L}[kind]
        d.ellipse((0.5 * s, 0.5 * s, (size - 0.5) * s, (size - 0.5) * s), fill=fill + (255,))
        w = WHITE + (255,)
        if kind == "info":
            d.ellipse(((c - 1.1) * s, 3.2 * s, (c + 1.1) * s, 5.4 * s), fill=w)
            d.rounded_rectangle(((c - 1) * s, 6.5 * s, (c + 1) * s, 12.5 * s), radius=0.6 * s, fill=w)
        elif kind == "error":
            g_close(d, s, w, c, c, r=3.3)
        elif kind == "success":
            g_check(d, s, w, c, c + 0.3, k=0.95, width=2.0)
        elif kind == "question":
            d.arc(((c - 3) * s, 3 * s, (c + 3) * s, 9 * s), 180, 90, fill=w, width=int(1.8 * s))
            d.rectangle(((c - 0.9) * s, 8.5 * s, (c + 0.9) * s, 10.5 * s), fill=w)
            d.ellipse(((c - 1.1) * s, 11.3 * s, (c + 1.1) * s, 13.5 * s), fill=w)
    return smooth(size, size, paint)


def spinner(colour, frames=8, size=16):
    out = []
    for f in range(frames):
        def paint(d, s, big, f=f):
            c = size / 2
            for i in range(8):
                a = 2 * math.pi * i / 8 - math.pi / 2
                age = (f - i) % 8
                alpha = int(255 * max(0.18, 1 - age / 7.0))
                r = 1.9 - 0.08 * age
                x, y = c + 5.4 * math.cos(a), c + 5.4 * math.sin(a)
                d.ellipse(((x - r) * s, (y - r) * s, (x + r) * s, (y + r) * s), fill=colour + (alpha,))
        out.append(smooth(size, size, paint))
    return strip(out)


def caption_button(w, h, painter, close=False):
    """4 frames: normal, hover, pushed, disabled."""
    frames = []
    looks = [(None, GLYPH), ((255, 255, 255, 150), BLUE_D), ((190, 214, 240, 220), BLUE_D), (None, (186, 196, 208))]
    if close:
        looks = [(None, GLYPH), (RED + (255,), WHITE), (RED_D + (255,), WHITE), (None, (186, 196, 208))]
    for bgc, gc in looks:
        def paint(d, s, big, bgc=bgc, gc=gc):
            if bgc:
                d.rectangle((0, 0, w * s, h * s), fill=bgc)
            painter(d, s, gc + (255,), w / 2, h / 2 + 0.5)
        frames.append(smooth(w, h, paint))
    return strip(frames)


def small_button(w, h, painter, colour=GLYPH, hover=BLUE, ring=True):
    """4 frames of a round-cornered icon button: normal, hover, pushed, disabled."""
    frames = []
    looks = [(None, colour), ((228, 239, 252, 255), hover), ((206, 224, 246, 255), BLUE_D), (None, (196, 202, 210))]
    for bgc, gc in looks:
        def paint(d, s, big, bgc=bgc, gc=gc):
            if bgc and ring:
                d.rounded_rectangle((0, 0, w * s - 1, h * s - 1), radius=4 * s, fill=bgc,
                                    outline=(170, 200, 232, 255), width=s)
            painter(d, s, gc + (255,), w / 2, h / 2)
        frames.append(smooth(w, h, paint))
    return strip(frames)


# --- contrast --------------------------------------------------------------------------
# White captions need 4.5:1 against every face pixel behind them (small text, read at a
# glance: at less, thin strokes such as those of 中 blur into other characters).
MIN_CAPTION_CONTRAST = 4.5


def luminance(c):
    def channel(v):
        v /= 255
        return v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4
    return 0.2126 * channel(c[0]) + 0.7152 * channel(c[1]) + 0.0722 * channel(c[2])


def contrast(a, b):
    la, lb = luminance(a), luminance(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


def for_white_text(colour, ratio):
    """`colour` darkened, hue kept, until white on it reaches `ratio`:1."""
    c = tuple(colour[:3])
    while contrast(WHITE, c) < ratio:
        c = tuple(int(v * 0.98) for v in c)
    return c


def caption_contrast(face, fg, fnt, text):
    """The lowest contrast of `fg` against the face pixels under the caption's box."""
    w, h = face.size
    l, t, r, b = ImageDraw.Draw(face).textbbox((0, 0), text, font=fnt)
    top = max(1, (h - (b - t)) // 2 - 1)
    bottom = min(h - 1, top + (b - t) + 3)
    px = face.load()
    return min(contrast(fg, px[x, y]) for y in range(top, bottom) for x in range(2, w - 2) if px[x, y][3] == 255)


def label_button(w, h, text, top, bot, border, fg=WHITE, size=12, r=4, shadow=True):
    img = gradient_rrect(w, h, r, top, bot, border=border)
    # a soft highlight on the upper half, fainter under white captions
    a0, a1 = (28, 0) if fg == WHITE else (70, 10)
    hl = gradient_rrect(w, h // 2, r, (255, 255, 255, a0), (255, 255, 255, a1), inset=1)
    img.alpha_composite(hl, (0, 0))
    fnt = fitting_font(text, w - 8, size)
    if text and fg == WHITE:
        worst = caption_contrast(img, fg, fnt, text)
        if worst < MIN_CAPTION_CONTRAST:
            raise SystemExit("make_images.py: caption %r reaches only %.2f:1 on its face" % (text, worst))
    sh = lerp(border, (0, 0, 0), 0.3) + (90,) if shadow and fg == WHITE else None
    return text_center(img, text, fnt, fg, dy=0, shadow=sh)


def white_caption_faces(base, base_d, base_l):
    """(top, bottom, border) of the normal, hover and pushed faces under a white caption:
    the colour's hue, dark enough for the caption, hover a little lighter, pushed darker."""
    return [
        (for_white_text(base_l, 5.4), for_white_text(base, 5.8), for_white_text(base_d, 7.5)),
        (for_white_text(base_l, 5.0), for_white_text(base, 5.4), for_white_text(base_d, 7.5)),
        (for_white_text(base, 6.2), for_white_text(base_d, 6.8), for_white_text(base_d, 9.0)),
    ]


def states3(w, h, text, base, base_d, base_l, fg=WHITE, size=12, texts=None):
    """normal, hover, pushed frames of a coloured button, side by side."""
    t = texts or [text, text, text]
    return strip([label_button(w, h, t[i], *face, fg, size)
                  for i, face in enumerate(white_caption_faces(base, base_d, base_l))])


def states4(w, h, text, base, base_d, base_l, fg=WHITE, size=12):
    return strip([label_button(w, h, text, *face, fg, size) for face in white_caption_faces(base, base_d, base_l)] + [
        label_button(w, h, text, (232, 235, 239), (218, 222, 228), (196, 202, 210), (160, 166, 174), size),
    ])


def outline_states(w, h, text, fg, border, hover_fg, hover_bg, n=3, size=12):
    frames = [
        label_button(w, h, text, (255, 255, 255), (241, 244, 248), border, fg, size),
        label_button(w, h, text, hover_bg, lerp(hover_bg, (0, 0, 0), 0.04), hover_fg, hover_fg, size),
        label_button(w, h, text, lerp(hover_bg, (0, 0, 0), 0.06), lerp(hover_bg, (0, 0, 0), 0.1), hover_fg, hover_fg, size),
    ]
    if n == 4:
        frames.append(label_button(w, h, text, (244, 245, 247), (236, 238, 241), (214, 218, 224), (170, 176, 184), size))
    return strip(frames)


def fitting_font(text, width, size):
    """The Japanese font at `size`, or smaller until `text` fits into `width`."""
    probe = ImageDraw.Draw(Image.new("RGB", (1, 1)))
    while size > 8 and probe.textlength(text, font=jp(size)) > width:
        size -= 1
    return jp(size)


def badge(text, colour, w=45, h=16):
    colour = for_white_text(colour, MIN_CAPTION_CONTRAST + 0.3)
    img = gradient_rrect(w, h, 3, for_white_text(lerp(colour, WHITE, 0.12), MIN_CAPTION_CONTRAST + 0.1), colour,
                         border=lerp(colour, (0, 0, 0), 0.15))
    return text_center(img, text, fitting_font(text, w - 6, 10), WHITE)


def round_icon_button(painter, colour, size=16):
    def paint(d, s, big):
        d.ellipse((0.5 * s, 0.5 * s, (size - 0.5) * s, (size - 0.5) * s), fill=colour + (255,))
        painter(d, s, WHITE + (255,), size / 2, size / 2)
    return smooth(size, size, paint)


def app_tile(size, top, bot, painter, radius=None):
    """A rounded, colourful square with a white glyph (tab and kind icons)."""
    def paint(d, s, big):
        mask = Image.new("L", big.size, 0)
        ImageDraw.Draw(mask).rounded_rectangle((0, 0, size * s - 1, size * s - 1),
                                               radius=(radius or size * 0.24) * s, fill=255)
        big.paste(vgrad(big.size[0], big.size[1], top, bot), (0, 0), mask)
        painter(d, s, WHITE + (255,), size)
    return smooth(size, size, paint)


def glyph_grid(d, s, c, n):
    k = n / 40.0
    for i in range(2):
        for j in range(2):
            x0, y0 = (9 + i * 12) * k, (9 + j * 12) * k
            d.rounded_rectangle((x0 * s, y0 * s, (x0 + 9 * k) * s, (y0 + 9 * k) * s), radius=2.2 * k * s, fill=c)


def glyph_bag(d, s, c, n):
    k = n / 40.0
    d.rounded_rectangle((9 * k * s, 14 * k * s, 31 * k * s, 32 * k * s), radius=3 * k * s, fill=c)
    d.arc((14 * k * s, 7 * k * s, 26 * k * s, 20 * k * s), 180, 360, fill=c, width=int(2.6 * k * s))


def glyph_update(d, s, c, n):
    k = n / 40.0
    cx = cy = 20 * k
    r = 10 * k
    w = int(3.0 * k * s)
    d.arc(((cx - r) * s, (cy - r) * s, (cx + r) * s, (cy + r) * s), 200, 340, fill=c, width=w)
    d.arc(((cx - r) * s, (cy - r) * s, (cx + r) * s, (cy + r) * s), 20, 160, fill=c, width=w)
    for ang, sign in ((340, 1), (160, -1)):
        a = math.radians(ang)
        tx, ty = cx + r * math.cos(a), cy + r * math.sin(a)
        d.polygon([((tx - 4.5 * k) * s, (ty - sign * 0.5 * k) * s), ((tx + 4.5 * k) * s, (ty - sign * 0.5 * k) * s),
                   (tx * s, (ty + sign * 5 * k) * s)], fill=c)


def glyph_setup(d, s, c, n):
    k = n / 40.0
    d.rounded_rectangle((9 * k * s, 20 * k * s, 31 * k * s, 31 * k * s), radius=2.5 * k * s, fill=c)
    g_arrow_down(d, s, c, 20 * k, 12 * k, k=1.2 * k)


def glyph_flash(d, s, c, n):
    k = n / 40.0
    d.polygon([(23 * k * s, 6 * k * s), (11 * k * s, 22 * k * s), (19 * k * s, 22 * k * s),
               (16 * k * s, 34 * k * s), (29 * k * s, 17 * k * s), (21 * k * s, 17 * k * s)], fill=c)


def glyph_cloud(d, s, c, n):
    k = n / 40.0
    d.ellipse((8 * k * s, 17 * k * s, 20 * k * s, 29 * k * s), fill=c)
    d.ellipse((14 * k * s, 11 * k * s, 28 * k * s, 25 * k * s), fill=c)
    d.ellipse((22 * k * s, 17 * k * s, 33 * k * s, 28 * k * s), fill=c)
    d.rectangle((14 * k * s, 22 * k * s, 27 * k * s, 29 * k * s), fill=c)


def logomodule():
    # 3 sub-images 51 x 46: the icons of the tabs "マイソフト", "モール", "アップデート".
    tiles = [
        app_tile(40, (96, 165, 236), (37, 110, 200), glyph_grid),
        app_tile(40, (255, 176, 64), (240, 112, 20), glyph_bag),
        app_tile(40, (86, 196, 113), (33, 140, 70), glyph_update),
    ]
    frames = []
    for t in tiles:
        f = Image.new("RGBA", (51, 46), (0, 0, 0, 0))
        sh = Image.new("RGBA", (40, 40), (0, 0, 0, 0))
        ImageDraw.Draw(sh).rounded_rectangle((0, 0, 39, 39), radius=10, fill=(30, 70, 120, 40))
        f.alpha_composite(sh, (6, 4))
        f.alpha_composite(t, (5, 2))
        frames.append(f)
    return strip(frames)


def wareloom_mark(size):
    def paint(d, s, big, n=size):
        k = n / 48.0
        mask = Image.new("L", big.size, 0)
        ImageDraw.Draw(mask).rounded_rectangle((0, 0, n * s - 1, n * s - 1), radius=11 * k * s, fill=255)
        big.paste(vgrad(big.size[0], big.size[1], (80, 160, 240), (24, 92, 180)), (0, 0), mask)
        # a woven "W": two threads over and under
        w = int(5.2 * k * s)
        pts = [(10, 14), (17, 35), (24, 20), (31, 35), (38, 14)]
        d.line([(x * k * s, y * k * s) for x, y in pts], fill=(255, 255, 255, 255), width=w, joint="curve")
        d.line([(8 * k * s, 25 * k * s), (40 * k * s, 25 * k * s)], fill=(255, 196, 60, 230), width=int(2.6 * k * s))
        d.line([(x * k * s, y * k * s) for x, y in pts[1:4]], fill=(255, 255, 255, 255), width=w, joint="curve")
    return smooth(size, size, paint)


def wareloom_logo():
    img = Image.new("RGBA", (230, 72), (0, 0, 0, 0))
    img.alpha_composite(wareloom_mark(48), (4, 12))
    d = ImageDraw.Draw(img)
    d.text((60, 12), "Wareloom", font=latin_bold(25), fill=(27, 78, 150))
    d.text((62, 44), "ソフトウェアストア", font=jp(13), fill=(80, 110, 150))
    return img


def illustration(kind, step):
    """48 x 48 pictures of the wait panel: a box being installed or removed."""
    def paint(d, s, big):
        # the box
        d.polygon([(8 * s, 20 * s), (24 * s, 13 * s), (40 * s, 20 * s), (24 * s, 27 * s)], fill=(255, 214, 150, 255))
        d.polygon([(8 * s, 20 * s), (24 * s, 27 * s), (24 * s, 44 * s), (8 * s, 37 * s)], fill=(236, 170, 90, 255))
        d.polygon([(40 * s, 20 * s), (24 * s, 27 * s), (24 * s, 44 * s), (40 * s, 37 * s)], fill=(214, 140, 64, 255))
        if kind == "install":
            c = (BLUE, GREEN, GREEN)[step]
            if step == 0:
                g_arrow_down(d, s, c + (255,), 24, 8, k=1.1)
            elif step == 1:
                g_gear(d, s, BLUE + (255,), 36, 10, r=7, hole=(255, 255, 255, 255))
            else:
                d.ellipse((28 * s, 0, 46 * s, 18 * s), fill=GREEN + (255,))
                g_check(d, s, WHITE + (255,), 37, 9, k=1.1, width=2.4)
        else:
            if step == 0:
                g_arrow_up(d, s, ORANGE + (255,), 24, 7, k=1.1)
            elif step == 1:
                d.ellipse((28 * s, 0, 46 * s, 18 * s), fill=ORANGE + (255,))
                d.rectangle((32 * s, 8 * s, 42 * s, 10.5 * s), fill=WHITE + (255,))
            else:
                d.ellipse((28 * s, 0, 46 * s, 18 * s), fill=GREEN + (255,))
                g_check(d, s, WHITE + (255,), 37, 9, k=1.1, width=2.4)
    return smooth(48, 48, paint)


def pill(w, h, colour):
    def paint(d, s, big):
        d.rounded_rectangle((0, 0, w * s - 1, h * s - 1), radius=h / 2 * s, fill=colour + (255,),
                            outline=WHITE + (255,), width=s)
    return smooth(w, h, paint)


def star_strip():
    frames = []
    for fillpart in (0, 0.5, 1):
        def paint(d, s, big, fillpart=fillpart):
            pts = []
            for i in range(10):
                a = -math.pi / 2 + i * math.pi / 5
                r = 6.6 if i % 2 == 0 else 2.8
                pts.append(((7 + r * math.cos(a)) * s, (7.2 + r * math.sin(a)) * s))
            d.polygon(pts, fill=(222, 226, 232, 255))
            if fillpart:
                layer = Image.new("RGBA", big.size, (0, 0, 0, 0))
                ImageDraw.Draw(layer).polygon(pts, fill=(255, 178, 0, 255))
                cut = int(14 * s * fillpart)
                big.alpha_composite(layer.crop((0, 0, cut, big.size[1])), (0, 0))
        frames.append(smooth(14, 14, paint))
    return strip(frames)


def broom_icon():
    def paint(d, s, big):
        d.ellipse((1 * s, 1 * s, 31 * s, 31 * s), fill=(86, 196, 113, 255))
        d.line((21 * s, 6 * s, 14 * s, 17 * s), fill=WHITE + (255,), width=int(2.6 * s))
        d.polygon([(9 * s, 15 * s), (19 * s, 21 * s), (14 * s, 27 * s), (6 * s, 23 * s)], fill=WHITE + (255,))
    return smooth(32, 32, paint)


def ignore_icon():
    def paint(d, s, big):
        c = GREY_D + (255,)
        d.pieslice((3 * s, 2 * s, 13 * s, 12 * s), 180, 360, fill=c)
        d.rectangle((3 * s, 7 * s, 13 * s, 11.5 * s), fill=c)
        d.rectangle((2 * s, 11 * s, 14 * s, 12.5 * s), fill=c)
        d.ellipse((6.5 * s, 12.5 * s, 9.5 * s, 15 * s), fill=c)
        d.line((2 * s, 14.5 * s, 14.5 * s, 1.5 * s), fill=RED + (255,), width=int(1.8 * s))
    return smooth(16, 16, paint)


def onekey_icon(colours):
    def paint(d, s, big):
        mask = Image.new("L", big.size, 0)
        ImageDraw.Draw(mask).rounded_rectangle((0, 0, 32 * s - 1, 32 * s - 1), radius=8 * s, fill=255)
        big.paste(vgrad(big.size[0], big.size[1], colours[0], colours[1]), (0, 0), mask)
        g_arrow_down(d, s, WHITE + (255,), 16, 12, k=1.2)
        d.rectangle((8 * s, 22 * s, 24 * s, 24.5 * s), fill=WHITE + (255,))
    return smooth(32, 32, paint)


def kind_icons():
    # 3 sub-images 16 x 16 for the item kinds: setup program, flash game, virtual item.
    return strip([
        app_tile(16, (96, 165, 236), (37, 110, 200), glyph_setup, radius=4),
        app_tile(16, (255, 176, 64), (240, 112, 20), glyph_flash, radius=4),
        app_tile(16, (160, 120, 230), (110, 70, 200), glyph_cloud, radius=4),
    ])


def category_icons():
    # 12 sub-images 16 x 16 for the category rows, in the category list's order.
    hues = [(42, 123, 212), (46, 163, 80), (255, 138, 0), (232, 72, 59), (140, 90, 220), (0, 160, 180),
            (220, 80, 150), (120, 140, 60), (90, 110, 140), (200, 150, 0), (60, 90, 200), (150, 150, 150)]
    frames = []
    for i, h in enumerate(hues):
        def paint(d, s, big, i=i, h=h):
            d.rounded_rectangle((0.5 * s, 0.5 * s, 15.5 * s, 15.5 * s), radius=4 * s, fill=h + (255,))
            w = WHITE + (255,)
            c = 8
            shape = i % 6
            if shape == 0:
                d.ellipse((4 * s, 4 * s, 12 * s, 12 * s), outline=w, width=int(1.6 * s))
            elif shape == 1:
                d.rectangle((4 * s, 4 * s, 12 * s, 12 * s), outline=w, width=int(1.6 * s))
            elif shape == 2:
                d.polygon([(c * s, 3.5 * s), (12.5 * s, 12 * s), (3.5 * s, 12 * s)], outline=w, width=int(1.6 * s))
            elif shape == 3:
                g_play(d, s, w, c, c, k=0.9)
            elif shape == 4:
                g_gear(d, s, w, c, c, r=5, hole=h + (255,))
            else:
                g_check(d, s, w, c, c, k=0.8, width=1.8)
        frames.append(smooth(16, 16, paint))
    return strip(frames)


def default_soft_icon():
    return app_tile(32, (150, 170, 196), (100, 122, 150), glyph_setup, radius=7)


def window_icon():
    return [wareloom_mark(n) for n in (16, 32, 48)]


# --- the catalogue -------------------------------------------------------------------------
def build():
    bmp, png = {}, {}
    # window frame pieces
    bmp[1] = bmp_mainbghead()
    bmp[2] = bmp_mainbgbody()
    bmp[3] = bmp_mainbgfoot()
    bmp[4] = bmp_msgbox()
    bmp[5] = bmp_tabmain()
    bmp[29] = bmp_thin_frame()
    # plain panels (imgframe, edges 1 pixel)
    bmp[30] = bmp_simple_frame((201, 217, 234), BG)            # panel
    bmp[31] = bmp_simple_frame((213, 223, 234), WHITE)         # panelwhite
    bmp[32] = bmp_simple_frame((226, 232, 240), WHITE)         # panelffffff
    bmp[33] = bmp_simple_frame(BG, BG)                         # panelclear
    bmp[34] = bmp_gradient_frame(3, 42, (246, 250, 254), (235, 243, 252), INNER_LINE)   # softtopbk
    bmp[35] = bmp_gradient_frame(3, 31, (242, 247, 253), (230, 239, 250), INNER_LINE)   # softtoptabbg
    bmp[36] = bmp_gradient_frame(3, 34, (240, 245, 250), (230, 237, 245), INNER_LINE)   # softbottombk
    bmp[37] = bmp_simple_frame((222, 230, 240), (252, 253, 254))                        # downdetail
    bmp[38] = bmp_simple_frame(BG, BG)                                                  # clear_bk
    bmp[39] = bmp_msgbox()                                                              # shelvant_uninstall_dlg_bg
    bmp[40] = bmp_simple_frame((240, 200, 140), (255, 249, 238))                        # panelrundelay
    bmp[41] = bmp_simple_frame(INNER_LINE, BG)                                          # softdlgbody
    # horizontal strips (imghorzex)
    bmp[50] = bmp_horz(3, 25, (250, 252, 254), (236, 242, 248), line_bottom=INNER_LINE)           # listheaderbg
    bmp[51] = bmp_tableft()                                                                       # tableft
    bmp[52] = bmp_horz(3, 50, (252, 253, 254), (244, 248, 252), line_bottom=(222, 230, 240))      # detail_header
    bmp[53] = bmp_horz(5, 32, (231, 240, 251), (212, 228, 246), line_top=WIN_BORDER, edge=WIN_BORDER)  # softdlghead
    bmp[54] = bmp_horz(5, 40, (244, 247, 251), (232, 238, 245), line_top=INNER_LINE, edge=WIN_BORDER)  # softdlgfoot
    bmp[55] = bmp_horz(5, 60, (232, 242, 253), (250, 252, 254), line_bottom=INNER_LINE)           # softonektopbg
    bmp[56] = bmp_horz(5, 40, (255, 255, 255), (244, 248, 252), line_top=(222, 230, 240), line_bottom=(222, 230, 240))  # onekeyseldirbg
    bmp[57] = bmp_horz(5, 40, (240, 250, 243), (226, 244, 232), line_top=(190, 226, 200), line_bottom=(190, 226, 200))  # onekeyinstingbg
    bmp[108] = bmp_progress(14, (236, 240, 245), (248, 250, 252), (176, 190, 206))                 # progressbg
    bmp[109] = bmp_progress(10, GREEN_L, GREEN, GREEN_D)                                           # progresspos
    # small masked bitmaps (imglst)
    bmp[60] = bmp_tab_splitter()
    bmp[61] = bmp_icondetail()
    bmp[62] = bmp_sort_arrow(True)
    bmp[63] = bmp_sort_arrow(False)
    bmp[64] = masked(strip([status_icon("success"), status_icon("error")]), Image.new("RGB", (32, 16), BG))  # uni_sweep_result
    bmp[65] = bmp_triangle((232, 242, 253))
    bmp[66] = bmp_triangle((230, 246, 235))
    # owner-drawn lists
    bmp[211] = bmp_check()
    bmp[212] = bmp_radio()
    bmp[215] = bmp_list_arrow(True)
    bmp[216] = bmp_list_arrow(False)

    # caption buttons, 4 frames each
    png[44] = caption_button(43, 23, lambda d, s, c, x, y: g_close(d, s, c, x, y, 4.2), close=True)
    png[46] = caption_button(30, 23, g_max)
    png[47] = caption_button(32, 23, g_min)
    png[48] = caption_button(30, 23, g_restore)
    png[61] = logomodule()
    png[62] = wareloom_logo()
    png[63] = strip([status_icon(k) for k in ("info", "error", "success", "warning", "tip", "question")])
    png[64] = small_button(12, 12, lambda d, s, c, x, y: d.line(((x - 2) * s, (y - 3.5) * s, (x + 1.8) * s, y * s, (x - 2) * s, (y + 3.5) * s), fill=c, width=int(1.8 * s), joint="curve"), ring=False)  # arrow
    png[65] = small_button(22, 22, g_folder, colour=(226, 170, 60), hover=(240, 150, 20))   # selectfolder
    png[66] = small_button(22, 22, lambda d, s, c, x, y: g_gear(d, s, c, x, y, 7.0))       # settingshelvant
    png[67] = small_button(22, 22, g_refresh)                                                # refrshshelvant
    png[68] = strip([                                                                        # queryshelvant
        label_button(32, 24, "", BLUE_L, BLUE, BLUE_D), label_button(32, 24, "", lerp(BLUE_L, WHITE, 0.25), lerp(BLUE, WHITE, 0.15), BLUE_D),
        label_button(32, 24, "", BLUE, BLUE_D, BLUE_D), label_button(32, 24, "", (232, 235, 239), (218, 222, 228), (196, 202, 210))])
    glass = strip([glyph_image((32, 24), lambda d, s, c: g_search(d, s, c, 16.5, 12.5), WHITE)] * 3 +
                  [glyph_image((32, 24), lambda d, s, c: g_search(d, s, c, 16.5, 12.5), (170, 176, 184))])
    png[68].alpha_composite(glass)
    png[70] = states4(120, 34, "今すぐインストール", GREEN, GREEN_D, GREEN_L, size=13)       # btndetailsetup
    png[71] = states4(120, 34, "インストール", (52, 170, 150), (30, 130, 112), (90, 200, 180), size=13)  # btndetaildownloaded
    png[72] = states4(120, 34, "一括インストール", ORANGE, ORANGE_D, ORANGE_L, size=13)       # btnonekey
    png[73] = states4(120, 34, "ダウンロード", BLUE, BLUE_D, BLUE_L, size=13)                 # btndetaildown
    png[74] = states4(120, 34, "ダウンロード中止", (150, 160, 172), (110, 120, 134), (186, 194, 204), size=13)  # btndetailundown
    png[75] = outline_states(110, 24, "< 検索結果に戻る", GLYPH, (190, 204, 220), BLUE_D, (232, 242, 253), n=4)  # btnbackquery
    png[76] = outline_states(70, 24, "< 戻る", GLYPH, (190, 204, 220), BLUE_D, (232, 242, 253), n=4)           # btnbackdetail
    png[77] = bmp_tab_splitter().convert("RGBA")                                             # splitdetail
    px = png[77].load()
    for y in range(png[77].size[1]):
        for x in range(png[77].size[0]):
            if px[x, y][:3] == MAGENTA:
                px[x, y] = (0, 0, 0, 0)
    png[78] = states4(120, 34, "アップデート", ORANGE, ORANGE_D, ORANGE_L, size=13)           # btndetailupdate
    png[79] = outline_states(105, 25, "アンインストール", GLYPH, (190, 204, 220), RED_D, (253, 236, 234), n=4)  # uninstall_btn
    png[80] = broom_icon()                                                                   # powersweep_ico
    png[81] = spinner(BLUE)                                                                  # loadinfotip
    png[82] = spinner((196, 120, 40))                                                        # loadinfotip_brown
    for i in range(3):
        png[83 + i] = illustration("install", i)
        png[86 + i] = illustration("uninstall", i)
    png[89] = pill(20, 13, RED)                                                              # updatenum
    png[90] = status_icon("info")
    png[91] = status_icon("error")
    png[92] = small_button(16, 16, g_pause, ring=False)
    png[93] = small_button(16, 16, g_play, ring=False)
    png[94] = small_button(16, 16, lambda d, s, c, x, y: g_close(d, s, c, x, y, 3.6), hover=RED, ring=False)
    png[95] = ignore_icon()
    png[96] = star_strip()
    png[97] = onekey_icon(((255, 176, 64), (240, 112, 20)))
    png[98] = onekey_icon(((86, 196, 113), (33, 140, 70)))
    png[99] = category_icons()
    png[100] = kind_icons()

    # owner-drawn lists: 3 frames (normal, hover, pressed) of 105 x 25
    png[8008] = states3(105, 25, "インストール", GREEN, GREEN_D, GREEN_L)
    png[8007] = strip([outline_states(105, 25, "インストール済", GREEN_D, (170, 210, 180), GREEN_D, (236, 248, 240)).crop((0, 0, 105, 25)),
                       states3(105, 25, "再インストール", BLUE, BLUE_D, BLUE_L).crop((105, 0, 315, 25))])
    png[8030] = states3(105, 25, "アップデート", ORANGE, ORANGE_D, ORANGE_L)
    png[8047] = strip([outline_states(105, 25, "ダウンロード済", BLUE_D, (176, 200, 230), BLUE_D, (232, 242, 253)).crop((0, 0, 105, 25)),
                       states3(105, 25, "再インストール", BLUE, BLUE_D, BLUE_L).crop((105, 0, 315, 25))])
    png[18] = outline_states(105, 25, "アンインストール", GLYPH, (190, 204, 220), RED_D, (253, 236, 234))
    png[20] = outline_states(65, 25, "削除済み", (160, 166, 174), (214, 218, 224), (150, 156, 164), (244, 245, 247))
    png[8044] = badge("有料", ORANGE_D)
    png[8045] = badge("ポータブル", (52, 150, 170))
    png[8046] = badge("バンドル", (140, 100, 210))
    png[8005] = round_icon_button(lambda d, s, c, x, y: g_pause(d, s, c, x, y, 0.9), BLUE)
    png[8006] = round_icon_button(lambda d, s, c, x, y: g_play(d, s, c, x + 0.6, y, 0.9), GREEN)
    png[8010] = round_icon_button(lambda d, s, c, x, y: g_close(d, s, c, x, y, 3.2), (160, 170, 182))
    png[8011] = strip([gradient_rrect(6, 8, 3, (222, 228, 236), (238, 242, 247), border=(190, 200, 212))]).crop((0, 0, 6, 8))
    png[8011] = Image.merge("RGBA", png[8011].split()).crop((0, 0, 6, 8))
    png[8011] = strip([png[8011].crop((0, 0, 1, 8)), png[8011].crop((3, 0, 4, 8)), png[8011].crop((5, 0, 6, 8))])
    fill = gradient_rrect(6, 8, 3, GREEN_L, GREEN, border=GREEN_D)
    png[8012] = strip([fill.crop((0, 0, 1, 8)), fill.crop((3, 0, 4, 8)), fill.crop((5, 0, 6, 8))])
    png[8038] = gradient_rrect(25, 25, 5, BLUE_L, BLUE, border=BLUE_D)
    png[8029] = smooth(8, 8, lambda d, s, big: d.ellipse((0, 0, 8 * s - 1, 8 * s - 1), fill=(3, 128, 2, 255)))
    png[43] = smooth(8, 8, lambda d, s, big: d.ellipse((0, 0, 8 * s - 1, 8 * s - 1), fill=(52, 98, 163, 255)))
    return bmp, png


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: make_images.py OUTDIR")
    out = sys.argv[1]
    for sub in ("bmp", "png", "ico", "icon"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    bmp, png = build()
    for i, img in bmp.items():
        img.convert("RGB").save(os.path.join(out, "bmp", "%d.bmp" % i))
    for i, img in png.items():
        img.save(os.path.join(out, "png", "%d.png" % i), optimize=True)
    icons = window_icon()
    icons[2].save(os.path.join(out, "ico", "100.ico"), sizes=[(48, 48), (32, 32), (16, 16)])
    icons[1].save(os.path.join(out, "ico", "101.ico"), sizes=[(16, 16), (32, 32)])
    default_soft_icon().save(os.path.join(out, "icon", "soft.png"))
    # The resource script includes this list, so every image drawn here is compiled in.
    lines = ["// Generated by make_images.py: the skin's bitmaps and PNG images."]
    lines += ['%d BITMAP "bmp/%d.bmp"' % (i, i) for i in sorted(bmp)]
    lines += ['%d PNG "png/%d.png"' % (i, i) for i in sorted(png)]
    write_if_changed(os.path.join(out, "skin_images.rc"), "\n".join(lines) + "\n")
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("%d bitmaps, %d png\n" % (len(bmp), len(png)))


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    with open(path, "w", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
