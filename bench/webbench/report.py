# SPDX-License-Identifier: MIT
"""What the benchmark prints and writes: one line per measured figure with its target's verdict,
and the Markdown report of the tables and plots. Figures only: what they mean is written by
hand in docs/performance.md."""

import os
import statistics

from webbench import log
from webbench.plots import plot_connections, plot_long
from webbench.sites import KB, LINE_FROM, MB


# What each floor is, as the report names it.
FLOOR_NAMES = {
    "empty-cgi": "the empty CGI program's req/s",
    "empty-cgi-post": "the empty CGI program's req/s for the same POST",
    "append-sync-post": "the req/s of an empty CGI program that syncs a 100-byte append, for "
                        "the same POST",
}


def fmt_ms(value):
    return f"{value:.2f}" if value < 10 else f"{value:.1f}"


def fmt_bytes(value):
    if value >= 1000 * KB:
        return f"{value / MB:.2f} MiB"
    if value >= KB:
        return f"{value / KB:.1f} KiB"
    return f"{value} B"


def write_report(args, results, path):
    docs = os.path.dirname(os.path.abspath(path))
    stem = os.path.splitext(os.path.basename(path))[0]
    connections_svg = f"{stem}-connections.svg"
    long_svg = f"{stem}-long-run.svg"
    plot_connections(results, os.path.join(docs, connections_svg), args.build)
    plot_long(results, os.path.join(docs, long_svg), args.build)
    env = results["environment"]
    rows = results["connections"]["rows"]
    growth = results["growth"]
    count = results["bug_count"]["rows"]
    lng = results["long"]
    out = []
    w = out.append
    w("# Figures through the web server\n")
    w(f"Written by `{env.get('command', 'bench/web.py')}` (bench/web.sh, bench/web.py); the "
      "figures and plots below are those of that run, as it measured them. What they mean is "
      "written by hand in [performance.md](performance.md).\n")
    w(f"- Run: {env['date']}, {env['cores']} cores ({env['cpu']}), Linux {env['kernel']}, "
      "shared with other work, which is why every rate is set against floors measured side by "
      "side in the same run.")
    w(f"- Servers: {env['lighttpd']}; {env['apache']}. Client: {env['wrk']}, on the same "
      "machine, over loopback, keep-alive connections, 1 thread per connection up to 4 threads.")
    w(f"- Each figure: {args.rounds} rounds of {args.duration} s of wrk per program and "
      "connection count, the programs and the floors interleaved in every round, each "
      "measurement on a freshly started lighttpd, after one request "
      "whose response is checked byte for byte.")
    w("- Floors: the same lighttpd, with the shipped configuration (site/lighttpd.conf.in as "
      "site/layout fills it in; only the allow-list also lets the floor program through), running "
      "`bench-empty-cgi`, a CGI program built and linked like the real ones that prints the CGI "
      "header and nothing else, and serving the static page `vrel/index.html` (719 bytes).\n")

    w(targets_section(args, results))
    w("## Requests per second against connections\n")
    w("`ticketpage` sends a bug file of 1 KB or 1 MB; `recentfeed` lists twenty bugs of 10 KB "
      "from a data directory of 100 bugs; `notepost` stores a comment on every request, each "
      "answering a captcha of its own (answer files laid out beforehand; afterwards every "
      "response had to be a 302 and the bug's comment count had to have grown by the number of "
      "redirects). The ratio is the program's requests per second over the empty CGI program's "
      "at the same connection count, for `notepost` over that of `bench-append-sync` receiving "
      "the same comment form by POST (an empty program that appends 100 bytes to a file in the "
      "data directory and syncs them with fdatasync, as an accepted comment must be); the "
      "spread of the per-round ratios is shown beside it.\n")
    w("| program | connections | req/s | p50 ms | p99 ms | vs floor (rounds) | target | |")
    w("|---|---:|---:|---:|---:|---:|---:|---|")
    for row in rows:
        ratio = ""
        if "ratio" in row:
            lo, hi = min(row["round_ratios"]), max(row["round_ratios"])
            ratio = f"{row['ratio']:.3f} ({lo:.2f}–{hi:.2f})"
        goal = f"≥ {row['goal']:.2f}" if "goal" in row else ""
        verdict = ("met" if row["met"] else "**missed**") if "met" in row else ""
        w(f"| {row['label']} | {row['connections']} | {row['rps']:,.0f} | {fmt_ms(row['p50_ms'])}"
          f" | {fmt_ms(row['p99_ms'])} | {ratio} | {goal} | {verdict} |")
    w("")
    w(f"![Requests per second against connections]({connections_svg})\n")

    w("## Growth with the work\n")
    w(f"At one connection, where a request's time is the whole of its latency. The empty CGI "
      f"program took {growth['floor_ms']:.3f} ms a request in the same rounds. A series counts "
      f"as linear when every point that the least-squares line is drawn through lies within "
      f"{args.linear_tolerance:.0%} of it.\n")
    for key, what, unit, note in (
            ("ticketpage", "`ticketpage` by the size of the bug file", "bug file",
             f"The line is drawn through the files of {fmt_bytes(LINE_FROM)} and more; the "
             "smaller page is shown against it but not judged."),
            ("ticketpage-stream", "`ticketpage` by the size of the bug file, streamed "
             "(`server.stream-response-body = 2`)", "bug file",
             "The same with lighttpd passing the response on as it comes instead of collecting "
             "it first."),
            ("recentfeed", "`recentfeed` by the total size of the twenty listed bugs",
             "twenty bugs", "The response is twenty summaries whatever the files' size.")):
        series = growth[key]
        w(f"### {what}\n")
        w(note + "\n")
        w(f"| {unit} | ms a request | on the line | deviation |")
        w("|---:|---:|---:|---:|")
        for p in series["points"]:
            mark = "" if p["fitted"] else " (not on the line)"
            w(f"| {fmt_bytes(p['bytes'])} | {p['ms']:.3f} | {p['fit_ms']:.3f} | "
              f"{(p['ms'] - p['fit_ms']) / p['ms']:+.1%}{mark} |")
        w("")
        w(f"Line: {series['intercept_ms']:.3f} ms + {series['ms_per_mb']:.3f} ms per MiB "
          f"({1e3 / series['ms_per_mb']:,.0f} MiB/s at the margin), R² {series['r2']:.4f}, "
          f"largest deviation {series['worst']:.1%}: "
          f"**{'linear' if series['linear'] else 'not linear'}**.\n")
    w("### The number of bugs in the data directory\n")
    w("The same twenty listed bugs (10 KB each) and the same 1 KB bug page, in data directories "
      "that hold 100, 10,000 and 200,000 bug files (the bugs below the listed twenty are links "
      "to one 1 KB file: the directory holds that many names), at one connection. A program "
      f"counts as not growing when it stays within {args.flat_tolerance:.0%} of its time at 100 "
      "bugs.\n")
    w("| program | bug files | ms a request | vs 100 bugs | |")
    w("|---|---:|---:|---:|---|")
    for row in count:
        w(f"| {row['name']} | {row['bugs']:,} | {row['ms']:.3f} | {row['ratio']:.3f} | "
          f"{'flat' if row['flat'] else '**grows**'} |")
    w("")

    w("## lighttpd over a long run\n")
    w(f"{lng['total']:,} CGI requests to each server at 16 connections "
      f"({lng['static_total']:,} for the static page), in segments of about "
      f"{lng['every']:,} requests; after each segment the resident memory (VmRSS) of the "
      "server's processes is read from /proc and the segment's request rate noted. Growth is "
      "the least-squares slope of memory over requests from the end of the first segment on "
      "(the first holds the server's warming up), for all of the server's processes and for "
      "the largest of those that serve requests (a worker, where there are workers).\n")
    w("| server | bytes a request | largest process, bytes a request | RSS KiB, first → last "
      "sample | first req/s | last req/s | last / first | errors |")
    w("|---|---:|---:|---:|---:|---:|---:|---:|")
    for v in lng["variants"]:
        w(f"| {v['label']} | {v['bytes_per_request']:.1f} | "
          f"{v['largest_bytes_per_request']:.1f} | {v['first_rss_kib']:,} → "
          f"{v['last_rss_kib']:,} | {v['first_rps']:,.0f} | {v['last_rps']:,.0f} | "
          f"{v['last_to_first']:.2f} | {v['errors']} |")
    w("")
    w(f"![Request rate and memory over the long run]({long_svg})\n")
    w("<details><summary>Every sample</summary>\n")
    for v in lng["variants"]:
        w(f"{v['label']}:\n")
        w("| requests | req/s in the segment | RSS KiB (all processes) | largest process KiB |"
          " errors | |")
        w("|---:|---:|---:|---:|---:|---|")
        for s in v["samples"]:
            rate = f"{s['rps']:,.0f}" if s["rps"] is not None else ""
            w(f"| {s['requests']:,} | {rate} | {s['rss_kib']:,} | {s['largest_kib']:,} | "
              f"{s['errors']} | {'reloaded' if s['reloaded'] else ''} |")
        w("")
    w("</details>\n")
    w("## Running it\n")
    w("    scripts/bench           # about six minutes, the long run at 30,000 requests a server")
    w("    scripts/bench --long    # the long run at 200,000 (some five minutes more)\n")
    w("`bench/web.sh` does the same without writing this file (`--report FILE` writes one "
      "elsewhere). It installs what `bench/packages.txt` lists, builds into `build-bench-web/` "
      "(`BUILD` names another folder) and keeps the raw figures in "
      "`build-bench-web/web-results.json`. `ROUNDS` and `DURATION` change the rounds and the "
      "seconds of each measurement.")
    with open(path, "w") as report:
        report.write("\n".join(out) + "\n")


def joined(values):
    return " / ".join(f"{v:.3f}" for v in values)


def targets_section(args, results):
    rows = results["connections"]["rows"]
    growth = results["growth"]
    out = ["## Targets\n", "| target | measured | |", "|---|---|---|"]
    w = out.append
    verdict = {True: "met", False: "**missed**"}
    for name in ("ticketpage-1k", "recentfeed", "notepost"):
        own = [r for r in rows if r["name"] == name]
        goal = own[0]["goal"]
        w(f"| {own[0]['label']}: at least {goal:.2f} of {FLOOR_NAMES[own[0]['floor']]} at 1, 4 "
          f"and 16 connections | {joined(r['ratio'] for r in own)} | "
          f"{verdict[all(r['met'] for r in own)]} |")
    for key, what in (("ticketpage", "`ticketpage` time linear in the file size (1 to 4 MB)"),
                      ("ticketpage-stream", "the same, streamed (1 to 4 MB)"),
                      ("recentfeed", "`recentfeed` time linear in the twenty files' size "
                       "(0.2 to 20 MB)")):
        series = growth[key]
        w(f"| {what} | largest deviation from the line {series['worst']:.1%} (at most "
          f"{args.linear_tolerance:.0%}) | {verdict[series['linear']]} |")
    for name in ("recentfeed", "ticketpage"):
        own = [r for r in results["bug_count"]["rows"] if r["name"] == name][1:]
        w(f"| `{name}` time not growing with the bug files (10,000 and 200,000 against 100, "
          f"at most {1 + args.flat_tolerance:.2f}) | "
          f"{joined(r['ratio'] for r in own)} | "
          f"{verdict[all(r['flat'] for r in own)]} |")
    w("")
    c1 = [r for r in rows if r.get("goal") is not None and r["connections"] == 1]
    spread = statistics.median((max(r["round_ratios"]) - min(r["round_ratios"])) / 2 for r in c1)
    w(f"Each ratio is the median of {args.rounds} rounds, each pairing a measurement of the "
      "program with one of the floor taken moments before or after it. At one connection, "
      f"where a request is timed whole, those rounds' ratios spread by ±{spread:.2f} around "
      "their median in this run (the table below gives each range).\n")
    return "\n".join(out)


def verdict(met):
    return "met" if met else "MISSED"


def print_connections(connections):
    """One line per measurement set against a floor: its rate, its ratio, its target."""
    for row in connections["rows"]:
        if "ratio" in row:
            goal = (f"(target >= {row['goal']:.2f}: {verdict(row['met'])})"
                    if "goal" in row else "")
            log(f"{row['label']:<44} c={row['connections']:<3} {row['rps']:9,.0f} req/s "
                f"{row['ratio']:6.3f} of {row['floor']} {goal}")


def print_growth(args, growth):
    for key in ("ticketpage", "ticketpage-stream", "recentfeed"):
        s = growth[key]
        log(f"{key:<17} {s['intercept_ms']:.3f} ms + {s['ms_per_mb']:.3f} ms/MiB, largest "
            f"deviation {s['worst']:.1%} (target <= {args.linear_tolerance:.0%}: "
            f"{verdict(s['linear'])})")


def print_bug_count(args, bug_count):
    for row in bug_count["rows"]:
        log(f"{row['name']:<12} {row['bugs']:>7,} bugs {row['ms']:.3f} ms, "
            f"{row['ratio']:.3f} of 100 bugs (target <= {1 + args.flat_tolerance:.2f}: "
            f"{verdict(row['flat'])})")


def missed_targets(results):
    """The names of the targets that the results missed."""
    missed = [f"{r['name']}@{r['connections']}" for r in results["connections"]["rows"]
              if r.get("met") is False]
    missed += [k for k in ("ticketpage", "ticketpage-stream", "recentfeed")
               if not results["growth"][k]["linear"]]
    missed += [f"{r['name']}@{r['bugs']}" for r in results["bug_count"]["rows"] if not r["flat"]]
    return missed
