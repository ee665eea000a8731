#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints the ratios of hyperfine results exported as JSON: ratio.py FILE NAME:FLOOR:TARGET ...

Each NAME and FLOOR is a command name given to hyperfine with -n; TARGET is the largest ratio
that meets the goal. Exits 1 if any ratio is above its target."""
import json
import sys

results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
missed = False
for pairing in sys.argv[2:]:
    name, floor, target = pairing.split(":")
    a, b = results[name], results[floor]
    ratio = a["mean"] / b["mean"]
    ok = ratio <= float(target)
    missed |= not ok
    print(f"{name:<32} {a['mean'] * 1e3:9.3f} ms  / {floor:<24} {b['mean'] * 1e3:9.3f} ms"
          f"  = {ratio:5.2f}  (target <= {target}: {'met' if ok else 'MISSED'})")
sys.exit(1 if missed else 0)
