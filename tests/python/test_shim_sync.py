"""run_sync: outcomes, hooks, task context and the soft time limit."""

import threading
import time

import pytest

import nesko
from nesko import current_task

META = ("0123456789abcdef0123456789abcdef", 1, 4, "main")


def _spin(seconds):
    """Busy in short sleeps, so an asynchronous exception lands promptly."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(0.005)
    return "finished"


class Retry(Exception):
    """Not the package's class: the shim matches on the class name."""


class RetryNoCountdown(Exception):
    pass


RetryNoCountdown.__name__ = "Retry"


def _raise(exc):
    def body():
        raise exc

    return body


def _retry_with(countdown):
    exc = Retry("again")
    exc.countdown = countdown
    return _raise(exc)


@pytest.fixture
def app():
    return nesko.Nesko()


@pytest.fixture
def load(shim, install_app):
    def do(app):
        shim.load_app(install_app(app))
        return shim

    return do


@pytest.mark.parametrize(
    "body, args, expected",
    [
        (lambda a, b=0: {"sum": a + b}, ([1], {"b": 2}), {"ok": True, "result": {"sum": 3}}),
        (lambda: None, ([], {}), {"ok": True, "result": None}),
        (_raise(nesko.Retry("later", countdown=5)), ([], {}), {"ok": False, "retry": True, "countdown": 5.0}),
        (_raise(nesko.Retry()), ([], {}), {"ok": False, "retry": True, "countdown": None}),
        (_retry_with("2.5"), ([], {}), {"ok": False, "retry": True, "countdown": 2.5}),
        (_retry_with("soon"), ([], {}), {"ok": False, "retry": True, "countdown": None}),
        (_raise(RetryNoCountdown("no countdown")), ([], {}), {"ok": False, "retryable": True}),
        (_raise(ValueError("bad value")), ([], {}), {"ok": False, "retryable": True}),
        (_raise(KeyboardInterrupt()), ([], {}), {"ok": False, "retryable": True}),
    ],
)
def test_outcome_shapes(app, load, body, args, expected):
    app.task(name="t")(body)
    out = load(app).run_sync("t", args[0], args[1], None, None)
    error = out.pop("error", None)
    assert out == expected
    if not expected["ok"]:
        assert error["origin"] == "task"
        assert error["traceback"].startswith("Traceback (most recent call last):")
        assert error["type"] in ("Retry", "ValueError", "KeyboardInterrupt")
        assert error["type"] in error["traceback"]


def test_error_dict_fields(app, load):
    app.task(name="t")(_raise(ValueError("bad value")))
    out = load(app).run_sync("t", [], {}, None, None)
    assert out["error"]["type"] == "ValueError"
    assert out["error"]["message"] == "bad value"
    assert out["error"]["traceback"].endswith("ValueError: bad value\n")


def test_traceback_keeps_its_last_8192_characters(app, load):
    app.task(name="t")(_raise(ValueError("x" * 20000 + "END")))
    tb = load(app).run_sync("t", [], {}, None, None)["error"]["traceback"]
    assert len(tb) == 8192
    assert tb.endswith("xEND\n")


def test_unregistered_task(shim):
    assert shim.run_sync("nope", [], {}, None, None) == {
        "ok": False,
        "retryable": False,
        "error": {"type": "UnregisteredTask", "message": "unknown task nope", "traceback": "", "origin": "worker"},
    }


def test_hooks_order_context_and_a_raising_hook(app, load, capfd):
    seen = []

    def broken():
        raise RuntimeError("hook broke")

    app.before_task(lambda: seen.append(("before", current_task())))
    app.before_task(broken)
    app.after_task(lambda: seen.append(("after", current_task())))

    @app.task(name="t")
    def body():
        seen.append(("body", current_task()))
        raise ValueError("body broke")

    shim = load(app)
    # Registered after loading: still honoured, the lists are shared.
    app.after_task(lambda: seen.append(("late", None)))

    out = shim.run_sync("t", [], {}, None, META)
    assert out["error"]["type"] == "ValueError"
    ctx = nesko.TaskContext(META[0], "t", 1, 4, "main")
    assert seen == [("before", ctx), ("body", ctx), ("after", ctx), ("late", None)]
    assert current_task() is None
    err = capfd.readouterr().err
    assert "nesko-worker: before_task hook %r raised (ignored):" % (broken,) in err
    assert "RuntimeError: hook broke" in err


def test_no_meta_means_no_context(app, load):
    app.task(name="t")(lambda: current_task())
    assert load(app).run_sync("t", [], {}, None, None) == {"ok": True, "result": None}


def test_soft_limit_interrupts_the_task(app, load):
    app.task(name="t")(_spin)
    out = load(app).run_sync("t", [3.0], {}, 100, META)
    assert out["ok"] is False and out["retryable"] is True
    assert out["error"]["type"] == "SoftTimeLimitExceeded"
    assert out["error"]["origin"] == "task"


def test_task_can_catch_the_soft_limit_and_clean_up(app, load):
    @app.task(name="t")
    def body():
        try:
            _spin(3.0)
        except nesko.SoftTimeLimitExceeded:
            return "cleaned up"

    assert load(app).run_sync("t", [], {}, 100, None) == {"ok": True, "result": "cleaned up"}


@pytest.mark.parametrize("next_soft_ms", [None, 0, 5000])
def test_late_deadline_does_not_hit_the_next_task(app, load, next_soft_ms):
    app.task(name="quick")(lambda: "quick")
    app.task(name="slow")(_spin)
    shim = load(app)

    assert shim.run_sync("quick", [], {}, 100, None) == {"ok": True, "result": "quick"}
    # The quick task's deadline passes while the slow one runs on this thread.
    assert shim.run_sync("slow", [0.4], {}, next_soft_ms, None) == {"ok": True, "result": "finished"}


def test_hook_time_is_not_charged_to_the_soft_limit(app, load, capfd):
    app.before_task(lambda: _spin(0.3))
    app.after_task(lambda: _spin(0.3))
    app.task(name="t")(lambda: "done")
    assert load(app).run_sync("t", [], {}, 100, None) == {"ok": True, "result": "done"}
    assert "raised" not in capfd.readouterr().err


def test_soft_limit_hits_only_its_own_thread(app, load):
    app.task(name="t")(_spin)
    shim = load(app)
    results = {}

    def run(key, soft):
        results[key] = shim.run_sync("t", [0.6], {}, soft, None)

    threads = [threading.Thread(target=run, args=(k, s)) for k, s in (("limited", 100), ("free", None))]
    for t in threads:
        t.start()
    main_result = _spin(0.6)
    for t in threads:
        t.join()
    assert results["limited"]["error"]["type"] == "SoftTimeLimitExceeded"
    assert results["free"] == {"ok": True, "result": "finished"}
    assert main_result == "finished"


@pytest.mark.parametrize("huge_ms", [9_300_000_000_000, 2**64 - 1])
def test_a_huge_soft_limit_leaves_the_next_ones_working(app, load, huge_ms):
    # Far past what a timed wait accepts: the watchdog serving every soft
    # limit of the process must outlive it.
    app.task(name="quick")(lambda: "quick")
    app.task(name="t")(_spin)
    shim = load(app)
    assert shim.run_sync("quick", [], {}, huge_ms, None) == {"ok": True, "result": "quick"}
    time.sleep(0.1)  # the watchdog now waits on the huge deadline
    out = shim.run_sync("t", [3.0], {}, 100, META)
    assert out["error"]["type"] == "SoftTimeLimitExceeded"


@pytest.mark.parametrize("soft", [None, 0])
def test_no_soft_limit_arms_nothing(app, load, soft):
    app.task(name="t")(lambda: 1)
    shim = load(app)
    assert shim.run_sync("t", [], {}, soft, None) == {"ok": True, "result": 1}
    assert shim._thread_gen == {}
    assert shim._watchdog_heap == []
    assert shim._watchdog_started is False


def test_stale_deadlines_are_pruned_and_live_ones_kept(app, load):
    app.task(name="t")(lambda: 1)
    shim = load(app)
    shim._PRUNE_MIN = shim._prune_at = 8
    for _ in range(20):
        shim.run_sync("t", [], {}, 60000, None)
    # Every finished task's entry is stale; at most the entries pushed since
    # the last prune remain.
    assert len(shim._watchdog_heap) < 8
    # A live entry (another thread's running task) survives a prune.
    shim._thread_gen[12345] = 3
    shim._arm_soft(12345, 3, 60000)
    for _ in range(20):
        shim.run_sync("t", [], {}, 60000, None)
    assert (12345, 3) in [(tid, gen) for _, tid, gen in shim._watchdog_heap]
