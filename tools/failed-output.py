#!/usr/bin/env python3
"""Prints what each failed CTest case printed, from a build tree's Testing/Temporary/LastTest.log:
the failure lines of its last failed run and what led up to them, a bounded excerpt per test, so
that a failing run's log ends with the reasons and not only with the names.

    tools/failed-output.py BUILD_TREE [MAX_LINES_PER_TEST]
    tools/failed-output.py --retried BUILD_TREE

With --retried it prints what was run again instead: the Wine start failures the runner started
once more (BUILD_TREE/wine-start-retries.log) and, by name, every test that failed and then
passed when CTest ran it again.
"""
import os
import re
import sys


def runs(log_text):
    """(name, output lines, passed) for every run recorded in the log, in order."""
    head = re.compile(r"^\d+/\d+ Testing: (.+)$")
    name, out, inside = None, [], False
    for line in log_text.splitlines():
        m = head.match(line)
        if m:
            name, out, inside = m.group(1), [], False
        elif name and line == "Output:":
            inside = True
        elif name and line == "<end of output>":
            inside = False
        elif name and inside:
            out.append(line)
        elif name and line in ("Test Passed.", "Test Failed."):
            yield name, out, line == "Test Passed."
            name = None


def excerpt(lines, limit):
    """The lines from a little before the first gtest failure onwards, else the tail."""
    keep = [l for l in lines if l.strip() != "-" * 58]
    marks = [i for i, l in enumerate(keep) if "Failure" in l or "[  FAILED  ]" in l or "error" in l.lower()]
    start = max(0, marks[0] - 3) if marks else max(0, len(keep) - limit)
    part = keep[start:start + limit]
    if start + limit < len(keep):
        part.append("[... %d more lines]" % (len(keep) - start - limit))
    return part


def retried(tree, log_text):
    try:
        with open(os.path.join(tree, "wine-start-retries.log"), errors="replace") as f:
            starts = [l.rstrip("\n") for l in f if l.strip()]
    except FileNotFoundError:
        starts = []
    print("== Wine start failures the runner started again: %d" % len(starts))
    for line in starts:
        print("   " + line.replace("\t", "  "))
    failed, flaky = set(), []
    for name, _, ok in runs(log_text):
        if not ok:
            failed.add(name)
        elif name in failed and name not in flaky:
            flaky.append(name)
    print("== flaky tests, passed only when CTest ran them again: %d" % len(flaky))
    for name in flaky:
        print("   FLAKY " + name)
    return 0


def main():
    if sys.argv[1] == "--retried":
        tree = sys.argv[2]
        try:
            with open(os.path.join(tree, "Testing", "Temporary", "LastTest.log"), errors="replace") as f:
                return retried(tree, f.read())
        except OSError as e:
            print("no test log to read: %s" % e)
            return 0
    tree = sys.argv[1]
    limit = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    temp = os.path.join(tree, "Testing", "Temporary")
    try:
        with open(os.path.join(temp, "LastTest.log"), errors="replace") as f:
            log_text = f.read()
    except OSError as e:
        print("no test log to read: %s" % e)
        return 0
    last_failed = {}
    passed = set()
    for name, out, ok in runs(log_text):
        if ok:
            passed.add(name)
        else:
            last_failed[name] = out
    for name, out in last_failed.items():
        if name in passed:
            continue
        print("---- %s" % name)
        for line in excerpt(out, limit):
            print("   | " + line[:300])
    return 0


if __name__ == "__main__":
    sys.exit(main())
