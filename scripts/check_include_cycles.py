#!/usr/bin/env python3
"""Checks that the quoted includes between component directories form no cycle.

A component directory is one with a CMakeLists.txt; a folder without one
(libs/kxamqp/tracing) belongs to the component above it. Every C++ file under
the source directories counts; an include leads from the file's component to
the component of the file it reaches (paths are relative to the repository
root, or else to the including file). A cycle is a set of components each
reaching the others; each is printed with one include line per edge inside it.

Usage: scripts/check_include_cycles.py [--root DIR] [--known A,B ...]

--known names the directories of a cycle that is already being removed: when
every cycle found is a known one the script exits with 77 (CTest reports the
test as skipped) instead of 1. Exit 0 when there is no cycle.
"""

import argparse
import os
import re
import sys
from collections import defaultdict

SOURCE_DIRS = ("cmd", "internal", "libs", "tools", "tests", "bench", "fuzz")
SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SKIPPED_EXIT = 77


def source_files(root):
    for top in SOURCE_DIRS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root)


def resolve(root, including, target):
    """The repository path that `#include "target"` in `including` reaches."""
    for base in ("", os.path.dirname(including)):
        path = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(root, path)):
            return path
    return None


def component(root, path):
    """The nearest directory above `path` with a CMakeLists.txt."""
    folder = os.path.dirname(path)
    while os.path.dirname(folder) and not os.path.isfile(
            os.path.join(root, folder, "CMakeLists.txt")):
        folder = os.path.dirname(folder)
    return folder


def include_graph(root):
    """Component -> component -> first (file, line) that includes across."""
    edges = defaultdict(dict)
    for path in source_files(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                reached = resolve(root, path, match.group(1))
                if reached is None:
                    continue
                source, target = component(root, path), component(root, reached)
                if source != target:
                    edges[source].setdefault(target, f"{path}:{number}")
    return edges


def cycles(edges):
    """The strongly connected sets of more than one component (Tarjan)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for succ in sorted(edges.get(node, {})):
            if succ not in index:
                visit(succ)
                low[node] = min(low[node], low[succ])
            elif succ in on_stack:
                low[node] = min(low[node], index[succ])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    sys.setrecursionlimit(10000)
    nodes = set(edges) | {t for targets in edges.values() for t in targets}
    for node in sorted(nodes):
        if node not in index:
            visit(node)
    return sorted(found)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--known", action="append", default=[],
                        help="comma-separated directories of a cycle being removed")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    known = [sorted(k.split(",")) for k in args.known]

    edges = include_graph(root)
    found = cycles(edges)
    for group in found:
        label = " (known, being removed)" if group in known else ""
        print(f"include cycle between {', '.join(group)}{label}:")
        for source in group:
            for target in sorted(edges[source]):
                if target in group:
                    print(f"  {source} -> {target}  {edges[source][target]}")
    if not found:
        print("no include cycle between directories")
        return 0
    if all(group in known for group in found):
        return SKIPPED_EXIT
    return 1


if __name__ == "__main__":
    sys.exit(main())
