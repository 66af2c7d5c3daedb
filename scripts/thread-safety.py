#!/usr/bin/env python3
"""Checks the lock annotations (basq/ThreadSafety.h) with clang's
thread-safety analysis: every source file that declares a GUARDED_BY,
REQUIRES or EXCLUDES, or includes a header that does (as the build's
dependency files tell), is compiled with clang++ -fsyntax-only
-Wthread-safety -Werror, with the include paths and definitions of the
build's compile_commands.json. Only that warning group is on, so the check
says nothing about other warnings (the gcc build owns those).

Usage: thread-safety.py BUILD_DIR
"""
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ANNOTATION = re.compile(r"\b(GUARDED_BY|PT_GUARDED_BY|REQUIRES|EXCLUDES)\(")
SOURCE_DIRS = ("include", "src")


def annotated_files():
    """The headers and sources of the libraries (not their tests) that use
    an annotation."""
    found = set()
    for top in ("platform", "stratum", "netloom", "slicer", "diskform", "paneli", "deflatekit", "quickpack",
                "tools", "testing"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, top)):
            dirnames[:] = [d for d in dirnames if d not in ("tests", "build")]
            for name in filenames:
                if not name.endswith((".h", ".cpp")) or name == "ThreadSafety.h":
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    if ANNOTATION.search(f.read()):
                        found.add(os.path.realpath(path))
    return found


def dependencies(build):
    """The files each object of the build was made from, by object path
    relative to the build folder, as ninja recorded them."""
    out = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if line and not line[0].isspace():
            current = deps.setdefault(line.split(":")[0], set())
        elif line.strip() and current is not None:
            # ninja keeps the paths the compiler gave, relative to the build folder.
            current.add(os.path.realpath(os.path.join(build, line.strip())))
    return deps


def object_of(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    return args[args.index("-o") + 1] if "-o" in args else ""


def clang_command(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    keep = ["clang++", "-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror"]
    skip_next = False
    for a in args[1:]:
        if skip_next:
            skip_next = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ", "-c"):
            skip_next = a != "-c"
            continue
        if a.startswith(("-W", "-fsanitize", "-fno-sanitize", "-M", "-o")) or a == entry["file"]:
            continue
        keep.append(a)
    keep.append(entry["file"])
    return keep


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "ci"))
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    annotated = annotated_files()
    deps = dependencies(build)
    chosen = []
    for e in entries:
        path = os.path.realpath(os.path.join(e["directory"], e["file"]))
        if "/tests/" in path or "/fuzz/" in path or "/bench/" in path:
            continue
        if path in annotated or deps.get(object_of(e), set()) & annotated:
            chosen.append(e)
    if not chosen:
        print("thread-safety: no source uses the annotations", file=sys.stderr)
        return 1

    def check(e):
        r = subprocess.run(clang_command(e), cwd=e["directory"], capture_output=True, text=True)
        return e["file"], r.returncode, r.stdout + r.stderr

    failed = 0
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        for name, code, out in pool.map(check, chosen):
            if code != 0:
                failed += 1
                sys.stderr.write(out)
    print(f"thread-safety: {len(chosen)} files checked, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
