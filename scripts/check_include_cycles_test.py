#!/usr/bin/env python3
"""Tests of check_include_cycles.py on small trees made for each case."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_include_cycles.py")


def run(tree, *args):
    """Writes `tree` (path -> content) into a temporary root and runs the check."""
    with tempfile.TemporaryDirectory() as root:
        for path, content in tree.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(content)
        done = subprocess.run([sys.executable, SCRIPT, "--root", root, *args],
                              capture_output=True, text=True, check=False)
        return done.returncode, done.stdout


def component(name, *includes):
    """A component directory with one header including `includes`."""
    lines = "".join(f'#include "{i}"\n' for i in includes)
    return {f"{name}/CMakeLists.txt": "", f"{name}/a.h": "#pragma once\n" + lines}


class IncludeCycles(unittest.TestCase):
    def test_outcomes(self):
        cases = [
            ("one-way layers", {**component("libs/base"), **component("libs/net", "libs/base/a.h"),
                                **component("internal/svc", "libs/net/a.h", "libs/base/a.h")},
             [], 0, []),
            ("two components", {**component("internal/x", "internal/y/a.h"),
                                **component("internal/y", "internal/x/a.h")},
             [], 1, ["internal/x -> internal/y  internal/x/a.h:2",
                     "internal/y -> internal/x  internal/y/a.h:2"]),
            ("three in a ring", {**component("libs/a", "libs/b/a.h"), **component("libs/b", "libs/c/a.h"),
                                 **component("libs/c", "libs/a/a.h")},
             [], 1, ["include cycle between libs/a, libs/b, libs/c"]),
            # A folder without CMakeLists.txt is part of the component above it.
            ("sub-folder of one component", {**component("libs/k", "libs/k/sub/s.h"),
                                             "libs/k/sub/s.h": '#include "libs/k/a.h"\n'},
             [], 0, []),
            # A sub-folder with its own CMakeLists.txt is a component of its own.
            ("nested components", {**component("libs/k", "libs/k/sub/a.h"),
                                   **component("libs/k/sub", "libs/k/a.h")},
             [], 1, ["include cycle between libs/k, libs/k/sub"]),
            ("include relative to the file", {**component("libs/r", "../q/a.h"),
                                              **component("libs/q", "libs/r/a.h")},
             [], 1, ["libs/r -> libs/q  libs/r/a.h:2"]),
            ("known cycle only", {**component("internal/x", "internal/y/a.h"),
                                  **component("internal/y", "internal/x/a.h")},
             ["--known", "internal/y,internal/x"], 77, ["(known, being removed)"]),
            ("known and another", {**component("internal/x", "internal/y/a.h"),
                                   **component("internal/y", "internal/x/a.h"),
                                   **component("libs/a", "libs/b/a.h"),
                                   **component("libs/b", "libs/a/a.h")},
             ["--known", "internal/x,internal/y"], 1, ["include cycle between libs/a, libs/b:"]),
            ("system and missing headers are no edges",
             {**component("libs/s"), "libs/s/b.cpp": '#include <vector>\n#include "gen/none.h"\n'},
             [], 0, []),
        ]
        for name, tree, args, want_rc, want_lines in cases:
            with self.subTest(name):
                rc, out = run(tree, *args)
                self.assertEqual(rc, want_rc, out)
                for line in want_lines:
                    self.assertIn(line, out)


if __name__ == "__main__":
    unittest.main()
