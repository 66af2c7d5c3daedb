#!/usr/bin/env python3
# Answers path questions with Python's ntpath, one per input line:
#   N<TAB>path          -> ntpath.normpath(path)
#   J<TAB>left<TAB>right -> ntpath.normpath(ntpath.join(left, right))
# Each answer is one line; paths never contain tabs or newlines here.
import ntpath
import sys

for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    parts = line.split("\t")
    if parts[0] == "N":
        print(ntpath.normpath(parts[1]))
    else:
        print(ntpath.normpath(ntpath.join(parts[1], parts[2])))
