# SPDX-License-Identifier: MIT
"""The phases of the benchmark: request rates against connections, growth with the work and
with the number of bug files, and the long run; each returns its figures as plain data (what
web-results.json keeps), with every target's verdict. Also the run's environment."""

import datetime
import os
import platform
import statistics
import subprocess
import threading
import time

from webbench import BenchError, log
from webbench.load import (CONNECTIONS, Target, aggregate, errors_of, expect, http_request,
                           measure, run_wrk)
from webbench.sites import (LINE_FROM, LISTED, LISTED_GROWTH, LISTED_SIZE, MB, PAGE_BUGS,
                            SMALL_PAGE, WORKERS, read)


# The long run sends the static page this many times the requests that the CGI runs get.
STATIC_TIMES = 10


def fit_line(xs, ys):
    """Least squares y = a + b x; returns a, b, R² and the largest deviation of a point from the
    line relative to the point."""
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    b = sxy / sxx
    a = my - b * mx
    ss_res = sum((y - a - b * x) ** 2 for x, y in zip(xs, ys))
    ss_tot = sum((y - my) ** 2 for y in ys)
    worst = max(abs(y - a - b * x) / y for x, y in zip(xs, ys))
    return a, b, 1 - ss_res / ss_tot if ss_tot else 1.0, worst


def slope(xs, ys):
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0


def interleaved(args, targets, rounds, what):
    """Measures every target at 1, 4 and 16 connections in rounds; within a round the targets
    follow each other for one connection count, then the next, and every other round takes
    them in the reverse order, so that a drift in the machine's load falls on all of them."""
    runs = {(t.name, c): [] for t in targets for c in CONNECTIONS}
    for round_index in range(rounds):
        order = targets if round_index % 2 == 0 else targets[::-1]
        for connections in CONNECTIONS:
            for target in order:
                result = measure(args, target, connections, args.duration)
                result["round"] = round_index
                runs[(target.name, connections)].append(result)
        log(f"  {what}: round {round_index + 1} of {rounds} done")
    return runs


def phase_connections(args, targets, extras):
    """The targets, and with fewer rounds the extras (each set against the same floor measured
    in its own rounds), at 1, 4 and 16 connections."""
    floor = next(t for t in targets if t.floor is None)
    runs = interleaved(args, targets, args.rounds, "programs and floors")
    extra_runs = interleaved(args, [floor] + extras, args.extra_rounds, "server settings")
    table = []
    for group, group_runs in ((targets, runs), (extras, extra_runs)):
        for target in group:
            for connections in CONNECTIONS:
                own = group_runs[(target.name, connections)]
                row = {"name": target.name, "label": target.label,
                       "connections": connections, **aggregate(own)}
                if target.floor is not None:
                    base = group_runs[(target.floor, connections)]
                    # Each round's ratio pairs two measurements taken moments apart; their
                    # median keeps a round that other work on the machine disturbed from
                    # moving the result.
                    row["round_ratios"] = [a["rps"] / b["rps"] for a, b in zip(own, base)]
                    row["ratio"] = statistics.median(row["round_ratios"])
                    row["floor"] = target.floor
                    if target.goal is not None:
                        row["goal"] = target.goal
                        row["met"] = row["ratio"] >= target.goal
                table.append(row)
    raw = {f"{k[0]}@{k[1]}": v for k, v in runs.items()}
    raw.update({f"{k[0]}@{k[1]} (settings rounds)": v for k, v in extra_runs.items()})
    return {"rows": table, "raw": raw}


def phase_growth(args, site, empty, recentfeed_target):
    """ticketpage over bug files of 1 KB to 4 MB, with the shipped configuration and with
    streamed responses, and recentfeed over twenty listed bugs of 10 KB to 1 MB each, all at one
    connection: time per request against the bytes."""
    pages = {(setting, bug_id): [] for setting in (None, "stream") for bug_id in PAGE_BUGS}
    listed = {size: [] for size in LISTED_GROWTH}
    listed_bytes = {}
    floors = []
    for _ in range(args.growth_rounds):
        floors.append(measure(args, empty, 1, args.duration))
        for setting in (None, "stream"):
            for bug_id in PAGE_BUGS:
                target = Target("ticketpage", "", site, f"/cgi-bin/ticketpage?id={bug_id}",
                                expect(200, body=read(site.bug_path(bug_id))), setting=setting)
                pages[(setting, bug_id)].append(measure(args, target, 1, args.duration))
        for size in LISTED_GROWTH:
            listed_bytes[size] = site.write_listed(size)
            listed[size].append(measure(args, recentfeed_target, 1, args.duration))
    site.write_listed(LISTED_SIZE)

    def series(points, fit_from=0):
        """The line through the points from fit_from bytes on; points below it are shown
        against the line but not judged."""
        fitted = [(x, y) for x, y in points if x >= fit_from]
        a, b, r2, worst = fit_line([x for x, _ in fitted], [y for _, y in fitted])
        return {"points": [{"bytes": x, "ms": y, "fit_ms": a + b * x, "fitted": x >= fit_from}
                           for x, y in points],
                "fit_from": fit_from, "intercept_ms": a, "ms_per_mb": b * MB, "r2": r2,
                "worst": worst, "linear": worst <= args.linear_tolerance}

    def page_points(setting):
        return [(site.bug_size(i), aggregate(pages[(setting, i)])["ms_per_request"])
                for i in PAGE_BUGS]

    return {
        "floor_ms": aggregate(floors)["ms_per_request"],
        # lighttpd collects a large CGI response in a temporary file before it sends it, a cost
        # that sets in at once above some 64 KB: the line is drawn through the large files.
        "ticketpage": series(page_points(None), fit_from=LINE_FROM),
        "ticketpage-stream": series(page_points("stream"), fit_from=LINE_FROM),
        "recentfeed": series([(listed_bytes[s], aggregate(listed[s])["ms_per_request"])
                              for s in LISTED_GROWTH]),
    }


def phase_bug_count(args, sites):
    """recentfeed and ticketpage over the same twenty listed bugs and the same bug page, in data
    directories of 100, 10,000 and 200,000 bug files, at one connection, the three directories
    taken in turn in every round."""
    names = ("recentfeed", "ticketpage")
    runs = {(n, s.bug_count): [] for n in names for s in sites}
    page = read(sites[0].bug_path(SMALL_PAGE))
    for _ in range(args.count_rounds):
        for name in names:
            for site in sites:
                if name == "recentfeed":
                    first = f"Bench bug {site.bug_count}\n".encode()
                    target = Target(name, "", site, "/cgi-bin/recentfeed",
                                    expect(200, body_start=first, lines=7 * LISTED))
                else:
                    target = Target(name, "", site, f"/cgi-bin/ticketpage?id={SMALL_PAGE}",
                                    expect(200, body=page))
                runs[(name, site.bug_count)].append(measure(args, target, 1, args.duration))
    rows = []
    for name in names:
        base = runs[(name, sites[0].bug_count)]
        for site in sites:
            own = runs[(name, site.bug_count)]
            ratios = [b["rps"] / a["rps"] for a, b in zip(own, base)]
            ratio = statistics.median(ratios)
            rows.append({"name": name, "bugs": site.bug_count,
                         "ms": aggregate(own)["ms_per_request"], "ratio": ratio,
                         "round_ratios": ratios, "flat": ratio <= 1 + args.flat_tolerance})
    return {"rows": rows}


def long_run(args, server, path, total, every, reload_every=0):
    """Requests to one server in segments of about `every` requests at 16 connections, sampling
    the server's memory and the request rate after each. With reload_every, a graceful reload
    (SIGUSR1) is sent half a second into the segment that crosses each multiple of it."""
    samples = []
    done_requests = 0
    rate = None
    next_reload = reload_every
    with server:
        status, _, _ = http_request(server.port, "GET", path)
        if status != 200:
            raise BenchError(f"long run: status {status} for {path}")
        rss, largest = server.rss()
        samples.append({"requests": 0, "rps": None, "rss_kib": rss, "largest_kib": largest,
                        "errors": 0, "reloaded": False})
        while done_requests < total:
            seconds = 1 if rate is None else max(1, round(min(every, total - done_requests) / rate))
            timer = None
            reloaded = bool(reload_every) and done_requests + (rate or 0) * seconds >= next_reload
            if reloaded:
                timer = threading.Timer(0.5, server.reload)
                timer.start()
                next_reload += reload_every
            result = run_wrk(args, server.port, path, 16, seconds)
            if timer is not None:
                timer.join()
                time.sleep(0.3)
            done_requests += result["requests"]
            rate = result["rps"]
            rss, largest = server.rss()
            samples.append({"requests": done_requests, "rps": rate, "rss_kib": rss,
                            "largest_kib": largest, "errors": errors_of(result),
                            "reloaded": reloaded})
    return samples


def phase_long(args, site, apache):
    total, every = (200_000, 20_000) if args.long else (args.short_long, args.short_long // 4)
    reload_every = total // 4
    variants = [
        ("lighttpd-cgi", "lighttpd, empty CGI", site.lighttpd(), "/cgi-bin/bench-empty-cgi", 0),
        ("lighttpd-static", "lighttpd, static file", site.lighttpd(), "/vrel/index.html", 0),
        ("lighttpd-reload-cgi", f"lighttpd, reloaded every {reload_every:,} requests, empty CGI",
         site.lighttpd(), "/cgi-bin/bench-empty-cgi", reload_every),
        ("workers-cgi", f"lighttpd with {WORKERS} workers, empty CGI", site.lighttpd("workers"),
         "/cgi-bin/bench-empty-cgi", 0),
        ("workers-reload-cgi", f"lighttpd with {WORKERS} workers, reloaded every "
         f"{reload_every:,} requests, empty CGI", site.lighttpd("workers"),
         "/cgi-bin/bench-empty-cgi", reload_every),
    ]
    if apache is not None:
        variants.append(("apache-cgi", "Apache mod_cgid, empty CGI", apache.server(),
                         "/cgi-bin/bench-empty-cgi", 0))
    out = {"total": total, "every": every, "reload_every": reload_every,
           "static_total": STATIC_TIMES * total, "variants": []}
    for name, label, server, path, reload_n in variants:
        # lighttpd serves the static page some twenty times as fast as it runs a CGI program:
        # more requests for it, in as many segments.
        times = STATIC_TIMES if name == "lighttpd-static" else 1
        samples = long_run(args, server, path, times * total, times * every, reload_n)
        # The first segment also holds the server's warming up (buffers reach their working
        # sizes, Apache starts its threads), so the growth is taken from its end on.
        measured = [s for s in samples if s["requests"] > 0]
        grow = slope([s["requests"] for s in measured], [s["rss_kib"] * 1024 for s in measured])
        largest = slope([s["requests"] for s in measured],
                        [s["largest_kib"] * 1024 for s in measured])
        first, last = measured[0]["rps"], measured[-1]["rps"]
        out["variants"].append({
            "name": name, "label": label, "samples": samples,
            "bytes_per_request": grow, "first_rps": first, "last_rps": last,
            "first_rss_kib": measured[0]["rss_kib"], "last_rss_kib": measured[-1]["rss_kib"],
            "largest_kib": max(s["largest_kib"] for s in measured),
            "largest_bytes_per_request": largest,
            "last_to_first": last / first, "errors": sum(s["errors"] for s in samples)})
        log(f"  {label}: {samples[-1]['requests']:,} requests, {grow:.1f} bytes a request, "
            f"rate {first:,.0f} -> {last:,.0f} req/s")
    return out


def version_of(argv):
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        return (done.stdout + done.stderr).strip().splitlines()[0]
    except (OSError, IndexError, subprocess.TimeoutExpired):
        return "not found"


def environment():
    cpu = "unknown processor"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "cores": os.cpu_count(),
        "cpu": cpu,
        "kernel": platform.release(),
        "lighttpd": version_of(["lighttpd", "-v"]).split(" - ")[0],
        "apache": version_of(["apache2", "-v"]).replace("Server version: ", ""),
        "wrk": " ".join(version_of(["wrk", "-v"]).split()[:2]),
    }
