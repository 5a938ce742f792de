#!/usr/bin/env python3
"""Lays out every generated skin image on one PNG for a person to look at.

    contact_sheet.py IMAGEDIR OUT.png [--scale N]

IMAGEDIR is what images/make_images.py wrote (bmp/, png/, ico/, icon/). The sheet opens
with a mock-up of the main window and a message box, put together from the images the
way the skin draws them (frames, stretched strips, sub-images), so that the pieces can be
judged together; below it every picture is shown enlarged N times (2 by default) on a
light checkerboard, with its kind, id and size. Magenta in the masked bitmaps is their
transparent colour and shows as is.
"""
import os
import sys

from PIL import Image, ImageDraw, ImageFont


def label_font():
    for p in ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",):
        if os.path.exists(p):
            return ImageFont.truetype(p, 11)
    return ImageFont.load_default()


def checker(w, h, a=(255, 255, 255), b=(232, 236, 240), cell=8):
    img = Image.new("RGB", (w, h), a)
    d = ImageDraw.Draw(img)
    for y in range(0, h, cell):
        for x in range(0, w, cell):
            if (x // cell + y // cell) % 2:
                d.rectangle((x, y, x + cell - 1, y + cell - 1), fill=b)
    return img


def entries(root):
    out = []
    for kind in ("bmp", "png", "ico", "icon"):
        folder = os.path.join(root, kind)
        if not os.path.isdir(folder):
            continue
        names = sorted(os.listdir(folder), key=lambda n: (len(n), n))
        for n in names:
            img = Image.open(os.path.join(folder, n))
            if kind == "ico":
                img = img.convert("RGBA")
            out.append(("%s %s" % (kind, n), img.convert("RGBA")))
    return out


# --- mock-up: the skin's drawing rules, enough to put the pieces together -----------------
MAGENTA = (255, 0, 255)


class Pieces:
    def __init__(self, root):
        self.root = root

    def bmp(self, i):
        img = Image.open(os.path.join(self.root, "bmp", "%d.bmp" % i)).convert("RGBA")
        px = img.load()
        for y in range(img.size[1]):
            for x in range(img.size[0]):
                if px[x, y][:3] == MAGENTA:
                    px[x, y] = (0, 0, 0, 0)
        return img

    def png(self, i):
        return Image.open(os.path.join(self.root, "png", "%d.png" % i)).convert("RGBA")


def blit(dst, src, box, at, size=None):
    part = src.crop(box)
    if size and size != part.size:
        if size[0] <= 0 or size[1] <= 0:
            return
        part = part.resize(size, Image.NEAREST)
    dst.alpha_composite(part, at)


def imgframe(dst, rect, img, a, b, part="all", crbg=None):
    W, H = img.size
    L, T, R, B = rect
    edges = {"all": "TBLR", "top": "TLR", "middle": "LR", "bottom": "BLR", "left": "TBL", "center": "TB",
             "right": "TBR"}[part]
    r = W - a - 1 if "R" in edges else 0
    d = H - b - 1 if "B" in edges else 0
    il, it = L + (a if "L" in edges else 0), T + (b if "T" in edges else 0)
    ir, ib = R - r, B - d
    if crbg:
        ImageDraw.Draw(dst).rectangle((il, it, ir - 1, ib - 1), fill=crbg)
    if "T" in edges and "L" in edges: blit(dst, img, (0, 0, a, b), (L, T))
    if "T" in edges and "R" in edges: blit(dst, img, (a + 1, 0, a + 1 + r, b), (ir, T))
    if "B" in edges and "L" in edges: blit(dst, img, (0, b + 1, a, b + 1 + d), (L, ib))
    if "B" in edges and "R" in edges: blit(dst, img, (a + 1, b + 1, a + 1 + r, b + 1 + d), (ir, ib))
    if "T" in edges: blit(dst, img, (a, 0, a + 1, b), (il, T), (ir - il, b))
    if "L" in edges: blit(dst, img, (0, b, a, b + 1), (L, it), (a, ib - it))
    if "B" in edges: blit(dst, img, (a, b + 1, a + 1, b + 1 + d), (il, ib), (ir - il, d))
    if "R" in edges: blit(dst, img, (a + 1, b, a + 1 + r, b + 1), (ir, it), (r, ib - it))


def imghorzex(dst, rect, img, a, subwidth=0, state=0):
    W, H = img.size
    w = subwidth or W
    off = state * subwidth if subwidth else 0
    L, T, R, _ = rect
    R = max(R, L + w)
    blit(dst, img, (off, 0, off + a, H), (L, T))
    rc = w - a - 1
    blit(dst, img, (off + a + 1, 0, off + w, H), (R - rc, T))
    blit(dst, img, (off + a, 0, off + a + 1, H), (L + a, T), (R - rc - L - a, H))


def sub(dst, img, subwidth, index, at):
    w = subwidth or img.size[0]
    blit(dst, img, (index * w, 0, index * w + w, img.size[1]), at)


def gradient_box(dst, rect, top, bot, border=None, inset=2):
    L, T, R, B = rect
    d = ImageDraw.Draw(dst)
    for y in range(T + inset, B - inset):
        t = (y - T - inset) / max(1, B - T - 2 * inset - 1)
        d.line((L + inset, y, R - 1 - inset, y), fill=tuple(int(top[i] + (bot[i] - top[i]) * t) for i in range(3)))
    if border:
        d.rectangle((L, T, R - 1, B - 1), outline=border)


def jp_font(size):
    p = "/usr/share/fonts/opentype/ipafont-gothic/ipagp.ttf"
    return ImageFont.truetype(p, size) if os.path.exists(p) else ImageFont.load_default()


def text(dst, xy, s, fill=(0, 0, 0), size=12, bold=False, anchor="la"):
    d = ImageDraw.Draw(dst)
    d.text(xy, s, font=jp_font(size), fill=fill, anchor=anchor, stroke_width=0)
    if bold:
        d.text((xy[0] + 1, xy[1]), s, font=jp_font(size), fill=fill, anchor=anchor)


def main_window(p):
    W, H = 800, 570
    win = Image.new("RGBA", (W, H), (251, 252, 253, 255))
    imghorzex(win, (0, 0, W, 23), p.bmp(1), 3)
    imgframe(win, (0, 23, W, H - 23), p.bmp(2), 7, 88, crbg=(251, 252, 253))
    imghorzex(win, (0, H - 23, W, H), p.bmp(3), 2)
    # header: links and caption buttons
    text(win, (W - 286, 6), "公式サイト", (51, 51, 51))
    text(win, (W - 194, 6), "ヘルプ", (0, 0, 0))
    text(win, (W - 150, 6), "設定", (0, 0, 0))
    sub(win, p.png(47), 32, 0, (W - 105, 0))
    sub(win, p.png(46), 30, 1, (W - 73, 0))
    sub(win, p.png(44), 43, 0, (W - 43, 0))
    # body: logo and tab row (three tabs from 256 before the right edge)
    win.alpha_composite(p.png(62), (12, 23 + 4))
    tabs = p.bmp(5)
    icons = p.png(61)
    inner_r = W - 7
    for i, (title, state) in enumerate((("マイソフト", 1), ("モール", 2), ("アップデート", 0))):
        x, y = inner_r - 256 + i * 76, 23 + 4
        sub(win, tabs, 71, state, (x, y))
        sub(win, icons, 51, i, (x + 10, y + 1))
        text(win, (x + 35, y + 35 + 25), title, (0, 0, 0), anchor="mm")
    # the update badge
    sub(win, p.png(89), 20, 0, (W - 7 - 48, 23 + 4))
    text(win, (W - 7 - 38, 23 + 4 + 6), "5", (255, 255, 255), size=10, anchor="mm")
    # page: search bar, categories, catalogue rows
    top = 23 + 82
    imgframe(win, (7, top, W - 7, top + 42), p.bmp(34), 1, 40, crbg=(235, 243, 252))
    d = ImageDraw.Draw(win)
    d.rectangle((17, top + 9, 317, top + 33), fill=(255, 255, 255), outline=(170, 190, 214))
    text(win, (24, top + 14), "ソフトウェア名の全てまたは一部で検索", (160, 166, 174))
    sub(win, p.png(68), 32, 0, (321, top + 9))
    sub(win, p.png(67), 22, 0, (W - 40, top + 10))
    # category list
    cats = ["全て", "ビジネス", "ゲーム", "動画・音楽", "ネット", "セキュリティ", "ユーティリティ", "その他"]
    y0 = top + 42
    d.rectangle((7, y0, 156, H - 24), fill=(244, 248, 252))
    for i, c in enumerate(cats):
        y = y0 + i * 31
        if i == 1:
            d.rectangle((7, y, 156, y + 30), fill=(222, 236, 252))
            d.rectangle((7, y, 9, y + 30), fill=(42, 123, 212))
        sub(win, p.png(99), 16, i, (18, y + 8))
        text(win, (40, y + 9), c, (0, 0, 0), bold=(i == 1))
        d.line((12, y + 30, 150, y + 30), fill=(226, 232, 240))
    d.line((156, y0, 156, H - 24), fill=(191, 211, 232))
    # rows
    soft = Image.open(os.path.join(p.root, "icon", "soft.png")).convert("RGBA")
    rows = [("Wareloom Photo Editor", "写真をかんたんに編集できる無料ソフト", "12.4MB", "install", (8045,)),
            ("OfficeSuite Lite", "文書・表計算・プレゼンを一つに", "88.1MB", "installed", (8044, 8046)),
            ("MusicBox Player", "軽快な音楽プレーヤー", "5.2MB", "progress", ()),
            ("QuickZip", "高速な圧縮・解凍ツール", "2.9MB", "update", ())]
    lx = 157
    for i, (name, desc, size, state, badges) in enumerate(rows):
        y = y0 + i * 55
        d.rectangle((lx, y, W - 8, y + 54), fill=(235, 245, 255) if i == 1 else (255, 255, 255))
        d.line((lx, y + 53, W - 8, y + 53), fill=(233, 230, 223), width=2)
        win.alpha_composite(soft, (lx + 10, y + 11))
        text(win, (lx + 52, y + 10), name, (0, 0, 0), bold=True)
        bx = lx + 58 + int(ImageDraw.Draw(win).textlength(name, font=jp_font(12))) + 4
        for b in badges:
            win.alpha_composite(p.png(b), (bx, y + 8))
            bx += 47
        text(win, (lx + 52, y + 32), desc, (102, 102, 102))
        Wr = W - 8
        if state == "progress":
            bar_l, bar_r = Wr - 330, Wr - 130
            pb, pf = p.png(8011), p.png(8012)
            blit(win, pb, (0, 0, 1, 8), (bar_l, y + 24))
            blit(win, pb, (1, 0, 2, 8), (bar_l + 1, y + 24), (bar_r - bar_l - 2, 8))
            blit(win, pb, (2, 0, 3, 8), (bar_r - 1, y + 24))
            fr = bar_l + int((bar_r - bar_l) * 0.62)
            blit(win, pf, (0, 0, 1, 8), (bar_l, y + 24))
            blit(win, pf, (1, 0, 2, 8), (bar_l + 1, y + 24), (fr - bar_l - 2, 8))
            blit(win, pf, (2, 0, 3, 8), (fr - 1, y + 24))
            text(win, (bar_r + 8, y + 21), "62%", (0, 0, 0))
            text(win, (bar_l, y + 6), "ダウンロード中 1.2MB/s", (255, 128, 0), size=11)
            win.alpha_composite(p.png(8005), (Wr - 59, y + 19))
            win.alpha_composite(p.png(8010), (Wr - 41, y + 19))
        else:
            img = {"install": 8008, "installed": 8007, "update": 8030}[state]
            sub(win, p.png(img), 105, 1 if state == "update" else 0, (Wr - 120, y + 15))
            text(win, (Wr - 190, y + 21), size, (102, 102, 102))
    # footer
    text(win, (10, H - 18), "バージョン：Beta", (0, 0, 0))
    sub(win, p.png(63), 16, 4, (180, H - 20))
    text(win, (200, H - 18), "ソフトをインストール後、アイコンをダブルクリックすると起動できます", (0, 0, 0))
    # cut corners
    for (x, y) in [(0, 0), (1, 0), (0, 1), (W - 1, 0), (W - 2, 0), (W - 1, 1), (0, H - 1), (1, H - 1), (0, H - 2),
                   (W - 1, H - 1), (W - 2, H - 1), (W - 1, H - 2)]:
        win.putpixel((x, y), (0, 0, 0, 0))
    return win


def message_box(p):
    W, H = 340, 160
    box = Image.new("RGBA", (W, H), (251, 252, 253, 255))
    imgframe(box, (0, 0, W, 31), p.bmp(4), 5, 32, "top", (251, 252, 253))
    imgframe(box, (0, 31, W, H - 45), p.bmp(29), 1, 0, "middle", (251, 252, 253))
    imgframe(box, (0, H - 45, W, H), p.bmp(29), 1, 0, "bottom", (251, 252, 253))
    ico = Image.open(os.path.join(p.root, "ico", "101.ico")).convert("RGBA").resize((16, 16), Image.LANCZOS)
    box.alpha_composite(ico, (5, 9))
    text(box, (25, 10), "Wareloom", (0, 0, 0), bold=True)
    sub(box, p.png(44), 43, 1, (W - 43, 0))
    warn = p.png(63).crop((48, 0, 64, 16)).resize((32, 32), Image.LANCZOS)
    box.alpha_composite(warn, (20, 51))
    text(box, (70, 52), "只今「2」個のソフトウェアはダウンロード中。", (0, 0, 0))
    text(box, (70, 70), "終了しますか？", (0, 0, 0))
    for i, (label, state) in enumerate((("OK", 1), ("キャンセル", 0))):
        x = W // 2 - 90 + i * 100
        y = H - 45 + 10
        top, bot = ((254, 254, 254), (219, 237, 254)) if state else ((254, 254, 254), (198, 226, 253))
        box.alpha_composite(Image.new("RGBA", (80, 25), (251, 252, 253, 255)), (x, y))
        gradient_box(box, (x, y, x + 80, y + 25), top, bot, border=(125, 158, 188))
        text(box, (x + 40, y + 13), label, (0, 0, 0), anchor="mm")
    return box


def preview(root):
    p = Pieces(root)
    win, box = main_window(p), message_box(p)
    out = Image.new("RGBA", (win.size[0] + box.size[0] + 60, win.size[1] + 40), (90, 100, 114, 255))
    out.alpha_composite(win, (20, 20))
    out.alpha_composite(box, (win.size[0] + 40, 20 + 120))
    return out.convert("RGB")


def main():
    args = sys.argv[1:]
    scale = 2
    if "--scale" in args:
        i = args.index("--scale")
        scale = int(args[i + 1])
        del args[i:i + 2]
    if len(args) != 2:
        raise SystemExit("usage: contact_sheet.py IMAGEDIR OUT.png [--scale N]")
    root, out = args
    items = entries(root)
    fnt = label_font()
    width = 1400
    pad = 10
    x = y = pad
    row_h = 0
    placed = []
    for name, img in items:
        w, h = img.size[0] * scale, img.size[1] * scale
        if w > width - 2 * pad:  # very wide strips are shown at natural size
            w, h = img.size
        cell_w = max(w, 110) + pad
        cell_h = h + 18 + pad
        if x + cell_w > width:
            x = pad
            y += row_h
            row_h = 0
        placed.append((name, img, x, y, w, h))
        x += cell_w
        row_h = max(row_h, cell_h)
    mock = preview(root)
    top = mock.size[1] + pad
    height = top + y + row_h + pad
    sheet = Image.new("RGB", (width, height), (246, 248, 250))
    sheet.paste(mock, (0, 0))
    placed = [(n, i, px, py + top, w, h) for n, i, px, py, w, h in placed]
    d = ImageDraw.Draw(sheet)
    for name, img, x, y, w, h in placed:
        big = img.resize((w, h), Image.NEAREST)
        bg = checker(w, h)
        bg.paste(big, (0, 0), big)
        sheet.paste(bg, (x, y + 16))
        d.rectangle((x - 1, y + 15, x + w, y + 16 + h), outline=(200, 206, 214))
        d.text((x, y), "%s %dx%d" % (name, img.size[0], img.size[1]), font=fnt, fill=(40, 50, 60))
    sheet.save(out)
    print(out)


if __name__ == "__main__":
    main()
