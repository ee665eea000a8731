#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes a bug file of about BYTES of comment records (at least one): big_bug.py PATH BYTES

Each record is 1,000 bytes from the same sender, after a six-line header, as the benches that
time a post to a large bug need it."""
import sys

path, size = sys.argv[1], int(sys.argv[2])
record = "\nbench\nABCDEFGHIJ0123456789\n" + "x" * 975 + "\n"
with open(path, "w", encoding="latin-1") as out:
    out.write("title\nstatus\nreporter\ncomponent\n2026-12-22\ndetails\n")
    out.write(record * max(1, size // len(record)))
