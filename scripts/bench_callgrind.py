#!/usr/bin/env python3
"""Instructions per call of benchmark workloads under callgrind, with ratios.

Wall time on a shared, loaded machine is noisy; instruction counts are not.
Each workload runs alone under callgrind, collecting only inside the one
function that is its timed unit (a benchmark's out-of-line body, or the entry
point it calls), and the instructions are divided by that function's calls.
Peers name a workload of the same list to divide by.

  scripts/bench_callgrind.py --build build/default --driver record_batch_bench \
      --workload 'BM_ParseArena/100=ParseOnArena*' \
      --workload 'BM_HandDecode/100=HandDecodeOnArena*' \
      --peer BM_ParseArena/100=BM_HandDecode/100

A workload is BENCHMARK=FUNCTION, FUNCTION a callgrind --toggle-collect
pattern (demangled name; * matches anything). Each line: the workload, its
instructions per call, the calls counted, and its ratio to its peer.
"""

import argparse
import fnmatch
import os
import re
import subprocess
import sys
import tempfile


def run(binary, bench, pattern, min_time):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                        f"--toggle-collect={pattern}", binary,
                        f"--benchmark_filter=^{re.escape(bench)}$",
                        f"--benchmark_min_time={min_time}"],
                       check=True, capture_output=True, text=True)
        return parse(out, pattern)


def parse(path, pattern):
    """(instructions collected, calls of functions matching pattern)."""
    names = {}
    total = 0
    calls = 0
    pending = None  # the cfn of the next calls= line
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                total = max(total, int(line.split()[1]))
            elif line.startswith("cfn="):
                m = re.match(r"cfn=\((\d+)\)(?: (.*))?", line.strip())
                if m:
                    if m.group(2):
                        names[m.group(1)] = m.group(2)
                    pending = names.get(m.group(1), "")
            elif line.startswith("fn="):
                m = re.match(r"fn=\((\d+)\)(?: (.*))?", line.strip())
                if m and m.group(2):
                    names[m.group(1)] = m.group(2)
            elif line.startswith("calls=") and pending is not None:
                if fnmatch.fnmatchcase(pending, pattern):
                    calls += int(line.split("=")[1].split()[0])
                pending = None
    return total, calls


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--build", required=True, help="build folder (its bench/ holds the drivers)")
    p.add_argument("--driver", required=True, help="benchmark binary name (bench/NAME)")
    p.add_argument("--workload", action="append", required=True, metavar="BENCH=FUNCTION")
    p.add_argument("--peer", action="append", default=[], metavar="BENCH=PEER")
    p.add_argument("--min-time", default="0.05")
    a = p.parse_args()

    binary = os.path.join(a.build, "bench", a.driver)
    if not os.access(binary, os.X_OK):
        sys.exit(f"no driver at {binary}")
    peers = dict(s.split("=", 1) for s in a.peer)
    per_call = {}
    rows = []
    for spec in a.workload:
        bench, _, pattern = spec.partition("=")
        total, calls = run(binary, bench, pattern, a.min_time)
        if calls == 0:
            sys.exit(f"{bench}: no call of {pattern} was counted")
        per_call[bench] = total / calls
        rows.append((bench, calls))
    print(f"# {a.driver}: instructions per call under callgrind")
    print("benchmark\tIr/call\tcalls\t/peer")
    for bench, calls in rows:
        peer = peers.get(bench)
        ratio = f"{per_call[bench] / per_call[peer]:.2f}x" if peer in per_call else "-"
        print(f"{bench}\t{per_call[bench]:.0f}\t{calls}\t{ratio}")


if __name__ == "__main__":
    main()
