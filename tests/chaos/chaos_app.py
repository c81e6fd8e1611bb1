"""The application the chaos harness runs under nesko-worker.

Every task body first records its own execution in the same Redis: it adds
an attempt token to the set chaos:exec:{task id}. The token is
"{retries}:{pid}:{random}" ("?" for retries in cpu children, which are not
told the envelope's retry count). A set of tokens rather than a counter,
because the recording call itself runs through the faults the harness
injects: when its reply is lost it is sent again with the same token, which
a counter would count twice. The set's size after the add is the attempt
number the body acts on (a flaky task fails while it is at most `fails`).

Success returns [tag, token], so the stored result names the attempt that
produced it; the harness checks that the token is one the task recorded.

Lanes: sync_* are plain functions (io threads), async_* coroutines (the
asyncio loop), cpu_* kind="cpu" tasks (cpu children); each lane has the same
six behaviours (ok, flaky, retry, doomed, unserializable, hang). All of them
may be sent to either queue.
"""
import asyncio
import os
import time
import uuid

import redis as redis_lib

import nesko

QUEUES = ("chaos.a", "chaos.b")
EXEC_PREFIX = "chaos:exec:"

# Ordinary tasks: a hard limit well below the visibility timeout the harness
# runs with, and retries enough to ride out a few faults.
COMMON = dict(timeout_ms=5000, max_retries=8, backoff_base_ms=100, backoff_factor=2.0,
              backoff_max_ms=2000)
# Always failing tasks: two retries, then a dead letter.
DOOMED = dict(timeout_ms=5000, max_retries=2, backoff_base_ms=100, backoff_max_ms=500)
# Tasks that overrun a short hard limit on their first `hang_attempts` attempts.
HANG = dict(timeout_ms=400, max_retries=2, backoff_base_ms=100, backoff_max_ms=500)
HANG_SLEEP_S = 2.0
CPU_SPIN_MAX_MS = 20

# How long a body keeps trying to record its execution before it gives up
# and fails the attempt (which is then retried like any failure).
RECORD_BUDGET_S = 2.5

app = nesko.Nesko(
    redis_url=os.environ.get("NESKO_REDIS_URL", "redis://127.0.0.1:6379/0"),
    default_queue=QUEUES[0],
    # Longer than any run, so every result record is still there at the end.
    result_ttl=3 * 86400,
)


def _task(**settings):
    """Registers a task under a fixed name ("chaos.{function}"), so the
    worker (which imports this file as a top-level module) and the harness
    (which may import it from the tests package) agree on it."""

    def register(fn):
        return app.task(fn, name="chaos." + fn.__name__, **settings)

    return register


class RecordFailed(Exception):
    """The execution could not be recorded within RECORD_BUDGET_S."""


_clients = {}


def _client():
    # One client per process: cpu children are forked from a parent that
    # imported this module, and must not share its sockets.
    pid = os.getpid()
    c = _clients.get(pid)
    if c is None:
        c = redis_lib.Redis.from_url(os.environ["NESKO_REDIS_URL"], socket_timeout=0.5,
                                     socket_connect_timeout=0.5)
        _clients[pid] = c
    return c


def _record(task_id, retries):
    """Adds this attempt's token to chaos:exec:{task_id}; returns (token, attempts)."""
    token = "%s:%d:%s" % ("?" if retries is None else retries, os.getpid(), uuid.uuid4().hex[:12])
    key = EXEC_PREFIX + task_id
    deadline = time.monotonic() + RECORD_BUDGET_S
    while True:
        try:
            pipe = _client().pipeline(transaction=True)
            pipe.sadd(key, token)
            pipe.scard(key)
            _, attempts = pipe.execute()
            return token, attempts
        except redis_lib.RedisError as exc:
            if time.monotonic() >= deadline:
                raise RecordFailed("could not record execution of %s: %r" % (task_id, exc))
            time.sleep(0.1)


def _attempt():
    ctx = nesko.current_task()
    return _record(ctx.id, ctx.retries)


async def _attempt_async():
    ctx = nesko.current_task()
    # redis.asyncio of the installed redis-py can leave a cancelled command's
    # reply on the connection for the next caller; the sync client in the
    # loop's executor cannot be cancelled mid-reply.
    return await asyncio.get_running_loop().run_in_executor(None, _record, ctx.id, ctx.retries)


def _spin(ms):
    end = time.perf_counter() + ms / 1000.0
    n = 0
    while time.perf_counter() < end:
        n += 1
    return n


# -- sync lane ---------------------------------------------------------------

@_task(**COMMON)
def sync_ok(tag, work_ms):
    token, _ = _attempt()
    time.sleep(work_ms / 1000.0)
    return [tag, token]


@_task(**COMMON)
def sync_flaky(tag, fails):
    token, attempts = _attempt()
    if attempts <= fails:
        raise RuntimeError("flaky attempt %d of %s" % (attempts, tag))
    return [tag, token]


@_task(**COMMON)
def sync_retry(tag):
    token, attempts = _attempt()
    if attempts == 1:
        raise nesko.Retry("asked for another attempt", countdown=0.3)
    return [tag, token]


@_task(**DOOMED)
def sync_doomed(tag):
    _attempt()
    raise ValueError("doomed " + tag)


@_task(**COMMON)
def sync_unserializable(tag):
    _attempt()
    return object()


@_task(**HANG)
def sync_hang(tag, hang_attempts):
    token, attempts = _attempt()
    if attempts <= hang_attempts:
        time.sleep(HANG_SLEEP_S)
    return [tag, token]


# -- async lane --------------------------------------------------------------

@_task(**COMMON)
async def async_ok(tag, work_ms):
    token, _ = await _attempt_async()
    await asyncio.sleep(work_ms / 1000.0)
    return [tag, token]


@_task(**COMMON)
async def async_flaky(tag, fails):
    token, attempts = await _attempt_async()
    if attempts <= fails:
        raise RuntimeError("flaky attempt %d of %s" % (attempts, tag))
    return [tag, token]


@_task(**COMMON)
async def async_retry(tag):
    token, attempts = await _attempt_async()
    if attempts == 1:
        raise nesko.Retry("asked for another attempt", countdown=0.3)
    return [tag, token]


@_task(**DOOMED)
async def async_doomed(tag):
    await _attempt_async()
    raise ValueError("doomed " + tag)


@_task(**COMMON)
async def async_unserializable(tag):
    await _attempt_async()
    return object()


@_task(**HANG)
async def async_hang(tag, hang_attempts):
    token, attempts = await _attempt_async()
    if attempts <= hang_attempts:
        await asyncio.sleep(HANG_SLEEP_S)
    return [tag, token]


# -- cpu lane ----------------------------------------------------------------

@_task(kind="cpu", **COMMON)
def cpu_ok(tag, work_ms):
    token, _ = _attempt()
    # At most 20 ms of real work, the rest asleep: a long task is still in
    # flight when a fault hits, and a run of 100,000 tasks stays within what
    # two cores can compute (the mean work_ms of the plan is about 160 ms).
    _spin(min(work_ms, CPU_SPIN_MAX_MS))
    if work_ms > CPU_SPIN_MAX_MS:
        time.sleep((work_ms - CPU_SPIN_MAX_MS) / 1000.0)
    return [tag, token]


@_task(kind="cpu", **COMMON)
def cpu_flaky(tag, fails):
    token, attempts = _attempt()
    if attempts <= fails:
        raise RuntimeError("flaky attempt %d of %s" % (attempts, tag))
    return [tag, token]


@_task(kind="cpu", **COMMON)
def cpu_retry(tag):
    token, attempts = _attempt()
    if attempts == 1:
        raise nesko.Retry("asked for another attempt", countdown=0.3)
    return [tag, token]


@_task(kind="cpu", **COMMON)
def cpu_unserializable(tag):
    _attempt()
    return object()


@_task(kind="cpu", **DOOMED)
def cpu_doomed(tag):
    _attempt()
    raise ValueError("doomed " + tag)


@_task(kind="cpu", **HANG)
def cpu_hang(tag, hang_attempts):
    token, attempts = _attempt()
    if attempts <= hang_attempts:
        time.sleep(HANG_SLEEP_S)
    return [tag, token]
