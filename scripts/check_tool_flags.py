#!/usr/bin/env python3
"""Runs each tool with --help, --version and a flag it does not know.

Usage: check_tool_flags.py VERSION PROGRAM...

Each PROGRAM (named NAME by its file) must answer --help with its usage
("usage: NAME") on standard output, nothing on standard error, exit 0;
--version with "NAME VERSION" on standard output, exit 0; and an unknown
flag, also as the last argument, with the flag's name and the usage on
standard error, nothing on standard output, exit 2. Every failed check is
printed.
"""
import os
import subprocess
import sys

UNKNOWN = "--no-such-flag"


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    version, programs = argv[1], argv[2:]
    failures = []
    for program in programs:
        name = os.path.basename(program)
        if name.endswith(".exe"):
            name = name[:-4]
        usage = f"usage: {name}"
        # (arguments, exit code, text on stdout, text on stderr); None: must be empty.
        cases = [
            (["--help"], 0, usage, None),
            (["--version"], 0, f"{name} {version}\n", None),
            ([UNKNOWN], 2, None, usage),
            # An unknown flag where a flag with a value could be.
            ([UNKNOWN, "value"], 2, None, usage),
            (["--help", UNKNOWN], 0, usage, None),
        ]
        for args, code, out_text, err_text in cases:
            run = subprocess.run([program] + args, capture_output=True, text=True, timeout=60,
                                 stdin=subprocess.DEVNULL)
            what = f"{name} {' '.join(args)}"
            problems = []
            if run.returncode != code:
                problems.append(f"exit status {run.returncode}, not {code}")
            for stream, text, want in (("stdout", run.stdout, out_text),
                                       ("stderr", run.stderr, err_text)):
                if want is None and text:
                    problems.append(f"{stream} is not empty")
                elif want is not None and want not in text:
                    problems.append(f"{stream} lacks {want!r}")
            if code == 2 and UNKNOWN not in run.stderr:
                problems.append(f"stderr does not name {UNKNOWN}")
            if code == 0 and args[0] == "--version" and run.stdout != out_text:
                problems.append(f"stdout is {run.stdout!r}, not {out_text!r}")
            for problem in problems:
                failures.append(f"{what}: {problem}\n  stdout: {run.stdout!r}\n"
                                f"  stderr: {run.stderr!r}")
            if not problems:
                print(f"{what}: exit {run.returncode}, as expected")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
