#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Crash replay: every write path recorded, every crash state it can leave checked.

Each write path (a comment posted by notepost, a bug filed by newticket and by vrelctl new, and
each rewrite of vrelctl: hide, restore, hide-bug, restore-bug, set, purge with and without
--forget, ban, unban and sweep's trim of the logs, and the hold queue's approve of a comment and
of a bug and reject) runs once under strace on a small site. The record is replayed on a
page-cache model of the data directory (tests/crash_replay_model.py), and at every point between
two calls the crash states of each kind are built as real folders. On each state vrelctl check,
ticketpage, recentfeed, atomfeed, `vrelctl restore` (the list of hidden comments) and `vrelctl
held` (the queue) are run, and their answers are held against the site's state before the run
and after it:

- every comment, bug title and ban stands where it stood before or where the run put it, and
  only where the run put it once the run had answered (a crash after the answer);
- no comment or bug stands twice (shown, hidden, held), unless vrelctl check reports the double;
- every comment is shown under its own sender, as the comment line of a whole record;
- no reader fails, recentfeed names no bug it cannot open and atomfeed lists the same bugs;
- a log line that the run keeps is never lost;
- once the run has answered, vrelctl check finds nothing.

The assertions know nothing of how the programs write: the record says what they did, and the
readers say what a visitor or admin would see. Exit status 0 when every state held, 1 with the
failures listed, 77 when strace cannot trace here.

    tests/crash_replay.py --bin build/bin [--jobs N] [--only NAME]
"""

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import crash_replay_model as model_mod  # noqa: E402
from crash_replay_site import Programs, Site, View, redirect_id, token  # noqa: E402

SKIP = 77


# The site every path starts from ----------------------------------------------------------

def build_base(site):
    """Two bugs with comments from three senders, one comment hidden, an old log line each."""
    run = site.init()
    assert run.status == 0, run
    for n in (1, 2):
        made = site.ctl("new", "--title", "bug " + token(n))
        assert made.status == 0 and made.out.strip() == str(n).encode(), made
    senders = [("ann", "user-a"), ("bob", "user-b"), ("cy", "user-c")]
    comments = [(1, 0), (1, 1), (1, 0), (1, 2), (2, 1), (2, 2)]
    for i, (bug, who) in enumerate(comments):
        name, user = senders[who]
        tok = token(100 + i)
        posted = site.post(bug, name + str(100 + i), user, "text " + tok, "w%d x" % i,
                           address="127.0.0.%d" % (10 + i))
        assert redirect_id(posted.out) == bug, posted
    hidden = site.ctl("hide", "1", "2")
    assert hidden.status == 0, hidden
    # A line of each log older than any max_age, for sweep to trim.
    for log in ("postlog", "modlog"):
        path = os.path.join(site.vrel, log)
        with open(path, "rb") as f:
            first = f.read().split(b"\n", 1)[0]
        with open(path, "r+b") as f:
            rest = f.read()
            f.seek(0)
            f.write(b"2001-01-01T00:00:00Z" + first[20:] + b"\n" + rest)
    os.sync()


def mark_of(site, bug, tok):
    """The mark that vrelctl comments shows for the comment with that token."""
    for line in site.ctl("comments", str(bug)).out.split(b"\n"):
        if tok.encode() in line:
            return line.split(b"\t")[2].decode("latin-1")
    raise AssertionError("no comment " + tok)


# The write paths: name -> (setup, call, bugs the readers look at, order bound)
# A setup runs untraced before the record; a call returns (program, args, query, env, stdin).

def ctl_call(*args):
    def call(site):
        return "vrelctl", [args[0], site.vrel + "/"] + list(args[1:]), None, [], b""
    return call


def post_call(site):
    query = site.post_query(1, "dee900", "user-d", "text " + token(900), "red fox")
    return "notepost", [], query, ["REMOTE_ADDR=127.0.0.77"], b""


def newticket_call(site):
    body, env = site.file_bug_call("filed+" + token(3), 7, "red fox")
    return "newticket", [], None, env, body


def purge_call(forget):
    def call(site):
        mark = mark_of(site, 1, token(100))
        args = ["--mark", mark] + (["--forget"] if forget else [])
        return "vrelctl", ["purge", site.vrel + "/"] + args, None, [], b""
    return call


def held_setup(site):
    """A comment held for a moderator (its hidden field filled in) waits in the queue."""
    query = site.post_query(1, "eve950", "user-e", "text " + token(950), "red fox") + "&subject=x"
    held = site.run("notepost", query=query, env=["REMOTE_ADDR=127.0.0.78"])
    assert held.out.startswith(b"Status: 202"), held


def held_bug_setup(site):
    """A bug filed from the web held for a moderator waits in the queue."""
    body, env = site.file_bug_call("held+" + token(960), 8, "red fox")
    body += b"&subject=x"
    env = [e for e in env if not e.startswith("CONTENT_LENGTH=")] + ["CONTENT_LENGTH=%d" % len(body)]
    held = site.run("newticket", env=env, stdin=body)
    assert held.out.startswith(b"Status: 202"), held


def held_call(command):
    def call(site):
        listing = site.ctl("held").out
        held_id = listing.split(b"\t", 1)[0].decode()
        assert held_id, listing
        return "vrelctl", [command, site.vrel + "/", held_id], None, [], b""
    return call


def ban_setup(site):
    assert site.ctl("ban", "--mark", "abcdefghijabcdefghij").status == 0


def hidebug_setup(site):
    assert site.ctl("hide-bug", "2").status == 0


PATHS = {
    "notepost": (None, post_call, 3),
    "newticket": (None, newticket_call, 12),
    "vrelctl-new": (None, ctl_call("new", "--title", "new " + token(3)), 12),
    "hide": (None, ctl_call("hide", "1", "1", "3"), 8),
    "restore": (None, ctl_call("restore", "1", "1"), 8),
    "hide-bug": (None, ctl_call("hide-bug", "2"), 8),
    "restore-bug": (hidebug_setup, ctl_call("restore-bug", "2"), 8),
    "set": (None, ctl_call("set", "1", "--title", "set " + token(4)), 8),
    "purge": (None, purge_call(False), 8),
    "purge-forget": (None, purge_call(True), 8),
    "ban": (None, ctl_call("ban", "--mark", "mmmmmmmmmmmmmmmmmmmm"), 8),
    "unban": (ban_setup, ctl_call("unban", "--mark", "abcdefghijabcdefghij"), 8),
    "sweep": (None, ctl_call("sweep", "--older-than", "1h"), 8),
    "approve": (held_setup, held_call("approve"), 8),
    "approve-bug": (held_bug_setup, held_call("approve"), 8),
    "reject": (held_setup, held_call("reject"), 8),
}


# What a state shows --------------------------------------------------------------------------

class Seen:
    """A View of a site with its bans and log lines."""

    def __init__(self, site, bugs):
        self.view = View(site, bugs)
        bans = site.ctl("bans")
        self.bans = set(bans.out.split(b"\n")) - {b""}
        self.logs = {}
        for log in ("postlog", "modlog"):
            try:
                with open(os.path.join(site.vrel, log), "rb") as f:
                    self.logs[log] = set(f.read().split(b"\n")) - {b""}
            except FileNotFoundError:
                self.logs[log] = set()


def judge(before, after, now, acked):
    """The failures of state now, against the states before and after the run."""
    failures = list(now.view.problems)
    for bug, tok, what in now.view.attribution:
        failures.append("bug %d: %s %s" % (bug, tok.decode(), what))
    check_silent = now.view.check.status == 0
    pre, post, cur = before.view.places(), after.view.places(), now.view.places()
    names = dict(before.view.names())
    names.update(after.view.names())
    for tok in set(pre) | set(post) | set(cur):
        was = tuple(sorted(pre.get(tok, [])))
        will = tuple(sorted(post.get(tok, [])))
        is_ = tuple(sorted(cur.get(tok, [])))
        allowed = {will} if acked else {was, will}
        unread = {bug for bug, listing in now.view.hidden.items() if listing is None}
        if any(bug in unread and where == "hidden" for bug, where in was + will):
            # Hidden where vrelctl cannot read the bug: check must report it.
            if check_silent:
                failures.append("%s: vrelctl cannot list the hidden comments of its bug, and "
                                "check is silent" % tok.decode())
            continue
        if len(is_) > 1:
            if check_silent:
                failures.append("%s stands %d times %s, and check is silent"
                                % (tok.decode(), len(is_), is_))
            elif not set(is_) <= set(was) | set(will):
                failures.append("%s stands at %s, not %s" % (tok.decode(), is_, sorted(allowed)))
        elif is_ not in allowed:
            failures.append("%s stands at %s, not %s" % (tok.decode(), is_ or "nowhere",
                                                         " or ".join(map(str, allowed))))
    for tok, name in now.view.names().items():
        if tok in names and names[tok] != name:
            failures.append("%s shown under %r, sent by %r" % (tok.decode(), name, names[tok]))
    for bug in set(before.view.titles) | set(after.view.titles) | set(now.view.titles):
        allowed = {after.view.titles.get(bug)}
        if not acked:
            allowed.add(before.view.titles.get(bug))
        if now.view.titles.get(bug) not in allowed:
            failures.append("bug %d: title %s, not %s" % (bug, now.view.titles.get(bug), allowed))
    for what, was, will, is_ in (("recentfeed", before.view.listed, after.view.listed,
                                  now.view.listed),
                                 ("bans", before.bans, after.bans, now.bans)):
        for item in was | will | is_:
            allowed = {item in will} | (set() if acked else {item in was})
            if (item in is_) not in allowed:
                failures.append("%s: %r %s" % (what, item, "missing" if item not in is_
                                               else "there"))
    for log in now.logs:
        kept = before.logs[log] & after.logs[log]
        lost = kept - now.logs[log]
        if lost:
            failures.append("%s: lost the kept lines %r" % (log, sorted(lost)))
        if acked and (before.logs[log] - after.logs[log]) & now.logs[log]:
            failures.append("%s: lines trimmed by the answered run are back" % log)
    if acked and not check_silent:
        failures.append("check after the answer: %r" % now.view.check.out)
    return failures


def read_set(site, bugs, record_path):
    """The paths below the data directory that the checks open, on the site as it is."""
    site.wrap = ["strace", "-f", "-qq", "-yy", "-xx", "-o", record_path, "-ff",
                 "-e", "trace=open,openat"]
    try:
        Seen(site, bugs)
    finally:
        site.wrap = []
    paths = set()
    folder = os.path.dirname(record_path)
    prefix = os.path.realpath(site.vrel) + "/"
    for name in os.listdir(folder):
        if name.startswith(os.path.basename(record_path) + "."):
            for call in model_mod.read_trace(os.path.join(folder, name)):
                if call.ret is not None and call.ret >= 0:
                    _, path = model_mod.fd_of("%d%s" % (call.ret, call.line.rsplit("= ", 1)[1][
                        len(str(call.ret)):]))
                    if path and path.startswith(prefix):
                        paths.add(path[len(prefix):])
    return paths


def summary(seen):
    view = seen.view
    return (view.places(), view.titles, view.listed, seen.bans, seen.logs)


# One state, in a worker --------------------------------------------------------------------

_WORKER = {}


def _init_worker(bin_dir, scratch):
    _WORKER["programs"] = Programs(bin_dir)
    _WORKER["root"] = tempfile.mkdtemp(prefix="state-", dir=scratch)


def check_state(job):
    tree, acked, bugs, before, after = job
    root = _WORKER["root"]
    shutil.rmtree(os.path.join(root, "vrel"), ignore_errors=True)
    model_mod.write_tree(tree, os.path.join(root, "vrel"))
    site = Site(root, _WORKER["programs"])
    return judge(before, after, Seen(site, bugs), acked)


# One write path ----------------------------------------------------------------------------

def replay(name, base, programs, scratch, pool, log):
    setup, make_call, full_order = PATHS[name]
    root = tempfile.mkdtemp(prefix=name + "-", dir=scratch)
    site = base.copy_to(root)
    if setup:
        setup(site)
    program, args, query, env, stdin = make_call(site)
    bugs = [1, 2, 3]
    before = Seen(site, bugs)
    opened = read_set(site, bugs, os.path.join(root, "opened"))
    if before.view.problems or before.view.check.status != 0:
        return 0, 0, ["%s: the site before the run is not clean: %r %r"
                      % (name, before.view.problems, before.view.check)], 0
    model = model_mod.Model(site.vrel, site.cgi)
    argv, environ = site.command(program, args, query, env)
    record_path = os.path.join(root, "record")
    out, err, status = model_mod.record(argv, environ, site.cgi, stdin, record_path)
    if status != 0 or err:
        return 0, 0, ["%s: the recorded run failed: status %d, out %r, err %r"
                      % (name, status, out, err)], 0
    if program != "vrelctl" and redirect_id(out) is None:
        return 0, 0, ["%s: the recorded run did not answer with a redirect: %r" % (name, out)], 0
    after = Seen(site, bugs)
    opened |= read_set(site, bugs, os.path.join(root, "opened-after"))
    model.leave_unread(opened)
    calls = model_mod.read_trace(record_path)
    # The answer is the first write to standard output; a run that prints nothing answers by
    # its exit status, after its last call.
    ack = model_mod.ack_call(calls, site.vrel)
    if ack is None:
        ack = len(calls) - 1
    if summary(before) == summary(after):
        return 0, 0, ["%s: the run changed nothing that the readers show" % name], 0
    blobs = model_mod.Blobs(os.path.join(root, "blobs"))
    seen = {}
    jobs = []
    points = 0
    kinds = {}
    for k, kind, detail, tree in model_mod.crash_states(model, calls, full_order=full_order):
        points = max(points, k + 1)
        acked = k > ack
        files, links = tree
        key = (tuple(sorted(files.items(), key=lambda i: i[0])), tuple(sorted(links.items())),
               acked)
        kinds[kind] = kinds.get(kind, 0) + 1
        if key in seen:
            seen[key].append((k, kind, detail))
            continue
        seen[key] = [(k, kind, detail)]
        jobs.append((key, pool.submit(check_state,
                                        (blobs.portable(tree), acked, bugs, before, after))))
    failures = []
    for key, future in jobs:
        found = future.result()
        if found:
            where = seen[key]
            failures.append("%s: crash at call %d (%s) [%s%s]%s:\n      %s"
                            % (name, where[0][0], model_mod.shown(calls[where[0][0]])
                               if where[0][0] < len(calls) else "after the last call", where[0][1],
                               ": " + where[0][2] if where[0][2] else "",
                               " and %d more states alike" % (len(where) - 1)
                               if len(where) > 1 else "",
                               "\n      ".join(found[:6])))
    log("%-13s %4d calls, answer at call %d, %6d crash states (%s), %5d distinct checked, "
        "%d failing" % (name, len(calls), ack, sum(kinds.values()),
                        ", ".join("%s %d" % kv for kv in sorted(kinds.items())), len(jobs),
                        len(failures)))
    shutil.rmtree(root, ignore_errors=True)
    return sum(kinds.values()), len(jobs), failures, points


def strace_works(scratch):
    try:
        done = subprocess.run(["strace", "-f", "-qq", "-o", os.path.join(scratch, "probe"),
                               "true"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return done.returncode == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--bin", required=True, help="the build's bin folder")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--only", action="append", help="only this write path (repeatable)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    options = parser.parse_args()
    programs = Programs(options.bin)
    started = time.monotonic()
    scratch = tempfile.mkdtemp(prefix="vrel-crash-replay-")
    try:
        if not strace_works(scratch):
            print("crash replay: strace cannot trace here; skipped")
            return SKIP
        base = Site(os.path.join(scratch, "base"), programs)
        build_base(base)
        names = options.only or list(PATHS)
        total = distinct = points = 0
        failures = []
        with concurrent.futures.ProcessPoolExecutor(
                options.jobs, initializer=_init_worker,
                initargs=(programs.bin, scratch)) as pool:
            for name in names:
                states, checked, failed, at = replay(name, base, programs, scratch, pool,
                                                 lambda line: print(line, flush=True))
                total += states
                points += at
                distinct += checked
                failures += failed
        print("%d crash states at %d call points of %d write paths, %d distinct states "
              "checked, %.1f s" % (total, points, len(names), distinct,
                                   time.monotonic() - started))
        if failures:
            print("%d failing:" % len(failures))
            for failure in failures[:40]:
                print("  " + failure)
            return 1
        return 0
    finally:
        if not options.keep:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
