#!/usr/bin/env python3
"""Runs one benchmark driver from two builds in turn and prints medians.

On a shared, loaded machine two runs minutes apart are not comparable, so the
two builds alternate, one repetition each, and every figure is the median of
its repetitions. Peers name a benchmark of the same run to divide by (the
hand-written decoder beside the parser, memcpy beside the copy, ...).

  scripts/bench_compare.py --driver tessera_parse_bench \
      --build before=/path/to/old/build --build after=build/default \
      --repetitions 7 --min-time 0.3 \
      --peer Parse/fast_arena=HandDecode/plain_arena

With --counter NAME the figure is that counter of each benchmark (a
per-call percentile a driver reports, say) instead of its CPU time; with
--real-time it is the real time.

Each line: the benchmark, then per build its median time per iteration (ns)
and throughput, then per build the ratio to its peer, then after/before.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys


def run_once(binary, min_time, filt):
    args = [binary, "--benchmark_format=json", f"--benchmark_min_time={min_time}"]
    if filt:
        args.append(f"--benchmark_filter={filt}")
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def load_average():
    try:
        return os.getloadavg()
    except OSError:
        return (float("nan"),) * 3


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--driver", required=True, help="benchmark binary name (bench/NAME)")
    p.add_argument("--build", action="append", required=True, metavar="LABEL=DIR",
                   help="a build folder; the first is the base of the last column")
    p.add_argument("--repetitions", type=int, default=5)
    p.add_argument("--min-time", default="0.2")
    p.add_argument("--filter", default="")
    p.add_argument("--peer", action="append", default=[], metavar="NAME=PEER")
    p.add_argument("--counter", default="", help="a counter to compare instead of the time")
    p.add_argument("--real-time", action="store_true", help="real time instead of CPU time")
    a = p.parse_args()

    builds = []
    for spec in a.build:
        label, _, folder = spec.partition("=")
        binary = os.path.join(folder, "bench", a.driver)
        if not os.access(binary, os.X_OK):
            sys.exit(f"no driver at {binary}")
        builds.append((label, binary))
    peers = dict(s.split("=", 1) for s in a.peer)

    # times[label][name] = [ns per iteration], rates[label][name] = [bytes/s]
    times = {label: {} for label, _ in builds}
    rates = {label: {} for label, _ in builds}
    order = []
    loads = [load_average()[0]]
    for _ in range(a.repetitions):
        for label, binary in builds:
            for b in run_once(binary, a.min_time, a.filter)["benchmarks"]:
                name = b["name"]
                if b.get("run_type") == "aggregate" or b.get("error_occurred"):
                    continue
                if name not in order:
                    order.append(name)
                scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
                if a.counter:
                    if a.counter not in b:
                        continue
                    figure = b[a.counter]
                else:
                    figure = b["real_time" if a.real_time else "cpu_time"] * scale
                times[label].setdefault(name, []).append(figure)
                if "bytes_per_second" in b:
                    rates[label].setdefault(name, []).append(b["bytes_per_second"])
            loads.append(load_average()[0])

    def med(table, label, name):
        v = table[label].get(name)
        return statistics.median(v) if v else None

    what = a.counter or ("real time" if a.real_time else "CPU time")
    print(f"# {a.driver}: {a.repetitions} interleaved repetitions, medians of {what}; "
          f"load average {min(loads):.1f}..{max(loads):.1f}")
    labels = [label for label, _ in builds]
    head = ["benchmark"] + [f"{l} ns" for l in labels] + [f"{l} GB/s" for l in labels]
    if peers:
        head += [f"{l} /peer" for l in labels]
    if len(labels) > 1:
        head.append(f"{labels[-1]}/{labels[0]}")
    print("\t".join(head))
    for name in order:
        row = [name]
        for l in labels:
            t = med(times, l, name)
            row.append(f"{t:.1f}" if t is not None else "-")
        for l in labels:
            r = med(rates, l, name)
            row.append(f"{r / 1e9:.3f}" if r is not None else "-")
        if peers:
            for l in labels:
                t, peer = med(times, l, name), peers.get(name)
                pt = med(times, l, peer) if peer else None
                row.append(f"{t / pt:.2f}x" if t and pt else "-")
        if len(labels) > 1:
            t0, t1 = med(times, labels[0], name), med(times, labels[-1], name)
            row.append(f"{t1 / t0:.2f}" if t0 and t1 else "-")
        print("\t".join(row))


if __name__ == "__main__":
    main()
