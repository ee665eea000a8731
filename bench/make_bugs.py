#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes COUNT bug files of about 2 KB each: make_bugs.py DIR COUNT WORD EVERY [COMMON PERCENT RARE]

DIR/bugs/1 ... DIR/bugs/COUNT and DIR/bugs/lastbug. The text is drawn, with a fixed seed, from
the captcha's word lists with some capitals, entities and line breaks as stored text has them;
WORD goes into one comment of every EVERY-th bug (0: none); COMMON into the details of PERCENT
bugs in a hundred, and RARE into the title of one bug, a third of the way up. Prints the bytes
written."""
import os
import random
import sys

top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
words = []
for name in ("adj.txt", "nouns.txt"):
    with open(os.path.join(top, "data", name)) as f:
        words += [w.strip() for w in f if w.strip()]
words += ["The", "It", "Crash", "&amp;", "&lt;div&gt;", "&#39;s", "\\n", "&amp;#8217;"]

out, count, word, every = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
common, percent, rare = (sys.argv[5], int(sys.argv[6]), sys.argv[7]) if len(sys.argv) > 7 else \
    ("", 0, "")
bugs = os.path.join(out, "bugs")
os.makedirs(bugs, exist_ok=True)
rng = random.Random(20260101)


def text(n):
    return " ".join(rng.choice(words) for _ in range(n))


total = 0
for bug in range(1, count + 1):
    parts = [text(6), rng.choice(["open", "fixed", "closed"]), "reporter " + str(bug % 97),
             rng.choice(["ui", "core", "captcha", "feed"]), "2026-01-01 12:00", text(40)]
    if bug % 100 < percent:
        parts[5] += " " + common
    if rare and bug == count // 3 + 1:
        parts[0] += " " + rare
    body = "\n".join(parts) + "\n"
    records = 14
    marked = every > 0 and bug % every == every // 2
    for r in range(records):
        comment = text(12)
        if marked and r == records // 2:
            comment += " " + word
        body += "\nname" + str(r) + "\n12345678901234567890\n" + comment + "\n"
    with open(os.path.join(bugs, str(bug)), "w", encoding="latin-1") as f:
        f.write(body)
    total += len(body)
with open(os.path.join(bugs, "lastbug"), "w") as f:
    f.write(str(count))
print(total)
