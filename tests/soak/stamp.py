#!/usr/bin/env python3
"""Copies standard input to a file, each line prefixed with the wall-clock
time it was read ("1766580000.123456 LINE"), written out at once.

  stamp.py OUTFILE

A last line without its line end (the writer was killed mid-line) is written
with the marker "<cut>" in place of the time, so readers can tell it apart.
"""

import sys
import time


def main(path):
    with open(path, "wb", buffering=0) as out:
        for line in sys.stdin.buffer:
            if line.endswith(b"\n"):
                out.write(b"%.6f %s" % (time.time(), line))
            else:
                out.write(b"<cut> %s\n" % line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
