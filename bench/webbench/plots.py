# SPDX-License-Identifier: MIT
"""The two plots of the report, drawn by gnuplot as SVG: request rates against connections,
and the long run's request rate and memory."""

import os
import subprocess

from webbench.load import CONNECTIONS
from webbench.phases import STATIC_TIMES


def gnuplot(script):
    subprocess.run(["gnuplot"], input=script, text=True, check=True, timeout=120)

# Line colours of the plots, one a series.
COLOURS = ("#000000", "#808080", "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
           "#8c564b", "#e377c2", "#17becf", "#bcbd22")


def plot_connections(results, svg, data_dir):
    rows = results["connections"]["rows"]
    names = []
    for row in rows:
        if row["name"] not in names:
            names.append(row["name"])
    labels = {row["name"]: row["label"] for row in rows}
    data = os.path.join(data_dir, "web-connections.dat")
    with open(data, "w") as out:
        for c in CONNECTIONS:
            values = [next(r["rps"] for r in rows if r["name"] == n and r["connections"] == c)
                      for n in names]
            out.write(f"{c} " + " ".join(f"{v:.1f}" for v in values) + "\n")
    floors = ("empty-cgi", "empty-cgi-post", "append-sync-post", "static")
    plots = []
    for i, name in enumerate(names):
        style = "dashtype 2 lw 3" if name in floors else "lw 2"
        title = labels[name].replace('"', "'")
        plots.append(f'"{data}" using 1:{i + 2} with linespoints {style} pt 7 '
                     f'lc rgb "{COLOURS[i % len(COLOURS)]}" title "{title}"')
    gnuplot(f"""set terminal svg size 900,760 dynamic font "sans,12" background "white"
set output "{svg}"
set termoption noenhanced
set title "Requests per second against connections (lighttpd on loopback, wrk); floors dashed"
set xlabel "connections"
set ylabel "requests per second"
set logscale x 2
set logscale y 10
set xtics ("1" 1, "4" 4, "16" 16)
set xrange [0.8:20]
set grid ytics mytics xtics
set key outside below maxcols 2
plot {", ".join(plots)}
""")


def plot_long(results, svg, data_dir):
    variants = results["long"]["variants"]
    rate, memory = [], []
    for i, v in enumerate(variants):
        path = os.path.join(data_dir, f"web-long-{v['name']}.dat")
        # The static page gets ten times the requests: its requests are drawn divided by that.
        scale = STATIC_TIMES if v["name"] == "lighttpd-static" else 1
        with open(path, "w") as out:
            for s in v["samples"]:
                if s["rps"] is not None:
                    out.write(f"{s['requests'] / scale:.0f} {s['rps']:.1f} {s['largest_kib']}\n")
        title = v["label"].replace('"', "'")
        style = f'with linespoints lw 2 pt 7 lc rgb "{COLOURS[i % len(COLOURS)]}"'
        if scale == 1:
            rate.append(f'"{path}" using 1:2 {style} title "{title}"')
        else:
            title += f" (requests / {scale})"
        memory.append(f'"{path}" using 1:($3/1024) {style} title "{title}"')
    gnuplot(f"""set terminal svg size 900,980 dynamic font "sans,12" background "white"
set output "{svg}"
set termoption noenhanced
set multiplot layout 2,1
set grid
set key outside below maxcols 1
set format x "%.0s%c"
set xlabel "requests served"
set title "CGI request rate over a long run (16 connections)"
set ylabel "requests per second"
set yrange [0:*]
plot {", ".join(rate)}
set title "Resident memory of the largest process that serves requests"
set ylabel "MiB"
plot {", ".join(memory)}
unset multiplot
""")
