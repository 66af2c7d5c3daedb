#!/usr/bin/env python3
"""Checks the lock annotations (basq/ThreadSafety.h) with clang's
thread-safety analysis: every source of the build's compilation database
(compile_commands.json) outside tests, fuzz harnesses and benchmarks that
declares a GUARDED_BY, REQUIRES or EXCLUDES, or includes a header of this
tree that does (as the build's dependency files tell), is compiled with
clang++ -fsyntax-only -Wthread-safety -Werror, with the include paths and
definitions the build gave it. A new library is checked as soon as the
build compiles it. Only that warning group is on, so the check says
nothing about other warnings (the gcc build owns those).

Usage: thread-safety.py BUILD_DIR
"""
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
ANNOTATION = re.compile(r"\b(GUARDED_BY|PT_GUARDED_BY|REQUIRES|EXCLUDES)\(")
SOURCE_DIRS = ("include", "src")


def annotated(paths):
    """Those of the files of this tree (not of the build folder) that use an
    annotation."""
    found = set()
    for path in paths:
        if not path.startswith(ROOT + os.sep) or os.path.basename(path) == "ThreadSafety.h":
            continue
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                if ANNOTATION.search(f.read()):
                    found.add(path)
        except OSError:
            continue
    return found


def excluded(path, build):
    """Tests, fuzz harnesses, benchmarks and what the build generated."""
    if path.startswith(build + os.sep):
        return True
    parts = os.path.relpath(path, ROOT).split(os.sep)
    return parts[0] == "build" or any(p in ("tests", "fuzz", "bench") for p in parts)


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
    build = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "ci"))
    database = os.path.join(build, "compile_commands.json")
    if not os.path.exists(database):
        print(f"thread-safety: {database} is missing (the build exports it when configured with CMake)",
              file=sys.stderr)
        return 1
    with open(database, encoding="utf-8") as f:
        entries = json.load(f)
    deps = dependencies(build)
    sources = []
    for e in entries:
        path = os.path.realpath(os.path.join(e["directory"], e["file"]))
        if not excluded(path, build):
            sources.append((e, path, {d for d in deps.get(object_of(e), set()) if not excluded(d, build)}))
    marked = annotated({p for _, path, ds in sources for p in ds | {path}})
    chosen = [e for e, path, ds in sources if path in marked or ds & marked]
    if not chosen:
        print("thread-safety: no source uses the annotations", file=sys.stderr)
        return 1

    def check(e):
        r = subprocess.run(clang_command(e), cwd=e["directory"], capture_output=True, text=True)
        return e["file"], r.returncode, r.stdout + r.stderr

    failed = 0
    # BUILD_JOBS bounds the compilers here as in the build.
    with ThreadPoolExecutor(max_workers=int(os.environ.get("BUILD_JOBS") or os.cpu_count() or 4)) as pool:
        for name, code, out in pool.map(check, chosen):
            if code != 0:
                failed += 1
                sys.stderr.write(out)
    print(f"thread-safety: {len(chosen)} files checked, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
