#!/usr/bin/env python3
"""Checks that the documents say what the build does:

- the layer tables of the libraries made of layers (stratum/README.md,
  hingeway/README.md, lampwick/README.md) name, for every folder on disk, exactly the folders
  and libraries its CMakeLists.txt declares (strx_subsystem or
  hgwy_subsystem(name DEPS ... LIBS ...)), and every folder on disk has a
  row; no folder declares a library that sits above its own;
- stratum/testing declares its layers (STRATUM_TESTING_DEPS in its
  CMakeLists.txt), its row says the same, and its headers include engine
  headers of those folders (and of what they build on) only;
- the top README names every library folder (the top-level folders with a
  CMakeLists.txt, and every platform stand-in).

Prints each difference and exits 1 when there is one.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STRATUM = os.path.join(ROOT, "stratum")
# The libraries made of layers: the function their folders declare
# themselves with, and the libraries above them, which no folder may use.
LAYERED = {
    "stratum": ("strx_subsystem", {"hingeway", "wardhost", "lampwick"}),
    "hingeway": ("hgwy_subsystem", {"wardhost", "lampwick"}),
    "lampwick": ("lwk_folder", set()),
}
problems = []


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def declared_layers(library):
    """name -> (declared folders, declared libraries), from
    strx_subsystem(name DEPS ... LIBS ...) or its like."""
    function = LAYERED[library][0]
    base = os.path.join(ROOT, library)
    layers = {}
    for name in sorted(os.listdir(base)):
        cmake = os.path.join(base, name, "CMakeLists.txt")
        if name == "testing" or not os.path.isfile(cmake):
            continue
        m = re.search(function + r"\(\s*(\w+)([^)]*)\)", read(cmake))
        if not m:
            problems.append(f"{library}/{name}/CMakeLists.txt declares no {function}")
            continue
        deps, libs, into = set(), set(), None
        for w in m.group(2).split():
            if w in ("DEPS", "LIBS"):
                into = deps if w == "DEPS" else libs
            elif into is not None:
                into.add(w.split("::")[-1].lower())
        layers[m.group(1)] = (deps, libs)
    return layers


def table_rows(library):
    """folder -> set of backticked names in its "may include" cell."""
    rows = {}
    text = read(os.path.join(ROOT, library, "README.md"))
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or not cells[0].startswith("`"):
            continue
        names = set(re.findall(r"`([\w.:]+)/?`", cells[2]))
        for folder in re.findall(r"`(\w+)/`", cells[0]):
            rows[folder] = {n.split("::")[0].lower() for n in names}
    return rows


def check_layer_table(library):
    """Each row names exactly the folders its folder declares, and no
    library that the folder does not declare; no folder declares a library
    above its own."""
    layers = declared_layers(library)
    rows = table_rows(library)
    above = LAYERED[library][1]
    for name, (deps, libs) in layers.items():
        if libs & above:
            problems.append(f"{library}/{name}/CMakeLists.txt declares {sorted(libs & above)}, "
                            f"which sit above {library}")
        if name not in rows:
            problems.append(f"{library}/README.md: no row for `{name}/`")
            continue
        folders = {n for n in rows[name] if n in {k.lower() for k in layers}}
        others = rows[name] - folders
        if folders != deps:
            problems.append(f"{library}/README.md: `{name}/` may include {sorted(folders)}, "
                            f"but its CMakeLists.txt declares {sorted(deps)}")
        if not others <= libs:
            problems.append(f"{library}/README.md: `{name}/` names {sorted(others - libs)}, "
                            f"which its CMakeLists.txt does not declare")
    return layers, rows


def closure(names, layers):
    seen, todo = set(), list(names)
    while todo:
        n = todo.pop()
        if n in seen:
            continue
        seen.add(n)
        todo.extend(layers[n][0] if n in layers else ())
    return seen


def check_testing(layers, rows):
    cmake = read(os.path.join(STRATUM, "testing", "CMakeLists.txt"))
    m = re.search(r"set\(STRATUM_TESTING_DEPS([^)]*)\)", cmake)
    if not m:
        problems.append("stratum/testing/CMakeLists.txt does not set STRATUM_TESTING_DEPS")
        return
    deps = set(m.group(1).split())
    if rows.get("testing") != deps:
        problems.append(f"stratum/README.md: `testing/` may include {sorted(rows.get('testing', set()))}, "
                        f"but its CMakeLists.txt declares {sorted(deps)}")
    owner = {}
    for name in layers:
        include = os.path.join(STRATUM, name, "include", "strx")
        if os.path.isdir(include):
            for header in os.listdir(include):
                owner[header] = name
    allowed = closure(deps, layers)
    include = os.path.join(STRATUM, "testing", "include", "strxtest")
    for header in sorted(os.listdir(include)):
        for used in re.findall(r'#include "strx/([\w.]+)"', read(os.path.join(include, header))):
            folder = owner.get(used)
            if folder is None:
                problems.append(f"stratum/testing/include/strxtest/{header}: strx/{used} is in no engine folder")
            elif folder not in allowed:
                problems.append(f"stratum/testing/include/strxtest/{header} includes strx/{used} of `{folder}/`, "
                                f"which stratum/testing does not declare")


def check_top_readme():
    text = read(os.path.join(ROOT, "README.md"))
    libraries = []
    for name in sorted(os.listdir(ROOT)):
        if name in ("build", "scripts", "cmake", "testing", "tools", "bench", "fuzz", "platform"):
            continue
        if os.path.isfile(os.path.join(ROOT, name, "CMakeLists.txt")):
            libraries.append(name)
    platform = os.path.join(ROOT, "platform")
    for name in sorted(os.listdir(platform)):
        if os.path.isdir(os.path.join(platform, name)):
            libraries.append(name)
    for name in libraries:
        if f"`{name}`" not in text and f"`{name}/`" not in text:
            problems.append(f"README.md does not name the library `{name}`")


def main():
    layers, rows = check_layer_table("stratum")
    check_testing(layers, rows)
    check_layer_table("hingeway")
    check_layer_table("lampwick")
    check_top_readme()
    for p in problems:
        print(p, file=sys.stderr)
    print(f"check-docs: {len(problems)} differences")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
