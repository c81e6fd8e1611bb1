"""The application object, task definitions and the enqueue client."""

import datetime as _dt
import inspect
from collections.abc import Mapping

from . import _records as records
from ._clock import RedisClock
from ._url import redis_from_url
from .result import AsyncResult

DEFAULT_REDIS_URL = "redis://localhost:6379/0"

# The worker lowers any longer hard limit to this (24 hours).
MAX_TIMEOUT_MS = 86_400_000

_KINDS = ("io", "cpu")
_SEND_OPTIONS = ("queue", "countdown", "eta", "expires", "idempotency_key")


class TaskSettings:
    """Per-task execution settings stamped into every envelope.

    `kind` is "io" (run inside the worker process: plain functions on pool
    threads, coroutine functions on asyncio loops) or "cpu" (run in child
    processes). Times are in milliseconds; `soft_timeout_ms` None means no
    soft limit. The defaults are the worker's own defaults.
    """

    def __init__(
        self,
        *,
        kind="io",
        queue=None,
        max_retries=3,
        timeout_ms=300_000,
        soft_timeout_ms=None,
        backoff_base_ms=500,
        backoff_factor=2.0,
        backoff_max_ms=60_000,
        jitter=True,
        store_result=True,
    ):
        if kind not in _KINDS:
            raise ValueError("kind must be 'io' or 'cpu', got %r" % (kind,))
        self.kind = kind
        self.queue = None if queue is None else records.check_queue_name(queue)
        self.max_retries = records.check_uint("max_retries", max_retries, maximum=2**32 - 1)
        self.timeout_ms = records.check_uint("timeout_ms", timeout_ms, 1, MAX_TIMEOUT_MS)
        self.soft_timeout_ms = (
            None if soft_timeout_ms is None else records.check_uint("soft_timeout_ms", soft_timeout_ms, 1)
        )
        self.backoff_base_ms = records.check_uint("backoff_base_ms", backoff_base_ms)
        self.backoff_factor = records.check_factor(backoff_factor)
        self.backoff_max_ms = records.check_uint("backoff_max_ms", backoff_max_ms)
        for field, value in (("jitter", jitter), ("store_result", store_result)):
            if not isinstance(value, bool):
                raise TypeError("%s must be a bool, got %r" % (field, value))
        self.jitter = jitter
        self.store_result = store_result


_DEFAULT_SETTINGS = TaskSettings()


class Task(TaskSettings):
    """A registered task: the function plus its settings.

    Calling the task runs the function in the current process. `delay()` and
    `apply_async()` enqueue it; `s()` builds a `Signature` for `send_many`.
    """

    def __init__(self, app, fn, name, **settings):
        super().__init__(**settings)
        self.app = app
        self.fn = fn
        self.name = name
        self.is_async = inspect.iscoroutinefunction(fn)
        self.__doc__ = getattr(fn, "__doc__", None)
        self.__wrapped__ = fn

    def __repr__(self):
        return "<Task %s>" % (self.name,)

    def __call__(self, *args, **kwargs):
        return self.fn(*args, **kwargs)

    def s(self, *args, **kwargs) -> "Signature":
        """A signature of this task with these arguments (not yet sent)."""
        return Signature(self.app, self.name, args, kwargs)

    def delay(self, *args, **kwargs) -> AsyncResult:
        """Enqueue the task with these arguments; returns its result handle."""
        return self.s(*args, **kwargs).delay()

    def apply_async(self, args=(), kwargs=None, **options) -> AsyncResult:
        """Enqueue with send options (`queue`, `countdown`, `eta`, `expires`,
        `idempotency_key`, see `Nesko.send_task`)."""
        return Signature(self.app, self.name, args, kwargs, **options).delay()


class Signature:
    """One task invocation to send: task name, arguments and send options.

    The options are those of `Nesko.send_task`. Signatures are values:
    `set()` returns a new one.
    """

    __slots__ = ("app", "name", "args", "kwargs", "options")

    def __init__(self, app, name, args=(), kwargs=None, **options):
        unknown = set(options) - set(_SEND_OPTIONS)
        if unknown:
            raise TypeError("unknown send option(s): %s" % ", ".join(sorted(unknown)))
        if not isinstance(name, str) or not name:
            raise ValueError("task name must be a non-empty string")
        if args is None:
            args = ()
        if isinstance(args, (str, bytes)) or not isinstance(args, (list, tuple)):
            raise TypeError("args must be a list or tuple, got %r" % (type(args).__name__,))
        if kwargs is None:
            kwargs = {}
        if not isinstance(kwargs, Mapping) or not all(isinstance(k, str) for k in kwargs):
            raise TypeError("kwargs must be a mapping with str keys")
        self.app = app
        self.name = name
        self.args = tuple(args)
        self.kwargs = dict(kwargs)
        self.options = options

    def __repr__(self):
        return "<Signature %s args=%r kwargs=%r %r>" % (self.name, self.args, self.kwargs, self.options)

    def set(self, **options) -> "Signature":
        merged = dict(self.options)
        merged.update(options)
        return Signature(self.app, self.name, self.args, self.kwargs, **merged)

    def delay(self) -> AsyncResult:
        return self.app.send_many([self])[0]

    apply_async = delay


def _seconds(value, what):
    if isinstance(value, _dt.timedelta):
        return value.total_seconds()
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("%s must be seconds (a number) or a timedelta, got %r" % (what, value))
    return float(value)


def _epoch_ms(value, what):
    if isinstance(value, _dt.datetime):
        # A naive datetime is read as local time, as datetime.timestamp() does.
        return int(round(value.timestamp() * 1000))
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("%s must be a datetime or epoch seconds, got %r" % (what, value))
    return int(round(float(value) * 1000))


class _Prepared:
    __slots__ = ("task_id", "queue", "text", "due_ms")

    def __init__(self, task_id, queue, text, due_ms):
        self.task_id = task_id
        self.queue = queue
        self.text = text
        self.due_ms = due_ms

    def write(self, client):
        if self.due_ms is None:
            client.xadd(records.queue_key(self.queue), {"e": self.text})
        else:
            client.zadd(records.delayed_key(self.queue), {self.text: self.due_ms})


class Nesko:
    """A task-queue application.

    The worker loads it with `-A module:attr` and reads, by attribute:
    `_tasks` (task name -> `Task`), the hook lists `_before_task_hooks`,
    `_after_task_hooks` and `_process_init_hooks`, `redis_url`,
    `default_queue`, `result_ttl` and `idemp_ttl` (seconds), and `queue_ttl`
    (queue name -> seconds a task may wait in that queue before it is
    discarded; the key "*" applies to queues without an entry of their own).

    The same object is the enqueue client: `send_task`, `send_many`, and the
    tasks' `delay` / `apply_async`. The Redis client is created on first use
    from `redis_url` (or pass one as `redis`).
    """

    def __init__(
        self,
        *,
        redis_url: str = DEFAULT_REDIS_URL,
        default_queue: str = "default",
        result_ttl: int = 3600,
        idemp_ttl: int = 86400,
        queue_ttl=None,
        redis=None,
    ):
        self.redis_url = redis_url
        self.default_queue = records.check_queue_name(default_queue)
        self.result_ttl = records.check_uint("result_ttl", result_ttl)
        self.idemp_ttl = records.check_uint("idemp_ttl", idemp_ttl)
        self.queue_ttl = dict(queue_ttl or {})
        self._tasks = {}
        self._before_task_hooks = []
        self._after_task_hooks = []
        self._process_init_hooks = []
        self._redis = redis
        self._clock = RedisClock()

    # -- Redis connection ---------------------------------------------------

    @property
    def redis(self):
        if self._redis is None:
            self._redis = redis_from_url(self.redis_url)
        return self._redis

    @redis.setter
    def redis(self, client):
        self._redis = client
        self._clock.reset()

    # -- Registration -------------------------------------------------------

    def task(self, fn=None, *, name=None, **settings):
        """Register a task; use as `@app.task` or `@app.task(...)`.

        Settings: `kind` ("io" or "cpu"), `queue`, `max_retries`,
        `timeout_ms` (hard limit, 1 ms to 24 h), `soft_timeout_ms`,
        `backoff_base_ms`, `backoff_factor`, `backoff_max_ms`, `jitter`,
        `store_result`. The name defaults to "{module}.{qualname}" of the
        function. Coroutine functions are run on the worker's asyncio loops.
        """

        def register(func):
            if not callable(func):
                raise TypeError("a task must be callable, got %r" % (func,))
            task_name = name or "%s.%s" % (func.__module__, func.__qualname__)
            if task_name in self._tasks:
                raise ValueError("task %r is already registered" % (task_name,))
            task = Task(self, func, task_name, **settings)
            self._tasks[task_name] = task
            return task

        if fn is not None:
            return register(fn)
        return register

    def before_task(self, fn):
        """Register a zero-argument hook run before every task body."""
        self._before_task_hooks.append(fn)
        return fn

    def after_task(self, fn):
        """Register a zero-argument hook run after every task body."""
        self._after_task_hooks.append(fn)
        return fn

    def on_process_init(self, fn):
        """Register a zero-argument hook run once when a worker loads the app."""
        self._process_init_hooks.append(fn)
        return fn

    # -- Enqueueing ---------------------------------------------------------

    def signature(self, name, args=(), kwargs=None, **options) -> Signature:
        """A `Signature` of the task called `name` (registered here or not)."""
        return Signature(self, name, args, kwargs, **options)

    def send_task(
        self,
        name,
        args=(),
        kwargs=None,
        *,
        queue=None,
        countdown=None,
        eta=None,
        expires=None,
        idempotency_key=None,
    ) -> AsyncResult:
        """Enqueue the task called `name` and return its result handle.

        - `queue`: target queue; default the task's own queue, else the
          application's `default_queue`.
        - `countdown` (seconds or timedelta) or `eta` (datetime or epoch
          seconds): run no earlier than that; the envelope then waits in
          `nesko:delayed:{queue}` scored by its due time in ms, and workers
          move it into the stream when due. At most one of the two.
        - `expires` (seconds or timedelta from now, or an absolute datetime):
          the task is discarded if no worker started it by then.
        - `idempotency_key`: a second task sent with the same key while the
          first one holds it is not run (its result is "duplicate").

        A task registered on this application has its settings (kind, retry,
        backoff, time limits, `store_result`) stamped into the envelope; an
        unknown name gets the worker's defaults.

        Times ("now", countdowns, relative expiry) are read on the Redis
        server's clock, which is the clock workers compare them against (see
        `RedisClock`).
        """
        options = {
            "queue": queue,
            "countdown": countdown,
            "eta": eta,
            "expires": expires,
            "idempotency_key": idempotency_key,
        }
        options = {k: v for k, v in options.items() if v is not None}
        return self.signature(name, args, kwargs, **options).delay()

    def send_many(self, signatures) -> list:
        """Enqueue several signatures in one round trip.

        Every envelope is built and checked first; then all of them are
        written in a single MULTI/EXEC pipeline, so workers see either none
        or all of them. Returns the result handles in the order given.

            handles = app.send_many([add.s(1, 2), add.s(3, 4).set(countdown=5)])
        """
        signatures = list(signatures)
        if not signatures:
            return []
        client = self.redis
        now = self._clock.now_ms(client)
        prepared = [self._prepare(sig, now) for sig in signatures]
        if len(prepared) == 1:
            prepared[0].write(client)
        else:
            pipe = client.pipeline(transaction=True)
            for item in prepared:
                item.write(pipe)
            pipe.execute()
        return [AsyncResult(self, item.task_id) for item in prepared]

    def AsyncResult(self, task_id: str) -> AsyncResult:
        """A result handle for a task id obtained elsewhere."""
        return AsyncResult(self, task_id)

    def _prepare(self, sig, now_ms) -> _Prepared:
        opts = sig.options
        settings = self._tasks.get(sig.name, _DEFAULT_SETTINGS)
        queue = opts.get("queue")
        if queue is None:
            queue = settings.queue or self.default_queue
        records.check_queue_name(queue)

        countdown = opts.get("countdown")
        eta = opts.get("eta")
        if countdown is not None and eta is not None:
            raise ValueError("give either countdown or eta, not both")
        due_ms = None
        if countdown is not None:
            due_ms = now_ms + max(0, int(round(_seconds(countdown, "countdown") * 1000)))
        elif eta is not None:
            due_ms = max(0, _epoch_ms(eta, "eta"))

        expires = opts.get("expires")
        expires_at = None
        if isinstance(expires, _dt.datetime):
            expires_at = max(0, _epoch_ms(expires, "expires"))
        elif expires is not None:
            expires_at = max(0, now_ms + int(round(_seconds(expires, "expires") * 1000)))

        key = opts.get("idempotency_key")
        if key is not None and not isinstance(key, str):
            raise TypeError("idempotency_key must be a str, got %r" % (key,))

        task_id = records.new_task_id()
        envelope = records.build_envelope(
            task_id=task_id,
            name=sig.name,
            args=sig.args,
            kwargs=sig.kwargs,
            queue=queue,
            settings=settings,
            enqueued_at=now_ms,
            # Informational: the due time, in ms like the other time fields.
            not_before=None if due_ms is None else float(due_ms),
            expires_at=expires_at,
            idempotency_key=key,
        )
        return _Prepared(task_id, queue, records.dumps(envelope), due_ms)
