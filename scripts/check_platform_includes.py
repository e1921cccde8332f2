#!/usr/bin/env python3
"""Fails when a file under platform/ includes anything but platform/ and the system.

platform/ is the ground floor of the tree: its headers and implementations
may include each other, the C++ standard library and the operating system's
headers, and nothing above them. Tests beside the code may also use the test
framework and testing/.

Usage: check_platform_includes.py SOURCE_DIR
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# Libraries outside the standard library and the system.
OTHER_LIBRARIES = ("gtest/", "gmock/", "benchmark/", "fmt/", "curl/", "openssl/", "unicode/",
                   "zlib.h", "xxhash.h")
TEST_ONLY = ("gtest/", "gmock/", "testing/")
# Libraries a layer's implementation is built on, by folder; its header
# stays free of them.
IMPLEMENTATION_LIBRARIES = {os.path.join("platform", "http"): ("curl/", "openssl/")}
# The loopback collector is the HTTP layer's test peer; zlib makes its
# compressed replies.
TEST_PEERS = {os.path.join("platform", "http"): ("tools/collector/", "zlib.h")}


def problems(source_dir):
    platform = os.path.join(source_dir, "platform")
    top_folders = {name for name in os.listdir(source_dir)
                   if os.path.isdir(os.path.join(source_dir, name)) and not name.startswith(".")}
    for root, _, files in os.walk(platform):
        for name in sorted(files):
            if not name.endswith((".h", ".cc", ".c", ".cpp")):
                continue
            path = os.path.join(root, name)
            relative = os.path.relpath(path, source_dir)
            is_test = name.endswith("_test.cc")
            folder = os.path.relpath(root, source_dir)
            implementation_only = () if name.endswith(".h") or is_test else \
                IMPLEMENTATION_LIBRARIES.get(folder, ())
            test_peers = TEST_PEERS.get(folder, ()) if is_test else ()
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    kind, target = m.groups()
                    if is_test and target.startswith(TEST_ONLY + test_peers):
                        continue
                    if kind == '<' and implementation_only and target.startswith(implementation_only):
                        continue
                    if kind == '"':
                        ok = target.startswith("platform/")
                    else:
                        first = target.split("/", 1)[0]
                        ok = not target.startswith(OTHER_LIBRARIES) and (
                            "/" not in target or first not in top_folders or first == "platform")
                    if not ok:
                        yield f"{relative}:{number}: includes {kind}{target}{'>' if kind == '<' else kind}"


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    found = list(problems(sys.argv[1]))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) from platform/ reach outside platform/ and the system")
        return 1
    print("platform/ includes only platform/, the standard library and the system")
    return 0


if __name__ == "__main__":
    sys.exit(main())
