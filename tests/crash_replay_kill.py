#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Posts against rewrites, one process killed by SIGKILL at a random moment each round.

Each round starts a few notepost runs (each with its own comment text, sender and address) and
a vrelctl hide and restore of bug 1 at once, and after a random pause of up to a few
milliseconds kills one of them, poster or rewriter, chosen at random. Then the readers are asked
(ticketpage for the visible comments, `vrelctl restore` for the hidden ones): every comment
whose post was answered with the redirect stands exactly once, or vrelctl check reports it;
every refused comment stands nowhere; the killed poster's comment stands once or not at all.
The machine does not crash here, so everything written stays: this is the process-kill model,
next to the crash replay's power-loss models.

    tests/crash_replay_kill.py --bin build/bin [--seconds 40] [--seed N]
"""

import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from crash_replay_site import Programs, Site, View, redirect_id, token  # noqa: E402

POSTERS = 5

# The one line a post may write: the comment came while a killed rewrite's plan was left, so it
# is stored and answered, and takes its serial by the reading rules, without its date.
UNDATED = re.compile(rb"notepost: [^\n]*/records/1\.plan: a killed rewrite's plan is left; no "
                     rb"line written \(the comment is stored, without its date\)\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--seconds", type=float, default=40)
    parser.add_argument("--rounds", type=int, default=400)
    parser.add_argument("--seed", type=int, default=None)
    options = parser.parse_args()
    seed = options.seed if options.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    print("seed %d" % seed, flush=True)
    scratch = tempfile.mkdtemp(prefix="vrel-kill-loop-")
    try:
        return loop(Site(scratch, Programs(options.bin)), rng, options)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def loop(site, rng, options):
    assert site.init().status == 0
    assert site.ctl("new", "--title", "bug " + token(1)).out.strip() == b"1"
    # accepted: token -> True when answered, None when its poster was killed (either way).
    expected = {}
    n = 100  # comment tokens from 101; the title has token 1
    for i in range(4):
        n += 1
        posted = site.post(1, "early%d" % n, "early", "text " + token(n), "w%d x" % n)
        assert redirect_id(posted.out) == 1, posted
        expected[token(n).encode()] = True
    started = time.monotonic()
    stats = {"rounds": 0, "kills": 0, "killed posters": 0, "killed rewrites": 0,
             "accepted": 4, "refused": 0, "reported by check": 0, "stored without date": 0}
    failures = []
    while (stats["rounds"] < options.rounds
           and time.monotonic() - started < options.seconds and not failures):
        stats["rounds"] += 1
        running = []
        for _ in range(POSTERS):
            n += 1
            query = site.post_query(1, "p%d" % n, "user%d" % n, "text " + token(n), "w%d x" % n)
            address = "10.%d.%d.%d" % (n >> 16 & 255, n >> 8 & 255, n & 255)
            argv, env = site.command("notepost", query=query, env=["REMOTE_ADDR=" + address])
            running.append(("post", token(n).encode(), spawn(argv, env, site.cgi)))
        for command in ("hide", "restore"):
            argv, env = site.command("vrelctl", [command, site.vrel + "/", "1", "1"])
            running.append((command, None, spawn(argv, env, site.cgi)))
        time.sleep(rng.random() * 0.006)
        victim = rng.choice(running)
        victim[2].send_signal(signal.SIGKILL)
        for kind, tok, process in running:
            out, err = process.communicate()
            killed = process.returncode == -signal.SIGKILL
            if killed:
                stats["kills"] += 1
                stats["killed posters" if kind == "post" else "killed rewrites"] += 1
            elif kind == "post" and UNDATED.fullmatch(err) and redirect_id(out) == 1:
                stats["stored without date"] += 1
            elif kind == "post" and err or process.returncode not in (0, 1):
                # A rewrite that finds nothing to move says so and changes nothing.
                failures.append("%s: status %d, %r" % (kind, process.returncode, err))
            if kind != "post":
                continue
            if killed:
                expected[tok] = None
            elif redirect_id(out) == 1:
                expected[tok] = True
                stats["accepted"] += 1
            else:
                expected[tok] = False
                stats["refused"] += 1
        failures += judge(site, expected, stats)
    print(", ".join("%s %d" % kv for kv in stats.items())
          + ", %.1f s" % (time.monotonic() - started))
    for failure in failures[:20]:
        print("  " + failure)
    return 1 if failures else 0


def spawn(argv, env, cwd):
    return subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def judge(site, expected, stats):
    view = View(site, [1])
    failures = list(view.problems) + ["%s %s" % (tok, what) for _, tok, what in view.attribution]
    places = view.places()
    reported = view.check.status != 0
    for tok, accepted in expected.items():
        count = len(places.get(tok, []))
        if accepted is True and count != 1 or accepted is None and count > 1:
            if reported and count >= 1:
                stats["reported by check"] += 1
                continue
            failures.append("%s (%s) stands %d times; check: %r"
                            % (tok.decode(), "answered" if accepted else "killed", count,
                               view.check.out))
        elif accepted is False and count:
            failures.append("%s was refused but stands %d times" % (tok.decode(), count))
    if view.hidden.get(1) is None and not reported:
        failures.append("vrelctl cannot list the hidden comments and check is silent")
    return failures


if __name__ == "__main__":
    sys.exit(main())
