#!/usr/bin/env python3
# Prints, for each wall-clock time given in a time zone, the instant it
# stands for in microseconds since the epoch, one per line. A wall time is
# "YYYY-MM-DD HH:MM[:SS]"; a trailing "+1" takes the second pass of an hour
# that occurs twice. A time in a gap takes the offset before the change.
import sys
from datetime import datetime
from zoneinfo import ZoneInfo

zone = ZoneInfo(sys.argv[1])
for text in sys.argv[2:]:
    fold = 0
    if text.endswith("+1"):
        fold, text = 1, text[:-2]
    fmt = "%Y-%m-%d %H:%M:%S" if text.count(":") == 2 else "%Y-%m-%d %H:%M"
    wall = datetime.strptime(text, fmt).replace(tzinfo=zone, fold=fold)
    print(int(wall.timestamp()) * 1000000)
