"""The io task path end to end: the real binary, a real redis-server, the
real nesko package."""
import json
import os
import re
import signal
import sys
import time
import uuid
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "apps"))

APP = "tasks_app:app"


@pytest.fixture
def app(redis):
    import tasks_app

    os.environ["NESKO_REDIS_URL"] = redis.url
    tasks_app.app.redis = redis.client.__class__.from_url(redis.url)
    return tasks_app


def start(worker, redis, *extra, queues="default"):
    w = worker("-A", APP, "--redis-url", redis.url, "-Q", queues, *extra,
               env={"NESKO_REDIS_URL": redis.url})
    w.wait_for("stats: pid=")
    return w


def stop(w, expect=0):
    w.signal(signal.SIGTERM)
    assert w.wait() == expect, w.out


def record(redis, task_id, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        raw = redis.client.get("nesko:result:" + task_id)
        if raw is not None:
            return json.loads(raw)
        time.sleep(0.02)
    raise AssertionError("no result record for " + task_id)


def dlq(redis, queue="default"):
    return [fields for _, fields in redis.client.xrange("nesko:dlq:" + queue)]


def wait_until(check, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("condition not met in time")


def nothing_pending(redis, queue="default"):
    return redis.client.xpending("nesko:q:" + queue, "nesko")["pending"] == 0


def test_sync_and_async_results(worker, redis, app):
    w = start(worker, redis)
    handles = app.app.send_many([app.add.s(i, 1) for i in range(50)]
                                + [app.async_add.s(i, 2) for i in range(50)])
    values = [h.get(timeout=20) for h in handles]
    assert values == [i + 1 for i in range(50)] + [i + 2 for i in range(50)]
    rec = record(redis, handles[0].id)
    assert list(rec) == ["status", "result", "error", "finished_at"]
    assert rec["status"] == "success" and rec["error"] is None
    wait_until(lambda: nothing_pending(redis))
    assert redis.client.xlen("nesko:q:default") == 0  # acknowledged entries are deleted
    stop(w)
    assert "ok=100" in w.lines[-1]


def test_store_result_false_acks_without_a_record(worker, redis, app):
    w = start(worker, redis)
    h = app.quiet.delay("q1")
    wait_until(lambda: redis.client.llen("attempts:q1") == 1)
    wait_until(lambda: nothing_pending(redis) and redis.client.xlen("nesko:q:default") == 0)
    assert redis.client.get("nesko:result:" + h.id) is None
    stop(w)


def test_malformed_and_unregistered_entries_are_dead_lettered(worker, redis, app):
    w = start(worker, redis)
    c = redis.client
    c.xadd("nesko:q:default", {"x": "no e field"})
    c.xadd("nesko:q:default", {"e": "{not json"})
    good_id = uuid.uuid4().hex
    c.xadd("nesko:q:default", {"e": json.dumps({"id": good_id, "task": "no.such.task"})})
    wait_until(lambda: len(dlq(redis)) == 3)
    records = dlq(redis)
    assert [r["reason"] for r in records] == ["malformed", "malformed", "unregistered"]
    assert records[0]["e"] == "" and records[1]["e"] == "{not json"
    assert all(r["error"] == "" for r in records)
    rec = record(redis, good_id)
    assert rec["status"] == "failure" and rec["error"]["type"] == "UnregisteredTask"
    wait_until(lambda: nothing_pending(redis))
    assert "dead lettered" not in w.out  # warnings name the check, not a crash
    stop(w)


def test_hostile_entries_among_normal_tasks_cost_them_nothing(worker, redis, app):
    # Whatever a writer of the stream puts in it ends in its own terminal
    # record; the normal tasks around it all complete and the worker stays up.
    c = redis.client
    key = "nesko:q:default"
    normal = [app.add.s(i, i) for i in range(25)]

    def envelope(task, args):
        tid = uuid.uuid4().hex
        return tid, json.dumps({"v": 1, "id": tid, "task": task, "args": args, "kwargs": {},
                                "timeout_ms": 30000})

    deep_id, deep = envelope("tasks_app.add", [json.loads("[" * 200 + "]" * 200), 1])
    wide_id, wide = envelope("tasks_app.add", [list(range(100_000)), 1])
    _, oversize = envelope("tasks_app.add", ["x" * 1_100_000, 1])
    handles = app.app.send_many(normal[:10])
    c.xadd(key, {"e": deep})
    c.xadd(key, {"e": wide})
    c.xadd(key, {"e": oversize})
    c.xadd(key, {"x": "no e field"})
    c.xadd(key, {"e": b"\xff\xfe not utf-8"})
    c.xadd(key, {"e": "[" * 100_000})
    not_json = app.not_json.delay()
    handles += app.app.send_many(normal[10:])
    w = start(worker, redis)
    assert [h.get(timeout=30) for h in handles] == [2 * i for i in range(25)]
    for tid, kind in ((wide_id, "TypeError"), (not_json.id, "SerializationError")):
        rec = record(redis, tid)
        assert rec["status"] == "failure" and rec["error"]["type"] == kind, rec
    wait_until(lambda: nothing_pending(redis))
    reasons = sorted(r["reason"] for r in dlq(redis))
    # Nested past the parser's limit, oversize, no "e", not UTF-8, not JSON.
    assert reasons.count("malformed") == 5, reasons
    assert any(r["e"] == deep for r in dlq(redis))
    assert w.proc.poll() is None
    stop(w)


def test_a_retry_near_the_size_limit_still_runs(worker, redis, app):
    # The worker writes a retry with every member, a few hundred bytes more
    # than a minimal envelope just under --max-envelope-bytes: it must run.
    c = redis.client
    tid = uuid.uuid4().hex
    text = json.dumps({"id": tid, "task": "tasks_app.retry_countdown", "args": ["k" + "x" * 1900]})
    c.xadd("nesko:q:default", {"e": text})
    w = start(worker, redis, "--max-envelope-bytes", str(len(text) + 20))
    rec = record(redis, tid)
    assert rec["status"] == "success" and rec["result"] == "done", rec
    assert len(c.lrange("attempts:k" + "x" * 1900, 0, -1)) == 2
    assert "exceeds max size" not in w.out
    stop(w)


def vm_hwm_kb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM")


@pytest.mark.parametrize("path", ["fetch", "recovery"])
def test_huge_and_wide_entries_are_cut_on_arrival(worker, redis, app, path):
    # Entries far over --max-envelope-bytes (32 MB values, twenty thousand
    # fields) are never read whole: the worker keeps a head, dead-letters
    # them "malformed", its memory stays near its idle size, and the tasks
    # beside them in the same read complete. Through recovery too: a dead
    # consumer read them all first.
    c = redis.client
    key = "nesko:q:default"
    c.xgroup_create(key, "nesko", id="0", mkstream=True)
    normal = [app.add.s(i, i) for i in range(10)]
    handles = app.app.send_many(normal[:5])
    huge = '{"id":"' + "a" * 32 + '","pad":"' + "x" * (32 << 20) + '"}'
    for _ in range(3):
        c.xadd(key, {"e": huge})
    wide = {"e": "{}"}
    wide.update({f"f{i}": "v" for i in range(20_000)})
    c.xadd(key, wide)
    handles += app.app.send_many(normal[5:])
    if path == "recovery":
        # Long idle, so the normal tasks' own time-outs do not hold them back.
        for _, entries in c.xreadgroup("nesko", "dead:1", {key: ">"}):
            for entry_id, _ in entries:
                c.execute_command("XCLAIM", key, "nesko", "dead:1", 0, entry_id, "IDLE", 600000,
                                  "JUSTID")
        w = start(worker, redis, "--visibility-timeout", "1", "--redis-timeout", "1")
    else:
        w = start(worker, redis)
    idle_kb = vm_hwm_kb(w.proc.pid)
    assert [h.get(timeout=30) for h in handles] == [2 * i for i in range(10)]
    wait_until(lambda: len(dlq(redis)) == 4)
    wait_until(lambda: nothing_pending(redis))
    dead = dlq(redis)
    assert [d["reason"] for d in dead] == ["malformed"] * 4
    assert all(len(d["e"]) <= 4096 for d in dead)
    assert sum(d["e"].startswith('{"id":"' + "a" * 32) for d in dead) == 3
    # One 32 MB value read whole would be 32 MB; three of them in one read, 96.
    assert vm_hwm_kb(w.proc.pid) - idle_kb < 24 * 1024, (idle_kb, vm_hwm_kb(w.proc.pid))
    assert "redis connection dropped" not in w.out and "protocol error" not in w.out
    assert w.out.count("envelope exceeds max size -> DLQ") == 4
    assert w.proc.poll() is None
    stop(w)


def test_non_json_result_is_not_retryable(worker, redis, app):
    w = start(worker, redis)
    h = app.not_json.delay()
    rec = record(redis, h.id)
    assert rec["status"] == "failure"
    assert rec["error"]["type"] == "SerializationError"
    assert rec["error"]["message"].endswith("Object of type set is not JSON serializable")
    [dead] = wait_until(lambda: dlq(redis))
    assert dead["reason"] == "not_retryable"
    assert json.loads(dead["error"])["type"] == "SerializationError"
    stop(w)


def test_retries_with_backoff_then_max_retries(worker, redis, app):
    w = start(worker, redis)
    h = app.always_fails.delay("k")
    rec = record(redis, h.id, timeout=20)
    assert rec["status"] == "failure" and rec["error"]["type"] == "ValueError"
    attempts = [int(t) for t in redis.client.lrange("attempts:k", 0, -1)]
    assert len(attempts) == 3  # max_retries=2: the first run and two retries
    gaps = [b - a for a, b in zip(attempts, attempts[1:])]
    assert gaps[0] >= 100 and gaps[1] >= 200, gaps  # 100 ms, then 200 ms, no jitter
    [dead] = dlq(redis)
    assert dead["reason"] == "max_retries"
    assert json.loads(dead["e"])["retries"] == 2
    stop(w)


def test_retry_with_countdown(worker, redis, app):
    w = start(worker, redis)
    h = app.retry_countdown.delay("c")
    assert h.get(timeout=20) == "done"
    attempts = [int(t) for t in redis.client.lrange("attempts:c", 0, -1)]
    assert len(attempts) == 2 and attempts[1] - attempts[0] >= 300
    stop(w)


def test_expiry_by_expires_at_and_by_queue_ttl(worker, redis, app):
    expired = app.app.send_task("tasks_app.add", args=(1, 2), expires=0.01)
    time.sleep(0.1)
    ttl = app.app.send_task("tasks_app.add", args=(1, 2), queue="ttl")
    time.sleep(0.4)
    w = start(worker, redis, queues="default,ttl")
    for h in (expired, ttl):
        rec = record(redis, h.id)
        assert rec["status"] == "expired" and rec["error"]["type"] == "Expired"
        assert list(rec) == ["error", "finished_at", "result", "status"]
    assert [r["reason"] for r in dlq(redis)] == ["expired"]
    assert [r["reason"] for r in dlq(redis, "ttl")] == ["expired"]
    stop(w)


def test_idempotency_duplicate(worker, redis, app):
    first = app.app.send_task("tasks_app.add", args=(1, 1), idempotency_key="order-7")
    second = app.app.send_task("tasks_app.add", args=(2, 2), idempotency_key="order-7")
    w = start(worker, redis)
    # Both arrive in one fetch and race for the key: exactly one runs, the
    # other is finished as a duplicate naming the winner.
    records = {h.id: record(redis, h.id) for h in (first, second)}
    ran = [i for i, r in records.items() if r["status"] == "success"]
    dup = [i for i, r in records.items() if r["status"] == "duplicate"]
    assert len(ran) == 1 and len(dup) == 1, records
    rec = records[dup[0]]
    assert rec == {"claimant_id": ran[0], "error": None, "finished_at": rec["finished_at"],
                   "result": None, "status": "duplicate"}
    stop(w)
    assert "duplicate=1" in w.lines[-1]


def test_a_foreign_idempotency_holder_is_not_copied_into_the_record(worker, redis, app):
    # Only workers should write these keys, but any client of the Redis can:
    # a holder that is not a task id is unknown, not something to copy.
    from nesko import _records

    redis.client.set(_records.idempotency_key("order-8"), b"\x01" * 1_000_000)
    dup = app.app.send_task("tasks_app.add", args=(1, 1), idempotency_key="order-8")
    others = [app.add.delay(i, 1) for i in range(5)]
    w = start(worker, redis)
    rec = record(redis, dup.id)
    assert rec == {"claimant_id": None, "error": None, "finished_at": rec["finished_at"],
                   "result": None, "status": "duplicate"}
    assert [h.get(timeout=15) for h in others] == [i + 1 for i in range(5)]
    stop(w)


def test_sync_hard_limit_abandons_the_thread(worker, redis, app):
    w = start(worker, redis, "--stats-interval", "1")
    live = int(re.search(r" sync_live=(\d+) ", w.wait_for(" sync_live=")).group(1))
    h = app.sync_sleeper.delay(1.5)
    rec = record(redis, h.id)
    assert rec["error"]["type"] == "TimeLimitExceeded"
    assert rec["error"]["message"] == "hard timeout after 300ms (thread abandoned)"
    w.wait_for("hard timeout after 300ms on sync thread task; abandoning thread result")
    # The stats line counts the abandoned thread and its replacement.
    line = w.wait_lines(" sync_abandoned=1 ", timeout=15)[0]
    assert f" sync_live={live + 1} " in line
    # The pool keeps serving after an abandonment.
    assert app.add.delay(2, 3).get(timeout=15) == 5
    stop(w)


@pytest.mark.parametrize("task", ["soft_limited", "async_soft"])
def test_soft_limits(worker, redis, app, task):
    w = start(worker, redis)
    h = app.app.send_task("tasks_app." + task)
    assert h.get(timeout=15) == "soft"
    stop(w)


def test_async_hard_limit(worker, redis, app):
    w = start(worker, redis)
    h = app.async_sleeper.delay(3)
    rec = record(redis, h.id)
    assert rec["error"]["type"] == "TimeLimitExceeded"
    stop(w)


def test_crash_recovery_after_sigkill(worker, redis, app):
    first = start(worker, redis, "--visibility-timeout", "1", "--redis-timeout", "1")
    h = app.slow.delay("crash", 1.0)
    wait_until(lambda: redis.client.llen("attempts:crash") == 1)
    first.proc.kill()
    first.wait()
    second = start(worker, redis, "--visibility-timeout", "1", "--redis-timeout", "1")
    assert h.get(timeout=30) == "crash"
    second.wait_for("claimed pending entry; re-executing")
    assert redis.client.llen("attempts:crash") == 2
    wait_until(lambda: nothing_pending(redis))
    stop(second)


def test_entries_waiting_in_a_live_worker_are_not_taken_by_a_peer(worker, redis, app):
    # One io thread for two io slots: the second task waits about 5.5 s for
    # the thread and then runs 5.5 s, pending about 11 s in all -- past the
    # 10 s a peer needs to see it idle (6 s limit + 2 s + 2 s). The worker
    # holding it keeps it from looking idle, so the peer leaves it alone.
    args = ("--visibility-timeout", "1", "--redis-timeout", "1")
    a = start(worker, redis, *args, "--io-threads", "1", "--io-concurrency", "2")
    first, second = app.held.delay("held-1", 5.5), app.held.delay("held-2", 5.5)
    wait_until(lambda: redis.client.llen("attempts:held-1") == 1)
    wait_until(lambda: redis.client.xpending("nesko:q:default", "nesko")["pending"] == 2)
    b = start(worker, redis, *args)
    assert first.get(timeout=30) == "held-1"
    assert second.get(timeout=30) == "held-2"
    assert redis.client.llen("attempts:held-1") == 1
    assert redis.client.llen("attempts:held-2") == 1
    assert not b.find("claimed pending entry")
    # A worker that dies stops renewing: its entry is recovered by the peer.
    third = app.held.delay("held-3", 0.5)
    a.proc.kill()
    a.wait()
    # Killed before or after it fetched the entry: the peer runs it either way.
    assert third.get(timeout=40) == "held-3"
    wait_until(lambda: nothing_pending(redis))
    stop(b)


def test_a_result_larger_than_the_server_accepts_costs_its_batchmates_nothing(worker, redis_proc):
    # The server takes values up to 1 MB; one task returns 2 MB among twenty
    # small ones flushed in the same batches.
    import tasks_app

    server = redis_proc("--proto-max-bulk-len", "1mb")
    os.environ["NESKO_REDIS_URL"] = server.url
    tasks_app.app.redis = server.client.__class__.from_url(server.url)
    big = tasks_app.sized.delay(2 * 1024 * 1024)
    small = [tasks_app.sized.delay(i) for i in range(20)]
    w = start(worker, server, "--ack-flush-ms", "200")
    for i, h in enumerate(small):
        assert record(server, h.id)["result"] == "x" * i
    rec = record(server, big.id)
    assert rec["status"] == "failure"
    assert rec["error"]["type"] == "ResultTooLarge"
    assert "exceeds the" in rec["error"]["message"]
    letters = dlq(server)
    assert len(letters) == 1 and letters[0]["reason"] == "not_retryable"
    wait_until(lambda: nothing_pending(server))
    assert w.find("task result too large to store -> DLQ")
    assert not w.find("completion flush failed")
    stop(w)


def test_flushall_recreates_groups_and_resumes(worker, redis, app):
    w = start(worker, redis)
    assert app.add.delay(1, 1).get(timeout=15) == 2
    redis.client.flushall()
    w.wait_for("redis has no consumer group for this worker's queues")
    assert app.add.delay(2, 2).get(timeout=15) == 4
    stop(w)


@pytest.mark.parametrize("drain", ["0", "1"])  # 0: one look, then 88 at once
def test_drain_timeout_leaves_tasks_pending_88(worker, redis, app, drain):
    w = start(worker, redis, "--drain-timeout", drain)
    app.slow.delay("drain", 2.5)
    wait_until(lambda: redis.client.llen("attempts:drain") == 1)
    w.signal(signal.SIGTERM)
    assert w.wait() == 88
    assert "drain timeout: leaving 1 tasks pending for recovery (§4.4)" in w.out
    assert redis.client.xpending("nesko:q:default", "nesko")["pending"] == 1


def test_second_signal_while_running_exits_130(worker, redis, app):
    w = start(worker, redis)
    app.slow.delay("sig", 2.5)
    wait_until(lambda: redis.client.llen("attempts:sig") == 1)
    w.signal(signal.SIGINT)
    w.wait_for("SIGINT: stop fetching, draining")
    w.signal(signal.SIGTERM)
    assert w.wait() == 130
    assert "second signal: forced exit 130" in w.out


def test_volume_two_queues_two_workers_one_killed(worker, redis, app):
    args = ("--visibility-timeout", "1", "--redis-timeout", "1")
    a = start(worker, redis, *args, queues="default,other")
    b = start(worker, redis, *args, queues="default,other")
    sigs = [app.quick_add.s(i, i) for i in range(1500)] + [
        app.quick_add.s(i, 1).set(queue="other") for i in range(1500)]
    handles = []
    for chunk in range(0, len(sigs), 500):
        handles += app.app.send_many(sigs[chunk:chunk + 500])
    time.sleep(0.3)
    a.proc.kill()
    a.wait()
    for h in handles:
        record(redis, h.id, timeout=60)
    wait_until(lambda: nothing_pending(redis) and nothing_pending(redis, "other"), timeout=30)
    values = [h.get(timeout=5) for h in handles]
    assert values == [2 * i for i in range(1500)] + [i + 1 for i in range(1500)]
    assert dlq(redis) == [] and dlq(redis, "other") == []
    stop(b)


def test_redelivery_limit_dead_letters(worker, redis, app):
    # An entry another consumer took five times and never finished.
    c = redis.client
    task_id = uuid.uuid4().hex
    envelope = json.dumps({"id": task_id, "task": "tasks_app.quick_add", "args": [1, 2],
                           "max_retries": 3, "timeout_ms": 1000})
    c.xgroup_create("nesko:q:default", "nesko", id="0", mkstream=True)
    entry = c.xadd("nesko:q:default", {"e": envelope})
    c.xreadgroup("nesko", "ghost:1", {"nesko:q:default": ">"})
    c.execute_command("XCLAIM", "nesko:q:default", "nesko", "ghost:1", 0, entry,
                      "IDLE", 600000, "RETRYCOUNT", 5)
    w = start(worker, redis, "--visibility-timeout", "1", "--redis-timeout", "1")
    [dead] = wait_until(lambda: dlq(redis))
    assert dead["reason"] == "redelivery_limit" and dead["error"] == "" and dead["e"] == envelope
    rec = record(redis, task_id)
    assert rec["error"]["type"] == "RedeliveryLimitExceeded"
    w.wait_for("redelivery limit exceeded -> DLQ")
    wait_until(lambda: nothing_pending(redis))
    stop(w)


def test_connections_killed_mid_stream_lose_nothing(worker, redis, app):
    # The server drops every worker connection a few times while tasks flow:
    # failed flushes and lost fetch replies leave their entries pending for
    # recovery, and every task ends with its one right result.
    w = start(worker, redis, "--visibility-timeout", "1", "--redis-timeout", "1")

    def kill_connections():
        redis.client.execute_command("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes")
        # The test's own pooled connections died with the worker's.
        app.app.redis.connection_pool.disconnect()

    handles = []
    for chunk in range(3):
        handles += app.app.send_many([app.quick_add.s(chunk * 500 + i, 1) for i in range(500)])
        kill_connections()
        time.sleep(0.1)
    for h in handles:
        record(redis, h.id, timeout=60)
    values = [h.get(timeout=5) for h in handles]
    assert values == [i + 1 for i in range(1500)]
    wait_until(lambda: nothing_pending(redis), timeout=30)
    assert dlq(redis) == []

    # Idle, the fetch connection sits in a blocking read: losing it is
    # reported, and fetching resumes after the back-off.
    time.sleep(0.3)
    mark = len(w.lines)
    kill_connections()
    w.wait_lines(regex=r"XREADGROUP failed: .*; backing off 500ms$", since=mark, timeout=15)
    assert app.add.delay(2, 3).get(timeout=15) == 5
    assert w.proc.poll() is None
    stop(w)


def test_stats_line_reports_the_oldest_waiting_entry(worker, redis, app):
    # One io slot: a running slow task keeps its entry pending and the next
    # one undelivered; both count towards oldest_ms until they are done.
    w = start(worker, redis, "--stats-interval", "1", "--io-threads", "1",
              "--io-concurrency", "1")
    slow = app.slow.delay("oldest", 2.5)
    quick = app.add.delay(1, 2)
    wait_until(lambda: redis.client.llen("attempts:oldest") == 1)

    def oldest_values():
        return [int(m.group(1)) for m in w.find(regex=r" oldest_ms=(\d+) ")]

    wait_until(lambda: any(v >= 500 for v in oldest_values()), timeout=10)
    assert slow.get(timeout=10) == "oldest" and quick.get(timeout=10) == 3
    seen = len(oldest_values())
    wait_until(lambda: len(oldest_values()) > seen + 1, timeout=10)
    assert oldest_values()[-1] == 0
    stop(w)
