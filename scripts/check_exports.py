#!/usr/bin/env python3
"""Compares the symbols a shared library (or a Windows DLL) exports with its version script.

Usage: check_exports.py LIBRARY VERSION_SCRIPT [UNVERSIONED_NAME...]

A shared library exports exactly the script's names, each in the script's
version node (name@@NODE), and the UNVERSIONED_NAMEs without a version; a
DLL exports exactly the script's names.
"""
import re
import struct
import subprocess
import sys


def listed(map_path):
    """The version node's name (None for an anonymous one) and its global names."""
    text = open(map_path).read()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r"#[^\n]*", "", text)
    node = re.match(r"\s*([A-Za-z_][\w.]*)\s*\{", text)
    m = re.search(r"global\s*:(.*?)(local\s*:|\})", text, flags=re.S)
    if not m:
        return None, set()
    return node and node.group(1), {s.strip() for s in m.group(1).split(";") if s.strip()}


def pe_exports(lib_path):
    """The names in a PE file's export directory (a Windows DLL)."""
    data = open(lib_path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise SystemExit(f"{lib_path}: not a PE file")
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    export_rva = struct.unpack_from("<I", data, directories)[0]
    table = optional + optional_size
    spans = []
    for i in range(sections):
        header = table + 40 * i
        vsize, vaddr, raw_size, raw_at = struct.unpack_from("<IIII", data, header + 8)
        spans.append((vaddr, max(vsize, raw_size), raw_at))

    def at(rva):
        for vaddr, size, raw_at in spans:
            if vaddr <= rva < vaddr + size:
                return raw_at + rva - vaddr
        raise SystemExit(f"{lib_path}: address {rva:#x} outside every section")

    if export_rva == 0:
        return set()
    directory = at(export_rva)
    count, names_rva = struct.unpack_from("<I", data, directory + 24)[0], \
        struct.unpack_from("<I", data, directory + 32)[0]
    names = set()
    for i in range(count):
        name_at = at(struct.unpack_from("<I", data, at(names_rva) + 4 * i)[0])
        names.add(data[name_at:data.index(b"\0", name_at)].decode())
    return names


def defined(lib_path):
    """Each exported name with its version ("" for none) and its nm type."""
    if lib_path.lower().endswith(".dll"):
        return {name: ("", "T") for name in pe_exports(lib_path)}
    out = subprocess.run(["nm", "-D", "--defined-only", lib_path],
                         check=True, capture_output=True, text=True).stdout
    names = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 3:
            continue
        name, _, version = parts[2].partition("@")
        names[name] = (version.lstrip("@"), parts[1])
    return names


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    lib, map_path, unversioned = sys.argv[1], sys.argv[2], {n for n in sys.argv[3:] if n}
    node, want = listed(map_path)
    exports = defined(lib)
    if node and exports.get(node) == ("", "A"):
        del exports[node]  # the version node's own symbol
    exports = {name: version for name, (version, _) in exports.items()}
    dll = lib.lower().endswith(".dll")
    if dll:
        unversioned = set()
    have = set(exports)
    extra, missing = sorted(have - want - unversioned), sorted((want | unversioned) - have)
    for s in extra:
        print(f"exported but not listed: {s}")
    for s in missing:
        print(f"listed but not exported: {s}")
    wrong = []
    if not dll:
        for s in sorted(have):
            expected = "" if s in unversioned else (node or "")
            if s in want | unversioned and exports[s] != expected:
                wrong.append(s)
                print(f"{s} has the version {exports[s] or '(none)'!r}, not "
                      f"{expected or '(none)'!r}")
    if extra or missing or wrong:
        return 1
    print(f"{lib}: {len(have)} exports, as listed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
