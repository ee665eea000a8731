# SPDX-License-Identifier: MIT
"""A page-cache model of one data directory, driven by a program's recorded system calls.

`record` runs a program under strace; `Trace` reads the record back into calls; `Model` replays
them on a copy of the data directory held in memory, knowing for every file its bytes as the
program sees them (the page cache) and as the disk has them (what the last fsync or fdatasync
made durable), and for every folder its names as the program sees them and as the disk has them
(what the last fsync of that folder made durable). Every change not yet durable is kept as one
pending operation, in the order the program made it: a write or truncation of one file, or one
folder's change of names (a new name, a rename, a link, an unlink, a mkdir).

A crash after the first k calls can leave many states; `crash_states` names each by its kind:

  synced      every pending operation lost: each file holds its durable bytes, each folder its
              durable names
  names       every pending change of names kept, every pending write lost: a rename or link
              on the disk without the data of the file it names
  torn        the page cache whole up to call k, which is a write cut short (1 byte, half of
              it, all but its last byte)
  kill        the page cache whole (the process killed, the machine up)
  order       any subset of the pending operations kept, in any order: all of them up to
              `full_order` pending operations, and beyond that a bounded choice (every prefix,
              every one left out alone, every one kept alone, and seeded random subsets)

Only what lies below the data directory is modelled; other files (standard output, shared
libraries, /proc) are passed over. Calls that failed change nothing.
"""

import hashlib
import os
import random
import re
import subprocess

TRACED = ("%file,%desc,%process,fsync,fdatasync,sync,syncfs,sync_file_range,rename,renameat,"
          "renameat2,link,linkat,unlink,unlinkat,ftruncate,truncate,mkdir,mkdirat,rmdir,write,"
          "writev,pwrite64,pwritev,read,readv,pread64,lseek,dup,dup2,dup3,fcntl,close,chdir,"
          "fchdir")


def strace_command(record_path):
    """The strace prefix that records a run into record_path."""
    return ["strace", "-f", "-qq", "-yy", "-xx", "-s", "1048576", "-o", record_path,
            "-e", "trace=" + TRACED]


# Reading a record ---------------------------------------------------------------------------

HEX = re.compile(r"\\x([0-9a-f]{2})")


def unhex(text):
    return bytes(int(h, 16) for h in HEX.findall(text))


class Call:
    __slots__ = ("pid", "name", "args", "ret", "line")

    def __init__(self, pid, name, args, ret, line):
        self.pid, self.name, self.args, self.ret, self.line = pid, name, args, ret, line

    def __repr__(self):
        return self.line[:160]


def shown(call):
    """A call as a line to read: its strings decoded and cut short."""
    def text(m):
        data = unhex(m.group(1))
        return repr(data[:40] + (b"..." if len(data) > 40 else b""))[1:]
    line = re.sub(r'"((?:\\x[0-9a-f]{2})*)"', text, call.line)
    line = re.sub(r"<((?:\\x[0-9a-f]{2})*)>",
                  lambda m: "<" + unhex(m.group(1)).decode("latin-1").rsplit("/vrel/", 1)[-1] + ">",
                  line)
    return line[:200]


def split_args(text):
    """Top-level comma split of a call's argument text."""
    parts, depth, quoted, start, i = [], 0, False, 0, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
        i += 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


CALL = re.compile(r"^(\d+)\s+([a-z0-9_]+)\((.*)\)\s+=\s+(-?\d+|\?)(.*)$")


def read_trace(path):
    """The calls of a record, unfinished calls joined with their resumption."""
    calls, unfinished = [], {}
    with open(path, encoding="ascii", errors="replace") as record:
        for raw in record:
            line = raw.rstrip("\n")
            # Records written one a process (strace -ff) have no process id in front.
            head = re.match(r"^(?:(\d+)\s+)?(.*)$", line)
            pid, rest = int(head.group(1) or 0), head.group(2)
            if rest.startswith(("---", "+++")):
                continue
            if rest.endswith("<unfinished ...>"):
                unfinished[pid] = rest[: -len("<unfinished ...>")].rstrip()
                continue
            resumed = re.match(r"^<\.\.\. [a-z0-9_]+ resumed>\s?(.*)$", rest)
            if resumed:
                rest = unfinished.pop(pid, "") + resumed.group(1)
            found = CALL.match("%d %s" % (pid, rest))
            if not found:
                continue
            ret = found.group(4)
            calls.append(Call(pid, found.group(2), split_args(found.group(3)),
                              None if ret == "?" else int(ret), line))
    return calls


def fd_of(arg):
    """The descriptor number and path of an argument such as 3<\\x2f...> or AT_FDCWD<...>."""
    m = re.match(r"^(-?\d+|AT_FDCWD)(?:<(.*)>)?$", arg)
    if not m:
        return None, None
    number = -100 if m.group(1) == "AT_FDCWD" else int(m.group(1))
    path = unhex(m.group(2)).decode("latin-1") if m.group(2) else None
    return number, path


def string_of(arg):
    """The bytes of a string argument, without a trailing "..." of a cut one."""
    m = re.match(r'^"((?:\\x[0-9a-f]{2})*)"', arg)
    return unhex(m.group(1)) if m else b""


# The model ----------------------------------------------------------------------------------

class Inode:
    __slots__ = ("number", "folder", "data", "durable", "original", "names", "durable_names")

    def __init__(self, number, folder, data=b""):
        self.number, self.folder = number, folder
        self.data = bytearray(data)
        self.durable = bytes(data)
        self.original = self.durable
        self.names = {}
        self.durable_names = {}


class Op:
    """One pending operation: a write (offset, bytes), a truncation (length) or names set."""
    __slots__ = ("index", "inode", "kind", "offset", "bytes", "length", "names", "call")

    def __init__(self, index, inode, kind, call, offset=0, data=b"", length=0, names=None):
        self.index, self.inode, self.kind, self.call = index, inode, kind, call
        self.offset, self.bytes, self.length, self.names = offset, data, length, names or {}

    def apply(self, contents, folders):
        if self.kind == "write":
            contents[self.inode] = written(contents[self.inode], self.offset, self.bytes)
        elif self.kind == "truncate":
            data = materialized(contents[self.inode])
            contents[self.inode] = data[: self.length] + b"\0" * max(0, self.length - len(data))
        else:
            names = folders[self.inode]
            for name, target in self.names.items():
                if target is None:
                    names.pop(name, None)
                else:
                    names[name] = target

    def apply_cached(self, inode):
        """Applies the operation to the page cache of inode (a file) in place."""
        data = inode.data
        if self.kind == "write":
            if len(data) < self.offset:
                data.extend(b"\0" * (self.offset - len(data)))
            data[self.offset: self.offset + len(self.bytes)] = self.bytes
        else:
            del data[self.length:]
            data.extend(b"\0" * (self.length - len(data)))

    def describe(self):
        if self.kind == "write":
            return "write of %d bytes at %d (call %d)" % (len(self.bytes), self.offset, self.call)
        if self.kind == "truncate":
            return "truncation to %d (call %d)" % (self.length, self.call)
        return "names %s (call %d)" % (
            {k: v for k, v in self.names.items()}, self.call)


# Files of at least this size take writes as patches, so that a state is not a copy of them.
BIG = 1 << 16


class Patched:
    """A large file's bytes as its durable bytes with writes laid over them, compared by the
    bytes that differ, so that equal contents are equal whichever writes made them."""
    __slots__ = ("base", "patches", "length", "_key")

    def __init__(self, base, patches, length):
        self.base, self.patches, self.length, self._key = base, patches, length, None

    def key(self):
        if self._key is None:
            spans = []
            for offset, data in sorted(self.patches, key=lambda p: p[0]):
                end = offset + len(data)
                if spans and offset <= spans[-1][1]:
                    spans[-1][1] = max(spans[-1][1], end)
                else:
                    spans.append([offset, end])
            runs = []
            for start, end in spans:
                region = bytearray(self.base[start:end])
                region.extend(b"\0" * (end - start - len(region)))
                for offset, data in self.patches:
                    lo, hi = max(offset, start), min(offset + len(data), end)
                    if lo < hi:
                        region[lo - start: hi - start] = data[lo - offset: hi - offset]
                if bytes(region) != self.base[start:end]:
                    runs.append((start, bytes(region)))
            self._key = (id(self.base), self.length, tuple(runs))
        return self._key

    def __hash__(self):
        return hash(self.key())

    def __eq__(self, other):
        if isinstance(other, Patched):
            return self.base is other.base and self.key() == other.key()
        return materialized(self) == other

    def bytes(self):
        data = bytearray(self.base[: self.length])
        data.extend(b"\0" * (self.length - len(data)))
        for offset, patch in self.patches:
            data[offset: offset + len(patch)] = patch
        return bytes(data[: self.length])


def written(content, offset, data):
    """content (bytes or Patched) with data written at offset."""
    if isinstance(content, Patched):
        return Patched(content.base, content.patches + ((offset, data),),
                       max(content.length, offset + len(data)))
    if len(content) >= BIG:
        return Patched(content, ((offset, data),), max(len(content), offset + len(data)))
    if len(content) < offset:
        content = content + b"\0" * (offset - len(content))
    return content[:offset] + data + content[offset + len(data):]


def materialized(content):
    return content.bytes() if isinstance(content, Patched) else content


class Descriptor:
    __slots__ = ("inode", "offset", "append", "cloexec", "path")

    def __init__(self, inode, append, cloexec, path):
        self.inode, self.offset, self.append, self.cloexec, self.path = (
            inode, 0, append, cloexec, path)


class Model:
    """The data directory at root, its files read from the disk as durable, then the calls."""

    def __init__(self, root, cwd):
        self.root = os.path.realpath(root)
        self.inodes = {}
        self.ops = []  # pending, in program order
        self.next_number = 1
        self.tables = {}  # pid -> {fd: Descriptor}
        self.cwds = {}
        self.first_cwd = os.path.realpath(cwd)
        self.base_paths = {}  # inode number -> its path below root before the run
        self.root_inode = self._load(self.root, {}, "")
        # Files that the checks never open: their pending writes are left out of the order
        # subsets and their bytes out of the comparison of states (see crash_states).
        self.unread = set()

    def _new(self, folder, data=b""):
        inode = Inode(self.next_number, folder, data)
        self.inodes[inode.number] = inode
        self.next_number += 1
        return inode

    def _load(self, path, seen, rel):
        st = os.lstat(path)
        key = (st.st_dev, st.st_ino)
        if key in seen:
            return seen[key]
        if os.path.isdir(path):
            inode = self._new(True)
            seen[key] = inode.number
            for name in sorted(os.listdir(path)):
                inode.names[name] = self._load(os.path.join(path, name), seen, rel + name + "/")
            inode.durable_names = dict(inode.names)
        else:
            with open(path, "rb") as f:
                inode = self._new(False, f.read())
            seen[key] = inode.number
            self.base_paths[inode.number] = rel[:-1]
        return inode.number

    def leave_unread(self, read_paths):
        """Marks the files that were there before the run and that no check opens."""
        self.unread = {n for n, path in self.base_paths.items() if path not in read_paths}

    # Paths

    def _absolute(self, pid, dirfd_arg, path):
        if path.startswith("/"):
            return os.path.normpath(path)
        base = None
        if dirfd_arg is not None:
            number, fdpath = fd_of(dirfd_arg)
            if number == -100:
                base = fdpath or self.cwds.get(pid, self.first_cwd)
            else:
                desc = self.tables.get(pid, {}).get(number)
                base = fdpath if desc is None else (desc.path or fdpath)
        if base is None:
            base = self.cwds.get(pid, self.first_cwd)
        return os.path.normpath(os.path.join(base, path))

    def _inside(self, path):
        """The names below root of an absolute path, or None outside it."""
        if path == self.root:
            return []
        if not path.startswith(self.root + "/"):
            return None
        return path[len(self.root) + 1:].split("/")

    def _lookup(self, parts):
        """(folder inode number, last name, inode number or None) in the page cache."""
        folder = self.root_inode
        for name in parts[:-1]:
            nxt = self.inodes[folder].names.get(name)
            if nxt is None or not self.inodes[nxt].folder:
                return None, None, None
            folder = nxt
        if not parts:
            return None, None, self.root_inode
        return folder, parts[-1], self.inodes[folder].names.get(parts[-1])

    def _resolve(self, pid, dirfd_arg, path_arg):
        path = self._absolute(pid, dirfd_arg, string_of(path_arg).decode("latin-1"))
        parts = self._inside(path)
        if parts is None:
            return None
        folder, name, number = self._lookup(parts)
        return path, folder, name, number

    # Pending operations

    def _pend(self, op):
        self.ops.append(op)
        if op.kind == "names":
            op.apply({}, {op.inode: self.inodes[op.inode].names})
        else:
            op.apply_cached(self.inodes[op.inode])

    def _names(self, call_index, folder, names):
        self._pend(Op(len(self.ops), folder, "names", call_index, names=names))

    def _sync(self, number):
        inode = self.inodes[number]
        if inode.folder:
            inode.durable_names = dict(inode.names)
            self.ops = [op for op in self.ops if not (op.kind == "names" and op.inode == number)]
        else:
            inode.durable = bytes(inode.data)
            self.ops = [op for op in self.ops if not (op.kind != "names" and op.inode == number)]

    # Replaying one call

    def apply(self, index, call):
        """Replays call (number index in the record) on the page cache and the pending list."""
        pid, name, args, ret = call.pid, call.name, call.args, call.ret
        table = self.tables.setdefault(pid, {})
        if ret is None or ret < 0:
            return
        if name in ("clone", "clone3", "fork", "vfork") and ret > 0:
            self.tables[ret] = {fd: d for fd, d in table.items()}
            self.cwds[ret] = self.cwds.get(pid, self.first_cwd)
            return
        if name == "execve":
            for fd in [fd for fd, d in table.items() if d.cloexec]:
                del table[fd]
            return
        if name == "chdir":
            self.cwds[pid] = self._absolute(pid, None, string_of(args[0]).decode("latin-1"))
            return
        if name == "fchdir":
            number, path = fd_of(args[0])
            if path:
                self.cwds[pid] = path
            return
        if name in ("open", "openat", "creat"):
            if name == "openat":
                dirfd, path_arg, flags = args[0], args[1], args[2]
            elif name == "open":
                dirfd, path_arg, flags = None, args[0], args[1]
            else:
                dirfd, path_arg, flags = None, args[0], "O_WRONLY|O_CREAT|O_TRUNC"
            found = self._resolve(pid, dirfd, path_arg)
            if found is None:
                table.pop(ret, None)
                return
            path, folder, fname, number = found
            if number is None:
                if "O_CREAT" not in flags or folder is None:
                    return
                number = self._new(False).number
                self._names(index, folder, {fname: number})
            elif "O_TRUNC" in flags and not self.inodes[number].folder:
                self._pend(Op(len(self.ops), number, "truncate", index, length=0))
            table[ret] = Descriptor(number, "O_APPEND" in flags, "O_CLOEXEC" in flags, path)
            return
        if name == "close":
            number, _ = fd_of(args[0])
            table.pop(number, None)
            return
        if name in ("dup", "dup2", "dup3") or (name == "fcntl" and "F_DUPFD" in args[1]):
            number, _ = fd_of(args[0])
            if number in table:
                d = table[number]
                table[ret] = d  # shares the offset, as a duplicate does
            return
        fd_number, _ = fd_of(args[0]) if args else (None, None)
        desc = table.get(fd_number)
        if name in ("read", "readv"):
            if desc is not None:
                desc.offset += ret
            return
        if name == "lseek":
            if desc is not None:
                desc.offset = ret
            return
        if name in ("write", "writev", "pwrite64", "pwritev"):
            if desc is None:
                return
            if name in ("write", "pwrite64"):
                data = string_of(args[1])
            else:
                data = b"".join(unhex(m) for m in re.findall(r'iov_base="((?:\\x[0-9a-f]{2})*)"',
                                                              args[1]))
            data = data[:ret]
            if name in ("pwrite64", "pwritev"):
                offset = int(args[-1])
            elif desc.append:
                offset = len(self.inodes[desc.inode].data)
            else:
                offset = desc.offset
            if name in ("write", "writev"):
                desc.offset = offset + len(data)
            self._pend(Op(len(self.ops), desc.inode, "write", index, offset=offset, data=data))
            return
        if name == "ftruncate":
            if desc is not None:
                self._pend(Op(len(self.ops), desc.inode, "truncate", index, length=int(args[1])))
            return
        if name == "truncate":
            found = self._resolve(pid, None, args[0])
            if found and found[3] is not None:
                self._pend(Op(len(self.ops), found[3], "truncate", index, length=int(args[1])))
            return
        if name in ("fsync", "fdatasync"):
            if desc is not None:
                self._sync(desc.inode)
            return
        if name in ("sync", "syncfs"):
            for number in list(self.inodes):
                self._sync(number)
            return
        if name in ("rename", "renameat", "renameat2", "link", "linkat"):
            if name in ("rename", "link"):
                src = self._resolve(pid, None, args[0])
                dst = self._resolve(pid, None, args[1])
            else:
                src = self._resolve(pid, args[0], args[1])
                dst = self._resolve(pid, args[2], args[3])
            if src is None or dst is None or src[3] is None:
                return
            moved = src[3]
            if name.startswith("rename"):
                if src[1] == dst[1]:
                    self._names(index, src[1], {src[2]: None, dst[2]: moved})
                else:
                    self._names(index, dst[1], {dst[2]: moved})
                    self._names(index, src[1], {src[2]: None})
            else:
                self._names(index, dst[1], {dst[2]: moved})
            return
        if name in ("unlink", "unlinkat", "rmdir"):
            found = (self._resolve(pid, args[0], args[1]) if name == "unlinkat"
                     else self._resolve(pid, None, args[0]))
            if found and found[3] is not None:
                self._names(index, found[1], {found[2]: None})
            return
        if name in ("mkdir", "mkdirat"):
            found = (self._resolve(pid, args[0], args[1]) if name == "mkdirat"
                     else self._resolve(pid, None, args[0]))
            if found and found[3] is None and found[1] is not None:
                number = self._new(True).number
                self._names(index, found[1], {found[2]: number})
            return

    # States

    def durable_state(self):
        contents = {n: i.durable for n, i in self.inodes.items() if not i.folder}
        folders = {n: dict(i.durable_names) for n, i in self.inodes.items() if i.folder}
        return contents, folders

    def volatile_state(self):
        contents = {n: bytes(i.data) for n, i in self.inodes.items() if not i.folder}
        folders = {n: dict(i.names) for n, i in self.inodes.items() if i.folder}
        return contents, folders

    def with_ops(self, ops):
        contents, folders = self.durable_state()
        for op in ops:
            op.apply(contents, folders)
        return contents, folders

    def tree(self, state):
        """{relative path: bytes or None for a folder}, with {path: first path} for links.

        A file that no check opens is left empty: its bytes cannot change what the checks see,
        and the counter table alone is megabytes that every state would copy."""
        contents, folders = state
        contents = dict(contents)
        for number in self.unread:
            contents[number] = b""
        files, links, first = {}, {}, {}

        def walk(number, prefix):
            for name in sorted(folders.get(number, {})):
                target = folders[number][name]
                path = prefix + name
                if target in folders:
                    files[path] = None
                    walk(target, path + "/")
                elif target in first:
                    links[path] = first[target]
                else:
                    first[target] = path
                    files[path] = contents.get(target, b"")

        walk(self.root_inode, "")
        return files, links


def fingerprint(tree):
    files, links = tree
    h = hashlib.sha256()
    for path in sorted(files):
        data = files[path]
        data = None if data is None else materialized(data)
        h.update(path.encode("latin-1") + b"\0" + (b"D" if data is None else b"F" + data) + b"\1")
    for path in sorted(links):
        h.update(b"L" + path.encode("latin-1") + b"\0" + links[path].encode("latin-1") + b"\1")
    return h.hexdigest()


class Blobs:
    """Large contents kept once as files, so that a tree sent to a worker names them."""

    def __init__(self, folder):
        self.folder = folder
        self.paths = {}
        os.makedirs(folder, exist_ok=True)

    def _path(self, data):
        key = id(data)
        if key not in self.paths:
            path = os.path.join(self.folder, "%d" % len(self.paths))
            with open(path, "wb") as out:
                out.write(data)
            self.paths[key] = (path, data)  # the reference keeps the id unique
        return self.paths[key][0]

    def portable(self, tree):
        files, links = tree
        out = {}
        for path, data in files.items():
            if isinstance(data, Patched):
                out[path] = ("blob", self._path(data.base), data.patches, data.length)
            elif data is not None and len(data) >= BIG:
                out[path] = ("blob", self._path(data), (), len(data))
            else:
                out[path] = data
        return out, links


def write_tree(tree, target):
    files, links = tree
    os.makedirs(target, exist_ok=True)
    for path in sorted(files):
        full = os.path.join(target, path)
        if files[path] is None:
            os.makedirs(full, exist_ok=True)
    for path in sorted(files):
        if files[path] is not None:
            content = files[path]
            if isinstance(content, tuple):
                _, blob, patches, length = content
                with open(blob, "rb") as f:
                    content = Patched(f.read(), patches, length)
            with open(os.path.join(target, path), "wb") as out:
                out.write(materialized(content))
    for path, first in links.items():
        os.link(os.path.join(target, first), os.path.join(target, path))


def subsets(ops, full_order, rng, samples):
    """The subsets of ops (kept in program order) that the order kind tries."""
    n = len(ops)
    if n <= full_order:
        for mask in range(1 << n):
            yield [op for i, op in enumerate(ops) if mask >> i & 1]
        return
    for k in range(n + 1):
        yield ops[:k]
    for i in range(n):
        yield ops[:i] + ops[i + 1:]
        yield [ops[i]]
    for _ in range(samples):
        yield [op for op in ops if rng.random() < 0.5]


def crash_states(model, calls, full_order=10, samples=48, seed=1):
    """Yields (point, kind, detail, tree) for every crash point of the record.

    Point k is a crash after the first k calls have been made; the last point follows every
    call. Replays calls on model as it goes.
    """
    rng = random.Random(seed)
    for k in range(len(calls) + 1):
        pending = list(model.ops)
        ordered = [op for op in pending if op.kind == "names" or op.inode not in model.unread]
        yield k, "synced", "", model.tree(model.durable_state())
        yield k, "names", "", model.tree(model.with_ops([op for op in pending
                                                          if op.kind == "names"]))
        yield k, "kill", "", model.tree(model.volatile_state())
        for chosen in subsets(ordered, full_order, rng, samples):
            if len(chosen) in (0, len(ordered)):
                continue
            detail = "kept " + "; ".join(op.describe() for op in chosen)
            yield k, "order", detail, model.tree(model.with_ops(chosen))
        if k < len(calls):
            torn = torn_write(model, k, calls[k])
            for cut, tree in torn:
                yield k, "torn", "call %d cut after %d bytes" % (k, cut), tree
            model.apply(k, calls[k])


def torn_write(model, index, call):
    """The trees of call cut short, when it is a write to a file of the model."""
    if call.name not in ("write", "pwrite64", "writev", "pwritev") or call.ret is None:
        return []
    number, _ = fd_of(call.args[0])
    desc = model.tables.get(call.pid, {}).get(number)
    if desc is None or call.ret <= 1:
        return []
    before = len(model.ops)
    contents, folders = model.volatile_state()
    # Replays the whole write on a throw-away copy to learn its offset and bytes.
    saved = (desc.offset, bytes(model.inodes[desc.inode].data))
    model.apply(index, call)
    op = model.ops[-1] if len(model.ops) > before else None
    desc.offset = saved[0]
    model.inodes[desc.inode].data = bytearray(saved[1])
    if op is not None:
        model.ops.pop()
    if op is None or op.kind != "write":
        return []
    out = []
    for cut in sorted({1, len(op.bytes) // 2, len(op.bytes) - 1}):
        if 0 < cut < len(op.bytes):
            c = dict(contents)
            Op(0, op.inode, "write", index, offset=op.offset, data=op.bytes[:cut]).apply(
                c, folders)
            out.append((cut, model.tree((c, folders))))
    return out


def record(argv, env, cwd, stdin, record_path, timeout=60):
    """Runs argv under strace; returns (stdout, stderr, status)."""
    done = subprocess.run(strace_command(record_path) + argv, input=stdin, cwd=cwd, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return done.stdout, done.stderr, done.returncode


def ack_call(calls, _root=None):
    """The index of the first write to standard output (the answer), or None."""
    for i, call in enumerate(calls):
        if call.name in ("write", "writev") and call.ret and call.ret > 0:
            number, _ = fd_of(call.args[0])
            if number == 1:
                return i
    return None


__all__ = ["Model", "read_trace", "crash_states", "fingerprint", "write_tree", "record",
           "ack_call", "Blobs", "shown"]
