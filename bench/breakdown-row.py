#!/usr/bin/env python3
"""One row of bench-cold.sh's breakdown table, from the lines of
`trace-report.py --breakdown-values` of a core count's runs (on stdin):
the median of each part, in core-seconds.

    breakdown-row.py CORES LOAD < VALUES
    breakdown-row.py --header | --legend

The parts are disjoint and sum (in each run) to the build's cores x wall
less the floor's work: idle cores before the first conversion, while the
conversions start and run with every core busy, and at their end; every
core's time in the tail after the last conversion; the workers' work
outside the converters, the main thread's and the other threads' before
the tail; the converters' CPU beyond the one-thread build's and their time
off a CPU.  The last column is the build's cores x wall / floor work.
"""
import importlib.util
import os
import statistics
import sys

here = os.path.dirname(os.path.abspath(__file__))
source = importlib.util.spec_from_file_location("trace_report", os.path.join(here, "trace-report.py"))
trace_report = importlib.util.module_from_spec(source)
source.loader.exec_module(trace_report)

COLUMNS = ("idle-st", "idle-run", "idle-end", "tail", "workers", "main", "other", "cpu+",
           "off-cpu", "beyond", "c*w/work")


def row(values):
    """The columns of one run, from its BREAKDOWN_VALUES."""
    v = dict(zip(trace_report.BREAKDOWN_VALUES, values))
    before_tail = ("start", "run", "end")
    tail = sum(v[f"{k}_tail"] for k in trace_report.KINDS)
    parts = [v["idle_start"], v["idle_run"], v["idle_end"], tail]
    parts += [sum(v[f"{k}_{p}"] for p in before_tail) for k in ("workers", "main", "other")]
    parts += [v["cpu_inflation"], v["off_cpu"]]
    work = v["floor_work"]
    return parts + [sum(parts), v["core_seconds"] / work if work else 0.0]


def main():
    if sys.argv[1:] == ["--header"]:
        print(f"{'cores':<5} {'load':>6}" + "".join(f" {c:>8}" for c in COLUMNS))
        return
    if sys.argv[1:] == ["--legend"]:
        print("(core-seconds; idle-st: idle before the first conversion; idle-run: idle while")
        print(" the conversions ran with every core busy at times; idle-end: idle after the last")
        print(" moment every core had one; tail: all cores after the last conversion; workers,")
        print(" main, other: their threads' work before the tail (workers: outside the")
        print(" converters); cpu+: the converters' CPU beyond the one-thread build's; off-cpu:")
        print(" their time off a CPU; beyond: the sum, cores x wall less the floor's work)")
        return
    cores, load = sys.argv[1], sys.argv[2]
    runs = [row([float(x) for x in line.split()]) for line in sys.stdin if line.strip()]
    if not runs:
        sys.exit("breakdown-row: no values")
    medians = [statistics.median(column) for column in zip(*runs)]
    print(f"{cores:<5} {load:>6}" + "".join(f" {m:8.2f}" for m in medians[:-1])
          + f" {medians[-1]:8.3f}")


if __name__ == "__main__":
    main()
