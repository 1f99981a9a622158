"""The page writes of Tamsor commits, read from an strace log.

durable_commit_bench.py replays them (`--replay`) to show what the places of
a commit's pages cost the disk alone. Trace a loop of durable commits, writes
and syncs only:

    strace -f -e trace=pwrite64,pwritev,fdatasync -o commits.trace python3 bench/durable_commit_bench.py DIR --only tamsor --rounds 1 --no-patterns
"""

from __future__ import annotations

import re

PAGE = 4096
SINGLE = re.compile(rf"pwrite64\(\d+, .*, {PAGE}, (\d+)\) = {PAGE}$")
VECTORED = re.compile(r"pwritev\(\d+, \[.*\], \d+, (\d+)\) = (\d+)$")
# A commit record: 512 bytes into one of the header's record slots.
RECORD = re.compile(r"pwrite64\(\d+, .*, 512, (512|1024|1536)\) = 512$")


def traced_commits(path: str) -> list[list[tuple[int, int]]]:
    """The page writes (offset, pages) of each commit in the log: the page
    writes before an fdatasync that follows a commit record's write. Other
    writes and syncs, a benchmark's own among them, are left out."""
    commits, current, record = [], [], False
    with open(path) as log:
        for line in log:
            line = line.rstrip()
            if m := SINGLE.search(line):
                current.append((int(m.group(1)), 1))
            elif m := VECTORED.search(line):
                current.append((int(m.group(1)), int(m.group(2)) // PAGE))
            elif RECORD.search(line):
                record = True
            elif "fdatasync(" in line:
                if record and current:
                    commits.append(current)
                current, record = [], False
    return commits
