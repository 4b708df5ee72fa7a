#!/usr/bin/env python3
"""Names the source file of each CTest test given: a GoogleTest test's
file that defines it, or the scripts a script test runs. For the run's end,
where a test that passed only on its retry is named with its file.

usage: test_sources.py BUILD_DIR NAME...  (one line per name: NAME<TAB>FILES,
the files empty where none was found)
"""

import json
import os
import re
import subprocess
import sys

TOP = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SOURCE_DIRS = ("libs", "tests", "tools", "apps", "fuzz")


def ctest_commands(build_dir):
    """Each test's command line, as CTest lists it; empty when CTest cannot."""
    try:
        out = subprocess.run(["ctest", "--test-dir", build_dir, "-N", "--show-only=json-v1"],
                             capture_output=True, text=True, check=True, timeout=120).stdout
        return {test["name"]: test.get("command", []) for test in json.loads(out).get("tests", [])}
    except (OSError, subprocess.SubprocessError, ValueError):
        return {}


def relative(path):
    return os.path.relpath(os.path.realpath(path), TOP)


def scripts_of(command):
    """The arguments of a command that are files of the checkout, the program aside."""
    return [relative(arg) for arg in command[1:]
            if os.path.isfile(arg) and os.path.realpath(arg).startswith(TOP + os.sep)]


def gtest_file(name):
    """The .cpp file that defines Suite.Test, with or without the value
    parameter's prefix and suffix (Prefix/Suite.Test/case)."""
    match = re.fullmatch(r"(?:[^/.]+/)?([A-Za-z_]\w*)\.([A-Za-z_]\w*)(?:/.*)?", name)
    if not match:
        return []
    suite, test = match.groups()
    pattern = re.compile(r"\b(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\(\s*" + suite + r"\s*,\s*" + test + r"\s*\)")
    found = []
    for folder in SOURCE_DIRS:
        for root, _, files in os.walk(os.path.join(TOP, folder)):
            for file in files:
                if not file.endswith(".cpp"):
                    continue
                path = os.path.join(root, file)
                try:
                    with open(path, encoding="utf-8", errors="replace") as source:
                        if pattern.search(source.read()):
                            found.append(relative(path))
                except OSError:
                    continue
    return sorted(found)


def main(argv):
    if len(argv) < 2:
        print("usage: test_sources.py BUILD_DIR NAME...", file=sys.stderr)
        return 2
    build_dir, names = argv[0], argv[1:]
    commands = None
    for name in names:
        files = gtest_file(name)
        if not files:
            if commands is None:
                commands = ctest_commands(build_dir)
            files = scripts_of(commands.get(name, []))
        print(f"{name}\t{' '.join(files)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
