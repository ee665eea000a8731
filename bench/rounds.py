#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints ratios of commands timed by hyperfine in rounds, one JSON export a round:

    rounds.py NAME:FLOOR[:TARGET] ... -- FILE...

NAME and FLOOR are command names given to hyperfine with -n. Each round gives a ratio, NAME's
mean time over FLOOR's, of two measurements taken moments apart; the figure judged is the median
of those ratios, which a round disturbed by other work on the machine does not move. Their mean
with its standard error, and the ratio of the means over all rounds, are printed beside it.
TARGET is the largest ratio that meets the goal; a pairing without one is printed for comparison
only. Exits 1 if a ratio is above its target."""
import json
import statistics
import sys

split = sys.argv.index("--")
pairings, files = sys.argv[1:split], sys.argv[split + 1:]
rounds = []
for path in files:
    with open(path) as export:
        rounds.append({r["command"]: r for r in json.load(export)["results"]})
missed = False
for pairing in pairings:
    name, floor, *target = pairing.split(":")
    mean = {c: statistics.fmean(t for r in rounds for t in r[c]["times"]) for c in (name, floor)}
    per_round = [r[name]["mean"] / r[floor]["mean"] for r in rounds]
    ratio = statistics.median(per_round)
    spread = statistics.stdev(per_round) / len(per_round) ** 0.5 if len(per_round) > 1 else 0.0
    verdict = "for comparison, no target"
    if target:
        ok = ratio <= float(target[0])
        missed |= not ok
        verdict = f"target <= {target[0]}: {'met' if ok else 'MISSED'}"
    print(f"{name:<18} {mean[name] * 1e3:7.3f} ms / {floor:<12} {mean[floor] * 1e3:7.3f} ms: "
          f"median of {len(rounds)} rounds {ratio:5.3f} ({verdict}); "
          f"mean {statistics.fmean(per_round):.3f} +- {spread:.3f} (standard error), "
          f"ratio of the means {mean[name] / mean[floor]:.3f}")
sys.exit(1 if missed else 0)
