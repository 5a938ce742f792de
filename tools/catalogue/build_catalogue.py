#!/usr/bin/env python3
"""Builds the catalogue archives of the program's data folder from readable sources.

    build_catalogue.py --pxbf PXBF --out DIR [--sources DIR] [--items N]
    build_catalogue.py --pxbf PXBF --fixtures DIR

Each archive (format.dat, categroy.dat, softlib.dat, error.dat, gamelib.dat) is a 7z
archive holding one PXBF-scrambled UTF-16 XML document at its top level (format.xml,
categroy.xml, softlib.xml, error.xml, gamelib.xml); setting.xml, the settings file, is
written beside them as it ships. Virtual ("v") items get GUID ids that keep the source id
in their last digits; setup ("n") items name registry values of their own. --items N writes a generated catalogue of N items instead of
the sample one (benchmarks). --fixtures writes the damaged archives the tests use.
"""
import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
from xml.sax.saxutils import quoteattr, escape

HERE = os.path.dirname(os.path.abspath(__file__))


def seven_zip():
    for name in ("7zz", "7z"):
        path = shutil.which(name)
        if path:
            return path
    sys.exit("build_catalogue.py: neither 7zz nor 7z found (Debian package 7zip)")


def read_tsv(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            rows.append(line.split("\t"))
    return rows


def write_pxbf(pxbf, text, path):
    """UTF-16 LE with byte-order mark, scrambled by the host pxbf tool."""
    with tempfile.NamedTemporaryFile(delete=False, suffix=".xml") as tmp:
        tmp.write(b"\xff\xfe" + text.encode("utf-16-le"))
    try:
        subprocess.run([pxbf, "pack", tmp.name, path], check=True)
    finally:
        os.unlink(tmp.name)


def pack(members, archive, extra_args=()):
    """7z archive of the given files, each at the top level under its own name."""
    if os.path.exists(archive):
        os.unlink(archive)
    folder = os.path.dirname(members[0])
    names = [os.path.basename(m) for m in members]
    subprocess.run([seven_zip(), "a", "-t7z", "-bso0", "-bsp0", *extra_args,
                    os.path.abspath(archive), *names], cwd=folder, check=True)


def seven_zip_in(cwd, archive, args):
    target = os.path.abspath(archive)
    if os.path.exists(target):
        os.unlink(target)
    subprocess.run([seven_zip(), "a", "-t7z", "-bso0", "-bsp0", target, *args], cwd=cwd, check=True)


def xml_document(top, body):
    return '<?xml version="1.0" encoding="UTF-16"?>\r\n<root>\r\n' + body + "</root>\r\n" if top == "root" \
        else '<?xml version="1.0" encoding="UTF-16"?>\r\n<%s>\r\n%s</%s>\r\n' % (top, body, top)


def categories_xml(rows):
    body = "  <categroys>\r\n"
    for cid, name in rows:
        body += "    <categroy id=%s name=%s/>\r\n" % (quoteattr(cid), quoteattr(name))
    return xml_document("root", body + "  </categroys>\r\n")


def virtual_id(sid):
    """The game service names applications by GUID texts."""
    return "{5A3E0C1D-7B2F-4C11-9E00-%012d}" % int(sid)


def item_exe(kind, sid, short):
    if kind == "n":  # the registry value that names the installed program file
        return "HKEY_LOCAL_MACHINE\\SOFTWARE\\WareloomSamples\\%s\\ExePath" % sid
    if kind == "v":
        return "%s\\%s.exe" % (short.replace(" ", "_"), short.split(" ")[0])
    return ""


def item_uninstall(kind, sid, short):
    if kind == "n":
        return ("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                "WareloomSample%s\\UninstallString" % sid)
    if kind == "v":
        return "%s\\uninst.exe" % short.replace(" ", "_")
    return ""


def item_fields(row, n, setup_digest=""):
    sid, category, kind, name, short, desc = row
    major, minor = 1 + n % 4, n % 10
    size = 180 + (n * 7919) % 48000
    return {
        "id": virtual_id(sid) if kind == "v" else sid, "name": name, "short": short, "kind": kind,
        "category": category,
        "exe": item_exe(kind, sid, short),
        "uninstall": item_uninstall(kind, sid, short),
        "target": "" if kind == "f" else "{app}\\%s" % short.replace(" ", "_"),
        "vsize": "%d" % (size * 1024), "rsize": "%d" % (size * 1024 * 3),
        "icon": "icons/%s.png" % sid,
        "date": "2026-%02d-%02d" % (1 + n % 12, 1 + n % 28),
        "desc": desc, "version": "%d.%d" % (major, minor), "newest": "%d.%d" % (major, minor + (1 if n % 5 == 0 else 0)),
        "sha256": setup_digest if kind == "n" else "",
    }


def items_xml(rows, setup_digest="", bump=(), names=None):
    parts = ["  <softs>\r\n"]
    for n, row in enumerate(rows):
        f = item_fields(row, n, setup_digest)
        if names and f["id"] in names:
            f["name"] = names[f["id"]]
        if f["id"] in bump:
            major, minor = f["newest"].split(".")
            f["newest"] = "%s.%d" % (major, int(minor) + 1)
        attrs = " ".join("%s=%s" % (k, quoteattr(f[k])) for k in
                         ("id", "name", "short", "kind", "exe", "uninstall", "target", "vsize", "rsize",
                          "category", "icon", "date", "sha256"))
        parts.append("    <soft %s>\r\n      <desc>%s</desc>\r\n      <version newest=%s>%s</version>\r\n    </soft>\r\n"
                     % (attrs, escape(f["desc"]), quoteattr(f["newest"]), escape(f["version"])))
    parts.append("  </softs>\r\n")
    return xml_document("root", "".join(parts))


def gamelib_xml(rows, categories):
    """One Item per virtual item, as the game service reads its game library."""
    names = dict(categories)
    body = '  <GameList>\r\n'
    for n, row in enumerate(rows):
        f = item_fields(row, n)
        if f["kind"] != "v":
            continue
        body += "    <Item i=%s n=%s c=%s z=%s rb=%s/>\r\n" % (
            quoteattr(f["id"]), quoteattr(f["name"]), quoteattr(names.get(f["category"], "")),
            quoteattr("%d M" % (int(f["vsize"]) // 1048576 + 1)), quoteattr(str(int(f["rsize"]) // 1024)))
    body += "  </GameList>\r\n"
    return '<?xml version="1.0" encoding="UTF-16"?>\r\n<GameLib Version="1.0.0.1">\r\n%s</GameLib>\r\n' % body


SETTINGS_XML = ('<?xml version="1.0" encoding="UTF-16"?>\r\n<setting>\r\n'
                '<task default="5" user="">\r\n</task>\r\n<cache default="" user="">\r\n</cache>\r\n</setting>\r\n')


def errors_xml(rows):
    body = "".join("  <error id=%s>%s</error>\r\n" % (quoteattr(code), escape(text)) for code, text in rows)
    return xml_document("errors", body)


def generated_items(count, categories):
    words = ["高速", "かんたん", "本格", "無料", "軽量", "多機能", "安心", "便利"]
    things = ["エディタ", "ビューア", "変換", "管理", "プレーヤー", "パズル", "日記", "計算機"]
    rows = []
    for n in range(count):
        cid = categories[n % len(categories)][0]
        name = "%s%s %d" % (words[n % len(words)], things[(n // 8) % len(things)], n)
        rows.append([str(100000 + n), cid, "nfv"[n % 3], name, "item%d" % n,
                     "生成された項目 %d の説明文。%s%sで毎日の作業を快適に。" % (n, words[n % 8], things[n % 8])])
    return rows


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def lay_setups(rows, setup, out):
    """The setup server's tree: <id[0..1]>/<id>.exe, one copy of the setup per setup item."""
    for n, row in enumerate(rows):
        f = item_fields(row, n)
        if f["kind"] != "n":
            continue
        folder = os.path.join(out, f["id"][:2])
        os.makedirs(folder, exist_ok=True)
        target = os.path.join(folder, f["id"] + ".exe")
        if os.path.exists(target):
            os.remove(target)
        try:
            os.link(setup, target)
        except OSError:
            shutil.copyfile(setup, target)


def png_bytes(width, height, pixels):
    """A PNG of RGBA rows (bytes of width*4 each), written without any imaging library."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + row for row in pixels)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def item_icon(item_id, kind):
    """A 32 x 32 icon: a rounded tile in a colour of the item's own, with a mark by its kind."""
    h = hashlib.sha256(item_id.encode()).digest()
    r, g, b = 60 + h[0] % 160, 60 + h[1] % 160, 60 + h[2] % 160
    rows = []
    for y in range(32):
        row = bytearray()
        for x in range(32):
            dx, dy = min(x, 31 - x), min(y, 31 - y)
            inside = not (dx < 4 and dy < 4 and (4 - dx) ** 2 + (4 - dy) ** 2 > 17)
            if not inside:
                row += b"\x00\x00\x00\x00"
                continue
            shade = 1.0 - y / 64.0
            cr, cg, cb = int(r * shade), int(g * shade), int(b * shade)
            cx, cy = x - 15.5, y - 15.5
            mark = {"v": cx * cx + cy * cy < 64,                       # a disc for engine games
                    "f": abs(cx) + abs(cy) < 9,                         # a diamond for flash games
                    "n": abs(cx) < 7 and abs(cy) < 7}.get(kind, False)  # a square for programs
            if mark:
                cr, cg, cb = 250, 250, 250
            row += bytes((cr, cg, cb, 255))
        rows.append(bytes(row))
    return png_bytes(32, 32, rows)


def lay_icons(rows, out):
    """The icon server's tree: apps/<id>.png for every item."""
    folder = os.path.join(out, "apps")
    os.makedirs(folder, exist_ok=True)
    for n, row in enumerate(rows):
        f = item_fields(row, n)
        with open(os.path.join(folder, f["id"] + ".png"), "wb") as o:
            o.write(item_icon(f["id"], f["kind"]))


def lay_flash(rows, out):
    """The flash server's tree: <id[0..1]>/<id>.swf at exactly the catalogue size (sparse)."""
    for n, row in enumerate(rows):
        f = item_fields(row, n)
        if f["kind"] != "f":
            continue
        folder = os.path.join(out, f["id"][:2])
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f["id"] + ".swf"), "wb") as o:
            o.write(b"FWS\x0a" + struct.pack("<I", int(f["vsize"])))
            o.truncate(int(f["vsize"]))


def build(pxbf, out, sources, item_count, setup=None, setups_out=None, bump=(), names=None, icons_out=None,
          flash_out=None):
    os.makedirs(out, exist_ok=True)
    categories = [r[:2] for r in read_tsv(os.path.join(sources, "categories.tsv"))]
    items = read_tsv(os.path.join(sources, "items.tsv"))
    if item_count:
        items = generated_items(item_count, categories)
    errors = [r[:2] for r in read_tsv(os.path.join(sources, "errors.tsv"))]
    with open(os.path.join(sources, "format.xml"), encoding="utf-8") as f:
        format_text = f.read()
    with tempfile.TemporaryDirectory() as work:
        documents = {
            "format": format_text.replace("\n", "\r\n"),
            "categroy": categories_xml(categories),
            "softlib": items_xml(items, file_digest(setup) if setup else "", bump, names),
            "error": errors_xml(errors),
            "gamelib": gamelib_xml(items, categories),
        }
        for stem, text in documents.items():
            member = os.path.join(work, stem + ".xml")
            write_pxbf(pxbf, text, member)
            pack([member], os.path.join(out, stem + ".dat"))
        write_pxbf(pxbf, SETTINGS_XML, os.path.join(out, "setting.xml"))
    if setup and setups_out:
        lay_setups(items, setup, setups_out)
    if icons_out:
        lay_icons(items, icons_out)
    if flash_out:
        lay_flash(items, flash_out)


def build_fixtures(pxbf, out):
    """Archives for the failure paths of the unpacking."""
    os.makedirs(out, exist_ok=True)
    sz = seven_zip()
    with tempfile.TemporaryDirectory() as work:
        doc = os.path.join(work, "format.xml")
        write_pxbf(pxbf, xml_document("root", '  <format Version="1"/>\r\n'), doc)
        other = os.path.join(work, "second.xml")
        write_pxbf(pxbf, xml_document("root", ""), other)
        plain = os.path.join(work, "plain.txt")
        with open(plain, "w") as f:
            f.write("not an archive\n")
        pack([doc, other], os.path.join(out, "two_items.dat"))
        pack([doc], os.path.join(out, "one_item.dat"))
        pack([doc], os.path.join(out, "encrypted.dat"), ["-psecret", "-mhe=on"])
        # a plain item, then one inside a folder that the catalogue engine does not create
        nested = os.path.join(work, "nested")
        os.makedirs(nested)
        shutil.copy(doc, os.path.join(nested, "inner.xml"))
        for name, args in (("nested_item.dat", ["nested/inner.xml", "format.xml"]),
                           ("folder_item.dat", ["nested", "format.xml"])):
            seven_zip_in(work, os.path.join(out, name), args)
        # empty: add one item, then delete it
        empty = os.path.abspath(os.path.join(out, "empty.dat"))
        pack([doc], empty)
        subprocess.run([sz, "d", "-bso0", "-bsp0", empty, "format.xml"], check=True)
        # stored names that climb out of the output folder; in first_fails.dat it comes
        # first, before a plain item
        inner = os.path.join(work, "a", "b")
        os.makedirs(inner)
        shutil.copy(doc, os.path.join(work, "a", "escaped.xml"))
        shutil.copy(doc, os.path.join(inner, "format.xml"))
        seven_zip_in(inner, os.path.join(out, "dotdot.dat"), ["-spf", "../escaped.xml"])
        seven_zip_in(inner, os.path.join(out, "first_fails.dat"), ["-spf", "../escaped.xml", "format.xml"])
        shutil.copy(plain, os.path.join(out, "not7z.dat"))
        # files a catalogue archive must not place in the data folder, around its document
        foreign = os.path.join(work, "foreign")
        os.makedirs(foreign)
        for name in ("install.dat", "setting.xml", "format.xml"):
            shutil.copy(doc, os.path.join(foreign, name))
        seven_zip_in(foreign, os.path.join(out, "foreign_items.dat"), ["install.dat", "format.xml", "setting.xml"])
        # the document stored with the read-only attribute
        readonly = os.path.join(work, "readonly")
        os.makedirs(readonly)
        shutil.copy(doc, os.path.join(readonly, "format.xml"))
        os.chmod(os.path.join(readonly, "format.xml"), 0o444)
        seven_zip_in(readonly, os.path.join(out, "readonly_item.dat"), ["format.xml"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pxbf", required=True)
    ap.add_argument("--out")
    ap.add_argument("--sources", default=os.path.join(HERE, "sources"))
    ap.add_argument("--items", type=int, default=0)
    ap.add_argument("--fixtures")
    ap.add_argument("--setup", help="the setup program whose SHA-256 the setup items carry")
    ap.add_argument("--setups-out", help="lay a copy of --setup per setup item here")
    ap.add_argument("--bump", action="append", default=[], help="raise this item's newest version")
    ap.add_argument("--name", action="append", default=[], metavar="ID=NAME", help="give an item another name")
    ap.add_argument("--icons-out", help="draw a 32x32 icon per item here, as apps/<id>.png")
    ap.add_argument("--flash-out", help="lay a .swf of the catalogue size per flash item here")
    a = ap.parse_args()
    if a.fixtures:
        build_fixtures(a.pxbf, a.fixtures)
    if a.out:
        names = dict(n.split("=", 1) for n in a.name)
        build(a.pxbf, a.out, a.sources, a.items, a.setup, a.setups_out, a.bump, names, a.icons_out, a.flash_out)
    if not a.out and not a.fixtures:
        ap.error("give --out or --fixtures")


if __name__ == "__main__":
    main()
