#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Whole-system benchmark: lighttpd on loopback running the built CGI programs, driven by wrk.

    bench/web.py --source TOP --build BUILD [--report FILE] [--long] [--rounds N] [--duration S]

bench/web.sh runs it after installing the packages and building BUILD (see there). It lays out
sites in BUILD, measures, prints every ratio with its target, keeps the raw figures in
BUILD/web-results.json and, with --report, writes the report (Markdown, with two SVG plots beside
it). The exit status is 1 when a target was missed, 2 when the benchmark itself went wrong (a
response that was not the expected one, a refused post, a server that did not start).

Every request rate is set against floors measured in the same run: the same lighttpd running
bench-empty-cgi (a CGI program that prints the CGI header alone, linked like the real ones) and
serving a static file. lighttpd grows with every CGI request it runs and its fork slows down as it
does, so each measurement gets a freshly started server, and the rounds interleave the programs
and the floors so that drift in the machine's load falls on all of them alike.
"""

import argparse
import datetime
import http.client
import json
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

CONNECTIONS = (1, 4, 16)
KB = 1024
MB = 1024 * 1024

# Ids of the site's bugs: bug 1 takes the benchmark's comments, 2 to 6 are the bug pages that
# ticketpage sends, then fillers, and the twenty newest are what recentfeed lists.
POST_BUG = 1
PAGE_BUGS = {2: 1 * KB, 3: 1 * MB, 4: 2 * MB, 5: 3 * MB, 6: 4 * MB}
SMALL_PAGE, LARGE_PAGE = 2, 3
# The line of ticketpage's growth is drawn through the bug files from this size on.
LINE_FROM = 1000 * KB
FIRST_FILLER = 7
LISTED = 20
LISTED_SIZE = 10 * KB
# Sizes of each of the twenty listed bugs for the growth of recentfeed.
LISTED_GROWTH = (10 * KB, 256 * KB, 512 * KB, 768 * KB, 1 * MB)
BUG_COUNTS = (100, 10_000, 200_000)

NL = b"\n"
RECORD = (b"\nbench\nABCDEFGHIJ0123456789\n"
          b"A comment of an ordinary length, some forty or fifty bytes\n")

# lighttpd's allow-list as site/layout writes it, and the same with the floor program let through.
ALLOW = "cgi-bin/(recentfeed|ticketpage|puzzlemint|notepost))?$"
ALLOW_BENCH = "cgi-bin/(recentfeed|ticketpage|puzzlemint|notepost|bench-empty-cgi))?$"

# What each floor is, as the report names it.
FLOOR_NAMES = {
    "empty-cgi": "the empty CGI program's req/s",
    "empty-cgi-post": "the empty CGI program's req/s for the same POST",
}

# A comment form as bench/wrk/post.lua sends it, for the floor of a POST.
FORM = ("name=bench&id=private-id-123&comment=A+comment+of+an+ordinary+length%2C+some+forty"
        "+or+fifty+bytes%0D%0Aand+a+second+line.&captcha=bench100000+fox&bugid=1")
FORM_HEADERS = {"Content-Type": "application/x-www-form-urlencoded"}

WORKERS = 4
# The long run sends the static page this many times the requests that the CGI runs get.
STATIC_TIMES = 10
# Server settings tried beside the shipped configuration.
SETTINGS = {
    "workers": f"server.max-worker = {WORKERS}",
    "stream": "server.stream-response-body = 2",
}
LINKS = 50_000


class BenchError(Exception):
    """The benchmark itself went wrong: nothing it measured can be trusted."""


STARTED = time.monotonic()


def log(text):
    if text.startswith("== "):
        text += f" (at {time.monotonic() - STARTED:.0f} s)"
    print(text, flush=True)


def word_hash(text):
    """The djb2 word hash of the captcha words, as puzzlemint writes it to the answer file."""
    h = 5381
    for byte in text.encode("latin-1"):
        h = (h * 33 + byte) & 0xFFFFFFFF
    return h


def bug_bytes(bug_id, size):
    """A bug file of six header lines and whole comment records, at most size bytes (or the
    header alone)."""
    header = (f"Bench bug {bug_id}\nopen\nbench\nlist\n2026-01-01\n"
              "A bug of the benchmark, sized for its measurement.\n").encode()
    count = max(0, (size - len(header)) // len(RECORD))
    return header + RECORD * count


def write_file(path, data):
    with open(path, "wb") as out:
        out.write(data)


def drop_cached(path):
    """Writes the file's pages out and drops them from the page cache."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def process_tree(root):
    """The pids of root and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    pids, todo = [], [root]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo.extend(children.get(pid, []))
    return pids


def command_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return ""


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def http_request(port, method, target, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


class Server:
    """A web server process started for one measurement and stopped after it."""

    def __init__(self, argv, port, logfile):
        self.argv, self.port, self.logfile = argv, port, logfile
        self.proc = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        with open(self.logfile, "ab") as out:
            # A process group of its own: lighttpd with workers stops them by signalling its
            # whole group.
            self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise BenchError(f"{self.argv[0]} ended at start; see {self.logfile}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.005)
        raise BenchError(f"{self.argv[0]} did not answer on port {self.port}")

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def pids(self):
        """The server's own processes (the CGI programs running at the moment left out)."""
        name = os.path.basename(self.argv[0])
        return [pid for pid in process_tree(self.proc.pid) if command_of(pid) == name]

    def rss(self):
        """The resident memory of the server's processes in KiB: their sum, and the largest of
        the processes that serve requests (the workers, where the first process only watches
        over them)."""
        pids = self.pids()
        serving = [pid for pid in pids if pid != self.proc.pid] or pids
        return sum(rss_kib(pid) for pid in pids), max(rss_kib(pid) for pid in serving)

    def reload(self):
        self.proc.send_signal(signal.SIGUSR1)


class Site:
    """A site laid out by site/layout in its own folder, with the floor program beside the four
    CGI programs and let through lighttpd's allow-list, and the data directory's bugs."""

    def __init__(self, args, name, bugs, data_dir_of_build):
        self.args = args
        self.root = os.path.join(args.build, name)
        self.vrel = os.path.join(self.root, "vrel")
        self.bugs_dir = os.path.join(self.vrel, "bugs")
        self.bug_count = bugs
        self.port = free_port()
        if os.path.exists(self.root):
            shutil.rmtree(self.root)
        layout = [os.path.join(args.source, "site/layout"), self.root, args.build,
                  "--port", str(self.port)]
        if not data_dir_of_build:
            layout.append("--any-data-dir")
        subprocess.run(layout, check=True, stdout=subprocess.DEVNULL)
        cgi_bin = os.path.join(self.root, "cgi-bin")
        shutil.copy2(os.path.join(args.build, "bin/bench-empty-cgi"),
                     os.path.join(cgi_bin, "bench-empty-cgi"))
        # How a program's file came into the page cache shows in the cost of every exec of it
        # (written in one piece it runs some 30 us faster than read back from disk or written in
        # small pieces, as cmake --install writes), so every program here is dropped from the
        # cache and read back by its first exec, as after a restart of the machine.
        for name in os.listdir(cgi_bin):
            drop_cached(os.path.join(cgi_bin, name))
        self.conf = os.path.join(self.root, "lighttpd.conf")
        with open(self.conf) as conf:
            text = conf.read()
        if text.count(ALLOW) != 1:
            raise BenchError(f"the allow-list of {self.conf} is not the one this benchmark knows")
        with open(self.conf, "w") as conf:
            conf.write(text.replace(ALLOW, ALLOW_BENCH))
        # The server settings that the benchmark tries beside the shipped configuration, each
        # in a file that includes it.
        self.confs = {None: self.conf}
        for setting, line in SETTINGS.items():
            self.confs[setting] = os.path.join(self.root, f"lighttpd-{setting}.conf")
            with open(self.confs[setting], "w") as conf:
                conf.write(f'include "{self.conf}"\n{line}\n')
        self.logfile = os.path.join(self.root, "server.log")
        self.write_bugs()

    def write_bugs(self):
        n = self.bug_count
        write_file(self.bug_path(POST_BUG), bug_bytes(POST_BUG, 1 * KB))
        for bug_id, size in PAGE_BUGS.items():
            write_file(self.bug_path(bug_id), bug_bytes(bug_id, size))
        # The fillers only have to be there: links to a few files of 1 KB (ext4 allows 65,000
        # links to a file).
        for bug_id in range(FIRST_FILLER, n - LISTED + 1):
            group = FIRST_FILLER + (bug_id - FIRST_FILLER) // LINKS * LINKS
            if group == bug_id:
                write_file(self.bug_path(bug_id), bug_bytes(bug_id, 1 * KB))
            else:
                os.link(self.bug_path(group), self.bug_path(bug_id))
        self.write_listed(LISTED_SIZE)
        write_file(os.path.join(self.bugs_dir, "lastbug"), str(n).encode())

    def write_listed(self, size):
        """Writes the twenty bugs that recentfeed lists, each about size bytes; returns the
        bytes of all twenty."""
        total = 0
        for bug_id in range(self.bug_count - LISTED + 1, self.bug_count + 1):
            data = bug_bytes(bug_id, size)
            write_file(self.bug_path(bug_id), data)
            total += len(data)
        return total

    def bug_path(self, bug_id):
        return os.path.join(self.bugs_dir, str(bug_id))

    def bug_size(self, bug_id):
        return os.path.getsize(self.bug_path(bug_id))

    def comment_count(self, bug_id):
        with open(self.bug_path(bug_id), "rb") as bug:
            return (bug.read().count(b"\n") - 6) // 4

    def lighttpd(self, setting=None):
        """lighttpd with the shipped configuration, or with one of SETTINGS added to it."""
        return Server(["lighttpd", "-D", "-f", self.confs[setting]], self.port, self.logfile)

    def write_answers(self, words):
        captchas = os.path.join(self.vrel, "captchas")
        for text in words:
            write_file(os.path.join(captchas, text + ".txt"), str(word_hash(text)).encode())

    def answer_files(self):
        return [name for name in os.listdir(os.path.join(self.vrel, "captchas"))
                if name.endswith(".txt")]

    def clear_answers(self):
        captchas = os.path.join(self.vrel, "captchas")
        for name in self.answer_files():
            os.unlink(os.path.join(captchas, name))


class Apache:
    """Apache 2.4 with mod_cgid (event MPM) serving a site's cgi-bin/ and vrel/ on its own port,
    for the comparison with lighttpd. The CGI programs run as www-data."""

    def __init__(self, args, site):
        self.root = os.path.join(site.root, "apache")
        os.makedirs(self.root, exist_ok=True)
        os.chmod(self.root, 0o755)
        self.port = free_port()
        self.conf = os.path.join(self.root, "apache.conf")
        with open(os.path.join(args.source, "bench/apache.conf.in")) as template:
            text = template.read()
        for key, value in (("@SITE@", site.root), ("@RUN@", self.root),
                           ("@PORT@", str(self.port))):
            text = text.replace(key, value)
        with open(self.conf, "w") as conf:
            conf.write(text)
        self.logfile = os.path.join(self.root, "server.log")

    def server(self):
        return Server(["apache2", "-f", self.conf, "-DFOREGROUND"], self.port, self.logfile)


def run_wrk(args, port, target, connections, duration, script="report.lua", script_args=()):
    threads = wrk_threads(connections)
    argv = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}s", "--timeout", "10s",
            "-s", os.path.join(args.source, "bench/wrk", script),
            f"http://127.0.0.1:{port}{target}"]
    if script_args:
        argv += ["--", *map(str, script_args)]
    done = subprocess.run(argv, capture_output=True, text=True)
    for line in done.stdout.splitlines():
        if line.startswith("WRKJSON "):
            result = json.loads(line[len("WRKJSON "):])
            result["statuses"] = {int(k): v for k, v in result["statuses"].items()}
            result["rps"] = result["requests"] / (result["duration_us"] / 1e6)
            result["connections"] = connections
            return result
    raise BenchError(f"wrk gave no figures for {target}: {done.stdout}{done.stderr}")


def wrk_threads(connections):
    """wrk's threads for a connection count: one thread drives a few CGI connections easily,
    and every thread more is a process more competing with the server for the processors."""
    override = os.environ.get("WRK_THREADS")
    return int(override) if override else min(connections, 4)


def errors_of(result):
    return sum(result["errors"].values())


class Target:
    """One thing measured: how to start its server, what to request and how to check it."""

    def __init__(self, name, label, site, path, check, setting=None, apache=None, post=False,
                 floor=None, goal=None, script="report.lua"):
        self.name, self.label, self.site, self.path = name, label, site, path
        self.check, self.setting, self.apache, self.post = check, setting, apache, post
        self.floor, self.goal, self.script = floor, goal, script

    def server(self):
        if self.apache is not None:
            return self.apache.server()
        return self.site.lighttpd(self.setting)


def measure(args, target, connections, duration):
    """One measurement on a freshly started server: a checked request first, then wrk."""
    if target.post:
        return measure_posts(args, target, connections, duration)
    method = "POST" if target.script == "post.lua" else "GET"
    with target.server() as server:
        status, headers, body = http_request(server.port, method, target.path, FORM if
                                             method == "POST" else None, FORM_HEADERS)
        target.check(status, headers, body)
        result = run_wrk(args, server.port, target.path, connections, duration, target.script)
    if errors_of(result):
        raise BenchError(f"{target.name} at {connections} connections: errors {result['errors']}")
    return result


def measure_posts(args, target, connections, duration):
    """Accepted comments through wrk: every request answers a captcha of its own, and afterwards
    every response must have been the redirect and every one of them a stored comment."""
    site = target.site
    threads = wrk_threads(connections)
    # More answers than the server could take in the time: lighttpd's one process forks at most
    # some 4,000 CGI programs a second here.
    per_thread = -(-6000 * duration // threads) + 500
    site.clear_answers()
    words = [f"bench{k} fox" for k in range(threads * per_thread)]
    # The answer files are left unwritten (no sync) as they are when a visitor answers within
    # half a minute: ext4 has not given them blocks yet. Removing one that has been written out
    # costs some 170 us more here, where / is mounted with discard and ext4 waits for the
    # discard of its block.
    site.write_answers(words + ["benchcheck fox"])
    with target.server() as server:
        body = (f"name=bench&id=private-id-123&comment=checking&captcha=benchcheck+fox"
                f"&bugid={POST_BUG}")
        status, headers, _ = http_request(
            server.port, "POST", target.path, body,
            {"Content-Type": "application/x-www-form-urlencoded"})
        target.check(status, headers, b"")
        before = site.comment_count(POST_BUG)
        result = run_wrk(args, server.port, target.path, connections, duration, "notepost.lua",
                         (per_thread, POST_BUG))
    stored = site.comment_count(POST_BUG) - before
    used = len(words) - len(site.answer_files())
    site.clear_answers()
    # Thousands of files made and removed and a bug file grown: their writing out is done now,
    # not during the next measurement.
    os.sync()
    answered = result["statuses"].get(302, 0)
    problems = []
    if result["ran_out"]:
        problems.append("the answer files ran out")
    if set(result["statuses"]) - {302}:
        problems.append(f"responses other than 302: {result['statuses']}")
    if answered != result["requests"]:
        problems.append(f"{answered} redirects for {result['requests']} requests")
    # Requests still in flight when wrk stops are stored but not counted by wrk.
    if not answered <= stored <= answered + connections:
        problems.append(f"{stored} comments stored for {answered} redirects")
    if used != stored:
        problems.append(f"{used} answer files used for {stored} comments")
    if errors_of(result):
        problems.append(f"errors {result['errors']}")
    if problems:
        raise BenchError(f"notepost at {connections} connections: " + "; ".join(problems))
    result["stored"] = stored
    return result


def expect(want_status, body=None, body_start=None, lines=None, location=None):
    def check(got_status, headers, got_body):
        if got_status != want_status:
            raise BenchError(f"status {got_status}, expected {want_status}")
        if body is not None and got_body != body:
            raise BenchError(f"unexpected body of {len(got_body)} bytes: {got_body[:80]!r}")
        if body_start is not None and not got_body.startswith(body_start):
            raise BenchError(f"unexpected body: {got_body[:80]!r}")
        if lines is not None and got_body.count(b"\n") != lines:
            raise BenchError(f"{got_body.count(NL)} lines, expected {lines}")
        if location is not None and headers.get("Location", "").rsplit("/", 1)[-1] != location:
            raise BenchError(f"redirect to {headers.get('Location')!r}, expected {location}")
    return check


def read(path):
    with open(path, "rb") as f:
        return f.read()


def aggregate(runs):
    requests = sum(r["requests"] for r in runs)
    seconds = sum(r["duration_us"] for r in runs) / 1e6
    return {
        "rps": requests / seconds,
        "ms_per_request": 1e3 * seconds / requests,
        "p50_ms": statistics.median(r["latency_us"]["p50"] for r in runs) / 1e3,
        "p99_ms": statistics.median(r["latency_us"]["p99"] for r in runs) / 1e3,
        "requests": requests,
        "runs": len(runs),
    }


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


# --- The phases -------------------------------------------------------------------------------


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


# --- The report -------------------------------------------------------------------------------


def version_of(argv):
    try:
        done = subprocess.run(argv, capture_output=True, text=True)
        return (done.stdout + done.stderr).strip().splitlines()[0]
    except (OSError, IndexError):
        return "not found"


def gnuplot(script):
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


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
    floors = ("empty-cgi", "empty-cgi-post", "static")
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
    by = {(r["name"], r["connections"]): r for r in rows}
    out = []
    w = out.append
    w("# Performance through the web server\n")
    w("Written by `scripts/bench` (bench/web.sh, bench/web.py); the figures and plots below are "
      "those of its last run. Findings and advice follow the figures.\n")
    w(f"- Run: {env['date']}, {env['cores']} cores ({env['cpu']}), Linux {env['kernel']}, "
      "shared with other work, which is why every rate is set against floors measured side by "
      "side in the same run.")
    w(f"- Servers: {env['lighttpd']}; {env['apache']}. Client: {env['wrk']}, on the same "
      "machine, over loopback, keep-alive connections, 1 thread per connection up to 4 threads.")
    w(f"- Each figure: {args.rounds} rounds of {args.duration} s of wrk per program and "
      "connection count, the programs and the floors interleaved in every round, each "
      "measurement on a freshly started lighttpd (see the long run for why), after one request "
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
      "at the same connection count, for `notepost` over the empty program's receiving the same "
      "comment form by POST; the spread of the per-round ratios is shown beside it.\n")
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
             "lighttpd collects a large CGI response in a temporary file in /var/tmp (64 KB "
             "writes) before it sends any of it, a cost that sets in at once above some 64 KB, "
             "so the line is drawn through the large files and the 1 KB page is shown against "
             "it."),
            ("ticketpage-stream", "`ticketpage` by the size of the bug file, streamed "
             "(`server.stream-response-body = 2`)", "bug file",
             "The same with lighttpd passing the response on as it comes instead of collecting "
             "it first."),
            ("recentfeed", "`recentfeed` by the total size of the twenty listed bugs",
             "twenty bugs", "The response stays the same size (twenty summaries): the time is "
             "the reading and the counting of the comment records.")):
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
    w(findings(args, results))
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
      "their median in this run (the table below gives each range): a figure within a few "
      "hundredths of its target can come out on either side of it from one run to the next "
      "on this machine.\n")
    return "\n".join(out)


def largest_page(results, key):
    return results["growth"][key]["points"][-1]["ms"]


def extra_us(by, name, floor, connections=1):
    """The time that a program adds to a request over a floor at one connection, in whole µs
    (an int, so that a figure just below zero prints as 0, not as -0)."""
    return round(1e6 / by[(name, connections)]["rps"] - 1e6 / by[(floor, connections)]["rps"])


def findings(args, results):
    rows = results["connections"]["rows"]
    by = {(r["name"], r["connections"]): r for r in rows}
    lng = {v["name"]: v for v in results["long"]["variants"]}
    total = results["long"]["total"]
    cgi, static = lng["lighttpd-cgi"], lng["lighttpd-static"]
    reload1 = lng["lighttpd-reload-cgi"]
    workers, reloaded = lng["workers-cgi"], lng["workers-reload-cgi"]
    apache = lng.get("apache-cgi")
    e1, e16 = by[("empty-cgi", 1)]["rps"], by[("empty-cgi", 16)]["rps"]
    w16 = by[("workers-empty-cgi", 16)]["rps"]
    out = ["## Findings and advice\n"]
    w = out.append

    w("### What a request costs\n")
    w(f"The floor is the cost of a CGI request as such: at one connection the empty program takes "
      f"{1e3 / e1:.2f} ms a request ({e1:,.0f} req/s), while lighttpd sends the static page in "
      f"{1e3 / by[('static', 1)]['rps']:.3f} ms. That is lighttpd forking itself, the exec of a "
      "static program, the program's start-up in the C library (which asks the processor about "
      "itself with cpuid, an instruction that a virtual machine traps, and reads "
      "/proc/self/exe), its exit, and the wake-ups between the three processes. From 4 "
      "connections on, lighttpd's one process, which does every fork itself, is the limit: "
      f"{e16:,.0f} req/s at 16 connections, where it serves the static page "
      f"{by[('static', 16)]['rps'] / e16:.0f} times as fast.\n")
    w("What the programs add at one connection, from the rates above: "
      f"`ticketpage` {extra_us(by, 'ticketpage-1k', 'empty-cgi'):+.0f} µs for a 1 KB page, "
      f"`recentfeed` {extra_us(by, 'recentfeed', 'empty-cgi'):+.0f} µs for twenty bugs of "
      f"10 KB, `notepost` {extra_us(by, 'notepost', 'empty-cgi'):+.0f} µs for a stored comment, "
      "of which the POST itself (lighttpd passes the form through a pipe of its own) is "
      f"{extra_us(by, 'empty-cgi-post', 'empty-cgi'):+.0f} µs: the empty program receiving the "
      f"same form ran at {by[('empty-cgi-post', 1)]['ratio']:.3f} of its rate for a GET, and "
      f"`notepost` at {by[('notepost', 1)]['rps'] / e1:.3f} of it.\n")
    w("Where the programs' own time goes (profiles taken by hand with `perf record -g`, "
      "`valgrind --tool=callgrind` and `strace -c` while this benchmark was written, every "
      "program run thousands of times in turn with the floor):\n")
    w("- `recentfeed` opens, reads and closes the twenty bug files: some 45 to 80 µs of kernel "
      "time in a freshly started process (2 µs an open and close, 2 µs a 10 KB read), most of "
      "what it adds. Its own instructions come to about 97,000 (the empty program's start-up "
      "alone is 42,000), a third of them counting the line feeds of 200 KB. These changes took "
      "some 65 µs off a request: a read that returns less than a block now ends the file "
      "(it took one more read each to see the end), and the AVX2 check first asked the "
      "processor two cpuid questions instead of libgcc's probe of every leaf at start-up, then "
      "none at all, taking the C library's answer from its own start-up: the virtual machine "
      "traps every cpuid, and the last two alone cost some 50 µs. Opening the files "
      "through a descriptor of bugs/ and leaving them to the exit to close saved under 5 µs "
      "together and were left out.")
    w("- `notepost`: the removal of the answer file (ext4 frees the inode: some 12 % of "
      "notepost's time), the user-id digest (2,240 mixing steps for this id, about 13 µs), the "
      "append under its lock, and the POST. The removal is what makes a captcha single-use, "
      "and the digest is fixed step by step, so neither was changed. The answer files here are "
      "removed before ext4 has written them out, as when a visitor answers within half a "
      "minute; once written out, removing one took some 170 µs more on this machine, whose "
      "file system is mounted with `discard`, so that ext4 waits for the discard of the freed "
      "block: a data directory on a file system mounted without it (trimmed by `fstrim.timer` "
      "instead, as Debian does by default) does not pay that.")
    w("- `ticketpage` on a 1 KB page: two opens and reads, within the noise of the floor.")
    w("- How a program's file came into the page cache shows in every exec of it: the same "
      "bytes ran some 30 µs (about 10 %) faster when written in one piece (`cp`, `install`) "
      "than after `cmake -E copy`, which writes in small pieces, or after being dropped from "
      "the cache and read back. `site/layout` installs with cmake, while the benchmark copies "
      "its floor in, so the benchmark drops every program in cgi-bin/ from the cache after "
      "the layout: all of them are read back by their first exec, as after a reboot.\n")

    w("### lighttpd grows with every CGI request\n")
    w(f"Over {total:,} CGI requests at 16 connections lighttpd 1.4.69 grew by "
      f"**{cgi['bytes_per_request']:.1f} bytes a request** "
      f"({cgi['first_rss_kib']:,} to {cgi['last_rss_kib']:,} KiB) and its CGI rate fell from "
      f"{cgi['first_rps']:,.0f} to {cgi['last_rps']:,.0f} req/s "
      f"(×{cgi['last_to_first']:.2f}); serving the static page it grew by "
      f"{static['bytes_per_request']:.2f} bytes a request over "
      f"{results['long']['static_total']:,} requests. The memory is never given back, and "
      "a graceful reload does not help: SIGUSR1 (what `systemctl reload lighttpd` sends on "
      "Debian) restarts the server inside the same process, which keeps its memory; reloaded "
      f"every {results['long']['reload_every']:,} requests it grew by "
      f"{reload1['bytes_per_request']:.1f} bytes a request all the same, and its rate went "
      f"from {reload1['first_rps']:,.0f} to {reload1['last_rps']:,.0f} req/s. (1.4.69 knows no "
      "`server.graceful-restart-bg` setting; as `server.feature-flags` entry it changed "
      "nothing here.)\n")
    w("Why the rate falls: every CGI request forks lighttpd, and a fork copies the page tables "
      "of the whole process, which the child's exec then tears down again. A profile of "
      "lighttpd under CGI load (by hand, `perf record -g -p PID`) had the kernel's "
      "copy_page_range and unmap_page_range at 9 % of its samples when fresh and at 40 % after "
      "200,000 CGI requests, with its resident memory grown from 3 to 10 MB. A static file "
      "needs no fork, and so neither grows nor slows.\n")

    w("### Deployment advice\n")
    wl = workers["largest_kib"]
    w(f"1. **Run lighttpd with `server.max-worker = {WORKERS}`.** The workers share the "
      "listening socket and each forks its own CGI programs: the empty program went from "
      f"{e16:,.0f} to {w16:,.0f} req/s at 16 connections (×{w16 / e16:.1f}), unchanged at one "
      f"connection (×{by[('workers-empty-cgi', 1)]['ratio']:.2f}). Each worker grows with its "
      f"own share of the requests only: over the long run the largest grew by "
      f"{workers['largest_bytes_per_request']:.1f} bytes for each request that the "
      f"{WORKERS} served together, to {wl:,} KiB, and the "
      f"rate went from {workers['first_rps']:,.0f} to {workers['last_rps']:,.0f} req/s "
      f"(×{workers['last_to_first']:.2f}). The modules that vrel's configuration loads keep no "
      "state between requests, which is what workers would split (mod_status would count each "
      "worker apart, for instance).")
    w("2. **And reload it now and then**: with workers, SIGUSR1 (`systemctl reload lighttpd`) "
      "replaces the workers with fresh ones forked from the master, which serves no requests "
      "and does not grow, while the listening socket stays open. Reloaded every "
      f"{results['long']['reload_every']:,} requests, the rate went from "
      f"{reloaded['first_rps']:,.0f} to {reloaded['last_rps']:,.0f} req/s "
      f"(×{reloaded['last_to_first']:.2f}), with {reloaded['errors']} errors at the client "
      "over the whole run (wrk counts a keep-alive connection that an old worker closes as an "
      "error if it had written the next request on it already; browsers send such a request "
      "again). A daily reload from a timer is plenty for a small tracker: at "
      f"{cgi['bytes_per_request']:.0f} bytes a request, 100,000 CGI requests a day grow the "
      f"workers by {cgi['bytes_per_request'] * 1e5 / 1e6:.1f} MB together. A full restart "
      "(stop, then start) empties the memory too, but leaves the port closed meanwhile: "
      "restarted through lighttpd-angel (SIGHUP) it was gone for about a second here, and wrk "
      "saw a hundred failed requests.")
    tp1m_c4 = by.get(("ticketpage-1m", 4))
    tps_c4 = by.get(("ticketpage-1m-stream", 4))
    if tp1m_c4 and tps_c4:
        w("3. **Stream large pages with `server.stream-response-body = 2`.** By default "
          "lighttpd collects a CGI response whole, in a temporary file in /var/tmp once it "
          "passes some 64 KB, before it sends any of it; a 1 MB bug page ran at "
          f"{tp1m_c4['rps']:,.0f} req/s at 4 connections that way and at {tps_c4['rps']:,.0f} "
          f"streamed (×{tps_c4['rps'] / tp1m_c4['rps']:.2f}), and the 4 MB page took "
          f"{largest_page(results, 'ticketpage-stream'):.2f} ms at one connection streamed "
          f"against {largest_page(results, 'ticketpage'):.2f} ms collected. Small pages are "
          "not affected: lighttpd sends them in one piece either way.")
    if apache is not None:
        a1 = by.get(("apache-empty-cgi", 1))
        a16 = by.get(("apache-empty-cgi", 16))
        w("4. **Apache with mod_cgid** forks its CGI programs from the small cgid daemon, not "
          "from the processes that hold the connections, so what those keep does not slow the "
          f"forks: over the long run its processes grew by {apache['bytes_per_request']:.1f} "
          "bytes a request together (Apache starts threads and processes as the load asks "
          f"for them), the largest by {apache['largest_bytes_per_request']:.1f}, and its rate "
          f"went from {apache['first_rps']:,.0f} to {apache['last_rps']:,.0f} req/s "
          f"(×{apache['last_to_first']:.2f}). With its default event MPM it is the slower "
          "server for this load here"
          + (f": {a1['rps']:,.0f} req/s at one connection and {a16['rps']:,.0f} at 16, against "
             f"{e1:,.0f} and {e16:,.0f} for lighttpd as shipped and {w16:,.0f} with workers"
             if a1 and a16 else "")
          + ". It is the server to choose where reloads are not wanted; otherwise lighttpd "
          "with workers and a daily reload is faster and as steady.")
    w("")
    return "\n".join(out)


# --- Main -------------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", required=True, help="the checkout's top folder")
    parser.add_argument("--build", required=True, help="the built build folder")
    parser.add_argument("--report", help="the Markdown report to write")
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
        write_report(args, results, args.report)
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
                  floor="empty-cgi-post", goal=0.85)
    workers = Target("workers-empty-cgi", f"empty CGI, lighttpd with {WORKERS} workers", site,
                     "/cgi-bin/bench-empty-cgi", expect(200, body=b""), setting="workers",
                     floor="empty-cgi")
    # notepost is set against the empty program receiving the same form by POST, measured in
    # the same rounds: lighttpd's passing of a request body through a pipe is its own cost of a
    # CGI request, which no program can take off.
    empty_post = Target("empty-cgi-post", "empty CGI, POST of a comment form (floor)", site,
                        "/cgi-bin/bench-empty-cgi", expect(200, body=b""), floor="empty-cgi",
                        script="post.lua")
    targets = [empty, empty_post, static, tp_small, feed, post]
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

    results = {"environment": environment(), "settings": vars(args)}
    log(f"== requests per second at {', '.join(map(str, CONNECTIONS))} connections")
    results["connections"] = phase_connections(args, targets, extras)
    for row in results["connections"]["rows"]:
        if "ratio" in row:
            goal = (f"(target >= {row['goal']:.2f}: {'met' if row['met'] else 'MISSED'})"
                    if "goal" in row else "")
            log(f"{row['label']:<44} c={row['connections']:<3} {row['rps']:9,.0f} req/s "
                f"{row['ratio']:6.3f} of {row['floor']} {goal}")
    log("== growth with the work, at 1 connection")
    results["growth"] = phase_growth(args, site, empty, feed)
    for key in ("ticketpage", "ticketpage-stream", "recentfeed"):
        s = results["growth"][key]
        log(f"{key:<12} {s['intercept_ms']:.3f} ms + {s['ms_per_mb']:.3f} ms/MiB, largest "
            f"deviation {s['worst']:.1%} (target <= {args.linear_tolerance:.0%}: "
            f"{'met' if s['linear'] else 'MISSED'})")
    log("== the number of bugs, at 1 connection")
    results["bug_count"] = phase_bug_count(args, [main_site, *others])
    for row in results["bug_count"]["rows"]:
        log(f"{row['name']:<12} {row['bugs']:>7,} bugs {row['ms']:.3f} ms, "
            f"{row['ratio']:.3f} of 100 bugs (target <= {1 + args.flat_tolerance:.2f}: "
            f"{'met' if row['flat'] else 'MISSED'})")
    log(f"== long run{' (--long)' if args.long else ''}")
    results["long"] = phase_long(args, site, apache)
    missed = [f"{r['name']}@{r['connections']}" for r in results["connections"]["rows"]
              if r.get("met") is False]
    missed += [k for k in ("ticketpage", "ticketpage-stream", "recentfeed")
               if not results["growth"][k]["linear"]]
    missed += [f"{r['name']}@{r['bugs']}" for r in results["bug_count"]["rows"] if not r["flat"]]
    results["missed"] = missed
    if missed:
        log("targets missed: " + ", ".join(missed))
    return results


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


if __name__ == "__main__":
    sys.exit(main())
