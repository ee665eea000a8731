# SPDX-License-Identifier: MIT
"""The sites that the benchmark lays out with site/layout, the bug files they hold, and the web
servers (lighttpd, Apache) started for one measurement and stopped after it."""

import os
import random
import re
import shutil
import signal
import socket
import subprocess
import time

from webbench import BenchError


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

RECORD = (b"\nbench\nABCDEFGHIJ0123456789\n"
          b"A comment of an ordinary length, some forty or fifty bytes\n")

# The floor programs copied into each site's cgi-bin/.
FLOOR_PROGRAMS = ("bench-empty-cgi", "bench-append-sync")
# The programs of lighttpd's allow-list as site/layout writes it; the floor program is added.
ALLOW = re.compile(r'cgi-bin/\((?P<programs>[a-z|]+)\)\)\?\$"')

WORKERS = 4

# Server settings tried beside the shipped configuration.
SETTINGS = {
    "workers": f"server.max-worker = {WORKERS}",
    "stream": "server.stream-response-body = 2",
}

LINKS = 50_000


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


def read(path):
    with open(path, "rb") as f:
        return f.read()


def drop_cached(path):
    """Writes the file's pages out and drops them from the page cache."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def free_port():
    """A free port below the kernel's ephemeral range, which the port-0 binds of other programs
    on the machine draw from: every measurement restarts its server on the site's one port, and
    a port of that range could be taken by someone else between two starts."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
        first_ephemeral = int(ports.read().split()[0])
    for port in random.sample(range(10_000, first_ephemeral), 200):
        with socket.socket() as sock:
            try:
                sock.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise BenchError("no free port below the ephemeral range")


def listening_sockets(port):
    """The inodes of the sockets that listen on the TCP port."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as entries:
                next(entries)
                for entry in entries:
                    fields = entry.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":
                        inodes.add(fields[9])
        except OSError:
            continue
    return inodes


def holds_socket(pid, inodes):
    """True when the process has one of the sockets open."""
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}")[8:-1] in inodes
                   for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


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


def group_running(pgid):
    """True while a process of the group runs (zombies waiting to be reaped left out)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            return True
    return False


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
        # The port can be held for a moment after the last server on it stopped (or by another
        # program): a start that fails to bind is tried again a few times.
        for attempt in range(10):
            if self.try_start():
                return
            time.sleep(0.5)
        raise BenchError(f"{self.argv[0]} could not bind port {self.port}; see {self.logfile}")

    def try_start(self):
        """Starts the server; returns False when it ended because its port was in use."""
        offset = os.path.getsize(self.logfile) if os.path.exists(self.logfile) else 0
        with open(self.logfile, "ab") as out:
            # A process group of its own: lighttpd with workers stops them by signalling its
            # whole group.
            self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                with open(self.logfile, "rb") as log_file:
                    log_file.seek(offset)
                    if b"Address already in use" in log_file.read():
                        return False
                raise BenchError(f"{self.argv[0]} ended at start; see {self.logfile}")
            # Only a listener of its own counts: a port can be taken by another program.
            if holds_socket(self.proc.pid, listening_sockets(self.port)):
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return True
                except OSError:
                    pass
            time.sleep(0.005)
        self.stop()
        raise BenchError(f"{self.argv[0]} did not answer on port {self.port}")

    def stop(self):
        """Stops the server, then waits for the CGI programs that it left running: they are in
        its process group, and one still running would store a comment or take an answer file
        after the measurement."""
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        deadline = time.monotonic() + 20
        while group_running(self.proc.pid):
            if time.monotonic() > deadline:
                os.killpg(self.proc.pid, signal.SIGKILL)
                break
            time.sleep(0.005)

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
        subprocess.run(layout, check=True, stdout=subprocess.DEVNULL, timeout=600)
        # No limits: the load comes from one address, far above any per-address limit.
        # bench/notepost.sh and bench/puzzlemint.sh time the limits' own cost.
        for name in ("settings", "bans"):
            if os.path.exists(os.path.join(self.vrel, name)):
                os.unlink(os.path.join(self.vrel, name))
        cgi_bin = os.path.join(self.root, "cgi-bin")
        for floor in FLOOR_PROGRAMS:
            shutil.copy2(os.path.join(args.build, "bin", floor), os.path.join(cgi_bin, floor))
        # How a program's file came into the page cache shows in the cost of every exec of it
        # (written in one piece it runs some 30 us faster than read back from disk or written in
        # small pieces, as cmake --install writes), so every program here is dropped from the
        # cache and read back by its first exec, as after a restart of the machine.
        for name in os.listdir(cgi_bin):
            drop_cached(os.path.join(cgi_bin, name))
        self.conf = os.path.join(self.root, "lighttpd.conf")
        with open(self.conf) as conf:
            text = conf.read()
        allowed = ALLOW.findall(text)
        if len(allowed) != 1:
            raise BenchError(f"the allow-list of {self.conf} is not the one this benchmark knows")
        with open(self.conf, "w") as conf:
            conf.write(ALLOW.sub(
                lambda m: f'cgi-bin/({"|".join([m["programs"], *FLOOR_PROGRAMS])}))?$"', text))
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
            try:
                os.unlink(os.path.join(captchas, name))
            except FileNotFoundError:
                pass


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
