"""The metrics and health endpoint (--metrics-addr) of a lone worker and of a
supervisor with two worker processes: the counters against the tasks run,
the probes through the worker's states."""
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import ROOT

sys.path.insert(0, str(Path(__file__).resolve().parent / "apps"))

APP = "metrics_app:app"
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


@pytest.fixture
def app(redis):
    import metrics_app

    metrics_app.app.redis = redis.client.__class__.from_url(redis.url)
    return metrics_app


def parse(text):
    """{(name, frozenset of label pairs): value} of an exposition."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, line
        labels = frozenset(LABEL.findall(m.group(2) or ""))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


def value(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())))


def values(samples, name):
    return {labels: v for (n, labels), v in samples.items() if n == name}


def get(port, path, method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path)
        r = conn.getresponse()
        return r.status, r.read().decode()
    finally:
        conn.close()


def endpoint_port(w):
    line = w.wait_for("metrics and health endpoint ", timeout=30)
    return int(re.search(r"port=(\d+)", line).group(1))


def scrape(port):
    status, body = get(port, "/metrics")
    assert status == 200, body
    return body


def wait_until(check, timeout=20, every=0.2):
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(every)


def promtool_check(text):
    tool = shutil.which("promtool")
    if tool is None:
        return
    r = subprocess.run([tool, "check", "metrics"], input=text, capture_output=True, text=True)
    # Lint findings (naming advice) print but pass; format errors fail.
    assert r.returncode == 0 or "error while linting" not in r.stderr, r.stderr


def test_a_lone_worker_counts_what_it_ran(worker, redis, app):
    w = worker("-A", APP, "--redis-url", redis.url, "--metrics-addr", "127.0.0.1:0",
               env={"NESKO_REDIS_URL": redis.url})
    port = endpoint_port(w)
    handles = [app.add.delay(i, 1) for i in range(20)] + [app.async_add.delay(i, 2) for i in range(10)]
    assert [h.get(timeout=20) for h in handles] == [i + 1 for i in range(20)] + [i + 2 for i in range(10)]
    failing = app.fails.delay()
    app.app.send_task("metrics_app.no_such_task")
    wait_until(lambda: redis.client.xlen("nesko:dlq:default") == 2)

    def settled():
        s = parse(scrape(port))
        return s if value(s, "nesko_tasks_total", queue="default", task="metrics_app.fails", outcome="failed") else None

    s = settled() or wait_until(settled)
    counts = values(s, "nesko_tasks_total")
    assert counts == {
        frozenset({("queue", "default"), ("task", "metrics_app.add"), ("outcome", "ok")}): 20,
        frozenset({("queue", "default"), ("task", "metrics_app.async_add"), ("outcome", "ok")}): 10,
        frozenset({("queue", "default"), ("task", "metrics_app.fails"), ("outcome", "retried")}): 1,
        frozenset({("queue", "default"), ("task", "metrics_app.fails"), ("outcome", "failed")}): 1,
        frozenset({("queue", "default"), ("task", "(unregistered)"), ("outcome", "dead_lettered")}): 1,
    }, counts
    assert failing.id  # the handle is not waited on: the task never succeeds
    assert value(s, "nesko_task_run_seconds_count", lane="sync") == 22
    assert value(s, "nesko_task_run_seconds_count", lane="async") == 10
    assert value(s, "nesko_task_run_seconds_bucket", lane="sync", le="+Inf") == 22
    # Every run started after a wait in the queue: 32 runs, one entry never ran.
    assert value(s, "nesko_queue_wait_seconds_count", queue="default") == 32
    # The queue figures are read from Redis every second.
    queue_gauges = ("nesko_queue_stream_length", "nesko_queue_pending", "nesko_queue_lag",
                    "nesko_queue_oldest_waiting_seconds")
    wait_until(lambda: (lambda q: all(value(q, g, queue="default") == 0 for g in queue_gauges))(parse(scrape(port))))
    assert value(s, "nesko_redis_connected", connection="fetch") == 1
    assert value(s, "nesko_live") == 1 and value(s, "nesko_ready") == 1
    assert value(s, "process_resident_memory_bytes") > 10_000_000
    [(info, one)] = values(s, "nesko_build_info").items()
    assert one == 1 and ("version", __import__("nesko").__version__) in info
    promtool_check(scrape(port))

    # Counters only grow; HEAD has no body; anything else is refused.
    assert get(port, "/metrics", "HEAD") == (200, "")
    assert get(port, "/metrics", "POST")[0] == 405
    assert get(port, "/nothing")[0] == 404


def blackhole():
    """A listening socket that accepts and never answers: a Redis that hangs."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    held = []
    stop = threading.Event()

    def accept():
        srv.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(srv.accept()[0])
            except OSError:
                pass

    t = threading.Thread(target=accept, daemon=True)
    t.start()

    def close():
        stop.set()
        t.join()
        for c in held:
            c.close()
        srv.close()

    return srv.getsockname()[1], close


def test_probes_follow_the_worker_through_its_states(worker, redis, app):
    # starting: Redis does not answer the first connection yet.
    port_hole, close = blackhole()
    try:
        w = worker("-A", APP, "--redis-url", f"redis://127.0.0.1:{port_hole}/0", "--redis-timeout", "4",
                   "--metrics-addr", "127.0.0.1:0")
        port = endpoint_port(w)
        assert get(port, "/livez") == (200, "live\n")
        status, body = get(port, "/readyz")
        assert status == 503 and body.startswith("starting: "), body
        assert w.wait() == 1
    finally:
        close()

    # ready
    w = worker("-A", APP, "--redis-url", redis.url, "--redis-timeout", "1", "--metrics-addr", "127.0.0.1:0",
               env={"NESKO_REDIS_URL": redis.url})
    port = endpoint_port(w)
    wait_until(lambda: get(port, "/readyz") == (200, "ready\n"))
    assert get(port, "/livez") == (200, "live\n")

    # Redis down (stopped, so every command times out) for longer than the
    # fetch loop's allowance: not ready, still live.
    os.kill(redis.pid, signal.SIGSTOP)
    try:
        status, body = wait_until(lambda: (lambda r: r if r[0] == 503 else None)(get(port, "/readyz")))
        assert body == "redis unreachable: reconnecting\n", body
        deadline = time.monotonic() + 16  # 4 x 1 s + 10 s, and a margin
        while time.monotonic() < deadline:
            assert get(port, "/livez") == (200, "live\n")
            time.sleep(1)
        assert parse(scrape(port))[("nesko_ready", frozenset())] == 0
    finally:
        os.kill(redis.pid, signal.SIGCONT)
    wait_until(lambda: get(port, "/readyz") == (200, "ready\n"), timeout=30)

    # draining: a task holds the drain open.
    held = app.sleeper.delay(3)
    wait_until(lambda: parse(scrape(port)).get(("nesko_tasks_in_flight", frozenset({("lane", "io")}))) == 1)
    w.signal(signal.SIGTERM)
    status, body = wait_until(lambda: (lambda r: r if r[0] == 503 else None)(get(port, "/readyz")))
    assert body == "draining: not fetching new tasks\n"
    assert get(port, "/livez") == (200, "live\n")
    assert held.get(timeout=10) == 3
    assert w.wait() == 0


def hooks_built(worker_bin):
    cache = Path(worker_bin).resolve().parents[1] / "CMakeCache.txt"
    return cache.exists() and "NESKO_TEST_HOOKS:BOOL=ON" in cache.read_text()


def test_a_stalled_fetch_loop_turns_livez_red(worker, worker_bin, redis, app):
    if not hooks_built(worker_bin):
        pytest.skip("the worker was built without -DNESKO_TEST_HOOKS=ON")
    w = worker("-A", APP, "--redis-url", redis.url, "--redis-timeout", "1", "--metrics-addr", "127.0.0.1:0",
               env={"NESKO_REDIS_URL": redis.url, "NESKO_TEST_STALL_FETCH_AFTER": "1"})
    port = endpoint_port(w)
    w.wait_for("test hook: fetch loop stalled")
    assert get(port, "/livez") == (200, "live\n")
    # The process, its runtime and Redis are all fine; only fetching stopped.
    status, body = wait_until(lambda: (lambda r: r if r[0] == 503 else None)(get(port, "/livez")), timeout=30)
    assert body.startswith("not live: the fetch loop made no progress for "), body
    status, body = get(port, "/readyz")
    assert status == 503 and body.startswith("not live: the fetch loop"), body
    assert parse(scrape(port))[("nesko_live", frozenset())] == 0


def test_a_supervisor_serves_the_sum_that_never_goes_back(worker, redis, app):
    w = worker("-A", APP, "--redis-url", redis.url, "--procs", "2", "--metrics-addr", "127.0.0.1:0",
               env={"NESKO_REDIS_URL": redis.url})
    port = endpoint_port(w)
    pids = []
    for i in range(2):
        line = w.wait_for(f"worker proc {i}/2 started (pid ")
        pids.append(int(re.search(r"\(pid (\d+)\)", line).group(1)))
    wait_until(lambda: get(port, "/readyz") == (200, "ready\n"), timeout=60)

    def ok_count():
        return value(parse(scrape(port)), "nesko_tasks_total", queue="default", task="metrics_app.add",
                     outcome="ok") or 0

    handles = [app.add.delay(i, 1) for i in range(40)]
    assert [h.get(timeout=20) for h in handles] == [i + 1 for i in range(40)]
    wait_until(lambda: ok_count() == 40)
    s = parse(scrape(port))
    assert {dict(labels)["pid"] for labels in values(s, "process_resident_memory_bytes")} == {str(p) for p in pids}
    assert value(s, "nesko_worker_processes") == 2
    assert value(s, "nesko_worker_restarts_total") == 0

    # A worker process dies after its counts reached the supervisor: its
    # share stays in the sum through the restart.
    os.kill(pids[0], signal.SIGKILL)
    seen = []
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not w.find("worker proc 0 restarted (pid "):
        seen.append(ok_count())
        time.sleep(0.1)
    w.wait_for("worker proc 0 restarted (pid ")
    assert all(v == 40 for v in seen), seen
    wait_until(lambda: get(port, "/readyz") == (200, "ready\n"), timeout=60)
    handles = [app.add.delay(i, 1) for i in range(20)]
    assert [h.get(timeout=20) for h in handles] == [i + 1 for i in range(20)]
    wait_until(lambda: ok_count() == 60)
    s = parse(scrape(port))
    assert value(s, "nesko_worker_restarts_total") == 1
    assert str(pids[0]) not in {dict(labels)["pid"] for labels in values(s, "process_resident_memory_bytes")}
    assert value(s, "nesko_task_run_seconds_count", lane="sync") == 60
    assert get(port, "/livez") == (200, "live\n")
    promtool_check(scrape(port))

    # A stopped worker process stops reporting: the command is not live.
    os.kill(pids[1], signal.SIGSTOP)
    try:
        status, body = wait_until(lambda: (lambda r: r if r[0] == 503 else None)(get(port, "/livez")))
        assert body.startswith(f"not live: worker process {pids[1]} sent no report for "), body
    finally:
        os.kill(pids[1], signal.SIGCONT)
    wait_until(lambda: get(port, "/livez") == (200, "live\n"))
    w.signal(signal.SIGTERM)
    assert w.wait() == 0, w.out
