#!/usr/bin/env python3
"""The rows of a generated catalogue as one SQL transaction, for the sqlite3 peer.
    rows_sql.py SOURCES-FOLDER ITEM-COUNT > rows.sql"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "catalogue"))
import build_catalogue as bc  # noqa: E402

COLUMNS = ("softid", "softname", "scname", "filetype", "exepath", "uinspath", "target", "vsize", "rsize",
           "typeid", "icon", "date", "desc", "curv", "newv")
KEYS = ("id", "name", "short", "kind", "exe", "uninstall", "target", "vsize", "rsize", "category", "icon", "date",
        "desc", "version", "newest")


def q(text):
    return "'" + text.replace("'", "''") + "'"


def main():
    sources, count = sys.argv[1], int(sys.argv[2])
    categories = [r[:2] for r in bc.read_tsv(os.path.join(sources, "categories.tsv"))]
    out = sys.stdout
    out.write("PRAGMA page_size=8192;\nPRAGMA synchronous=OFF;\nPRAGMA encoding = \"UTF-16\";\n")
    out.write("create table categroy(id,type);\ncreate index tindex on categroy(id);\n")
    out.write("create table soft(%s);\nbegin;\n" % ",".join('"%s"' % c for c in COLUMNS))
    for cid, name in categories:
        out.write("insert into categroy values (%s,%s);\n" % (q(cid), q(name)))
    for n, row in enumerate(bc.generated_items(count, categories)):
        f = bc.item_fields(row, n)
        out.write("insert into soft values (%s);\n" % ",".join(q(f[k]) for k in KEYS))
    out.write("commit;\n")


if __name__ == "__main__":
    main()
