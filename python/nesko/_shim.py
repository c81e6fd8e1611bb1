"""Python side of the nesko worker.

The worker executable carries this module's source text and loads it once per
worker process under the name ``nesko_worker_shim``; the cpu child program
(``nesko._exec``) imports it as ``nesko._shim`` and runs its tasks with the same
``load_app`` and ``run_sync``, so a task behaves alike in every lane. It owns
everything that is easier to do in Python than through the C API:

* importing the user's application and reading its task registry and
  configuration by attribute lookup (``load_app``);
* running one plain task on the calling native thread (``run_sync``), with a
  soft time limit delivered as an asynchronous exception by one shared
  watchdog thread;
* running coroutine tasks on dedicated asyncio loop threads (``start_loops``,
  ``submit_async``), reporting each outcome through a native callback
  (``set_callback``);
* lifecycle hooks, the per-task context object, and the per-loop heartbeat
  that the native wedge watchdog reads (``heartbeat``).

Arguments and outcomes cross as plain Python objects; the only JSON text this
module produces is the configuration returned once by ``load_app``.

Outcome dictionaries returned to the native side have one of three shapes:

* ``{"ok": True, "result": value}``
* ``{"ok": False, "retry": True, "countdown": float | None, "error": {...}}``
* ``{"ok": False, "retryable": bool, "error": {...}}``

where the error dict carries ``type``, ``message``, ``traceback`` and
``origin`` ("task" or "worker").

The module must stay importable as an ordinary module as well, so it depends
on nothing but the standard library (``nesko`` and ``uvloop`` are optional).
"""

import asyncio
import collections
import contextvars
import ctypes
import gc
import functools
import glob
import heapq
import importlib
import json
import math
import os
import site
import sys
import threading
import time
import traceback

# Longest traceback text (in characters) kept in an error record; the tail
# survives because the innermost frames and the message are at the end.
_MAX_TB = 8192

# Hard cap on each loop's list of submissions not yet turned into Tasks.
_PENDING_CAP = 4096

_DEFAULT_REDIS_URL = "redis://localhost:6379/0"

try:
    from nesko import SoftTimeLimitExceeded
except Exception:  # the package is optional: the worker runs without it

    class SoftTimeLimitExceeded(Exception):
        """Raised inside a task when its soft time limit passes.

        Derives from Exception so that a task's ``except Exception`` sees it
        and can clean up.
        """


try:
    from nesko._context import TaskContext as _TaskContext
    from nesko._context import reset_current_task as _reset_ctx
    from nesko._context import set_current_task as _set_ctx
except Exception:
    _TaskContext = None
    _set_ctx = None
    _reset_ctx = None


class AsyncQueueFull(RuntimeError):
    """A loop's pending submission list is at its cap.

    A distinct type so the native side can count these rejections by type.
    """


# Task name -> the application's task-definition object.
_registry = {}


class _Loop:
    """One asyncio loop thread's loop and the state kept beside it."""

    __slots__ = ("index", "loop", "pending", "pending_lock", "cap_warned",
                 "hb_sent", "hb_lag", "submitted", "completed", "live", "limits")

    def __init__(self, index, loop):
        self.index = index
        self.loop = loop
        # Submissions not yet turned into Tasks (at most _PENDING_CAP), and
        # whether hitting the cap was already reported.
        self.pending = []
        self.pending_lock = threading.Lock()
        self.cap_warned = False
        # Heartbeat: the stamp scheduled on the loop and not yet run (None
        # when there is none), the lag the last stamp measured in ms, and the
        # count of submissions accepted and of outcomes reported.
        self.hb_sent = None
        self.hb_lag = 0
        self.submitted = 0
        self.completed = 0
        # Strong references to the Tasks the loop is running: the event loop
        # itself only keeps weak references, and a Task reachable from nothing
        # else may be collected in the middle of its run.
        self.live = set()
        # The hard limits of the tasks started by _start_plain.
        self.limits = _HardLimits(loop)


class _HardLimits:
    """The hard limits of one loop's plain tasks, with one loop timer.

    A timer per task (call_later, then cancel) costs more than running a
    no-op task. Tasks with the same limit reach it in the order they
    started, so each distinct limit keeps an insertion-ordered book (task
    -> deadline and what the expiry needs); a task that ends is removed from
    its book, and one timer is armed at the earliest deadline at the head of
    any book. Loop thread only.
    """

    __slots__ = ("loop", "books", "timer", "timer_at")

    def __init__(self, loop):
        self.loop = loop
        self.books = {}  # limit in seconds -> OrderedDict(task -> (deadline, expire, args))
        self.timer = None
        self.timer_at = None

    def add(self, limit_s, task, expire, *args):
        """Calls expire(*args) at limit_s from now unless the task is removed first."""
        deadline = self.loop.time() + limit_s
        book = self.books.get(limit_s)
        if book is None:
            book = self.books[limit_s] = collections.OrderedDict()
        book[task] = (deadline, expire, args)
        if self.timer_at is None or deadline < self.timer_at:
            self._arm(deadline)

    def remove(self, limit_s, task):
        book = self.books.get(limit_s)
        if book is not None:
            book.pop(task, None)

    def __len__(self):
        return sum(len(book) for book in self.books.values())

    def _arm(self, at):
        if self.timer is not None:
            self.timer.cancel()
        self.timer_at = at
        self.timer = self.loop.call_at(at, self._fire)

    def _fire(self):
        self.timer = self.timer_at = None
        now = self.loop.time()
        due = []
        earliest = None
        for limit_s in list(self.books):
            book = self.books[limit_s]
            while book:
                task, (deadline, expire, args) = next(iter(book.items()))
                if deadline > now:
                    if earliest is None or deadline < earliest:
                        earliest = deadline
                    break
                del book[task]
                due.append((expire, args))
            if not book:
                del self.books[limit_s]
        if earliest is not None:
            self._arm(earliest)
        for expire, args in due:
            try:
                expire(*args)
            except Exception:  # one expiry must not stop the others
                _print_exc_with("nesko-worker: hard limit expiry raised (ignored):")


# One _Loop per loop thread, appended under _loops_lock; a loop's index is
# its position here.
_loops = []
_loops_lock = threading.Lock()
_rr = 0

_callback = None

# The application's own hook lists (bound by reference in load_app).
_before_hooks = ()
_after_hooks = ()
_init_hooks = ()

# Soft-limit machinery for the sync lane. A deadline entry carries the
# generation its thread had when the limit was armed; the thread bumps its
# generation when the task ends, so a deadline that fires late finds a
# different generation and injects nothing into the thread's next task.
_gen_lock = threading.Lock()
_thread_gen = {}
_watchdog_heap = []
_watchdog_cond = threading.Condition(threading.Lock())
_watchdog_started = False
# Heap size at which stale entries (whose task already ended) are pruned.
_PRUNE_MIN = 1024
_prune_at = _PRUNE_MIN

# PyThreadState_SetAsyncExc(thread id, exception class or NULL). Called with
# explicit argument wrappers instead of setting argtypes on the shared ctypes
# function object: a py_object argtype would turn None into Py_None, while
# clearing a pending exception needs a NULL pointer.
_set_async_exc = ctypes.pythonapi.PyThreadState_SetAsyncExc


# --------------------------------------------------------------------------
# Diagnostics


def _write_err(text):
    stream = sys.stderr
    if stream is None:
        return
    try:
        stream.write(text)
        stream.flush()
    except Exception:
        pass


def _print_exc_with(header):
    """Write a header line and the traceback of the exception being handled."""
    try:
        text = header + "\n" + traceback.format_exc()
    except Exception:
        text = header + "\n"
    _write_err(text)


# --------------------------------------------------------------------------
# Outcomes


def _format_tb(exc):
    try:
        text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
    except Exception:
        return ""
    if len(text) > _MAX_TB:
        text = text[-_MAX_TB:]
    return text


def _error_dict(exc, origin):
    return {
        "type": type(exc).__name__,
        "message": str(exc),
        "traceback": _format_tb(exc),
        "origin": origin,
    }


def _worker_error(type_name, message):
    return {"type": type_name, "message": message, "traceback": "", "origin": "worker"}


def _failure(error, retryable):
    return {"ok": False, "retryable": retryable, "error": error}


def _unregistered(name):
    return _failure(_worker_error("UnregisteredTask", "unknown task %s" % (name,)), False)


def _shim_failure():
    return _failure(_worker_error("WorkerShimError", "shim failure"), True)


def _time_limit_failure(timeout_s):
    """Outcome of a coroutine task stopped at (or reporting) its hard limit."""
    return _failure(_worker_error("TimeLimitExceeded", "task timed out after %.3fs" % timeout_s), True)


def _finish_exc(exc):
    """Outcome for an exception that ended a task invocation."""
    if type(exc).__name__ == "Retry" and hasattr(exc, "countdown"):
        countdown = getattr(exc, "countdown", None)
        if countdown is not None:
            try:
                countdown = float(countdown)
            except Exception:
                countdown = None
        return {
            "ok": False,
            "retry": True,
            "countdown": countdown,
            "error": _error_dict(exc, "task"),
        }
    return _failure(_error_dict(exc, "task"), True)


def _worker_exc_outcome(exc):
    """Outcome for an exception that escaped the dispatch machinery itself."""
    try:
        return _failure(_error_dict(exc, "worker"), True)
    except BaseException:
        return _shim_failure()


# --------------------------------------------------------------------------
# Hooks and task context


def _run_hooks(hooks, label):
    for hook in hooks:
        try:
            hook()
        except Exception:
            _print_exc_with("nesko-worker: %s hook %r raised (ignored):" % (label, hook))


async def _run_hooks_async(hooks, label):
    for hook in hooks:
        try:
            value = hook()
            if value is not None and hasattr(value, "__await__"):
                await value
        except Exception:
            _print_exc_with("nesko-worker: %s hook %r raised (ignored):" % (label, hook))


def _enter_context(name, meta):
    """Install the task context for this invocation; returns the reset token."""
    if _TaskContext is None or meta is None:
        return None
    task_id, retries, max_retries, queue = meta
    ctx = _TaskContext(task_id, name, retries, max_retries, queue)
    return (_reset_ctx, _set_ctx(ctx))


def _leave_context(token):
    if token is None:
        return
    reset, value = token
    reset(value)


# --------------------------------------------------------------------------
# Application loading


def _task_record(defn):
    """What the worker needs to know of a registered task: its lane (kind and
    is_async) and its time limit, which startup checks against the worker's
    other timeouts. Everything else about a run (retries, back-off, soft
    limit, result storage, queue) travels in each task's envelope."""
    return {
        "kind": getattr(defn, "kind", "io") or "io",
        "is_async": bool(getattr(defn, "is_async", False)),
        "timeout_ms": int(getattr(defn, "timeout_ms", 300000)),
    }


def _queue_ttl_map(raw):
    """Queue name -> TTL seconds; a malformed map enforces no TTL at all."""
    out = {}
    if not raw:
        return out
    try:
        for queue, seconds in raw.items():
            value = float(seconds)
            # An infinite TTL is the same as none; it would also make the
            # configuration text invalid JSON.
            if value > 0 and math.isfinite(value):
                out[str(queue)] = value
    except (TypeError, ValueError, AttributeError):
        return {}
    return out


def load_app(app_spec, extra_paths_json=None, *, process_init=True):
    """Import the application named by ``module:attr`` and describe it.

    Returns the configuration as JSON text: ``redis_url``, ``default_queue``,
    ``result_ttl``, ``idemp_ttl``, ``queue_ttl`` and ``tasks``. With
    ``process_init`` false the process-init hooks are left to a later
    ``run_process_init()`` (a fork server runs them in each forked child).
    """
    global SoftTimeLimitExceeded, _TaskContext, _set_ctx, _reset_ctx
    global _before_hooks, _after_hooks, _init_hooks

    extra = json.loads(extra_paths_json) if extra_paths_json else []
    for path in [os.getcwd()] + list(extra):
        if path and path not in sys.path:
            sys.path.insert(0, path)

    venv = os.environ.get("VIRTUAL_ENV")
    if venv:
        for sitedir in sorted(glob.glob(os.path.join(venv, "lib", "python*", "site-packages"))):
            site.addsitedir(sitedir)

    module_name, _, attr_name = app_spec.partition(":")
    if not attr_name:
        attr_name = "app"
    module = importlib.import_module(module_name)
    app = getattr(module, attr_name)

    # The application's import may have pulled the package in only now; a
    # task's own `except SoftTimeLimitExceeded` must match what we inject.
    pkg = sys.modules.get("nesko")
    if pkg is not None and hasattr(pkg, "SoftTimeLimitExceeded"):
        SoftTimeLimitExceeded = pkg.SoftTimeLimitExceeded

    ctx_mod = sys.modules.get("nesko._context")
    if ctx_mod is not None:
        cls = getattr(ctx_mod, "TaskContext", None)
        setter = getattr(ctx_mod, "set_current_task", None)
        resetter = getattr(ctx_mod, "reset_current_task", None)
        if cls is None or setter is None or resetter is None:
            _TaskContext = _set_ctx = _reset_ctx = None
        else:
            _TaskContext, _set_ctx, _reset_ctx = cls, setter, resetter

    # The lists themselves, not copies: hooks registered later are honoured.
    _before_hooks = getattr(app, "_before_task_hooks", None)
    if _before_hooks is None:
        _before_hooks = ()
    _after_hooks = getattr(app, "_after_task_hooks", None)
    if _after_hooks is None:
        _after_hooks = ()
    _init_hooks = getattr(app, "_process_init_hooks", None) or ()
    if process_init:
        run_process_init()

    tasks = {}
    for name, defn in app._tasks.items():
        key = str(name)
        _registry[key] = defn
        tasks[key] = _task_record(defn)

    config = {
        "redis_url": str(getattr(app, "redis_url", _DEFAULT_REDIS_URL)),
        "default_queue": getattr(app, "default_queue", "default"),
        "result_ttl": int(getattr(app, "result_ttl", 3600)),
        "idemp_ttl": int(getattr(app, "idemp_ttl", 86400)),
        "queue_ttl": _queue_ttl_map(getattr(app, "queue_ttl", None)),
        "tasks": tasks,
    }

    # Move the application's import-time objects out of reach of later full
    # collections.
    gc.collect()
    gc.freeze()
    return json.dumps(config)


def run_process_init():
    """Run the loaded application's process-init hooks in this process."""
    _run_hooks(_init_hooks, "process_init")


# --------------------------------------------------------------------------
# Sync lane and the soft-limit watchdog


def _inject_soft(tid, gen):
    with _gen_lock:
        if _thread_gen.get(tid, 0) != gen:
            return
        _set_async_exc(ctypes.c_ulong(tid), ctypes.py_object(SoftTimeLimitExceeded))


_WATCHDOG_MAX_WAIT_S = 3600.0


def _watchdog_loop():
    heap = _watchdog_heap
    cond = _watchdog_cond
    while True:
        with cond:
            while not heap:
                cond.wait()
            deadline, tid, gen = heap[0]
            remaining = deadline - time.monotonic()
            if remaining > 0:
                # Bounded: a wait past TIMEOUT_MAX raises, and this thread
                # serves every soft limit of the process.
                cond.wait(min(remaining, _WATCHDOG_MAX_WAIT_S))
                continue
            heapq.heappop(heap)
        try:
            _inject_soft(tid, gen)
        except Exception:
            _print_exc_with("nesko-worker: soft time limit injection failed:")


def _ensure_watchdog():
    global _watchdog_started
    if _watchdog_started:
        return
    with _watchdog_cond:
        if _watchdog_started:
            return
        t = threading.Thread(
            target=_watchdog_loop, name="nesko-soft-timeout-watchdog", daemon=True
        )
        t.start()
        _watchdog_started = True


def _prune_heap_locked():
    """Drop deadlines whose task already ended (caller holds _watchdog_cond).

    Generations only grow, so such an entry can never pass the compare in
    _inject_soft; dropping it early changes nothing but the memory a busy
    worker with long soft limits would otherwise hold until each deadline.
    """
    global _prune_at
    heap = _watchdog_heap
    if len(heap) >= _prune_at:
        gens = _thread_gen
        heap[:] = [e for e in heap if gens.get(e[1], 0) == e[2]]
        heapq.heapify(heap)
        _prune_at = max(_PRUNE_MIN, 2 * len(heap))


def _arm_soft(tid, gen, soft_timeout_ms):
    _ensure_watchdog()
    entry = (time.monotonic() + soft_timeout_ms / 1000.0, tid, gen)
    with _watchdog_cond:
        _prune_heap_locked()
        heapq.heappush(_watchdog_heap, entry)
        _watchdog_cond.notify()


def _disarm_soft(tid, gen):
    # An injection may land on the way in, before the lock is held; it is
    # consumed by that raise, so one more pass completes the fence. Once the
    # generation moved and the pending exception was cleared under the lock,
    # nothing more can reach this thread for this task.
    while True:
        try:
            with _gen_lock:
                _thread_gen[tid] = gen + 1
                _set_async_exc(ctypes.c_ulong(tid), None)
            return
        except SoftTimeLimitExceeded:
            continue


def _run_sync_inner(name, args, kwargs, soft_timeout_ms, meta):
    defn = _registry.get(name)
    if defn is None:
        return _unregistered(name)
    token = _enter_context(name, meta)
    try:
        _run_hooks(_before_hooks, "before_task")
        tid = threading.get_ident()
        gen = _thread_gen.get(tid, 0)
        armed = soft_timeout_ms is not None and soft_timeout_ms > 0
        try:
            if armed:
                _arm_soft(tid, gen, soft_timeout_ms)
            try:
                outcome = {"ok": True, "result": defn.fn(*args, **kwargs)}
            except BaseException as exc:
                outcome = _finish_exc(exc)
        finally:
            if armed:
                _disarm_soft(tid, gen)
        return outcome
    finally:
        # After hooks run on every path, including a late injection that
        # escaped the body's own handling above.
        try:
            _run_hooks(_after_hooks, "after_task")
        finally:
            _leave_context(token)


def run_sync(name, args, kwargs, soft_timeout_ms, meta=None):
    """Run one plain task on the calling thread and return its outcome."""
    try:
        return _run_sync_inner(name, args, kwargs, soft_timeout_ms, meta)
    except BaseException as exc:
        try:
            return _finish_exc(exc)
        except BaseException:
            return _shim_failure()


# --------------------------------------------------------------------------
# Async lane


def _soft_applies(soft_s, hard_s):
    """A coroutine's soft limit counts only when it is set and comes before
    its hard limit (the worker drops it otherwise too)."""
    return soft_s is not None and 0 < soft_s < hard_s


def _run_loop(loop):
    asyncio.set_event_loop(loop)
    loop.run_forever()


def start_loops(n):
    """Start max(1, n) asyncio loop threads; returns the total number of loops."""
    choice = os.environ.get("NESKO_LOOP", "").strip().lower()
    if choice not in ("", "asyncio", "uvloop"):
        raise RuntimeError(
            "NESKO_LOOP must be 'uvloop', 'asyncio' or unset, got %r" % (choice,)
        )
    impl = "asyncio"
    for i in range(max(1, int(n))):
        with _loops_lock:
            loop = None
            if choice != "asyncio":
                try:
                    import uvloop
                except Exception:
                    if choice == "uvloop":
                        raise RuntimeError(
                            "NESKO_LOOP=uvloop but uvloop is not importable in this "
                            "environment; install it or unset NESKO_LOOP"
                        )
                else:
                    loop = uvloop.new_event_loop()
                    impl = "uvloop"
            if loop is None:
                loop = asyncio.new_event_loop()
            t = threading.Thread(
                target=_run_loop, args=(loop,), name="nesko-aio-%d" % i, daemon=True
            )
            t.start()
            _loops.append(_Loop(len(_loops), loop))
    _write_err("nesko: %d asyncio loop(s), impl=%s\n" % (len(_loops), impl))
    return len(_loops)


def set_callback(cb):
    """Store the native completion callback, called as cb(token, outcome)."""
    global _callback
    _callback = cb


def submit_async(token, name, args, kwargs, timeout_s, soft_timeout_s=None, meta=None):
    """Queue one coroutine task on a loop (round robin)."""
    global _rr
    with _loops_lock:
        count = len(_loops)
        if count == 0:
            raise RuntimeError("start_loops() was not called")
        lp = _loops[_rr % count]
        _rr += 1
    warn = False
    with lp.pending_lock:
        pending = lp.pending
        if len(pending) >= _PENDING_CAP:
            if not lp.cap_warned:
                lp.cap_warned = True
                warn = True
            full = True
        else:
            full = False
            pending.append((token, name, args, kwargs, timeout_s, soft_timeout_s, meta))
            lp.submitted += 1
            first = len(pending) == 1
    if full:
        if warn:
            _write_err(
                "nesko: async loop %d queue hit its cap of %d pending submissions; "
                "rejecting new ones until it drains. Likely cause: a blocking call "
                "inside an async task body (a synchronous HTTP request, time.sleep, "
                "a blocking database driver) in place of its non blocking equivalent, "
                "which starves this loop of its own event loop turns.\n"
                % (lp.index, _PENDING_CAP)
            )
        raise AsyncQueueFull(
            "nesko: async loop %d submission queue is full (cap=%d); rejecting so "
            "the task can be retried instead of queued forever" % (lp.index, _PENDING_CAP)
        )
    if first:
        lp.loop.call_soon_threadsafe(_drain, lp)
    return None


def _forget_task(task):
    # Retrieve a late exception of a body we stopped waiting for, so asyncio
    # does not log "exception was never retrieved" for it.
    if not task.cancelled():
        task.exception()


def _drain(lp):
    with lp.pending_lock:
        batch = lp.pending
        lp.pending = []
    loop = lp.loop
    live = lp.live
    for item in batch:
        token, _name, _args, _kwargs, timeout_s, soft_s, _meta = item
        try:
            if not _before_hooks and not _after_hooks and not _soft_applies(soft_s, timeout_s):
                _start_plain(lp, *item)
                continue
            task = loop.create_task(_arun(lp, *item))
        except BaseException as exc:
            _report(lp, token, _worker_exc_outcome(exc))
            continue
        live.add(task)
        task.add_done_callback(live.discard)


# The common case, no hooks and no soft limit, as one Task running the body
# itself: the hard limit is a loop timer and the outcome is reported from the
# task's done callback. Same outcomes as _arun, without a second Task and
# asyncio.wait per invocation.
def _start_plain(lp, token, name, args, kwargs, timeout_s, soft_s, meta):
    defn = _registry.get(name)
    if defn is None:
        _report(lp, token, _unregistered(name))
        return
    loop = lp.loop
    ctx = contextvars.copy_context()
    ctx.run(_enter_context, name, meta)
    try:
        coro = ctx.run(defn.fn, *args, **kwargs)
        if not asyncio.iscoroutine(coro):
            # A future or another awaitable: awaited inside a coroutine.
            coro = _await_any(coro)
        try:
            task = loop.create_task(coro, context=ctx)
        except TypeError:
            # A task factory that takes no context: the Task copies the
            # current one, so create it from inside the task's context.
            task = ctx.run(loop.create_task, coro)
    except (asyncio.TimeoutError, TimeoutError):
        _report(lp, token, _time_limit_failure(timeout_s))
        return
    except BaseException as exc:
        _report(lp, token, _finish_exc(exc))
        return
    state = [False]  # set once the hard limit was reported
    lp.limits.add(timeout_s, task, _plain_timeout, lp, token, task, timeout_s, state)
    lp.live.add(task)
    task.add_done_callback(functools.partial(_plain_done, lp, token, timeout_s, loop.time(), state))


async def _await_any(awaitable):
    return await awaitable


def _plain_timeout(lp, token, task, timeout_s, state):
    if task.done():
        return  # finished in time; its done callback reports
    state[0] = True
    # Report at the hard limit even when the body swallows the cancellation
    # and keeps running.
    task.add_done_callback(_forget_task)
    task.cancel()
    _report(lp, token, _time_limit_failure(timeout_s))


def _ran_past(loop, started, limit_s):
    # A body that blocked the loop keeps the limit's timer from firing until
    # it yields: when it finished past its limit, it is over it.
    return loop.time() - started > limit_s


def _plain_done(lp, token, timeout_s, started, state, task):
    lp.live.discard(task)
    lp.limits.remove(timeout_s, task)
    if state[0]:
        return
    try:
        try:
            result = task.result()
            if _ran_past(lp.loop, started, timeout_s):
                raise asyncio.TimeoutError()
        except (asyncio.TimeoutError, TimeoutError):
            outcome = _time_limit_failure(timeout_s)
        except BaseException as exc:
            outcome = _finish_exc(exc)
        else:
            outcome = {"ok": True, "result": result}
    except BaseException as exc:
        outcome = _worker_exc_outcome(exc)
    _report(lp, token, outcome)


async def _await_with_hard_limit(coro, hard_s):
    started = asyncio.get_running_loop().time()
    task = asyncio.ensure_future(coro)
    try:
        done, _ = await asyncio.wait((task,), timeout=hard_s)
    except BaseException:
        task.cancel()
        raise
    if not done:
        # Report at the hard limit even when the body swallows the
        # cancellation and keeps running.
        task.add_done_callback(_forget_task)
        task.cancel()
        raise asyncio.TimeoutError()
    result = task.result()
    if _ran_past(asyncio.get_running_loop(), started, hard_s):
        raise asyncio.TimeoutError()
    return result


async def _await_with_soft_limit(coro, soft_s, hard_s):
    started = asyncio.get_running_loop().time()
    task = asyncio.ensure_future(coro)
    try:
        done, _ = await asyncio.wait((task,), timeout=soft_s)
        if not done:
            task.cancel()
            remaining = hard_s - soft_s
            if remaining < 0:
                remaining = 0
            done, _ = await asyncio.wait((task,), timeout=remaining)
            if not done:
                task.add_done_callback(_forget_task)
                task.cancel()
                raise asyncio.TimeoutError()
            if task.cancelled():
                raise SoftTimeLimitExceeded("soft time limit of %.3fs exceeded" % soft_s)
    except asyncio.CancelledError:
        task.cancel()
        raise
    result = task.result()
    if _ran_past(asyncio.get_running_loop(), started, hard_s):
        raise asyncio.TimeoutError()
    return result


async def _arun_inner(name, args, kwargs, timeout_s, soft_timeout_s, meta):
    defn = _registry.get(name)
    if defn is None:
        return _unregistered(name)
    token = _enter_context(name, meta)
    try:
        if _before_hooks:
            await _run_hooks_async(_before_hooks, "before_task")
        try:
            coro = defn.fn(*args, **kwargs)
            if _soft_applies(soft_timeout_s, timeout_s):
                result = await _await_with_soft_limit(coro, soft_timeout_s, timeout_s)
            else:
                result = await _await_with_hard_limit(coro, timeout_s)
            outcome = {"ok": True, "result": result}
        except (asyncio.TimeoutError, TimeoutError):
            outcome = _time_limit_failure(timeout_s)
        except BaseException as exc:
            outcome = _finish_exc(exc)
        if _after_hooks:
            await _run_hooks_async(_after_hooks, "after_task")
        return outcome
    finally:
        _leave_context(token)


def _report(lp, token, outcome):
    lp.completed += 1
    cb = _callback
    if cb is None:
        return
    try:
        cb(token, outcome)
    except Exception:
        _print_exc_with("nesko-worker: completion callback raised (ignored):")


async def _arun(lp, token, name, args, kwargs, timeout_s, soft_timeout_s, meta):
    try:
        outcome = await _arun_inner(name, args, kwargs, timeout_s, soft_timeout_s, meta)
    except BaseException as exc:
        outcome = _worker_exc_outcome(exc)
    _report(lp, token, outcome)


# --------------------------------------------------------------------------
# Heartbeat


def _hb_ack(lp, sent):
    lp.hb_lag = int((time.monotonic() - sent) * 1000)
    lp.hb_sent = None


def heartbeat():
    """Stamp every loop; one (lag_ms, outstanding, completed) per loop."""
    now = time.monotonic()
    with _loops_lock:
        loops = list(_loops)
    out = []
    for lp in loops:
        sent = lp.hb_sent
        if sent is None:
            lag_ms = lp.hb_lag
            # Stamp before scheduling: the ack may run before this thread
            # continues, and must find the stamp it clears.
            lp.hb_sent = now
            try:
                lp.loop.call_soon_threadsafe(_hb_ack, lp, now)
            except RuntimeError:
                lp.hb_sent = None
        else:
            lag_ms = int((now - sent) * 1000)
        submitted = lp.submitted
        completed = lp.completed
        out.append((lag_ms, max(0, submitted - completed), completed))
    return out
