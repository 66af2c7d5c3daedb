#!/usr/bin/env python3
# Stands in for the disk check program: plays the steps of the script that
# STRX_CHKDSK_SCRIPT names, one per line: "out TEXT" prints TEXT (Python
# escapes; no line end of its own), "sleep SECONDS", "ask TEXT" prints a
# prompt and reads one answer line (recorded in STRX_CHKDSK_ANSWERS),
# "exit CODE". Its arguments are recorded as the first line of the answers.
import os
import sys
import time

answers = open(os.environ["STRX_CHKDSK_ANSWERS"], "a")
answers.write(" ".join(sys.argv[1:]) + "\n")
answers.flush()
for step in open(os.environ["STRX_CHKDSK_SCRIPT"]).read().split("\n"):
    if not step:
        continue
    verb, _, rest = step.partition(" ")
    if verb == "out":
        sys.stdout.write(rest.encode().decode("unicode_escape"))
        sys.stdout.flush()
    elif verb == "sleep":
        time.sleep(float(rest))
    elif verb == "ask":
        sys.stdout.write(rest.encode().decode("unicode_escape"))
        sys.stdout.flush()
        answers.write(sys.stdin.readline().rstrip("\r\n") + "\n")
        answers.flush()
    elif verb == "exit":
        sys.exit(int(rest))
