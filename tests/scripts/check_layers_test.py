#!/usr/bin/python3
"""scripts/check-layers.py: passes on this repository, and names the file and
line of an upward include in a small tree of its own.

    check_layers_test.py    (run from a folder it may write in)
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

TOP = pathlib.Path(__file__).resolve().parent.parent.parent
CHECK = TOP / "scripts" / "check-layers.py"


def run(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True, timeout=60)


class Tree:
    """A repository of two libraries, the upper one in three areas."""

    def __init__(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="check-layers-", dir=os.getcwd()))
        self.write("libs/low/CMakeLists.txt", "kestrun_library(low DEPENDS runtime)\n")
        self.write("libs/low/include/kestrun/low/low.hpp", "#pragma once\n")
        self.write("libs/top/CMakeLists.txt",
                   "# areas bottom to top\nkestrun_library(top\n  DEPENDS low\n  AREAS base middle high)\n")
        self.write("libs/top/include/kestrun/top/base/base.hpp", '#pragma once\n#include "kestrun/low/low.hpp"\n')
        self.write("libs/top/include/kestrun/top/middle/middle.hpp",
                   '#pragma once\n#include "kestrun/top/base/base.hpp"\n')
        self.write("libs/top/src/high/high.cpp",
                   '#include "kestrun/top/middle/middle.hpp"\n#include "base/private.hpp"\n')
        self.write("libs/top/src/base/private.hpp", "#pragma once\n")

    def write(self, relative, text):
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def remove(self):
        shutil.rmtree(self.root)


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()
        self.addCleanup(self.tree.remove)

    def test_this_repository_keeps_its_layers(self):
        result = run(TOP)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_a_tree_that_keeps_its_layers_passes(self):
        result = run(self.tree.root)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "")

    def test_an_upward_include_is_named_by_file_and_line(self):
        self.tree.write("libs/top/src/middle/middle.cpp",
                        '#include "kestrun/top/middle/middle.hpp"\n\n#include "kestrun/top/high/high.hpp"\n')
        self.tree.write("libs/top/tests/base/base_test.cpp", '#include "middle/helper.hpp"\n')
        result = run(self.tree.root)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout.splitlines(), [
            "libs/top/src/middle/middle.cpp:3: middle includes kestrun/top/high/high.hpp, "
            "but high is a layer above middle",
            "libs/top/tests/base/base_test.cpp:1: base includes middle/helper.hpp, "
            "but middle is a layer above base",
        ])

    def test_an_area_missing_from_the_list_is_named(self):
        self.tree.write("libs/top/src/stray/stray.cpp", '#include "kestrun/top/base/base.hpp"\n')
        self.tree.write("libs/top/src/base/uses.cpp", '#include "kestrun/top/nowhere/x.hpp"\n')
        result = run(self.tree.root)
        self.assertEqual(result.returncode, 1)
        self.assertIn("libs/top/src/stray/stray.cpp:1: the folder stray is not an area listed in "
                      "libs/top/CMakeLists.txt", result.stdout)
        self.assertIn("libs/top/src/base/uses.cpp:1: includes kestrun/top/nowhere/x.hpp from nowhere, "
                      "which is not an area listed in libs/top/CMakeLists.txt", result.stdout)

    def test_a_library_includes_only_what_it_depends_on(self):
        self.tree.write("libs/low/src/low.cpp", '#include "kestrun/low/low.hpp"\n#include "kestrun/top/base/base.hpp"\n')
        result = run(self.tree.root)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout.splitlines(), [
            "libs/low/src/low.cpp:2: library low includes kestrun/top/base/base.hpp, "
            "but top is not among the libraries it depends on",
        ])


if __name__ == "__main__":
    unittest.main()
