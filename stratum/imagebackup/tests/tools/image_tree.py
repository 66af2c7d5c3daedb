#!/usr/bin/env python3
"""Writes image backup folder trees as another machine (or a crash) could
leave them, one backup folder per case under ROOT: revision folders named
by time, "base", temporary and foreign folders, names that do not parse,
volume folders with no or both type files, and their markers."""
import os
import sys


def touch(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").close()


def volume(rev, name, *files):
    folder = os.path.join(rev, name)
    os.makedirs(folder, exist_ok=True)
    for f in files:
        touch(os.path.join(folder, f))
    return folder


def main(root):
    # Nothing at all.
    os.makedirs(os.path.join(root, "empty"))

    # Files and folders that are no revisions; a digit-led file is no folder.
    c = os.path.join(root, "foreign")
    for d in ("tmp", "abc", "__storageProperties__", "Base"):
        os.makedirs(os.path.join(c, d))
    touch(os.path.join(c, "2024-01-01 00-00-00"))
    touch(os.path.join(c, "base.txt"))

    # Revisions listed in any order, "base", and digit-led names that the
    # name parser refuses.
    c = os.path.join(root, "order")
    for d in ("2024-03-05 21-07-09", "2023-01-01 00-00-00", "2024-03-05 09-00-00", "base",
              "2024-13-01 00-00-00", "1 junk", "2024-03-05 21-07-09 (2)", "9"):
        os.makedirs(os.path.join(c, d))
    touch(os.path.join(c, "2024-03-05 09-00-00", "Finished"))

    # One revision with every kind of volume folder.
    c = os.path.join(root, "volumes")
    rev = os.path.join(c, "2024-01-01 00-00-00")
    touch(os.path.join(rev, "Finished"))
    touch(os.path.join(rev, "StorageSystemInfo.xml"))
    volume(rev, "Disk C -- ))#3f)Volume{1})", "TypeFull", "Complete", "disk.vmdk")
    volume(rev, "Disk D -- vol#232", "TypeReverseIncremental", "AutoAdded")
    volume(rev, "Disk Internal0 -- dm=0-800-sig", "TypeFull", "Complete")
    volume(rev, "Disk E -- niv=800-1000-AB-CD", "TypeFull")
    volume(rev, "Disk X -- both", "TypeFull", "TypeReverseIncremental", "Complete")
    volume(rev, "Disk Y -- none", "Complete")
    volume(rev, "Disk Z -- #4", "TypeFull")
    volume(rev, "Disk W -- ", "TypeFull")
    volume(rev, "Disk V - v", "TypeFull")
    volume(rev, "tmp", "TypeFull")
    touch(os.path.join(rev, "Disk F -- file"))
    base = os.path.join(c, "base")
    volume(base, "Disk C -- ))#3f)Volume{1})", "TypeFull", "hashHeader.gristinfo")

    # Three revisions of two volumes for the searches.
    c = os.path.join(root, "history")
    r1 = os.path.join(c, "2024-01-01 00-00-00")
    r2 = os.path.join(c, "2024-01-02 00-00-00")
    r3 = os.path.join(c, "2024-01-03 00-00-00")
    volume(r1, "Disk C -- a", "TypeReverseIncremental", "Complete")
    volume(r1, "Disk S -- b", "TypeFull", "Complete", "AutoAdded")
    touch(os.path.join(r1, "Finished"))
    volume(r2, "Disk C -- a", "TypeReverseIncremental")
    volume(r2, "Disk S -- b", "TypeFull", "Complete")
    touch(os.path.join(r2, "Finished"))
    volume(r3, "Disk C -- a", "TypeFull")
    volume(r3, "Disk I -- dm=0-1-s", "TypeFull", "Complete")


if __name__ == "__main__":
    main(sys.argv[1])
