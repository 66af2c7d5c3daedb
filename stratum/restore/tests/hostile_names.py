#!/usr/bin/env python3
"""Names a backup cannot give back fail their own item only:

    hostile_names.py --backup BUILD/tools/strx_backup --restore BUILD/tools/strx_restore --work DIR

A folder holds files whose names the restore refuses (a backslash, ":",
tab, newline, a name that is no valid UTF-8, a folder with a backslash)
beside names it keeps (trailing dot and space, "CON", names that differ in
case only, plain ones), and a tree 45 folders deep of 101-byte names, far
longer as a path than the host takes at once, with two files in each
folder. Two backup runs, the second after a file was added and another
changed (at the top and at the bottom of the deep tree); each refused item
must appear in the run's report as a failed item with its reason,
everything else must come back from the restore with the same data.
Prints what is wrong and exits 1.
"""
import argparse
import os
import shutil
import subprocess
import sys

REFUSED = {
    b"back\\slash": "the name holds '\\\\'",
    b"co:lon": "the name holds ':'",
    b"ta\tb": "the name holds a control character",
    b"new\nline": "the name holds a control character",
    b"bad\xffutf8": "the name is not valid UTF-8",
    b"sub\\dir": "the name holds '\\\\'",
}
KEPT = [b"trail.", b"trail ", b"CON", b"Case", b"case", b"plain", "ünï €".encode()]
DEPTH = 45


def fail(message):
    print("hostile_names: " + message)
    sys.exit(1)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read_at(dir_fd, name):
    with os.fdopen(os.open(name, os.O_RDONLY, dir_fd=dir_fd), "rb") as f:
        return f.read()


def tree(root):
    """{relative path bytes: data or None for a folder}, walked by folder
    handle, since the deep tree's paths are longer than the host takes."""
    out = {}
    for dirpath, dirs, files, dir_fd in os.fwalk(root):
        rel = os.path.relpath(dirpath, root)
        prefix = b"" if rel == b"." else rel + b"/"
        for name in dirs:
            out[prefix + name] = None
        for name in files:
            out[prefix + name] = read_at(dir_fd, name)
    return out


def deep_folder_names():
    return [b"%02d" % level + b"d" * 99 for level in range(DEPTH)]


def write_deep(root, files):
    """Writes {name: data} into every folder of the deep tree under root."""
    os.makedirs(root, exist_ok=True)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level, folder in enumerate(deep_folder_names()):
            try:
                os.mkdir(folder, dir_fd=fd)
            except FileExistsError:
                pass
            below = os.open(folder, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
            for name, data in files(level).items():
                out = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=fd)
                with os.fdopen(out, "wb") as f:
                    f.write(data)
    finally:
        os.close(fd)


def expected_tree(src):
    return {rel: data for rel, data in tree(src).items()
            if not any(part in REFUSED for part in rel.split(b"/"))}


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def check_report(control, run_number):
    # Every run's report: its folder's report.txt.
    lines = []
    for dirpath, _, files in os.walk(os.path.join(control, b"reports")):
        for name in files:
            if name == b"report.txt":
                with open(os.path.join(dirpath, name), "rb") as f:
                    lines += f.read().split(b"\n")
    failed = [line.decode("utf-8", "replace") for line in lines if b",T,E,E," in line]
    for name, reason in REFUSED.items():
        # As the report escapes them.
        shown = name.decode("utf-8", "replace").replace("\\", "\\\\").replace("\n", "\\n")
        hits = [line for line in failed if reason in line and ("'" + shown + "' in folder") in line]
        if len(hits) < run_number:
            fail("run %d: no failed report line for %r with %r:\n%s" % (run_number, name, reason, "\n".join(failed)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--backup", required=True)
    ap.add_argument("--restore", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    work = os.path.abspath(args.work).encode()
    try:
        check(args, work)
    finally:
        # Few tools remove a tree deeper than the host's path limit; this
        # one walks it by folder handle.
        for name in os.listdir(work):
            shutil.rmtree(os.path.join(work, name), ignore_errors=True)


def check(args, work):
    src, storage, control = (os.path.join(work, n) for n in (b"src", b"storage", b"control"))
    folder = os.path.join(src, b"names")
    for name in REFUSED:
        if name == b"sub\\dir":
            write(os.path.join(folder, name, b"inner"), b"below a refused folder")
        else:
            write(os.path.join(folder, name), b"refused " + name)
    for name in KEPT:
        write(os.path.join(folder, name), b"kept " + name)
    write(os.path.join(src, b"other", b"file"), b"another folder")
    deep = os.path.join(src, b"deep")
    write_deep(deep, lambda level: {b"first": b"first at %d" % level, b"second": b"second at %d" % level})

    for run_number in (1, 2):
        if run_number == 2:
            write(os.path.join(folder, b"added later"), b"new in run 2")
            write(os.path.join(folder, b"plain"), b"changed in run 2")
            write_deep(deep, lambda level: {b"added": b"added at %d" % level} if level in (0, DEPTH - 1) else
                       {b"second": b"changed at %d" % level} if level == DEPTH - 2 else {})
        r = run([args.backup, src, storage, control])
        # Done, with failed items: exit 3, each refused name on its own line.
        if r.returncode != 3:
            fail("backup run %d exited %d, not 3:\n%s" % (run_number, r.returncode, r.stdout.decode(errors="replace")))
        if r.stdout.count(b"strx_backup: failed: ") != len(REFUSED):
            fail("backup run %d: not one failed line per refused name:\n%s" %
                 (run_number, r.stdout.decode(errors="replace")))
        if b"errors %d" % len(REFUSED) not in r.stdout:
            fail("backup run %d: not one error per refused name:\n%s" % (run_number, r.stdout.decode()))
        check_report(control, run_number)
        dest = os.path.join(work, b"restored%d" % run_number)
        r = run([args.restore, storage, dest, "--log", dest + b".log"])
        if r.returncode != 0 or b"errors 0" not in r.stdout:
            fail("restore after run %d failed:\n%s" % (run_number, r.stdout.decode(errors="replace")))
        roots = os.listdir(dest)
        if len(roots) != 1:
            fail("expected one restored root, found %s" % roots)
        got, want = tree(os.path.join(dest, roots[0])), expected_tree(src)
        if len(max(got, key=len, default=b"")) < 4096:
            fail("restore after run %d: the deep tree did not come back" % run_number)
        if got != want:
            short = lambda keys: sorted(k if len(k) < 200 else b"..." + k[-160:] for k in keys)
            fail("restore after run %d differs: missing %s, extra %s, other data %s" %
                 (run_number, short(set(want) - set(got)), short(set(got) - set(want)),
                  short(k for k in want if k in got and got[k] != want[k])))
    print("hostile_names: every refused name reported with its reason, every other file restored, "
          "%d folders deep too" % DEPTH)


if __name__ == "__main__":
    main()
