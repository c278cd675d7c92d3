#!/usr/bin/env python3
"""Checks that each module's includes of other modules stay within its CMake DEPS.

Every folder under src/ that declares modules with qv_module(NAME SOURCES ... DEPS ...) may
include, in its library sources, its own folder and the folders of the modules named in its DEPS
(a folder with two modules, like serve/ or desktop/, gets the union of both). A test file
(*_test.cc, the folder's testing helpers) may also include what its module's DEPS bring in
transitively, and what its qv_tests DEPS name. A folder without a CMakeLists.txt (embed/) holds
headers only and may be included anywhere.

Usage: scripts/check-deps.py [SRC_DIR]   (default: src/ beside this script's folder)
Exit status 1 and one line per offending include when a module reaches outside its DEPS.
"""
import os
import re
import sys

CALL = re.compile(r"\b(qv_module|qv_tests|qv_fuzz)\s*\(([^()]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.M)
KEYWORDS = {"SOURCES", "DEPS"}


def parse_call(body):
    words = re.sub(r"#[^\n]*", "", body).split()
    name, args, key = words[0], {"SOURCES": [], "DEPS": []}, None
    for w in words[1:]:
        if w in KEYWORDS:
            key = w
        elif key:
            args[key].append(w)
    return name, args


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    root = os.path.abspath(root)
    folders = sorted(d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d)))

    target_folder = {}  # qv_<name> -> folder
    lib_deps = {}  # folder -> set of targets named in its qv_module DEPS
    test_deps = {}  # folder -> set of targets named in its qv_tests / qv_fuzz DEPS
    header_only = set()
    for f in folders:
        cm = os.path.join(root, f, "CMakeLists.txt")
        if not os.path.exists(cm):
            header_only.add(f)
            continue
        text = open(cm, encoding="utf-8").read()
        lib_deps[f], test_deps[f] = set(), set()
        for kind, body in CALL.findall(text):
            name, args = parse_call(body)
            if kind == "qv_module":
                target_folder["qv_" + name] = f
                lib_deps[f].update(args["DEPS"])
            else:
                test_deps[f].update(args["DEPS"])
        # Extra libraries of a folder (a test fixture) count as its test side.
        for m in re.finditer(r"target_link_libraries\s*\(\s*(\S+)\s+(?:PUBLIC|PRIVATE)\s+([^()]*)\)", text):
            test_deps[f].update(m.group(2).split())

    def folders_of(targets):
        return {target_folder[t] for t in targets if t in target_folder}

    def closure(start):
        seen, todo = set(), list(start)
        while todo:
            f = todo.pop()
            if f in seen:
                continue
            seen.add(f)
            todo.extend(folders_of(lib_deps.get(f, ())))
        return seen

    bad = []
    for f in lib_deps:
        direct = {f} | folders_of(lib_deps[f]) | header_only
        tests = closure({f} | folders_of(test_deps[f])) | header_only
        for dirpath, _, files in os.walk(os.path.join(root, f)):
            for name in sorted(files):
                if not name.endswith((".cc", ".h")):
                    continue
                path = os.path.join(dirpath, name)
                is_test = name.endswith(("_test.cc", "_fuzz.cc")) or name.startswith(("testing", "cmdtest", "reporttest"))
                allowed = tests if is_test else direct
                text = open(path, encoding="utf-8", errors="replace").read()
                for m in INCLUDE.finditer(text):
                    inc = m.group(1)
                    if inc in lib_deps and inc not in allowed:
                        line = text.count("\n", 0, m.start()) + 1
                        rel = os.path.relpath(path, os.path.dirname(root))
                        bad.append(f"{rel}:{line}: includes {inc}/ but {f}'s DEPS do not name qv_{inc}")
    for b in bad:
        print(b)
    if bad:
        print(f"check-deps: {len(bad)} include(s) outside the declared DEPS", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
