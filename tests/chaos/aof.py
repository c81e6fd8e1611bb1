"""The history of writes a redis-server kept in its append-only file.

With `appendonly yes`, `appendfsync always` and automatic rewrites turned off
(`auto-aof-rewrite-percentage 0`), Redis 7 keeps every write it executed, in
execution order, in the incremental files of its multi-part AOF: a base file
(the empty dataset the server started from) and one or more `.incr.aof`
files listed in `appendonly.aof.manifest`. Transactions appear as MULTI ...
EXEC; scripts appear as the writes they made, wrapped in MULTI ... EXEC;
XREADGROUP appears as the XCLAIM that records the delivery.

This module reads that history back as a list of commands. It refuses an AOF
whose history was compacted by a rewrite, since writes from before the
rewrite would then be missing and a count of them would be wrong.
"""
import mmap
import os
from pathlib import Path


class AofError(Exception):
    """The AOF cannot be read as a complete history."""


def manifest(dirpath, dirname="appendonlydir", filename="appendonly.aof"):
    """[(path, seq, type)] of the AOF under `dirpath`, in manifest order."""
    base = Path(dirpath) / dirname
    path = base / (filename + ".manifest")
    try:
        text = path.read_text()
    except FileNotFoundError as exc:
        raise AofError("no AOF manifest at %s" % path) from exc
    files = []
    for line in text.splitlines():
        if not line.strip():
            continue
        words = line.split()
        entry = dict(zip(words[0::2], words[1::2]))
        try:
            files.append((base / entry["file"], int(entry["seq"]), entry["type"]))
        except (KeyError, ValueError) as exc:
            raise AofError("unreadable manifest line %r in %s" % (line, path)) from exc
    return files


def incremental_files(dirpath):
    """The incremental files holding the whole write history, oldest first.

    A rewrite replaces the base and moves older incremental files to history
    (type h) before deleting them; either sign means writes are missing."""
    files = manifest(dirpath)
    bases = [f for f in files if f[2] == "b"]
    history = [f for f in files if f[2] == "h"]
    incr = [f for f in files if f[2] == "i"]
    if history or len(bases) != 1 or bases[0][1] != 1:
        raise AofError("the AOF was rewritten (manifest: %s): its history is incomplete"
                       % [(p.name, s, t) for p, s, t in files])
    if not incr:
        raise AofError("the AOF has no incremental file")
    return [p for p, _, _ in sorted(incr, key=lambda f: f[1])]


class History:
    """The write history of one AOF: commands() yields every command, as a
    list of bytes, oldest first, without keeping them. After a full pass,
    `truncated` counts the bytes of an incomplete command at the end of a
    file (a server killed in the middle of a write), which Redis itself drops
    when it loads the file."""

    def __init__(self, files):
        self.files = files
        self.truncated = 0

    def commands(self):
        self.truncated = 0
        for path in self.files:
            yield from _read_file(path, self)


def read_history(dirpath):
    return History(incremental_files(dirpath))


def _read_file(path, history):
    size = os.path.getsize(path)
    if size == 0:
        return
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as buf:
        pos = 0
        find = buf.find
        while pos < size:
            start = pos
            if buf[pos] != 0x2A:  # '*'
                raise AofError("%s: expected a command at byte %d, found %r"
                               % (path, pos, buf[pos:pos + 16]))
            eol = find(b"\r\n", pos)
            if eol < 0:
                history.truncated += size - start
                return
            count = int(buf[pos + 1:eol])
            pos = eol + 2
            args = []
            for _ in range(count):
                eol = find(b"\r\n", pos) if pos < size else -1
                if eol < 0:
                    break
                if buf[pos] != 0x24:  # '$'
                    raise AofError("%s: expected a bulk string at byte %d" % (path, pos))
                length = int(buf[pos + 1:eol])
                pos = eol + 2
                if pos + length + 2 > size:
                    break
                args.append(buf[pos:pos + length])
                pos += length + 2
            if len(args) < count:
                history.truncated += size - start
                return
            yield args
