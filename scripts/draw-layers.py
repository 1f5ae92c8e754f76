#!/usr/bin/env python3
"""Draws the program's layers and their includes, and checks them.

    scripts/draw-layers.py [--svg docs/layers.svg] [--check]

Reads the quoted includes of every source below src/ and tools/ and
resolves each to the file it names.  A layer is a folder of the core
(tools/OstevinPSPBuilder/<layer>/) or one of the other parts below.  The
drawing (Graphviz dot, to SVG) shows the layers, the lowest at the bottom,
with an arrow down from each layer to each that it includes, labelled with the number of
includes; the text printed lists the same.  The check fails (exit status 1)
when two files include each other in a circle, or when a layer includes one
that stands above it in the order below.
"""

import argparse
import os
import re
import subprocess
import sys
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORE = "tools/OstevinPSPBuilder"

# From the bottom up; a layer may include only those before it.  A folder of
# the core not named here stands just above pipeline.
ORDER = [
    ("shared", ["src"]),
    ("diagnostics", ["tools/diagnostics"]),
    ("trace", ["tools/trace"]),
    ("quantize", ["tools/quantize"]),
    ("zoom", ["tools/zoom"]),
    ("frontend", [CORE + "/frontend"]),
    ("fsio", [CORE + "/fsio"]),
    ("formats", [CORE + "/formats"]),
    ("convert", [CORE + "/convert"]),
    ("engine", [CORE + "/engine"]),
    ("cache", [CORE + "/cache"]),
    ("pipeline", [CORE + "/pipeline"]),
    ("sample-data", ["tools/sample-data"]),
    ("resources", ["tools/resources"]),
    ("cli", ["tools/cli"]),
    ("window", ["tools/window"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_folders():
    layers = [(name, list(folders)) for name, folders in ORDER]
    known = {f for _, folders in layers for f in folders}
    core = os.path.join(ROOT, CORE)
    extra = sorted(d for d in os.listdir(core)
                   if os.path.isdir(os.path.join(core, d)) and CORE + "/" + d not in known)
    at = [n for n, _ in layers].index("pipeline") + 1
    for d in extra:
        layers.insert(at, (d, [CORE + "/" + d]))
        at += 1
    return layers


def unplaced(layers):
    """Folders of tools/ with sources that no layer names."""
    known = {f for _, folders in layers for f in folders}
    tools = os.path.join(ROOT, "tools")
    out = []
    for d in sorted(os.listdir(tools)):
        path = "tools/" + d
        if os.path.isdir(os.path.join(tools, d)) and path not in known and path != CORE:
            if any(n.endswith((".h", ".cpp")) for _, _, names in os.walk(os.path.join(tools, d))
                   for n in names):
                out.append(path)
    return out


def sources(layers):
    files = {}
    for name, folders in layers:
        for folder in folders:
            for base, _, names in os.walk(os.path.join(ROOT, folder)):
                for n in names:
                    if n.endswith((".h", ".cpp")):
                        path = os.path.relpath(os.path.join(base, n), ROOT)
                        files[path] = name
    return files


def resolve(including, name, by_tail):
    here = os.path.normpath(os.path.join(os.path.dirname(including), name))
    if os.path.exists(os.path.join(ROOT, here)):
        return here
    found = by_tail.get(name, [])
    return found[0] if len(found) == 1 else None


def includes(files):
    by_tail = defaultdict(list)
    for path in files:
        parts = path.split("/")
        for i in range(len(parts)):
            by_tail["/".join(parts[i:])].append(path)
    edges = defaultdict(set)
    for path in files:
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = INCLUDE.match(line)
                if m:
                    target = resolve(path, m.group(1), by_tail)
                    if target in files and target != path:
                        edges[path].add(target)
    return edges


def circles(edges):
    """Strongly connected sets of more than one file (Tarjan)."""
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                out.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


def dot_text(layers, files, layer_edges):
    rank = {name: i for i, (name, _) in enumerate(layers)}
    lines = ["digraph layers {", '  rankdir=TB; nodesep=0.25; ranksep=0.45;',
             '  node [shape=box, style="rounded,filled", fillcolor="#eef3fb", '
             'fontname="Helvetica", fontsize=11];',
             '  edge [color="#5577aa", fontname="Helvetica", fontsize=9, arrowsize=0.6];']
    core_nodes = []
    for name, folders in layers:
        members = sorted(os.path.basename(p) for p, l in files.items() if l == name)
        core = folders[0].startswith(CORE + "/")
        colour = "#fdf3e1" if core else "#eef3fb"
        names = [n for n in members if n.endswith(".cpp")] or members
        shown = ", ".join(n[:-4] if n.endswith(".cpp") else n for n in names[:8])
        if len(names) > 8:
            shown += ", ..."
        wrapped, line = [], ""
        for word in shown.split(" "):
            if len(line) + len(word) > 44:
                wrapped.append(line.rstrip())
                line = ""
            line += word + " "
        wrapped.append(line.rstrip())
        label = "<<b>%s/</b><br/><font point-size=\"8\">%s</font>>" % (
            folders[0].replace(CORE + "/", ""), "<br/>".join(wrapped))
        node = '"%s" [label=%s, fillcolor="%s"];' % (name, label, colour)
        (core_nodes if core else lines).append(node)
    lines.append('  subgraph cluster_core { label="tools/OstevinPSPBuilder/"; fontname="Helvetica"; '
                 'fontsize=10; style=dashed; color="#b08a40";')
    lines.extend("    " + n for n in core_nodes)
    lines.append("  }")
    for (a, b), count in sorted(layer_edges.items()):
        up = rank[b] > rank[a]
        lines.append('  "%s" -> "%s" [label="%d"%s];' %
                     (a, b, count, ', color="#cc2222", penwidth=2' if up else ""))
    lines.append("}")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description="Draw and check the layers' includes.")
    parser.add_argument("--svg", help="write the drawing to this SVG file (needs Graphviz)")
    parser.add_argument("--check", action="store_true", help="exit 1 on a circle or an upward include")
    args = parser.parse_args()

    layers = layer_folders()
    rank = {name: i for i, (name, _) in enumerate(layers)}
    files = sources(layers)
    edges = includes(files)
    layer_edges = defaultdict(int)
    upward = []
    for a, targets in edges.items():
        for b in targets:
            la, lb = files[a], files[b]
            if la != lb:
                layer_edges[(la, lb)] += 1
                if rank[lb] > rank[la]:
                    upward.append((a, b))

    print("Layers, from the bottom up (includes of layers below):")
    for name, folders in layers:
        below = sorted((lb for (la, lb) in layer_edges if la == name), key=lambda n: rank[n])
        count = sum(1 for l in files.values() if l == name)
        print("  %-12s %-36s %3d files  -> %s" % (name, folders[0], count, ", ".join(below) or "-"))
    found = circles(edges)
    missing = unplaced(layers)
    for folder in missing:
        print("not in a layer (add it to ORDER in scripts/draw-layers.py): " + folder)
    for group in found:
        print("circle: " + " -> ".join(group))
    for a, b in sorted(upward):
        print("upward include: %s includes %s" % (a, b))
    print("%d files, %d includes between layers, %d circles, %d upward includes" %
          (len(files), sum(layer_edges.values()), len(found), len(upward)))

    if args.svg:
        dot = dot_text(layers, files, layer_edges)
        subprocess.run(["dot", "-Tsvg", "-o", args.svg], input=dot, text=True, check=True)
    if args.check and (found or upward or missing):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
