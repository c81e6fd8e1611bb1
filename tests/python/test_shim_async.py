"""Async lane: loops, submissions, completion callback, limits, heartbeat."""

import asyncio
import itertools
import sys
import threading
import time
import types

import pytest

import nesko
from conftest import load_shim
from nesko import current_task

META = ("fedcba9876543210fedcba9876543210", 0, 3, "main")


class Completions:
    """The native completion callback's stand-in: token -> outcome."""

    def __init__(self):
        self.cond = threading.Condition()
        self.outcomes = {}
        self.threads = {}

    def __call__(self, token, outcome):
        with self.cond:
            self.outcomes[token] = outcome
            self.threads[token] = threading.current_thread().name
            self.cond.notify_all()

    def wait(self, *tokens, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not all(t in self.outcomes for t in tokens):
                remaining = deadline - time.monotonic()
                assert remaining > 0, "no completion for %r" % (tokens,)
                self.cond.wait(remaining)
            return [self.outcomes[t] for t in tokens]


def _make_app():
    app = nesko.Nesko()

    @app.task(name="echo")
    async def echo(*args, **kwargs):
        await asyncio.sleep(0)
        return {"args": list(args), "kwargs": kwargs, "thread": threading.current_thread().name}

    @app.task(name="ctx")
    async def ctx():
        await asyncio.sleep(0.01)
        return current_task()

    @app.task(name="fail")
    async def fail():
        raise ValueError("async broke")

    @app.task(name="retry")
    async def retry():
        raise nesko.Retry("later", countdown=1.5)

    @app.task(name="raises_timeout")
    async def raises_timeout():
        raise TimeoutError("mine")

    @app.task(name="sleep")
    async def sleep(seconds):
        await asyncio.sleep(seconds)
        return "slept"

    @app.task(name="blocks_loop")
    async def blocks_loop(seconds):
        time.sleep(seconds)  # never yields: no loop timer can fire meanwhile
        return "blocked"

    @app.task(name="catches_soft")
    async def catches_soft():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            return "partial"

    @app.task(name="ignores_cancel")
    async def ignores_cancel(seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                await asyncio.sleep(end - time.monotonic())
            except asyncio.CancelledError:
                pass
        return "ignored"

    # Plain functions submitted to a loop as coroutine tasks would be: one
    # returns a future instead of a coroutine, one raises when called.
    @app.task(name="returns_future")
    def returns_future():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        loop.call_soon(fut.set_result, "from a future")
        return fut

    @app.task(name="times_out_when_called")
    def times_out_when_called():
        raise TimeoutError("at call")

    return app


def _started(shim, loops):
    """The shim with the test app loaded, the test callback and `loops` loops."""
    app = _make_app()
    module = types.ModuleType("nesko_async_test_app")
    module.app = app
    sys.modules[module.__name__] = module
    try:
        shim.load_app(module.__name__)
    finally:
        del sys.modules[module.__name__]
    done = Completions()
    shim.set_callback(done)
    assert shim.start_loops(loops) == loops
    return types.SimpleNamespace(shim=shim, app=app, done=done, tokens=itertools.count(1))


@pytest.fixture(scope="module")
def aio():
    """One shim with two loops and the test callback, shared by this module."""
    return _started(load_shim(), 2)


def submit(aio, name, args=(), kwargs=None, timeout_s=5.0, soft_s=None, meta=None):
    token = next(aio.tokens)
    aio.shim.submit_async(token, name, list(args), kwargs or {}, timeout_s, soft_s, meta)
    return token


def run(aio, *call, **kw):
    return aio.done.wait(submit(aio, *call, **kw))[0]


def test_success_with_arguments_on_a_loop_thread(aio):
    token = submit(aio, "echo", [1, "a"], {"k": None})
    (out,) = aio.done.wait(token)
    assert out["ok"] is True
    assert out["result"]["args"] == [1, "a"] and out["result"]["kwargs"] == {"k": None}
    assert out["result"]["thread"].startswith("nesko-aio-")
    assert aio.done.threads[token] == out["result"]["thread"]


def test_round_robin_over_loops_keeps_order_per_loop(aio):
    tokens = [submit(aio, "echo", [i]) for i in range(6)]
    outs = aio.done.wait(*tokens)
    threads = [o["result"]["thread"] for o in outs]
    assert set(threads) == {"nesko-aio-0", "nesko-aio-1"}
    assert all(a != b for a, b in zip(threads, threads[1:]))


def test_task_context_inside_coroutine(aio):
    out = run(aio, "ctx", meta=META)
    assert out["result"] == nesko.TaskContext(META[0], "ctx", 0, 3, "main")
    assert run(aio, "ctx")["result"] is None


@pytest.mark.parametrize(
    "name, args, timeout_s, soft_s, expected",
    [
        ("fail", [], 5.0, None, {"ok": False, "retryable": True, "type": "ValueError", "origin": "task"}),
        ("returns_future", [], 5.0, None, {"ok": True, "result": "from a future"}),
        ("times_out_when_called", [], 5.0, None, {"ok": False, "retryable": True, "type": "TimeLimitExceeded",
                                                  "origin": "worker", "message": "task timed out after 5.000s"}),
        # Calling the function itself raises (wrong arguments): a task failure.
        ("fail", [1, 2], 5.0, None, {"ok": False, "retryable": True, "type": "TypeError", "origin": "task"}),
        ("retry", [], 5.0, None, {"ok": False, "retry": True, "countdown": 1.5, "type": "Retry", "origin": "task"}),
        ("nope", [], 5.0, None, {"ok": False, "retryable": False, "type": "UnregisteredTask", "origin": "worker",
                                 "message": "unknown task nope"}),
        ("raises_timeout", [], 5.0, None, {"ok": False, "retryable": True, "type": "TimeLimitExceeded",
                                           "origin": "worker", "message": "task timed out after 5.000s"}),
        # Hard limit alone.
        ("sleep", [10], 0.2, None, {"ok": False, "retryable": True, "type": "TimeLimitExceeded",
                                    "origin": "worker", "message": "task timed out after 0.200s"}),
        # Hard limit alone, body swallows the cancellation and keeps going.
        ("ignores_cancel", [10], 0.2, None, {"ok": False, "retryable": True, "type": "TimeLimitExceeded",
                                             "message": "task timed out after 0.200s"}),
        # Soft limit: a cancellation inside the body, reported as the soft type.
        ("sleep", [10], 5.0, 0.1, {"ok": False, "retryable": True, "type": "SoftTimeLimitExceeded",
                                   "origin": "task", "message": "soft time limit of 0.100s exceeded"}),
        ("catches_soft", [], 5.0, 0.1, {"ok": True, "result": "partial"}),
        # Ignores the soft cancellation past the hard limit.
        ("ignores_cancel", [10], 0.4, 0.1, {"ok": False, "retryable": True, "type": "TimeLimitExceeded",
                                            "message": "task timed out after 0.400s"}),
        # Ignores it but finishes before the hard limit: its value stands.
        ("ignores_cancel", [0.3], 5.0, 0.1, {"ok": True, "result": "ignored"}),
        # Finishes inside both limits.
        ("sleep", [0.01], 5.0, 1.0, {"ok": True, "result": "slept"}),
        # Blocks the loop past its hard limit, so the limit's timer only runs
        # after the body finished: over the limit all the same.
        ("blocks_loop", [0.4], 0.2, None, {"ok": False, "retryable": True, "type": "TimeLimitExceeded",
                                           "origin": "worker", "message": "task timed out after 0.200s"}),
        ("blocks_loop", [0.4], 0.2, 0.1, {"ok": False, "retryable": True, "type": "TimeLimitExceeded",
                                          "origin": "worker", "message": "task timed out after 0.200s"}),
        ("blocks_loop", [0.05], 5.0, None, {"ok": True, "result": "blocked"}),
    ],
)
def test_outcomes_and_time_limits(aio, name, args, timeout_s, soft_s, expected):
    out = run(aio, name, args, timeout_s=timeout_s, soft_s=soft_s)
    expected = dict(expected)
    error = out.get("error") or {}
    for key in ("type", "origin", "message"):
        if key in expected:
            assert error[key] == expected.pop(key)
    assert {k: out[k] for k in expected} == expected
    if expected.get("ok"):
        assert "error" not in out


def test_hard_limits_of_many_tasks_on_one_loop(shim):
    # One loop keeps every running task's hard limit: tasks with the same
    # limit expire in the order they started, a shorter limit started later
    # expires first, a task that ends early is forgotten, and an expiry is
    # never held back by another task's.
    aio = _started(shim, 1)
    quick = submit(aio, "sleep", [0.01], timeout_s=1.0)       # ends before its limit
    slow = submit(aio, "sleep", [30], timeout_s=1.0)          # same limit, runs past it
    long_limit = submit(aio, "sleep", [30], timeout_s=60.0)   # far off: still running at the end
    short = submit(aio, "sleep", [30], timeout_s=0.2)         # started later, expires first
    swallows = submit(aio, "ignores_cancel", [1.5], timeout_s=0.3)
    (short_out,) = aio.done.wait(short)
    assert short_out["error"]["message"] == "task timed out after 0.200s"
    assert slow not in aio.done.outcomes
    quick_out, slow_out, swallows_out = aio.done.wait(quick, slow, swallows)
    assert quick_out == {"ok": True, "result": "slept"}
    assert slow_out["error"]["message"] == "task timed out after 1.000s"
    assert swallows_out["error"]["message"] == "task timed out after 0.300s"
    assert long_limit not in aio.done.outcomes
    # Only the task still running keeps an entry.
    limits = aio.shim._loops[0].limits
    assert len(limits) == 1
    many = [submit(aio, "echo", [i], timeout_s=1.0 + (i % 3)) for i in range(300)]
    outs = aio.done.wait(*many)
    assert [o["result"]["args"] for o in outs] == [[i] for i in range(300)]
    assert len(limits) == 1


def test_async_hooks_are_awaited_and_see_the_context(aio, capfd):
    seen = []

    async def before():
        await asyncio.sleep(0)
        seen.append(("before", current_task().id))

    def broken():
        raise RuntimeError("async hook broke")

    def after():
        seen.append(("after", current_task().id))

    hooks = aio.app._before_task_hooks, aio.app._after_task_hooks
    hooks[0].extend([before, broken])
    hooks[1].append(after)
    try:
        out = run(aio, "ctx", meta=META)
    finally:
        hooks[0].clear()
        hooks[1].clear()
    assert out["result"].id == META[0]
    assert seen == [("before", META[0]), ("after", META[0])]
    assert "nesko-worker: before_task hook %r raised (ignored):" % (broken,) in capfd.readouterr().err


def test_raising_callback_is_reported_and_the_loop_goes_on(aio, capfd):
    def bad_callback(token, outcome):
        raise RuntimeError("callback broke")

    aio.shim.set_callback(bad_callback)
    try:
        for _ in range(2):
            submit(aio, "echo")
        time.sleep(0.2)
    finally:
        aio.shim.set_callback(aio.done)
    assert run(aio, "echo")["ok"] is True
    assert capfd.readouterr().err.count("RuntimeError: callback broke") == 2


def test_heartbeat_counts_and_lag(aio):
    before = aio.shim.heartbeat()
    assert len(before) == 2
    tokens = [submit(aio, "echo") for _ in range(4)]
    aio.done.wait(*tokens)
    after = aio.shim.heartbeat()
    assert sum(c for _, _, c in after) - sum(c for _, _, c in before) == 4
    assert [o for _, o, _ in after] == [0, 0]
    # Both loops run their stamp, which clears it and records a lag.
    deadline = time.monotonic() + 5
    while any(lp.hb_sent is not None for lp in aio.shim._loops):
        assert time.monotonic() < deadline
        time.sleep(0.01)
    again = aio.shim.heartbeat()
    assert all(isinstance(lag, int) and 0 <= lag < 5000 for lag, _, _ in again)


def test_submit_before_start_loops(shim):
    with pytest.raises(RuntimeError, match=r"start_loops\(\) was not called"):
        shim.submit_async(1, "t", [], {}, 1.0)


def test_full_loop_queue_rejects_then_drains_everything(shim, monkeypatch, capfd):
    monkeypatch.setenv("NESKO_LOOP", "asyncio")
    done = Completions()
    shim.set_callback(done)
    assert shim.start_loops(1) == 1
    loop = shim._loops[0].loop
    assert isinstance(loop, asyncio.BaseEventLoop)

    # Wedge the loop the way a blocking call in a task body would.
    release = threading.Event()
    loop.call_soon_threadsafe(release.wait)
    time.sleep(0.05)
    try:
        for token in range(4096):
            shim.submit_async(token, "unknown", [], {}, 5.0)
        for token in (4096, 4097):
            with pytest.raises(shim.AsyncQueueFull) as info:
                shim.submit_async(token, "unknown", [], {}, 5.0)
            assert isinstance(info.value, RuntimeError)
            assert str(info.value) == (
                "nesko: async loop 0 submission queue is full (cap=4096); rejecting so "
                "the task can be retried instead of queued forever"
            )
        err = capfd.readouterr().err
        assert err.count("nesko: async loop 0 queue hit its cap of 4096 pending submissions;") == 1

        first = shim.heartbeat()
        stamp = shim._loops[0].hb_sent
        time.sleep(0.05)
        second = shim.heartbeat()
        assert shim._loops[0].hb_sent == stamp  # no second stamp queued
        assert second[0][0] >= first[0][0] + 40
        assert second[0][1] == 4096 and second[0][2] == 0
    finally:
        release.set()

    done.wait(*range(4096))
    assert all(o["error"]["type"] == "UnregisteredTask" for o in done.outcomes.values())
    assert len(done.outcomes) == 4096
    # Accepting again once drained.
    shim.submit_async(5000, "unknown", [], {}, 5.0)
    done.wait(5000)


@pytest.mark.parametrize(
    "value, impl",
    [(" UVLOOP ", "uvloop"), ("", "uvloop"), ("asyncio", "asyncio"), ("AsyncIO", "asyncio")],
)
def test_loop_implementation_choice(shim, monkeypatch, capfd, value, impl):
    monkeypatch.setenv("NESKO_LOOP", value)
    assert shim.start_loops(0) == 1
    assert "nesko: 1 asyncio loop(s), impl=%s\n" % impl in capfd.readouterr().err
    assert (type(shim._loops[0].loop).__module__.startswith("uvloop")) == (impl == "uvloop")
    assert [t.name for t in threading.enumerate()].count("nesko-aio-0") >= 1


@pytest.mark.parametrize(
    "value, message",
    [
        ("trio", "NESKO_LOOP must be 'uvloop', 'asyncio' or unset, got 'trio'"),
        ("uvloop", "NESKO_LOOP=uvloop but uvloop is not importable in this environment; "
                   "install it or unset NESKO_LOOP"),
    ],
)
def test_loop_choice_errors(shim, monkeypatch, value, message):
    monkeypatch.setenv("NESKO_LOOP", value)
    monkeypatch.setitem(sys.modules, "uvloop", None)
    with pytest.raises(RuntimeError) as info:
        shim.start_loops(1)
    assert str(info.value) == message
    assert shim._loops == []


def test_stock_loop_when_uvloop_is_missing(shim, monkeypatch, capfd):
    monkeypatch.delenv("NESKO_LOOP", raising=False)
    monkeypatch.setitem(sys.modules, "uvloop", None)
    assert shim.start_loops(1) == 1
    assert "impl=asyncio" in capfd.readouterr().err
