"""Worker startup and shutdown against a real redis-server."""
import os
import re
import signal
import time

import pytest

from conftest import ROOT

APP = "basic_app:app"


def test_sigterm_drains_cleanly_with_status_0(worker, redis):
    w = worker("-A", APP, "--redis-url", redis.url, "--stats-interval", "1")
    w.wait_for("nesko-worker starting: app=basic_app:app queues=[\"default\"] redis=" + redis.redacted_url)
    w.wait_for("nesko_worker::loops: stats: pid=")
    w.signal(signal.SIGTERM)
    assert w.wait() == 0
    w.wait_for("INFO nesko_worker: SIGTERM: stop fetching, draining")
    assert "INFO nesko_worker: drained cleanly" in w.out
    assert re.search(r"INFO nesko_worker: stats: pid=\d+ .* cpu_p99=\d+$", w.lines[-1]), w.lines[-1]
    # The consumer group exists on the queue stream.
    groups = redis.client.xinfo_groups("nesko:q:default")
    assert [g["name"] for g in groups] == ["nesko"]


def test_second_signal_forces_exit_130(worker, redis):
    w = worker("-A", APP, "--redis-url", redis.url)
    w.wait_for("clock anchored on redis TIME")
    w.wait_for("stats: pid=")
    w.signal(signal.SIGINT)
    w.wait_for("SIGINT: stop fetching, draining")
    w.signal(signal.SIGTERM)
    status = w.wait()
    # With nothing in flight the drain may win the race against the second
    # signal; either way the worker must not hang.
    assert status in (0, 130)
    if status == 130:
        assert "WARN nesko_worker: second signal: forced exit 130" in w.out


@pytest.mark.parametrize("url, message", [
    ("http://127.0.0.1/0", "bad redis url http://127.0.0.1/0: "),
    ("redis://user:secret@127.0.0.1:1/0", "cannot connect to redis at redis://***@127.0.0.1:1/0: "),
    # A password with an unencoded "/": the URL cannot be split, and no piece
    # of the password may reach the start-up line or the error.
    ("redis://user:sec/ret-secret@127.0.0.1:1/0",
     "bad redis url redis://***@127.0.0.1:1/0: cannot tell the user information"),
])
def test_redis_url_failures_exit_1(worker, url, message):
    w = worker("-A", APP, "--redis-url", url, "--redis-timeout", "2")
    assert w.wait() == 1
    line = w.wait_for(message)
    assert " ERROR nesko_worker: " in line
    assert "secret" not in w.out and "sec/" not in w.out and "ret-" not in w.out


def test_empty_env_url_is_used_over_the_apps(worker):
    w = worker("-A", APP, env={"NESKO_REDIS_URL": ""})
    assert w.wait() == 1
    w.wait_for("ERROR nesko_worker: bad redis url : ")


def test_env_url_beats_the_apps(worker, redis):
    w = worker("-A", APP, env={"NESKO_REDIS_URL": redis.url})
    w.wait_for("redis=" + redis.redacted_url)
    w.wait_for("stats: pid=")
    w.signal(signal.SIGTERM)
    assert w.wait() == 0


def test_wrong_type_key_where_a_stream_should_be(worker, redis):
    redis.client.set("nesko:q:default", "x")
    w = worker("-A", APP, "--redis-url", redis.url)
    assert w.wait() == 1
    line = w.wait_for("XGROUP CREATE failed: WRONGTYPE")
    assert "ERROR" in line


@pytest.mark.parametrize("override, status", [(None, 1), ("2", 1), (" TRUE ", 0)])
def test_cluster_is_refused_unless_overridden(worker, redis_proc, tmp_path, override, status):
    server = redis_proc("--cluster-enabled", "yes", "--cluster-config-file",
                        str(tmp_path / f"nodes-{os.getpid()}-{time.monotonic_ns()}.conf"))
    w = worker("-A", APP, "--redis-url", server.url,
               env={"NESKO_ALLOW_REDIS_CLUSTER": override})
    if status == 1:
        assert w.wait() == 1
        w.wait_for("runs in cluster mode (INFO cluster reports cluster_enabled:1), which nesko "
                   "does not support")
        w.wait_for("set NESKO_ALLOW_REDIS_CLUSTER=1 to start anyway")
    else:
        w.wait_for("runs in cluster mode and NESKO_ALLOW_REDIS_CLUSTER is set: starting anyway")
        # A cluster node with no slots refuses stream commands; the worker
        # either stops at group creation or runs: it never claims success it
        # did not have.
        time.sleep(0.5)
        if w.proc.poll() is None:
            w.signal(signal.SIGTERM)
        assert w.wait() in (0, 1)


def test_app_that_cannot_load(worker, redis):
    w = worker("-A", "no_such_module_anywhere:app", "--redis-url", redis.url)
    assert w.wait() == 1
    w.wait_for("ERROR nesko_worker: startup failed: failed to load app no_such_module_anywhere:app: "
               "ModuleNotFoundError")


def test_default_queue_is_checked_after_loading(worker, redis):
    w = worker("-A", "edge_app:bad_queue", "--redis-url", redis.url)
    assert w.wait() == 1
    w.wait_for('ERROR nesko_worker: invalid queue name "bad name" (must match [a-zA-Z0-9_.-]+)')


def test_timeout_warnings(worker, redis):
    w = worker("-A", "edge_app:timeouts", "--redis-url", redis.url, "--visibility-timeout", "10",
               "--drain-timeout", "5")
    w.wait_for("stats: pid=")
    w.signal(signal.SIGTERM)
    assert w.wait() == 0
    vis = w.find("visibility_timeout*1000")
    assert len(vis) == 1 and "task=edge_app.at_visibility timeout_ms=10000 visibility_timeout_s=10" in vis[0]
    drain = w.find("longer than --drain-timeout")
    # The longest task is reported, once; a task exactly at the drain timeout is not.
    assert len(drain) == 1 and "task=edge_app.at_visibility" in drain[0]


def test_drain_warning_names_the_first_of_tied_tasks(worker, redis):
    w = worker("-A", "edge_app:ties", "--redis-url", redis.url, "--drain-timeout", "1")
    w.wait_for("stats: pid=")
    w.signal(signal.SIGTERM)
    assert w.wait() == 0
    drain = w.find("longer than --drain-timeout")
    assert len(drain) == 1 and "task=a_task timeout_ms=9000 drain_timeout_s=1" in drain[0]


def test_no_tasks_warns_and_log_level_hides_info(worker, redis):
    w = worker("-A", "edge_app:empty", "--redis-url", redis.url, "--log-level", "warn")
    w.wait_for("WARN nesko_worker: app has no registered tasks")
    time.sleep(0.5)
    w.signal(signal.SIGTERM)
    assert w.wait() == 0
    assert not w.find(" INFO "), w.out


def test_runtime_threads_follow_the_override(worker, redis):
    w = worker("-A", APP, "--redis-url", redis.url, env={"NESKO_RUNTIME_THREADS": "3"})
    w.wait_for("stats: pid=")
    names = []
    for tid in os.listdir(f"/proc/{w.proc.pid}/task"):
        with open(f"/proc/{w.proc.pid}/task/{tid}/comm") as f:
            names.append(f.read().strip())
    w.signal(signal.SIGTERM)
    assert w.wait() == 0
    # Threads the runtime starts for itself (name lookups) inherit a name.
    assert {n for n in names if n.startswith("nesko-rt-")} == {"nesko-rt-0", "nesko-rt-1",
                                                                "nesko-rt-2"}
    assert "nesko-log" in names


def test_startup_notes(worker, redis):
    w = worker("-A", "edge_app:notes", "--redis-url", redis.url, "--io-threads", "4")
    w.wait_for("stats: pid=")
    w.signal(signal.SIGTERM)
    assert w.wait() == 0
    out = w.out
    assert ("WARN nesko_worker: task timeout_ms >= idemp_ttl*1000: an idempotency key can expire "
            "while this task is still running") in out
    idemp = w.find("idemp_ttl*1000")
    # Both tasks' 2000 ms reach the 2 s key TTL; each is named once.
    assert sorted(l.split(" task=")[1] for l in idemp) == [
        "crunch timeout_ms=2000 idemp_ttl_s=2", "short_key timeout_ms=2000 idemp_ttl_s=2"]
    assert 'INFO nesko_worker: queue TTLs active (§9.2, ms): {"default": 60000}' in out
    assert ("INFO nesko_worker: no sync (non-async) io tasks registered: sync pool started "
            "with 1 thread instead of 4") in out
    assert re.search(r"INFO nesko_worker: cpu tasks registered: pool of \d+ children starts on the "
                     r"first cpu task \(--eager-cpu warms it at boot instead\)", out)
    # Lazy: no cpu process before the first cpu task.
    assert "fork-server" not in out


def test_largest_time_options_still_run_tasks(worker, redis):
    # Extreme values are accepted and mean "practically forever", never a
    # negative duration that times everything out at once.
    import sys
    sys.path.insert(0, str(ROOT / "python"))
    import nesko

    big = "18446744073709551615"
    w = worker("-A", APP, "--redis-url", redis.url, "--redis-timeout", big,
               "--drain-timeout", big, "--stats-interval", big, "--ack-flush-ms", big,
               "--ack-batch", "1")
    w.wait_for("stats: pid=")
    client = nesko.Nesko(redis_url=redis.url)
    assert client.send_task("basic_app.add", [2, 3]).get(timeout=15) == 5
    w.signal(signal.SIGTERM)
    assert w.wait() == 0


@pytest.mark.parametrize("how", ["option", "environment"])
def test_json_log_lines_parse_and_carry_the_event(worker, redis, how):
    import json

    args = ["-A", APP, "--redis-url", redis.url, "--stats-interval", "1", "--procs", "2"]
    env = {}
    if how == "option":
        args += ["--log-format", "json"]
    else:
        env["NESKO_LOG_FORMAT"] = "json"
    w = worker(*args, env=env)
    # Both processes running (a process still starting does not drain).
    deadline = time.monotonic() + 30
    while len(set(re.findall(r"stats: pid=(\d+)", w.out))) < 2 and time.monotonic() < deadline:
        time.sleep(0.1)
    w.signal(signal.SIGTERM)
    assert w.wait() == 0, w.transcript()
    events = []
    for line in w.lines:
        event = json.loads(line)  # every line is one JSON object
        assert list(event)[:4] == ["ts", "level", "target", "msg"], line
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z", event["ts"]), line
        events.append(event)
    starting = [e for e in events if e["msg"].startswith("nesko-worker starting: app=basic_app:app")]
    assert len(starting) == 2, w.out  # one per worker process
    assert all(e["level"] == "INFO" and e["target"] == "nesko_worker" for e in starting)
    assert sum(1 for e in events if e["msg"] == "drained cleanly") == 2, w.out
