#!/usr/bin/env python3
"""Fails when a shipped binary holds a path of the machine that built it.

Usage: check_build_paths.py SOURCE_DIR BUILD_DIR FILE...

Every FILE is searched, bytes as they are (strings, debug information,
dynamic section), for SOURCE_DIR and BUILD_DIR, and for source names that
climb out of a build tree ("../../keel/log/x.cc": how the build tree lies
on that machine, and what log lines would print). Each hit is printed
with the readable text around it, so the output names what leaked.
"""
import os
import re
import sys


def context(data, at, length):
    """The printable run of bytes around a hit (at most 60 on either side)."""
    start = at
    while start > max(0, at - 60) and 32 <= data[start - 1] < 127:
        start -= 1
    end = at + length
    while end < min(len(data), at + length + 60) and 32 <= data[end] < 127:
        end += 1
    return data[start:end].decode("ascii", "replace")


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    roots = {os.path.realpath(argv[1]), os.path.realpath(argv[2]), argv[1], argv[2]}
    needles = sorted({re.escape(r.rstrip("/").encode())
                      for r in roots if len(r.rstrip("/")) > 1})
    needles.append(rb"\.\./[\w./+-]*\.(?:cc|c|h)\b")
    failed = False
    for path in argv[3:]:
        data = open(path, "rb").read()
        hits = {}
        for needle in needles:
            for m in re.finditer(needle, data):
                text = context(data, m.start(), m.end() - m.start())
                hits[text] = hits.get(text, 0) + 1
        for text, count in sorted(hits.items()):
            failed = True
            print(f"{path}: {count} x {text!r}")
        if not hits:
            print(f"{path}: no build path")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
