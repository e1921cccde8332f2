#!/usr/bin/env python3
"""Compares the symbols a shared library (or a Windows DLL) exports with its version script."""
import re
import struct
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
    if lib_path.lower().endswith(".dll"):
        return pe_exports(lib_path)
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
