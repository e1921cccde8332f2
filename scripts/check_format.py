#!/usr/bin/env python3
"""Fails when a tracked C++ file differs from what clang-format makes of it.

Runs `clang-format --dry-run -Werror` (the tree's .clang-format) over every
C++ file git tracks, except the schema compiler's golden files, which hold the
compiler's output byte for byte. Mend a failure with `clang-format -i FILE`.

Usage: check_format.py SOURCE_DIR [CLANG_FORMAT]
"""
import os
import shutil
import subprocess
import sys

EXTENSIONS = (".h", ".cc", ".c", ".cpp", ".hpp")
EXCLUDED = ("tools/tessera_compiler/tests/data/golden/",)
BATCH = 200


def tracked_files(source_dir):
    try:
        out = subprocess.run(["git", "-C", source_dir, "ls-files", "-z"], check=True,
                             capture_output=True, text=True).stdout
        files = out.split("\0")
    except (OSError, subprocess.CalledProcessError):
        # Not a checkout: every source file outside build folders.
        files = []
        for root, dirs, names in os.walk(source_dir):
            dirs[:] = [d for d in dirs if not d.startswith((".", "build", "out"))]
            rel = os.path.relpath(root, source_dir)
            files += [os.path.normpath(os.path.join(rel, n)) for n in names]
    files = [f for f in files if f.endswith(EXTENSIONS)]
    return [f for f in files if not f.startswith(EXCLUDED)
            and os.path.exists(os.path.join(source_dir, f))]


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    source_dir = sys.argv[1]
    tool = sys.argv[2] if len(sys.argv) == 3 else (shutil.which("clang-format") or
                                                    shutil.which("clang-format-14"))
    if not tool:
        print("clang-format is missing (scripts/install-deps.sh installs it)")
        return 1
    files = tracked_files(source_dir)
    failed = set()
    for i in range(0, len(files), BATCH):
        batch = files[i:i + BATCH]
        result = subprocess.run([tool, "--dry-run", "-Werror", "--style=file", *batch],
                                cwd=source_dir, capture_output=True, text=True)
        if result.returncode != 0:
            sys.stdout.write(result.stderr)
            for line in result.stderr.splitlines():
                if ": error: " in line:
                    failed.add(line.split(":", 1)[0])
            if not failed:
                return result.returncode
    if failed:
        print(f"{len(failed)} of {len(files)} files are not formatted; run clang-format -i on them:")
        for f in sorted(failed):
            print("  " + f)
        return 1
    print(f"{len(files)} files are formatted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
