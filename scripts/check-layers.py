#!/usr/bin/env python3
"""The house drawn from the host's includes: each folder of host/ (and the
Python module) is a layer, and a file may include only files of its own
layer and of the layers below it; and no two files (a header and its source
count as one) may include each other, directly or round a loop.

    scripts/check-layers.py [ROOT]     checks the tree at ROOT (default: here)
    scripts/check-layers.py --self-test

Prints each upward include and each loop, and exits 1 when there is one.
"""

import os
import re
import sys
import tempfile

# Lowest first. A layer may use those before it; two layers of one rank
# may not use each other.
LAYERS = {
    "host/system": 0,  # operating system, file system, dynamic library, errors, number text
    "host/run": 1,  # the library loaded, slots, lookups, inputs, series, scenarios, one run
    "host/files": 2,  # output files, CSV, plots, trajectory files
    "host/studies": 3,  # sweeps, comparisons, measures, sampling, analyses, calibration
    "host/front": 4,  # what every front end shares: options, scenario from overrides, errors
    "host/web": 5,  # the explorer's server, which simrun serve starts
    "host/cli": 6,
    "host/mpi": 6,
    "python": 6,
}
# Where a bare include ("command.hpp") is looked for after the including
# file's own folder: the folders that the build puts on the include path.
SEARCH = ["host", "host/cli", "host/web"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".hpp", ".cpp", ".h")


def layer_of(path):
    folder = os.path.dirname(path)
    while folder:
        if folder in LAYERS:
            return folder
        folder = os.path.dirname(folder)
    return None


def read_tree(root):
    """{file: [(line, included file)]} for the files of the layers, paths
    relative to root; includes of files outside the layers are left out."""
    files = []
    for layer in LAYERS:
        top = os.path.join(root, layer)
        for folder, dirs, names in os.walk(top):
            dirs[:] = sorted(d for d in dirs if os.path.relpath(os.path.join(folder, d), root) not in LAYERS)
            files += [os.path.relpath(os.path.join(folder, n), root) for n in sorted(names) if n.endswith(SOURCES)]
    known = set(files)
    out = {}
    for f in files:
        with open(os.path.join(root, f), encoding="utf-8") as text:
            body = text.read()
        found = []
        for m in INCLUDE.finditer(body):
            line = body.count("\n", 0, m.start()) + 1
            for base in [os.path.dirname(f)] + SEARCH:
                target = os.path.normpath(os.path.join(base, m.group(1)))
                if target in known:
                    found.append((line, target))
                    break
        out[f] = found
    return out


def unit_of(path):
    """A header and its source are one piece: host/run/scenario."""
    return os.path.splitext(path)[0]


def upward_includes(tree):
    faults = []
    for f, includes in tree.items():
        mine = layer_of(f)
        for line, target in includes:
            theirs = layer_of(target)
            if theirs == mine or LAYERS[theirs] < LAYERS[mine]:
                continue
            if LAYERS[theirs] > LAYERS[mine]:
                faults.append(f"{f}:{line}: includes {target}, of a higher layer ({theirs} above {mine})")
            else:
                faults.append(f"{f}:{line}: includes {target}, of another front end's layer ({theirs} beside {mine})")
    return faults


def loops(tree):
    """The pieces that reach each other round a loop (strongly connected
    components of more than one piece), each as a list of its includes."""
    edges = {}
    where = {}
    for f, includes in tree.items():
        a = unit_of(f)
        edges.setdefault(a, set())
        for line, target in includes:
            b = unit_of(target)
            if b != a:
                edges[a].add(b)
                edges.setdefault(b, set())
                where.setdefault((a, b), f"{f}:{line} includes {target}")
    # Tarjan's algorithm, without recursion.
    index, low, on_stack, stack, components = {}, {}, set(), [], []
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges[start])))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is None:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    component = []
                    while True:
                        top = stack.pop()
                        on_stack.discard(top)
                        component.append(top)
                        if top == node:
                            break
                    if len(component) > 1:
                        components.append(sorted(component))
            elif child not in index:
                index[child] = low[child] = len(index)
                stack.append(child)
                on_stack.add(child)
                work.append((child, iter(sorted(edges[child]))))
            elif child in on_stack:
                low[node] = min(low[node], index[child])
    faults = []
    for component in components:
        inside = set(component)
        links = sorted(where[(a, b)] for a in component for b in edges[a] if b in inside)
        faults.append("a loop between " + ", ".join(component) + ":\n    " + "\n    ".join(links))
    return faults


def check(root):
    tree = read_tree(root)
    return upward_includes(tree) + loops(tree)


def self_test():
    """The checker against small trees, each with the faults it must find."""
    cases = [
        ("a clean tree", {
            "host/system/errors.hpp": "",
            "host/run/run.hpp": '#include "system/errors.hpp"\n#include <vector>\n#include "sim.h"\n',
            "host/run/run.cpp": '#include "run/run.hpp"\n',
            "host/cli/main.cpp": '#include "run/run.hpp"\n#include "command.hpp"\n',
            "host/cli/command.hpp": "",
            "host/mpi/main.cpp": '#include "front/kit.hpp"\n',
            "host/front/kit.hpp": '#include "run/run.hpp"\n',
        }, []),
        ("an upward include", {
            "host/run/series.cpp": '#include "run/scenario.hpp"\n',
            "host/run/scenario.hpp": "",
            "host/files/plot.hpp": '// a plot\n#include "studies/sweep.hpp"\n',
            "host/studies/sweep.hpp": "",
        }, ["host/files/plot.hpp:2: includes host/studies/sweep.hpp, of a higher layer"]),
        ("a bare include from one front end into another", {
            "host/mpi/main.cpp": '#include "command.hpp"\n',
            "host/cli/command.hpp": "",
        }, ["host/mpi/main.cpp:1: includes host/cli/command.hpp, of another front end's layer"]),
        ("a loop through a source file", {
            "host/run/run.hpp": '#include "run/scenario.hpp"\n',
            "host/run/scenario.hpp": "",
            "host/run/scenario.cpp": '#include "run/run.hpp"\n',
        }, ["a loop between host/run/run, host/run/scenario"]),
        ("a loop round three pieces", {
            "host/studies/a.hpp": '#include "studies/b.hpp"\n',
            "host/studies/b.hpp": '#include "c.hpp"\n',
            "host/studies/c.hpp": '#include "studies/a.hpp"\n',
        }, ["a loop between host/studies/a, host/studies/b, host/studies/c"]),
    ]
    failed = 0
    for name, files, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as out:
                    out.write(text)
            found = check(root)
        missing = [e for e in expected if not any(f.startswith(e) for f in found)]
        if missing or len(found) != len(expected):
            failed += 1
            print(f"{name}: expected {expected}, found {found}")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else "."
    if not os.path.isdir(os.path.join(root, "host")):
        print(f"check-layers: {root} holds no host/ folder", file=sys.stderr)
        return 2
    faults = check(root)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
