"""The keys and records of the nesko protocol (docs/PROTOCOL.md), read and
written in one place.

The enqueue client builds envelopes and key names here; the `nesko` command
reads queue state, dead letters and result records and writes requeues and
purges through the same functions, so the formats live in one module.
"""

import hashlib
import json
import math
import re
import uuid

PROTOCOL_VERSION = 1

PREFIX = "nesko:"
GROUP = "nesko"

_QUEUE_RE = re.compile(r"[A-Za-z0-9_.\-]+\Z")
_TASK_ID_RE = re.compile(r"[0-9a-f]{32}\Z")
_ENTRY_ID_RE = re.compile(r"(\d+)(?:-(\d+))?\Z")

# -- Keys --------------------------------------------------------------------


def queue_key(queue: str) -> str:
    return PREFIX + "q:" + queue


def delayed_key(queue: str) -> str:
    return PREFIX + "delayed:" + queue


def dlq_key(queue: str) -> str:
    return PREFIX + "dlq:" + queue


def result_key(task_id: str) -> str:
    return PREFIX + "result:" + task_id


def idempotency_key(key: str) -> str:
    """The Redis key of an envelope's `idempotency_key`: the hexadecimal form
    of the first 16 bytes of the SHA-256 digest of its UTF-8 bytes."""
    return PREFIX + "idemp:" + hashlib.sha256(key.encode("utf-8")).digest()[:16].hex()


# The per-queue keys, by the Redis type each one holds.
_QUEUE_KEYS = (("q:", "stream"), ("delayed:", "zset"), ("dlq:", "stream"))


def check_queue_name(queue) -> str:
    if not isinstance(queue, str) or not _QUEUE_RE.match(queue):
        raise ValueError(
            "queue name must be non-empty and use only A-Z, a-z, 0-9, '_', '.' "
            "and '-', got %r" % (queue,)
        )
    return queue


def is_task_id(text) -> bool:
    return isinstance(text, str) and bool(_TASK_ID_RE.match(text))


def new_task_id() -> str:
    """32 lower-case hexadecimal characters."""
    return uuid.uuid4().hex


def discover_queues(client, count=1000) -> list:
    """The names of the queues that have a stream, a delayed set or a
    dead-letter stream, sorted. Keys whose variable part is not a valid queue
    name, or that hold another type, are not queues of ours."""
    found = set()
    for infix, kind in _QUEUE_KEYS:
        for key in client.scan_iter(match=PREFIX + infix + "*", count=count, _type=kind):
            name = _text(key)[len(PREFIX + infix):]
            if _QUEUE_RE.match(name):
                found.add(name)
    return sorted(found)


# -- Envelopes ---------------------------------------------------------------


def build_envelope(
    *,
    task_id,
    name,
    args,
    kwargs,
    queue,
    settings,
    enqueued_at,
    not_before=None,
    expires_at=None,
    idempotency_key=None,
):
    """The envelope as an ordered dict, members in the worker's order.

    `settings` is a `TaskSettings` (or a task definition carrying the same
    attributes); its retry, backoff, timeout and result settings are stamped
    into the envelope, since the worker reads them from there.
    """
    return {
        "v": PROTOCOL_VERSION,
        "id": task_id,
        "task": name,
        "args": list(args),
        "kwargs": dict(kwargs),
        "queue": queue,
        "kind": settings.kind,
        "retries": 0,
        "max_retries": settings.max_retries,
        "backoff_base_ms": settings.backoff_base_ms,
        "backoff_factor": float(settings.backoff_factor),
        "backoff_max_ms": settings.backoff_max_ms,
        "jitter": settings.jitter,
        "timeout_ms": settings.timeout_ms,
        "soft_timeout_ms": settings.soft_timeout_ms,
        "idempotency_key": idempotency_key,
        "store_result": settings.store_result,
        "enqueued_at": enqueued_at,
        "not_before": not_before,
        "expires_at": expires_at,
    }


def dumps(envelope) -> str:
    """Compact JSON text; NaN and infinities are refused (the worker would
    dead-letter the envelope as malformed)."""
    return json.dumps(envelope, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


def check_uint(field, value, minimum=0, maximum=2**64 - 1):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, got %r" % (field, value))
    if not minimum <= value <= maximum:
        raise ValueError("%s must be between %d and %d, got %d" % (field, minimum, maximum, value))
    return value


def check_factor(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("backoff_factor must be a number, got %r" % (value,))
    value = float(value)
    if not math.isfinite(value):
        raise ValueError("backoff_factor must be finite, got %r" % (value,))
    return value


class MalformedEnvelope(ValueError):
    """A payload the worker would dead-letter as "malformed"."""


_U64, _U32 = 2**64 - 1, 2**32 - 1
_UINT = "unsigned integer"
# The named members: (JSON type, upper bound for integers, null allowed).
_MEMBERS = {
    "v": (_UINT, _U64, False),
    "id": ("string", None, False),
    "task": ("string", None, False),
    "args": ("array", None, True),
    "kwargs": ("object", None, True),
    "queue": ("string", None, False),
    "kind": ("string", None, False),
    "retries": (_UINT, _U32, False),
    "max_retries": (_UINT, _U32, False),
    "backoff_base_ms": (_UINT, _U64, False),
    "backoff_factor": ("number", None, False),
    "backoff_max_ms": (_UINT, _U64, False),
    "jitter": ("boolean", None, False),
    "timeout_ms": (_UINT, _U64, False),
    "soft_timeout_ms": (_UINT, _U64, True),
    "idempotency_key": ("string", None, True),
    "store_result": ("boolean", None, False),
    "enqueued_at": (_UINT, _U64, False),
    "not_before": ("number", None, True),
    "expires_at": (_UINT, _U64, True),
}


def _is_type(value, kind, bound):
    if kind == _UINT:
        return type(value) is int and 0 <= value <= bound
    if kind == "number":
        return type(value) in (int, float)
    return isinstance(value, {"string": str, "array": list, "object": dict,
                              "boolean": bool}[kind])


def _refuse_constant(name):
    raise ValueError("%s is not JSON" % name)


_DECODER = json.JSONDecoder(parse_constant=_refuse_constant)
_WS = " \t\n\r"


def _skip_ws(text, i):
    while i < len(text) and text[i] in _WS:
        i += 1
    return i


def _top_members(text):
    """[(name, value, start, end)] of the members of the JSON object `text`,
    with the span of each value's text, in the order written."""
    i = _skip_ws(text, 0)
    if text[i:i + 1] != "{":
        raise ValueError("not a JSON object")
    members = []
    i = _skip_ws(text, i + 1)
    if text[i:i + 1] == "}":
        end = i + 1
    else:
        while True:
            if text[i:i + 1] != '"':
                raise ValueError("expected a member name at offset %d" % i)
            name, i = json.decoder.scanstring(text, i + 1)
            i = _skip_ws(text, i)
            if text[i:i + 1] != ":":
                raise ValueError("expected ':' at offset %d" % i)
            start = _skip_ws(text, i + 1)
            value, i = _DECODER.raw_decode(text, start)
            members.append((name, value, start, i))
            i = _skip_ws(text, i)
            if text[i:i + 1] == ",":
                i = _skip_ws(text, i + 1)
            elif text[i:i + 1] == "}":
                end = i + 1
                break
            else:
                raise ValueError("expected ',' or '}' at offset %d" % i)
    if _skip_ws(text, end) != len(text):
        raise ValueError("text after the object")
    return members


class Envelope:
    """A parsed envelope: `fields` (name -> value, the members as written,
    without the defaults) and the text it came from."""

    __slots__ = ("text", "fields", "_spans")

    def __init__(self, text, fields, spans):
        self.text = text
        self.fields = fields
        self._spans = spans

    @property
    def id(self):
        return self.fields["id"]

    @property
    def task(self):
        return self.fields["task"]

    def get(self, name, default=None):
        value = self.fields.get(name)
        return default if value is None else value

    def with_members(self, replacements) -> str:
        """The envelope text with the values of the named members that are
        present replaced by the given JSON texts; every other byte of the
        text (numbers inside the arguments, extra members) stays as it is."""
        text = self.text
        for name in sorted(replacements, key=lambda n: self._spans.get(n, (-1,))[0], reverse=True):
            if name in self._spans:
                start, end = self._spans[name]
                text = text[:start] + replacements[name] + text[end:]
        return text


def parse_envelope(payload) -> Envelope:
    """Parses and checks an envelope as the worker does (PROTOCOL.md 3.1);
    raises MalformedEnvelope with the reason for one the worker would
    dead-letter as "malformed"."""
    if isinstance(payload, bytes):
        try:
            payload = payload.decode("utf-8")
        except UnicodeDecodeError:
            raise MalformedEnvelope("payload is not valid UTF-8") from None
    try:
        members = _top_members(payload)
    except (ValueError, RecursionError) as e:
        raise MalformedEnvelope("not a JSON object: %s" % e) from None
    fields, spans = {}, {}
    for name, value, start, end in members:
        if name in _MEMBERS:
            if name in fields:
                raise MalformedEnvelope("member %r given twice" % name)
            kind, bound, nullable = _MEMBERS[name]
            if not (value is None and nullable) and not _is_type(value, kind, bound):
                raise MalformedEnvelope("member %r must be %s%s, got %s" % (
                    name, "an " if kind[0] in "aeiou" else "a ", kind + (" or null" if nullable else ""),
                    json.dumps(value)[:40]))
            spans[name] = (start, end)
        fields.setdefault(name, value)
    for name in ("id", "task"):
        if name not in fields:
            raise MalformedEnvelope("member %r is missing" % name)
    if fields.get("v", 1) > PROTOCOL_VERSION:
        raise MalformedEnvelope("unsupported protocol version %d" % fields["v"])
    if fields.get("timeout_ms") == 0:
        raise MalformedEnvelope("timeout_ms is 0")
    if not is_task_id(fields["id"]):
        raise MalformedEnvelope("id is not 32 lower-case hexadecimal characters")
    if not fields["task"]:
        raise MalformedEnvelope("task is empty")
    return Envelope(payload, fields, spans)


# -- Entry ids ---------------------------------------------------------------


def entry_ms(entry_id) -> int:
    """The millisecond part of a stream entry id: when Redis added it."""
    return int(_text(entry_id).split("-", 1)[0])


def check_entry_id(entry_id) -> str:
    if not isinstance(entry_id, str) or not _ENTRY_ID_RE.match(entry_id):
        raise ValueError("not a stream entry id (MS-SEQ): %r" % (entry_id,))
    return entry_id if "-" in entry_id else entry_id + "-0"


def _text(value):
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else value


# -- Error and result records ------------------------------------------------


def _json_or_text(raw):
    """The JSON value of a record field, or its text when it is not JSON."""
    text = _text(raw)
    if not text:
        return None
    try:
        return json.loads(text)
    except ValueError:
        return text


def read_result(client, task_id):
    """The result record of a task as a dict (its text when it is not JSON),
    or None when there is none."""
    raw = client.get(result_key(task_id))
    return None if raw is None else _json_or_text(raw)


# -- Dead letters ------------------------------------------------------------


class DeadLetter:
    """One record of `nesko:dlq:{queue}` (PROTOCOL.md 3.4).

    `payload` is the `e` field as stored (bytes), `reason` and `error` (the
    error record as a dict, its text when it is not JSON, None when empty)
    the other two; `envelope` the parsed payload, or None with the reason in
    `malformed` when the worker would not run it."""

    __slots__ = ("queue", "entry_id", "payload", "reason", "error", "envelope", "malformed")

    def __init__(self, queue, entry_id, fields):
        self.queue = queue
        self.entry_id = _text(entry_id)
        fields = {_text(k): v for k, v in fields.items()}
        self.payload = fields.get("e", b"")
        self.reason = _text(fields.get("reason", b""))
        self.error = _json_or_text(fields.get("error", b""))
        try:
            self.envelope, self.malformed = parse_envelope(self.payload), None
        except MalformedEnvelope as e:
            self.envelope, self.malformed = None, str(e)

    @property
    def time_ms(self) -> int:
        return entry_ms(self.entry_id)

    def _loose(self, name):
        # The task name and id of a payload the worker refuses, when they can
        # still be read from it.
        if self.envelope is not None:
            return self.envelope.fields[name]
        try:
            value = json.loads(_text(self.payload)).get(name)
        except (ValueError, AttributeError):
            return None
        return value if isinstance(value, str) else None

    @property
    def task(self):
        return self._loose("task")

    @property
    def task_id(self):
        return self._loose("id")

    @property
    def payload_text(self) -> str:
        return _text(self.payload)


def dead_letters(client, queue, *, since_ms=None, newest_first=False, page=500):
    """The dead letters of a queue, oldest first (or newest first), from
    `since_ms` (Redis time in ms) on."""
    key = dlq_key(queue)
    low = "-" if since_ms is None else "%d-0" % since_ms
    if newest_first:
        high = "+"
        while True:
            batch = client.xrevrange(key, high, low, count=page)
            for entry_id, fields in batch:
                yield DeadLetter(queue, entry_id, fields)
            if len(batch) < page:
                return
            high = "(" + _text(batch[-1][0])
    else:
        while True:
            batch = client.xrange(key, low, "+", count=page)
            for entry_id, fields in batch:
                yield DeadLetter(queue, entry_id, fields)
            if len(batch) < page:
                return
            low = "(" + _text(batch[-1][0])


def dead_letter(client, queue, entry_id):
    """One dead letter by its entry id, or None."""
    found = client.xrange(dlq_key(queue), entry_id, entry_id)
    return DeadLetter(queue, found[0][0], found[0][1]) if found else None


# -- Requeue -----------------------------------------------------------------

# Adds the envelope to the queue stream, then deletes the dead letter and the
# task's result record of the failed run, in one script: Redis runs it
# atomically, and a failed XADD (the stream key holding another type, a write
# refused for memory) raises before anything is deleted, so a dead letter is
# never removed without its task being back in the queue. A dead letter that
# is gone already (requeued or purged by someone else) is left alone: nil.
REQUEUE_SCRIPT = """
if #redis.call('XRANGE', KEYS[1], ARGV[1], ARGV[1]) == 0 then
return false
end
local added = redis.call('XADD', KEYS[2], '*', 'e', ARGV[2])
redis.call('XDEL', KEYS[1], ARGV[1])
redis.call('DEL', KEYS[3])
return added
"""


def requeue_text(envelope, now_ms, *, clear_expiry=False, drop_idempotency_key=False) -> str:
    """The envelope text of a requeue: a fresh attempt.

    `retries` goes back to 0 and `enqueued_at` (when present) becomes the
    requeue time, so a queue TTL counts from the requeue; with
    `clear_expiry` the `expires_at` deadline is removed (null), with
    `drop_idempotency_key` the idempotency key. Everything else is kept
    byte for byte."""
    changes = {"retries": "0"}
    if "enqueued_at" in envelope.fields:
        changes["enqueued_at"] = str(int(now_ms))
    if clear_expiry:
        changes["expires_at"] = "null"
    if drop_idempotency_key:
        changes["idempotency_key"] = "null"
    return envelope.with_members(changes)


def requeue(client, queue, entry_id, text):
    """Moves one dead letter back into its queue as `text` (see
    REQUEUE_SCRIPT). Returns the new stream entry id, or None when the dead
    letter no longer exists."""
    task_id = json.loads(text)["id"]
    added = client.eval(REQUEUE_SCRIPT, 3, dlq_key(queue), queue_key(queue), result_key(task_id),
                        entry_id, text)
    return None if added is None else _text(added)


def idempotency_holder(client, key):
    """The id of the task that holds an idempotency key, or None."""
    holder = client.get(idempotency_key(key))
    return None if holder is None else _text(holder)


def delete_dead_letters(client, queue, entry_ids) -> int:
    """Deletes dead letters by entry id; returns how many existed."""
    deleted = 0
    ids = list(entry_ids)
    for i in range(0, len(ids), 500):
        deleted += client.xdel(dlq_key(queue), *ids[i:i + 500])
    return deleted


# -- Queue state -------------------------------------------------------------


def _pairs(reply):
    """XINFO replies as dicts with str keys (redis-py already pairs them)."""
    return {_text(k): v for k, v in reply.items()}


def queue_status(client, queue, now_ms) -> dict:
    """A snapshot of one queue: its stream, the `nesko` group and its
    consumers, the delayed set and the dead letters (times in ms on the
    Redis clock)."""
    key = queue_key(queue)
    length = client.xlen(key)
    group = None
    if length or client.exists(key):
        for info in client.xinfo_groups(key):
            info = _pairs(info)
            if _text(info.get("name")) == GROUP:
                group = info
    consumers = []
    if group is not None:
        for info in client.xinfo_consumers(key, GROUP):
            info = _pairs(info)
            consumers.append({"name": _text(info["name"]), "pending": int(info["pending"]),
                              "idle_ms": int(info["idle"])})
    last = "0-0" if group is None else _text(group["last-delivered-id"])
    lag = None if group is None else group.get("lag")
    if lag is None:
        lag = _count_after(client, key, last)
    oldest = client.xrange(key, "(" + last, "+", count=1)
    oldest_id = _text(oldest[0][0]) if oldest else None
    delayed = client.zcard(delayed_key(queue))
    first_due = client.zrange(delayed_key(queue), 0, 0, withscores=True)
    next_due = int(first_due[0][1]) if first_due else None
    return {
        "queue": queue,
        "stream_length": length,
        "group": group is not None,
        "pending": 0 if group is None else int(group["pending"]),
        "lag": int(lag),
        "last_delivered_id": None if group is None else last,
        "oldest_waiting_id": oldest_id,
        "oldest_waiting_age_ms": None if oldest_id is None else max(0, now_ms - entry_ms(oldest_id)),
        "consumers": consumers,
        "delayed": delayed,
        "next_due_at_ms": next_due,
        "next_due_in_ms": None if next_due is None else next_due - now_ms,
        "dead_letters": client.xlen(dlq_key(queue)),
    }


def _count_after(client, key, after, upto="+", page=1000):
    """Entries of a stream with ids above `after` (up to `upto`), counted
    page by page (Redis reports no lag once entries not yet delivered were
    deleted)."""
    count, low = 0, "(" + after
    while True:
        batch = client.xrange(key, low, upto, count=page)
        count += len(batch)
        if len(batch) < page:
            return count
        low = "(" + _text(batch[-1][0])


# -- Purging waiting entries -------------------------------------------------

# Deletes up to ARGV[3] entries of the stream that the group ARGV[1] has not
# delivered yet, up to the entry id ARGV[2]. The group's position is read
# inside the script, so an entry a worker has taken (pending, running) is
# never deleted, however the calls interleave with the workers' reads.
PURGE_SCRIPT = """
if redis.call('EXISTS', KEYS[1]) == 0 then
return 0
end
local start = '-'
for _, g in ipairs(redis.call('XINFO', 'GROUPS', KEYS[1])) do
local name, last
for i = 1, #g, 2 do
if g[i] == 'name' then name = g[i + 1] elseif g[i] == 'last-delivered-id' then last = g[i + 1] end
end
if name == ARGV[1] then start = '(' .. last end
end
local entries = redis.call('XRANGE', KEYS[1], start, ARGV[2], 'COUNT', tonumber(ARGV[3]))
if #entries == 0 then
return 0
end
local ids = {}
for i, e in ipairs(entries) do ids[i] = e[1] end
return redis.call('XDEL', KEYS[1], unpack(ids))
"""


def waiting_entries(client, queue):
    """(count, newest id) of the entries no worker has taken yet; the count
    is that of the ids up to the newest one."""
    key = queue_key(queue)
    newest = client.xrevrange(key, "+", "-", count=1)
    if not newest:
        return 0, None
    newest_id = _text(newest[0][0])
    last = "0-0"
    for info in client.xinfo_groups(key):
        info = _pairs(info)
        if _text(info.get("name")) == GROUP:
            last = _text(info["last-delivered-id"])
    return _count_after(client, key, last, newest_id), newest_id


def purge_waiting(client, queue, upto_id, batch=500) -> int:
    """Deletes the entries of a queue that no worker has taken, up to the
    entry id `upto_id`; returns how many were deleted."""
    deleted = 0
    while True:
        n = client.eval(PURGE_SCRIPT, 1, queue_key(queue), GROUP, upto_id, batch)
        deleted += n
        if n < batch:
            return deleted
