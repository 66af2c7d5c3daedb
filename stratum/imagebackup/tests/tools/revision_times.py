#!/usr/bin/env python3
"""For each revision folder name on stdin ("2024-10-27 02-30-00"), prints
the instant its wall-clock time names in the zone given as argument, in
microseconds since 1970 (the first of two instants in a repeated hour,
a time in a skipped hour read with the offset before the change)."""
import sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

zone = ZoneInfo(sys.argv[1])
for line in sys.stdin:
    name = line.strip()
    if not name:
        continue
    local = datetime.strptime(name, "%Y-%m-%d %H-%M-%S").replace(tzinfo=zone, fold=0)
    delta = local.astimezone(timezone.utc) - datetime(1970, 1, 1, tzinfo=timezone.utc)
    print(name + "\t" + str(delta // __import__("datetime").timedelta(microseconds=1)))
