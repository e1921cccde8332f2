#!/usr/bin/env python3
"""Compares the dynamic symbols a shared library defines with its version script."""
import re
import subprocess
import sys


def listed(map_path):
    text = open(map_path).read()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r"#[^\n]*", "", text)
    m = re.search(r"global\s*:(.*?)(local\s*:|\})", text, flags=re.S)
    if not m:
        return set()
    return {s.strip() for s in m.group(1).split(";") if s.strip()}


def defined(lib_path):
    out = subprocess.run(["nm", "-D", "--defined-only", lib_path],
                         check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            names.add(parts[2].split("@")[0])
    return names


def main():
    lib, map_path = sys.argv[1], sys.argv[2]
    want, have = listed(map_path), defined(lib)
    extra, missing = sorted(have - want), sorted(want - have)
    for s in extra:
        print(f"exported but not listed: {s}")
    for s in missing:
        print(f"listed but not exported: {s}")
    if extra or missing:
        return 1
    print(f"{lib}: {len(have)} exports, as listed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
