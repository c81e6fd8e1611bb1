"""What the Redis write history says happened to each task id.

Built from the AOF history (aof.py): for every task id, the client's enqueue,
each stream entry that carried it, each delivery of those entries (XCLAIM,
which is how XREADGROUP and crash recovery appear in the AOF), each retry the
workers scheduled, and each terminal write: a result record (SET
nesko:result:{id}) or a dead letter (XADD nesko:dlq:{queue} whose payload
names the id).

A terminal write is counted per write unit: the commands of one MULTI ...
EXEC block (or one command outside a transaction) that write a result
record and/or a dead letter for the id count as one terminal write, because
the worker writes a dead letter and its "failure" record together with the
entry's acknowledgement in one transaction (PROTOCOL.md 4.1). Two units
for the same id are two terminal writes, however the records look now.
"""
import json
import re

_ENTRY_ID = re.compile(rb"\d+-\d+\Z")
_RESULT = b"nesko:result:"
_DLQ = b"nesko:dlq:"
_QUEUE = b"nesko:q:"
_DELAYED = b"nesko:delayed:"


class Terminal:
    """One terminal write unit of a task id: result statuses and dead-letter
    reasons written in it, and the index of its unit in the history."""

    __slots__ = ("unit", "statuses", "reasons")

    def __init__(self, unit):
        self.unit = unit
        self.statuses = []
        self.reasons = []

    def describe(self):
        parts = ["result:" + s for s in self.statuses] + ["dlq:" + r for r in self.reasons]
        return "unit %d (%s)" % (self.unit, ", ".join(parts))


class TaskLedger:
    __slots__ = ("id", "task", "queue", "tag", "key", "enqueue_unit", "enqueued_to", "entries",
                 "retries_scheduled", "terminals", "results", "dead_letters")

    def __init__(self, task_id):
        self.id = task_id
        self.task = None
        self.queue = None
        self.tag = None
        self.key = None  # the envelope's idempotency_key
        self.enqueue_unit = None
        self.enqueued_to = None  # "stream" or "delayed"
        self.entries = []  # (queue, entry id) of the stream entries that carried the task
        self.retries_scheduled = 0
        self.terminals = []  # Terminal, in history order
        self.results = []  # (unit, record dict) of every result write
        self.dead_letters = []  # (unit, reason, error text)


class Ledger:
    def __init__(self):
        self.tasks = {}  # task id -> TaskLedger
        # Stream entries are named (queue, entry id): ids are per stream.
        self.entry_task = {}  # (queue, entry id) -> task id
        self.deliveries = {}  # (queue, entry id) -> [consumer names]
        self.acks = {}  # (queue, entry id) -> number of XACKs naming it
        self.unattributed = []  # (unit, command name, key) of writes whose task id is unknown
        self.units = 0

    def task(self, task_id):
        t = self.tasks.get(task_id)
        if t is None:
            t = self.tasks[task_id] = TaskLedger(task_id)
        return t

    @classmethod
    def from_history(cls, history):
        ledger = cls()
        unit = 0
        in_multi = False
        pending = {}  # task id -> Terminal of the open unit
        for args in history.commands():
            name = bytes(args[0]).upper()
            if name == b"MULTI":
                in_multi = True
                unit += 1
                pending = {}
                continue
            if name == b"EXEC":
                ledger._close(pending)
                in_multi = False
                pending = {}
                continue
            if not in_multi:
                unit += 1
                pending = {}
            ledger._command(name, args, unit, pending)
            if not in_multi:
                ledger._close(pending)
                pending = {}
        ledger.units = unit
        return ledger

    def _close(self, pending):
        for task_id, terminal in pending.items():
            self.task(task_id).terminals.append(terminal)

    def _terminal(self, pending, task_id, unit):
        t = pending.get(task_id)
        if t is None:
            t = pending[task_id] = Terminal(unit)
        return t

    def _command(self, name, args, unit, pending):
        if len(args) < 2:
            return
        key = bytes(args[1])
        if name == b"SET" and key.startswith(_RESULT):
            task_id = key[len(_RESULT):].decode()
            try:
                record = json.loads(bytes(args[2]))
                status = str(record.get("status"))
            except (ValueError, AttributeError):
                record, status = None, "unreadable"
            self.task(task_id).results.append((unit, record))
            self._terminal(pending, task_id, unit).statuses.append(status)
        elif name == b"XADD" and (key.startswith(_DLQ) or key.startswith(_QUEUE)):
            entry_id, fields = _xadd_fields(args)
            payload = fields.get(b"e", b"")
            envelope = _envelope(payload)
            task_id = envelope.get("id") if envelope else None
            if not isinstance(task_id, str):
                self.unattributed.append((unit, "XADD", key.decode(errors="replace")))
                return
            t = self.task(task_id)
            if key.startswith(_DLQ):
                reason = fields.get(b"reason", b"").decode(errors="replace")
                error = fields.get(b"error", b"").decode(errors="replace")
                t.dead_letters.append((unit, reason, error))
                self._terminal(pending, task_id, unit).reasons.append(reason)
            else:
                if entry_id is not None:
                    entry = (key[len(_QUEUE):].decode(errors="replace"), entry_id.decode())
                    t.entries.append(entry)
                    self.entry_task[entry] = task_id
                self._first_write(t, envelope, unit, "stream", key[len(_QUEUE):])
        elif name == b"ZADD" and key.startswith(_DELAYED):
            for member in _zadd_members(args):
                envelope = _envelope(member)
                task_id = envelope.get("id") if envelope else None
                if not isinstance(task_id, str):
                    self.unattributed.append((unit, "ZADD", key.decode(errors="replace")))
                    continue
                t = self.task(task_id)
                if t.enqueue_unit is None:
                    self._first_write(t, envelope, unit, "delayed", key[len(_DELAYED):])
                elif envelope.get("retries", 0):
                    t.retries_scheduled += 1
        elif name == b"XCLAIM" and key.startswith(_QUEUE) and len(args) > 5:
            queue = key[len(_QUEUE):].decode(errors="replace")
            consumer = bytes(args[3]).decode(errors="replace")
            for a in args[5:]:
                a = bytes(a)
                if not _ENTRY_ID.match(a):
                    break
                self.deliveries.setdefault((queue, a.decode()), []).append(consumer)
        elif name == b"XACK" and key.startswith(_QUEUE):
            queue = key[len(_QUEUE):].decode(errors="replace")
            for a in args[3:]:
                entry = (queue, bytes(a).decode())
                self.acks[entry] = self.acks.get(entry, 0) + 1

    def _first_write(self, t, envelope, unit, where, queue):
        # The first write naming an id is the client's enqueue: a worker only
        # writes ids it has read.
        if t.enqueue_unit is not None:
            return
        t.enqueue_unit = unit
        t.enqueued_to = where
        t.task = envelope.get("task")
        t.queue = queue.decode(errors="replace")
        t.key = envelope.get("idempotency_key")
        args = envelope.get("args")
        if isinstance(args, list) and args and isinstance(args[0], str):
            t.tag = args[0]

    def entry_story(self, entry):
        """Deliveries (consumer names) and acknowledgement count of one
        stream entry, given as (queue, entry id)."""
        return self.deliveries.get(entry, []), self.acks.get(entry, 0)


def _envelope(payload):
    try:
        value = json.loads(bytes(payload))
    except ValueError:
        return None
    return value if isinstance(value, dict) else None




def _xadd_fields(args):
    """(entry id, {field: value}) of an XADD as the AOF records it."""
    i = 2
    while i < len(args):
        word = bytes(args[i]).upper()
        if word == b"NOMKSTREAM":
            i += 1
        elif word in (b"MAXLEN", b"MINID"):
            i += 1
            if i < len(args) and bytes(args[i]) in (b"=", b"~"):
                i += 1
            i += 1
        elif word == b"LIMIT":
            i += 2
        else:
            break
    if i >= len(args):
        return None, {}
    entry_id = bytes(args[i])
    rest = [bytes(a) for a in args[i + 1:]]
    return entry_id, dict(zip(rest[0::2], rest[1::2]))


_ZADD_FLAGS = {b"NX", b"XX", b"GT", b"LT", b"CH", b"INCR"}


def _zadd_members(args):
    i = 2
    while i < len(args) and bytes(args[i]).upper() in _ZADD_FLAGS:
        i += 1
    return [args[j + 1] for j in range(i, len(args) - 1, 2)]
