#!/usr/bin/env python3
"""Where a traced build's time went, from the file of `--trace FILE`.

    trace-report.py [--cores N] [--values] TRACE

Prints the build's wall time (first span to last), the end of its last
conversion, the serial tail after it (and the main thread's steps in it),
and the idle core-seconds: at each moment, the cores (N, or the build's
jobs) that fewer busy threads left unused, summed over the build.  A thread
is busy inside any span but the "phase" and "wait" ones; a span that waits
for the disk counts as busy, so the idle time is what no thread of ours
held at all.
It also prints the CPU time the conversions took (the converters' calls,
summed over the files) and the longest of them.  With --values it prints
only "IDLE_CORE_SECONDS TAIL_SECONDS CONVERSION_CPU_SECONDS
LONGEST_CONVERSION_CPU_SECONDS" (for bench-cold.sh).
"""
import argparse
import json
import sys


def merged(intervals):
    """The intervals joined where they overlap, in order."""
    out = []
    for s, e in sorted(intervals):
        if out and s <= out[-1][1]:
            out[-1][1] = max(out[-1][1], e)
        else:
            out.append([s, e])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("trace")
    ap.add_argument("--cores", type=int, help="cores the build had (default: its jobs)")
    ap.add_argument("--values", action="store_true",
                    help="print only the idle core-seconds, the tail, the conversions' CPU "
                         "and the longest conversion's CPU")
    args = ap.parse_args()
    with open(args.trace, encoding="utf-8") as f:
        trace = json.load(f)

    names = {}
    spans = []
    for e in trace["traceEvents"]:
        if e.get("ph") == "M" and e.get("name") == "thread_name":
            names[e["tid"]] = e["args"]["name"]
        elif e.get("ph") == "X":
            spans.append(e)
    if not spans:
        sys.exit("trace-report: no spans in " + args.trace)
    cores = args.cores or int(trace.get("otherData", {}).get("jobs", 1))

    us = 1e-6
    start = min(e["ts"] for e in spans) * us
    end = max(e["ts"] + e["dur"] for e in spans) * us
    conversions = [e for e in spans if e["name"] == "convert" and e.get("cat") == "step"]
    last_conversion = max((e["ts"] + e["dur"]) * us for e in conversions) if conversions else start
    tail = end - last_conversion
    conversion_cpu = [e.get("tdur", e["dur"]) * us for e in conversions]
    cpu_sum = sum(conversion_cpu)
    cpu_longest = max(conversion_cpu, default=0.0)

    busy = {}
    for e in spans:
        if e.get("cat") in ("phase", "wait"):
            continue
        busy.setdefault(e["tid"], []).append((e["ts"] * us, (e["ts"] + e["dur"]) * us))
    # Idle: at each moment, the cores that no busy thread used.
    edges = []
    for intervals in busy.values():
        for s, t in merged(intervals):
            edges += [(s, 1), (t, -1)]
    edges.sort()
    idle_before = idle_tail = 0.0
    level = 0
    at = start
    for when, step in edges + [(end, 0)]:
        free = max(0, cores - level)
        idle_before += free * max(0.0, min(when, last_conversion) - at)
        idle_tail += free * max(0.0, when - max(at, last_conversion))
        at = when
        level += step
    idle = idle_before + idle_tail
    busy_all = sum(t - s for v in busy.values() for s, t in merged(v))
    wall = end - start

    if args.values:
        print(f"{idle:.3f} {tail:.3f} {cpu_sum:.3f} {cpu_longest:.3f}")
        return

    # The main thread's outermost steps in the tail, longest first; a
    # file's spans are summed by their category ("turn", "copy").
    main_tid = next((t for t, n in names.items() if n == "main"), None)
    steps = {}
    enclosing_end = None
    for e in sorted((e for e in spans if e["tid"] == main_tid and e.get("cat") != "phase"),
                    key=lambda e: (e["ts"], -e["dur"])):
        s, t = e["ts"] * us, (e["ts"] + e["dur"]) * us
        if enclosing_end is not None and t <= enclosing_end:
            continue
        enclosing_end = t
        if t <= last_conversion:
            continue
        name = e["name"] if e.get("cat") in ("step", "wait") else e["cat"] + " (files)"
        steps[name] = steps.get(name, 0.0) + t - max(s, last_conversion)
    print(f"trace: {args.trace} ({len(busy)} threads, {cores} cores)")
    print(f"build            {wall:8.3f} s  (first span to last)")
    print(f"conversions end  {last_conversion - start:8.3f} s  ({len(conversions)} conversions)")
    print(f"serial tail      {tail:8.3f} s  after the last conversion")
    for name, seconds in sorted(steps.items(), key=lambda kv: -kv[1])[:8]:
        print(f"  {name:<28} {seconds:7.3f} s")
    print(f"conversion CPU   {cpu_sum:8.3f} s  (longest {cpu_longest:.3f} s)")
    print(f"busy             {busy_all:8.3f} thread-s in steps ({cores} cores x {wall:.3f} s = "
          f"{cores * wall:.3f} core-s)")
    print(f"idle             {idle:8.3f} core-s: {idle_before:.3f} before the last conversion "
          f"ended, {idle_tail:.3f} in the tail")


if __name__ == "__main__":
    main()
