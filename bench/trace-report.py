#!/usr/bin/env python3
"""Where a traced build's time went, from the file of `--trace FILE`.

    trace-report.py [--cores N] [--values] [--reference ONE_THREAD_TRACE
                    [--breakdown-values]] TRACE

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

With --reference, the trace of a one-thread build of the same folder, it
also prints the breakdown of the build's core-seconds (its cores times its
wall time) against the floor's work, the CPU the one-thread build's
conversions took: at each moment each busy thread holds a core (a share of
the cores when more threads are busy than there are cores) and the rest
idle, and what a thread holds is counted by what it does (its innermost
span): a conversion (a worker inside "convert", a decoder thread decoding),
a worker's work on a file outside the converter (read, hash, write), the
main thread's steps (plans, reads, turns, copies, the bar), the other
threads' (flushes, the package, EBOOT.PBP), or nothing (idle).  Each is
split by when it happened: before the first conversion started (start),
until the last moment the conversions under way were as many as the cores
(run), until the last one ended (end), and after it (tail).  The conversions' core-seconds beyond the floor's work are
split in two: their CPU beyond the one-thread build's (shared caches,
memory bandwidth, SMT, clock: no code of ours removes it) and their time
off a CPU (a thread of ours waiting for a core other programs hold, or for
a page).  Each part is also shown as a share of the floor's work: the
build's cores x wall / floor work is 1 plus the sum of the shares.  With
--breakdown-values it prints only the parts, in core-seconds, in the order
of BREAKDOWN_VALUES.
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


# The parts of --breakdown-values, in order: the core-seconds of the
# conversions beyond the floor's work (CPU and off a CPU), then each kind of
# work by period, then the floor's work and the build's cores x wall.
KINDS = ("conversions", "workers", "main", "other", "idle")
KIND_NAMES = {
    "conversions": "conversions",
    "workers": "workers outside the converters",
    "main": "main thread",
    "other": "other threads",
    "idle": "idle",
}
PERIODS = ("start", "run", "end", "tail")
BREAKDOWN_VALUES = (("cpu_inflation", "off_cpu")
                    + tuple(f"{k}_{p}" for k in KINDS for p in PERIODS)
                    + tuple(f"{k}_cpu" for k in KINDS[1:-1])
                    + ("floor_work", "core_seconds"))


def load(path):
    """The track names by thread and the spans of a trace."""
    with open(path, encoding="utf-8") as f:
        trace = json.load(f)
    names = {}
    spans = []
    for e in trace["traceEvents"]:
        if e.get("ph") == "M" and e.get("name") == "thread_name":
            names[e["tid"]] = e["args"]["name"]
        elif e.get("ph") == "X":
            spans.append(e)
    if not spans:
        sys.exit("trace-report: no spans in " + path)
    return trace, names, spans


def is_conversion(e):
    return e["name"] == "convert" and e.get("cat") == "step"


def conversion_cpu(spans):
    """The CPU seconds the conversions took, summed, and the longest's."""
    cpu = [e.get("tdur", e["dur"]) * 1e-6 for e in spans if is_conversion(e)]
    return sum(cpu), max(cpu, default=0.0)


def innermost(spans):
    """A thread's time as (start, end, stack) pieces, stack the spans that
    hold the piece, outermost first; time in no span is left out."""
    pieces = []
    stack = []
    at = 0.0
    for e in sorted(spans, key=lambda e: (e["ts"], -e["dur"])):
        s = e["ts"] * 1e-6
        t = (e["ts"] + e["dur"]) * 1e-6
        while stack and stack[-1][1] <= s:
            end = stack[-1][1]
            if end > at:
                pieces.append((at, end, [x[2] for x in stack]))
            at = end
            stack.pop()
        if stack and s > at:
            pieces.append((at, s, [x[2] for x in stack]))
        at = s
        stack.append((s, min(t, stack[-1][1]) if stack else t, e))
    while stack:
        end = stack[-1][1]
        if end > at:
            pieces.append((at, end, [x[2] for x in stack]))
        at = end
        stack.pop()
    return pieces


def kind_of(thread, stack):
    """What a thread inside these spans does (KINDS), or None: waiting."""
    inner = stack[-1]
    if inner.get("cat") == "wait":
        return None
    if any(is_conversion(e) for e in stack):
        return "conversions"
    if thread.startswith("decoder") and inner["name"] == "Vorbis decode":
        return "conversions"
    if thread == "main":
        return "main"
    if thread.startswith("worker"):
        return "workers"
    return "other"


def breakdown(names, spans, cores, floor_work):
    """The build's core-seconds by kind and period (a dict keyed as
    BREAKDOWN_VALUES)."""
    us = 1e-6
    start = min(e["ts"] for e in spans) * us
    end = max(e["ts"] + e["dur"] for e in spans) * us
    conversions = [e for e in spans if is_conversion(e)]
    first = min((e["ts"] * us for e in conversions), default=start)
    last_end = max(((e["ts"] + e["dur"]) * us for e in conversions), default=start)
    # The end: from the last moment when the conversions under way were at
    # least the cores; after it a core is always without one.
    level = 0
    full_until = first
    converting = [e for e in spans if is_conversion(e) or (
        names.get(e["tid"], "").startswith("decoder") and e["name"] == "Vorbis decode")]
    for when, step in sorted([(e["ts"] * us, 1) for e in converting]
                             + [((e["ts"] + e["dur"]) * us, -1) for e in converting]):
        if level >= cores:
            full_until = when
        level += step
    bounds = (first, max(first, min(full_until, last_end)), last_end, end)

    by_thread = {}
    for e in spans:
        if e.get("cat") != "phase":
            by_thread.setdefault(e["tid"], []).append(e)
    parts_cpu = {}
    kinds = {}
    edges = []
    for tid, mine in by_thread.items():
        thread = names.get(tid, "")
        for s, t, stack in innermost(mine):
            kind = kind_of(thread, stack)
            if kind:
                edges += [(s, 1, kind), (t, -1, kind)]
    edges.sort(key=lambda x: (x[0], x[1]))

    parts = {k: 0.0 for k in BREAKDOWN_VALUES}
    # Each span's own CPU (less its children's), by the kind of its work.
    for tid, mine in by_thread.items():
        thread = names.get(tid, "")
        stack = []
        for e in sorted(mine, key=lambda e: (e["ts"], -e["dur"])):
            while stack and stack[-1]["ts"] + stack[-1]["dur"] <= e["ts"]:
                stack.pop()
            cpu = e.get("tdur", e["dur"]) * us
            if stack:
                parent = stack[-1]
                parts_cpu[id(parent)] = parts_cpu.get(id(parent), 0.0) - cpu
            parts_cpu[id(e)] = parts_cpu.get(id(e), 0.0) + cpu
            stack.append(e)
            kinds[id(e)] = kind_of(thread, stack) or kind_of(thread, stack[:-1] or stack)
    for key, cpu in parts_cpu.items():
        if kinds.get(key) and kinds[key] != "conversions":
            parts[f"{kinds[key]}_cpu"] += cpu
    busy = {k: 0 for k in KINDS}

    def add(s, t):
        """Counts [s, t) with the threads busy now, period by period."""
        total = sum(busy.values())
        share = 1.0 if total <= cores else cores / total
        for period, bound in zip(PERIODS, bounds):
            piece = min(t, bound) - s
            if piece > 0:
                for k in KINDS[:-1]:
                    parts[f"{k}_{period}"] += busy[k] * share * piece
                parts[f"idle_{period}"] += max(0, cores - total) * piece
                s += piece
            if s >= t:
                break

    at = start
    for when, step, kind in edges + [(end, 0, "idle")]:
        if when > at:
            add(at, when)
            at = when
        if step:
            busy[kind] += step

    conv_cpu = sum(e.get("tdur", e["dur"]) * us for e in conversions)
    conv_cpu += sum(e.get("tdur", e["dur"]) * us for e in spans
                    if names.get(e["tid"], "").startswith("decoder")
                    and e["name"] == "Vorbis decode")
    conv_wall = sum(parts[f"conversions_{p}"] for p in PERIODS)
    parts["conversions_cpu"] = conv_cpu
    parts["cpu_inflation"] = conv_cpu - floor_work
    parts["off_cpu"] = conv_wall - conv_cpu
    parts["floor_work"] = floor_work
    parts["core_seconds"] = cores * (end - start)
    return parts


def print_breakdown(parts, cores, reference, main_start_steps):
    work = parts["floor_work"]
    total = parts["core_seconds"]
    print(f"breakdown        {cores} cores x wall = {total:.3f} core-s against the floor's "
          f"work {work:.3f} CPU-s")
    print(f"  (the one-thread build's conversions: {reference})")
    print(f"  {'core-s':<31}" + "".join(f"{p:>9}" for p in PERIODS)
          + f"{'total':>9}{'/ work':>9}{'CPU-s':>9}")

    for k in KINDS:
        values = [parts[f"{k}_{p}"] for p in PERIODS]
        line = f"  {KIND_NAMES[k]:<31}" + "".join(f"{v:9.3f}" for v in values)
        line += f"{sum(values):9.3f}"
        line += f"{'':9}" if k == "conversions" or not work else f"{100 * sum(values) / work:8.1f}%"
        if k != "idle":
            line += f"{parts[k + '_cpu']:9.3f}"
        print(line)
    print(f"  {'  of the conversions:':<31}{'':36}")
    for label, key in (("    the floor's work", "floor_work"),
                       ("    CPU beyond one thread's", "cpu_inflation"),
                       ("    off a CPU", "off_cpu")):
        v = parts[key]
        print(f"  {label:<31}{'':36}{v:9.3f}{100 * v / work if work else 0:8.1f}%")
    if main_start_steps:
        print("  the main thread before the first conversion: "
              + ", ".join(f"{n} {v:.3f}" for n, v in main_start_steps))
    if work > 0:
        print(f"  cores x wall / floor work     {total / work:.3f}  (the ratio to the floor "
              "when the cores, not the longest file, set it)")


def main_steps(names, spans, since, until):
    """The main thread's outermost steps between two moments, summed by name
    (a file's spans by their category), longest first."""
    us = 1e-6
    main_tid = next((t for t, n in names.items() if n == "main"), None)
    steps = {}
    enclosing_end = None
    for e in sorted((e for e in spans if e["tid"] == main_tid and e.get("cat") != "phase"),
                    key=lambda e: (e["ts"], -e["dur"])):
        s, t = e["ts"] * us, (e["ts"] + e["dur"]) * us
        if enclosing_end is not None and t <= enclosing_end:
            continue
        enclosing_end = t
        if t <= since or s >= until:
            continue
        name = e["name"] if e.get("cat") in ("step", "wait") else e["cat"] + " (files)"
        steps[name] = steps.get(name, 0.0) + min(t, until) - max(s, since)
    return sorted(steps.items(), key=lambda kv: -kv[1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("trace")
    ap.add_argument("--cores", type=int, help="cores the build had (default: its jobs)")
    ap.add_argument("--values", action="store_true",
                    help="print only the idle core-seconds, the tail, the conversions' CPU "
                         "and the longest conversion's CPU")
    ap.add_argument("--reference", metavar="ONE_THREAD_TRACE",
                    help="a one-thread build's trace: also print the breakdown of the "
                         "core-seconds against its conversions' CPU")
    ap.add_argument("--breakdown-values", action="store_true",
                    help="with --reference, print only the breakdown's parts")
    args = ap.parse_args()
    if args.breakdown_values and not args.reference:
        ap.error("--breakdown-values needs --reference")
    trace, names, spans = load(args.trace)
    cores = args.cores or int(trace.get("otherData", {}).get("jobs", 1))

    us = 1e-6
    start = min(e["ts"] for e in spans) * us
    end = max(e["ts"] + e["dur"] for e in spans) * us
    conversions = [e for e in spans if e["name"] == "convert" and e.get("cat") == "step"]
    last_conversion = max((e["ts"] + e["dur"]) * us for e in conversions) if conversions else start
    tail = end - last_conversion
    cpu_sum, cpu_longest = conversion_cpu(spans)
    parts = None
    if args.reference:
        _, _, reference_spans = load(args.reference)
        parts = breakdown(names, spans, cores, conversion_cpu(reference_spans)[0])
        if args.breakdown_values:
            print(" ".join(f"{parts[k]:.3f}" for k in BREAKDOWN_VALUES))
            return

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
    steps = main_steps(names, spans, last_conversion, end)
    print(f"trace: {args.trace} ({len(busy)} threads, {cores} cores)")
    print(f"build            {wall:8.3f} s  (first span to last)")
    print(f"conversions end  {last_conversion - start:8.3f} s  ({len(conversions)} conversions)")
    print(f"serial tail      {tail:8.3f} s  after the last conversion")
    for name, seconds in steps[:8]:
        print(f"  {name:<28} {seconds:7.3f} s")
    print(f"conversion CPU   {cpu_sum:8.3f} s  (longest {cpu_longest:.3f} s)")
    print(f"busy             {busy_all:8.3f} thread-s in steps ({cores} cores x {wall:.3f} s = "
          f"{cores * wall:.3f} core-s)")
    print(f"idle             {idle:8.3f} core-s: {idle_before:.3f} before the last conversion "
          f"ended, {idle_tail:.3f} in the tail")
    if parts:
        first = min((e["ts"] * us for e in conversions), default=start)
        print_breakdown(parts, cores, args.reference, main_steps(names, spans, start, first)[:6])


if __name__ == "__main__":
    main()
