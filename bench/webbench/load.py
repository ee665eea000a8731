# SPDX-License-Identifier: MIT
"""The load: single requests whose responses are checked, and wrk runs against one freshly
started server, with the accepted-comment run checked against what the bug file stored."""

import http.client
import json
import os
import statistics
import subprocess

from webbench import BenchError
from webbench.sites import POST_BUG


CONNECTIONS = (1, 4, 16)

NL = b"\n"

# A comment form as bench/wrk/post.lua sends it, for the floor of a POST.
FORM = ("name=bench&id=private-id-123&comment=A+comment+of+an+ordinary+length%2C+some+forty"
        "+or+fifty+bytes%0D%0Aand+a+second+line.&captcha=bench100000+fox&bugid=1")

FORM_HEADERS = {"Content-Type": "application/x-www-form-urlencoded"}


def http_request(port, method, target, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


def run_wrk(args, port, target, connections, duration, script="report.lua", script_args=()):
    threads = wrk_threads(connections)
    argv = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}s", "--timeout", "10s",
            "-s", os.path.join(args.source, "bench/wrk", script),
            f"http://127.0.0.1:{port}{target}"]
    if script_args:
        argv += ["--", *map(str, script_args)]
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=duration + 60)
    except subprocess.TimeoutExpired:
        raise BenchError(f"wrk did not end within a minute of its {duration} s on {target}")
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
    # lighttpd ends the CGI program of a connection that wrk closed when it stopped: one ended
    # between taking its answer and appending has used an answer without storing a comment.
    if not stored <= used <= answered + connections:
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
