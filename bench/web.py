#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Whole-system benchmark: lighttpd on loopback running the built CGI programs, driven by wrk.

    bench/web.py --source TOP --build BUILD [--report FILE] [--long] [--rounds N] [--duration S]

bench/web.sh runs it after installing the packages and building BUILD (see there). It lays out
sites in BUILD, measures, prints every ratio with its target, keeps the raw figures in
BUILD/web-results.json and, with --report, writes the report (Markdown, with two SVG plots beside
it): figures and verdicts only, for docs/performance.md to draw its conclusions from by hand.
The exit status is 1 when a target was missed, 2 when the benchmark itself went wrong (a
response that was not the expected one, a refused post, a server that did not start).

Every request rate is set against floors measured in the same run: the same lighttpd running
bench-empty-cgi (a CGI program that prints the CGI header alone, linked like the real ones) and
serving a static file. lighttpd grows with every CGI request it runs and its fork slows down as it
does, so each measurement gets a freshly started server, and the rounds interleave the programs
and the floors so that drift in the machine's load falls on all of them alike.
"""

import argparse
import json
import os
import shutil
import sys
import time

from webbench import BenchError, log
from webbench import report
from webbench.load import CONNECTIONS, Target, expect, http_request
from webbench.phases import (environment, phase_bug_count, phase_connections, phase_growth,
                             phase_long)
from webbench.sites import (BUG_COUNTS, LARGE_PAGE, LISTED, POST_BUG, SMALL_PAGE, WORKERS,
                            Apache, Site, read)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", required=True, help="the checkout's top folder")
    parser.add_argument("--build", required=True, help="the built build folder")
    parser.add_argument("--report", help="the Markdown report to write")
    parser.add_argument("--command", default="bench/web.py",
                        help="how the run was started, as the report names it")
    parser.add_argument("--long", action="store_true", help="the long run at 200,000 requests")
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("ROUNDS", 10)),
                        help="rounds of the programs against the floors")
    parser.add_argument("--extra-rounds", type=int, default=3,
                        help="rounds of the server settings and Apache")
    parser.add_argument("--duration", type=int, default=int(os.environ.get("DURATION", 1)),
                        help="seconds of each measurement")
    parser.add_argument("--growth-rounds", type=int, default=2)
    parser.add_argument("--count-rounds", type=int, default=4)
    parser.add_argument("--short-long", type=int, default=30_000,
                        help="requests a server in the long run without --long")
    parser.add_argument("--report-only", action="store_true",
                        help="write the report from BUILD/web-results.json without measuring")
    parser.add_argument("--linear-tolerance", type=float, default=0.10)
    parser.add_argument("--flat-tolerance", type=float, default=0.10)
    args = parser.parse_args()
    args.source = os.path.abspath(args.source)
    args.build = os.path.abspath(args.build)
    started = time.monotonic()
    saved = os.path.join(args.build, "web-results.json")
    if args.report_only:
        with open(saved) as results_file:
            results = json.load(results_file)
        args.__dict__.update({k: v for k, v in results["settings"].items()
                              if k not in ("report", "report_only")})
    else:
        try:
            results = run(args)
        except BenchError as error:
            print(f"bench/web.py: {error}", file=sys.stderr)
            return 2
        with open(saved, "w") as out:
            json.dump(results, out, indent=1)
    if args.report:
        report.write_report(args, results, args.report)
        log(f"wrote {args.report}")
    log(f"done in {time.monotonic() - started:.0f} s")
    return 1 if results["missed"] else 0


def run(args):
    log("== laying out the sites")
    main_site = Site(args, "web", BUG_COUNTS[0], True)
    others = [Site(args, f"web-{n}", n, False) for n in BUG_COUNTS[1:]]
    apache = Apache(args, main_site) if shutil.which("apache2") else None
    os.sync()
    site = main_site
    newest = f"Bench bug {site.bug_count}\n".encode()
    empty = Target("empty-cgi", "empty CGI (floor)", site, "/cgi-bin/bench-empty-cgi",
                   expect(200, body=b""))
    static = Target("static", "static file (floor)", site, "/vrel/index.html",
                    expect(200, body=read(os.path.join(site.vrel, "index.html"))),
                    floor="empty-cgi")
    tp_small = Target("ticketpage-1k", "ticketpage, 1 KB bug", site,
                      f"/cgi-bin/ticketpage?id={SMALL_PAGE}",
                      expect(200, body=read(site.bug_path(SMALL_PAGE))), floor="empty-cgi",
                      goal=0.90)
    tp_large = Target("ticketpage-1m", "ticketpage, 1 MB bug", site,
                      f"/cgi-bin/ticketpage?id={LARGE_PAGE}",
                      expect(200, body=read(site.bug_path(LARGE_PAGE))), floor="empty-cgi")
    tp_streamed = Target("ticketpage-1m-stream", "ticketpage, 1 MB bug, streamed", site,
                         f"/cgi-bin/ticketpage?id={LARGE_PAGE}",
                         expect(200, body=read(site.bug_path(LARGE_PAGE))), setting="stream",
                         floor="empty-cgi")
    feed = Target("recentfeed", "recentfeed, 20 bugs of 10 KB", site, "/cgi-bin/recentfeed",
                  expect(200, body_start=newest, lines=7 * LISTED), floor="empty-cgi", goal=0.90)
    post = Target("notepost", "notepost, accepted comment", site, "/cgi-bin/notepost",
                  expect(302, location=f"bugview.html?id={POST_BUG}"), post=True,
                  floor="append-sync-post", goal=0.85)
    workers = Target("workers-empty-cgi", f"empty CGI, lighttpd with {WORKERS} workers", site,
                     "/cgi-bin/bench-empty-cgi", expect(200, body=b""), setting="workers",
                     floor="empty-cgi")
    # The empty program receiving the comment form by POST: lighttpd's passing of a request
    # body through a pipe is its own cost of a CGI request, which no program can take off.
    empty_post = Target("empty-cgi-post", "empty CGI, POST of a comment form (floor)", site,
                        "/cgi-bin/bench-empty-cgi", expect(200, body=b""), floor="empty-cgi",
                        script="post.lua")
    # notepost's floor: the same POST to an empty program that appends 100 bytes to a file in
    # the data directory and syncs them, as an accepted comment must be before its redirect.
    sync_post = Target("append-sync-post", "one synced append, POST of a comment form (floor)",
                       site, "/cgi-bin/bench-append-sync", expect(200, body=b""),
                       floor="empty-cgi-post", script="post.lua")
    targets = [empty, empty_post, sync_post, static, tp_small, feed, post]
    extras = [tp_large, tp_streamed, workers]
    if apache is not None:
        try:
            with apache.server() as server:
                status, _, body = http_request(server.port, "GET", "/cgi-bin/bench-empty-cgi")
            if status != 200 or body != b"":
                raise BenchError(f"status {status}")
            extras.append(Target("apache-empty-cgi", "empty CGI, Apache mod_cgid", site,
                                  "/cgi-bin/bench-empty-cgi", expect(200, body=b""),
                                  apache=apache, floor="empty-cgi"))
        except BenchError as error:
            log(f"Apache left out: it does not serve the site ({error}); see {apache.logfile}")
            apache = None

    results = {"environment": {**environment(), "command": args.command}, "settings": vars(args)}
    log(f"run of {results['environment']['date']}: {args.command}")
    log(f"== requests per second at {', '.join(map(str, CONNECTIONS))} connections")
    results["connections"] = phase_connections(args, targets, extras)
    report.print_connections(results["connections"])
    log("== growth with the work, at 1 connection")
    results["growth"] = phase_growth(args, site, empty, feed)
    report.print_growth(args, results["growth"])
    log("== the number of bugs, at 1 connection")
    results["bug_count"] = phase_bug_count(args, [main_site, *others])
    report.print_bug_count(args, results["bug_count"])
    log(f"== long run{' (--long)' if args.long else ''}")
    results["long"] = phase_long(args, site, apache)
    missed = report.missed_targets(results)
    results["missed"] = missed
    if missed:
        log("targets missed: " + ", ".join(missed))
    return results


if __name__ == "__main__":
    sys.exit(main())
