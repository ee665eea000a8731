# SPDX-License-Identifier: MIT
"""A throw-away site for the crash tests, and what its readers show.

A site is a folder holding cgi-bin/ (the working directory of every CGI run) and vrel/ (the
data directory, reached from cgi-bin as ../vrel/). Everything here goes through the built
programs: the site is made by vrelctl, comments by notepost and bugs by newticket, and what a
state holds is read back through ticketpage, recentfeed, atomfeed and vrelctl, never from the
files, so that the tests keep working whatever the programs keep beside the bug files.
"""

import os
import re
import shutil
import subprocess

# Every visible comment and bug title carries one of these, so that it is found by its text.
TOKEN = re.compile(rb"zq[0-9]{4}zq")


def token(n):
    return "zq%04dzq" % n


def word_hash(text):
    """The captcha words' hash: djb2 over the bytes, wrapping at 32 bits."""
    h = 5381
    for byte in text.encode():
        h = (h * 33 + byte) & 0xFFFFFFFF
    return h


class Programs:
    """The built programs of one build folder."""

    def __init__(self, bin_dir):
        self.bin = os.path.abspath(bin_dir)
        for name in ("vrelctl", "notepost", "newticket", "ticketpage", "recentfeed", "atomfeed"):
            if not os.access(os.path.join(self.bin, name), os.X_OK):
                raise SystemExit("crash replay: %s/%s is not built" % (self.bin, name))

    def path(self, name):
        return os.path.join(self.bin, name)


class Run:
    def __init__(self, out, err, status):
        self.out, self.err, self.status = out, err, status

    def __repr__(self):
        return "status %s, out %r, err %r" % (self.status, self.out[:400], self.err[:400])


class Site:
    def __init__(self, root, programs):
        self.root = root
        self.programs = programs
        self.vrel = os.path.join(root, "vrel")
        self.cgi = os.path.join(root, "cgi-bin")
        os.makedirs(self.cgi, exist_ok=True)
        # A command prefix for every run (a tracer), empty for none.
        self.wrap = []

    # Running programs -------------------------------------------------------------------

    def command(self, program, args=(), query=None, env=(), wrap=()):
        """The argv, environment and working directory of one run."""
        environ = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        if query is not None:
            environ["QUERY_STRING"] = query
        for entry in env:
            name, value = entry.split("=", 1)
            environ[name] = value
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                environ[name] = os.environ[name]
        # LeakSanitizer cannot run under strace's ptrace; the other tests look for leaks.
        if "ASAN_OPTIONS" in environ:
            environ["ASAN_OPTIONS"] += ":detect_leaks=0"
        argv = list(wrap or self.wrap) + [self.programs.path(program)] + list(args)
        return argv, environ

    def run(self, program, args=(), query=None, env=(), stdin=b"", wrap=(), timeout=60):
        argv, environ = self.command(program, args, query, env, wrap)
        done = subprocess.run(argv, input=stdin, cwd=self.cgi, env=environ,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return Run(done.stdout, done.stderr, done.returncode)

    def init(self):
        """Makes the data directory with vrelctl init, taking the five-field answers that the
        posts send, at once after their captcha; returns the run of init."""
        run = self.ctl("init")
        if run.status == 0:
            self.set_setting("captcha.five_field", "on")
            self.set_setting("captcha.min_seconds", "0")
        return run

    def set_setting(self, name, value):
        """Replaces the line of a setting in the settings file, or adds it."""
        path = os.path.join(self.vrel, "settings")
        with open(path, encoding="latin-1") as f:
            lines = f.read().split("\n")
        line = "%s = %s" % (name, value)
        found = [i for i, text in enumerate(lines) if text.split("=", 1)[0].strip() == name]
        if found:
            lines[found[0]] = line
        else:
            lines.insert(len(lines) - 1 if lines and lines[-1] == "" else len(lines), line)
        with open(path, "w", encoding="latin-1") as f:
            f.write("\n".join(lines))

    def ctl(self, *args, wrap=()):
        return self.run("vrelctl", [args[0], self.vrel + "/"] + list(args[1:]), wrap=wrap)

    # Writing through the programs --------------------------------------------------------

    def answer(self, words):
        """Leaves the answer file of a captcha of those words (as puzzlemint does)."""
        path = os.path.join(self.vrel, "captchas", words + ".txt")
        with open(path, "w") as out:
            out.write(str(word_hash(words)))

    def picture(self, number, words):
        """Leaves a captcha picture with its tie, as newticket judges them."""
        captchas = os.path.join(self.vrel, "captchas")
        for name, text in ((str(number) + ".png", "png"), (words + ".txt", "1"),
                           (str(number) + ".words", words + "\n")):
            with open(os.path.join(captchas, name), "w") as out:
                out.write(text)

    def post_query(self, bug, name, user, comment, words):
        self.answer(words)
        fields = [("name", name), ("id", user), ("comment", comment),
                  ("captcha", words), ("bugid", str(bug))]
        return "&".join(k + "=" + v.replace(" ", "+") for k, v in fields)

    def post(self, bug, name, user, comment, words, address="127.0.0.2", wrap=()):
        """Posts a comment with notepost; returns the run."""
        query = self.post_query(bug, name, user, comment, words)
        return self.run("notepost", query=query, env=["REMOTE_ADDR=" + address], wrap=wrap)

    def file_bug_call(self, title, number, words, address="127.0.0.3"):
        self.picture(number, words)
        body = ("title=%s&component=c&reporter=r&details=d&captcha=%s&picture=%d"
                % (title, words.replace(" ", "+"), number)).encode()
        env = ["REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
               "CONTENT_LENGTH=%d" % len(body), "REMOTE_ADDR=" + address]
        return body, env

    # Reading through the readers ----------------------------------------------------------

    def view(self):
        """What the readers and vrelctl show of the site: a View."""
        return View(self)

    def copy_to(self, root):
        """A copy of the site (hard links kept as links) at root."""
        copy_tree(self.vrel, os.path.join(root, "vrel"))
        return Site(root, self.programs)


def redirect_id(out):
    """The bug id of a CGI redirect to a bug page, or None."""
    found = re.search(rb"Location: [^\r\n]*bugview\.html\?id=([0-9]+)", out)
    return int(found.group(1)) if found else None


class View:
    """Tokens of comments and titles as the readers and vrelctl show them.

    visible[bug] lists (token, name) in page order, from ticketpage; hidden[bug] the tokens that
    `vrelctl restore` lists; held the tokens of the posts that `vrelctl held` lists; titles[bug] the title line's token; listed the title tokens that
    recentfeed shows; problems what any reader did that no state may make it do.
    """

    def __init__(self, site, bugs=None):
        self.problems = []
        self.visible, self.hidden, self.titles, self.attribution = {}, {}, {}, []
        listing = site.run("recentfeed")
        if listing.status != 0 or listing.err:
            self.problems.append("recentfeed: %r" % listing)
        if b"Error opening bug" in listing.out:
            self.problems.append("recentfeed lists a bug it cannot open: %r" % listing.out)
        self.listed = set(TOKEN.findall(listing.out))
        feed = site.run("atomfeed")
        if feed.status != 0 or feed.err or b"<feed" not in feed.out:
            self.problems.append("atomfeed: %r" % feed)
        elif set(TOKEN.findall(feed.out)) != self.listed:
            self.problems.append("atomfeed and recentfeed list different bugs: %r, %r"
                                 % (sorted(TOKEN.findall(feed.out)), sorted(self.listed)))
        self.check = site.ctl("check")
        if self.check.status not in (0, 1) or self.check.err:
            self.problems.append("vrelctl check: %r" % self.check)
        for bug in bugs or range(1, 6):
            page = site.run("ticketpage", query="id=%d" % bug)
            if page.status < 0 or page.err:
                self.problems.append("ticketpage %d: %r" % (bug, page))
            body = page.out.split(b"\n\n", 1)[1] if b"\n\n" in page.out else b""
            lines = body.split(b"\n")
            if page.status == 0 and lines:
                found = TOKEN.findall(lines[0])
                if found:
                    self.titles[bug] = found[0]
            shown = []
            for i, line in enumerate(lines[6:], 6):
                for tok in TOKEN.findall(line):
                    # A comment's text is the fourth line of its record: line feed, name, mark.
                    if (i - 6) % 4 != 3 or lines[i - 3] != b"":
                        self.attribution.append((bug, tok, "not in a record's comment line"))
                    shown.append((tok, lines[i - 2]))
            self.visible[bug] = shown
            listed = site.ctl("restore", str(bug))
            # None when vrelctl cannot read the bug (check must then say why).
            self.hidden[bug] = TOKEN.findall(listed.out) if listed.status == 0 else None
        held = site.ctl("held")
        if held.status != 0 or held.err:
            self.problems.append("vrelctl held: %r" % held)
        self.held = TOKEN.findall(held.out)

    def places(self):
        """token -> list of (bug, 'visible'|'hidden') where it stands."""
        where = {}
        for bug, shown in self.visible.items():
            for tok, _ in shown:
                where.setdefault(tok, []).append((bug, "visible"))
        for bug, toks in self.hidden.items():
            for tok in toks or []:
                where.setdefault(tok, []).append((bug, "hidden"))
        for tok in self.held:
            where.setdefault(tok, []).append((0, "held"))
        # A bug's title token stands where a held bug of it stood too: in the queue, or filed.
        for bug, tok in self.titles.items():
            where.setdefault(tok, []).append((bug, "title"))
        return where

    def names(self):
        return {tok: name for shown in self.visible.values() for tok, name in shown}


def copy_tree(source, target):
    """Copies a folder with its files' bytes and modes, a file of several names linked again."""
    seen = {}
    for top, dirs, files in os.walk(source):
        rel = os.path.relpath(top, source)
        os.makedirs(os.path.join(target, rel), exist_ok=True)
        for name in files:
            src = os.path.join(top, name)
            dst = os.path.join(target, rel, name)
            st = os.lstat(src)
            key = (st.st_dev, st.st_ino)
            if key in seen:
                os.link(seen[key], dst)
            else:
                shutil.copy2(src, dst)
                seen[key] = dst
