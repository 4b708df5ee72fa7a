#!/usr/bin/env python3
"""Checks the include layering of the C++ libraries.

Two rules, both read from the CMake files so that they cannot drift:
- a library's sources include only the libraries its kestrun_library(...
  DEPENDS ...) names, directly or through them;
- libs/client's area folders are layers: a file of one area includes only
  its own area and the areas listed before it in AREAS.

Usage: check-layers.py [REPO_ROOT]. Prints FILE:LINE: why for every fault
and exits 1 when there is one.
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
KEYWORDS = {"DEPENDS", "PRIVATE_DEPENDS", "AREAS", "TEST_DEPENDS", "TEST_LABELS", "PCH"}
SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".cc", ".inc"}


def library_calls(cmake_text):
    """Each kestrun_library(...) call's name and keyword lists."""
    text = re.sub(r"#[^\n]*", "", cmake_text)
    for match in re.finditer(r"\bkestrun_library\s*\(([^)]*)\)", text):
        words = match.group(1).split()
        if not words:
            continue
        lists = {key: [] for key in KEYWORDS}
        current = None
        for word in words[1:]:
            if word in KEYWORDS:
                current = word
            elif current is not None:
                lists[current].append(word)
        yield words[0], lists


def library_name(target):
    """`wire`, `kestrun_wire` and `kestrun::wire` all name the library wire."""
    for prefix in ("kestrun::", "kestrun_"):
        if target.startswith(prefix):
            return target[len(prefix):]
    return target


def read_libraries(root):
    libraries = {}
    for cmake in sorted((root / "libs").glob("*/CMakeLists.txt")):
        for name, lists in library_calls(cmake.read_text()):
            libraries[name] = {
                "dir": cmake.parent,
                "cmake": cmake,
                "depends": [library_name(t) for t in lists["DEPENDS"]],
                "test_depends": [library_name(t) for t in lists["TEST_DEPENDS"]],
                "areas": lists["AREAS"],
            }
    return libraries


def closure(libraries, names):
    seen = set()
    stack = [n for n in names if n in libraries]
    while stack:
        name = stack.pop()
        if name in seen:
            continue
        seen.add(name)
        stack.extend(d for d in libraries[name]["depends"] if d in libraries)
    return seen


def source_files(folder):
    if not folder.is_dir():
        return []
    return sorted(p for p in folder.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)


def includes(path):
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), start=1):
        match = INCLUDE.match(line)
        if match:
            yield number, match.group(1)


def check_libraries(root, libraries, faults):
    for name, lib in sorted(libraries.items()):
        allowed = closure(libraries, [name] + lib["depends"])
        allowed_in_tests = allowed | closure(libraries, lib["test_depends"])
        for path in source_files(lib["dir"]):
            part = path.relative_to(lib["dir"]).parts[0]
            own = allowed if part in ("include", "src") else allowed_in_tests
            for number, target in includes(path):
                pieces = target.split("/")
                if len(pieces) < 3 or pieces[0] != "kestrun" or pieces[1] not in libraries:
                    continue
                if pieces[1] not in own:
                    faults.append(f"{path.relative_to(root)}:{number}: library {name} includes "
                                  f"{target}, but {pieces[1]} is not among the libraries it depends on")


def area_of(relative, areas):
    """The area a file of the layered library belongs to, or None."""
    parts = relative.parts
    for prefix in (("include", "kestrun"), ("embed", "include", "kestrun")):
        n = len(prefix)
        if parts[:n] == prefix and len(parts) > n + 2:
            return parts[n + 1]
    if parts[0] in ("src", "tests") and len(parts) > 2:
        return parts[1]
    return None


def check_areas(root, name, lib, faults):
    areas = lib["areas"]
    if not areas:
        return
    order = {area: i for i, area in enumerate(areas)}
    for path in source_files(lib["dir"]):
        relative = path.relative_to(lib["dir"])
        own = area_of(relative, areas)
        if own is not None and own not in order:
            faults.append(f"{path.relative_to(root)}:1: the folder {own} is not an area listed in "
                          f"{lib['cmake'].relative_to(root)}")
            continue
        for number, target in includes(path):
            pieces = target.split("/")
            while pieces and pieces[0] == "..":
                pieces = pieces[1:]  # a helper of a sibling tests/ folder
            if pieces[:2] == ["kestrun", name] and len(pieces) > 3:
                area = pieces[2]
            elif len(pieces) > 1 and pieces[0] in order:
                area = pieces[0]  # a private header of src/ or a helper of tests/
            else:
                continue
            if area not in order:
                faults.append(f"{path.relative_to(root)}:{number}: includes {target} from {area}, "
                              f"which is not an area listed in {lib['cmake'].relative_to(root)}")
            elif own is not None and order[area] > order[own]:
                faults.append(f"{path.relative_to(root)}:{number}: {own} includes {target}, "
                              f"but {area} is a layer above {own}")


def main(argv):
    root = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    libraries = read_libraries(root)
    if not libraries:
        print(f"no kestrun_library(...) found under {root / 'libs'}", file=sys.stderr)
        return 2
    faults = []
    check_libraries(root, libraries, faults)
    for name, lib in sorted(libraries.items()):
        check_areas(root, name, lib, faults)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) break the layering", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
