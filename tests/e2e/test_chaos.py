"""The chaos harness (tests/chaos): the worker's delivery promise under
injected faults, and the harness's own check of it.

The short run drives the real binary under its supervisor, a real
redis-server with an AOF, the real nesko client and real cpu children, and
injects every kind of fault a few times. CHAOS_SEED=n repeats a plan and
fault schedule (the timing of a run is never repeatable).
The short run is skipped in the suite's passes against a Redis that wants
credentials (NESKO_TEST_REDIS_AUTH); `tests/chaos/run.py --redis-auth`
covers that by hand.
"""
import json
import os

import pytest

from chaos import chaos_app, harness
from chaos.aof import read_history
from chaos.ledger import Ledger


# The short run takes a minute and a half of both cores: the test command
# runs it once, in its pass without Redis credentials (run.py --redis-auth
# runs it against a Redis that wants them).
@pytest.mark.skipif(os.environ.get("NESKO_TEST_REDIS_AUTH", "") != "",
                    reason="run once, in the pass without Redis credentials")
def test_short_chaos_run_loses_nothing_and_ends_nothing_twice(worker_bin, tmp_path):
    seed = int(os.environ["CHAOS_SEED"]) if os.environ.get("CHAOS_SEED") else None
    opts = harness.Options.short(worker_bin=worker_bin, workdir=tmp_path / "run", seed=seed,
                                 progress=False,
                                 redis_auth=os.environ.get("NESKO_TEST_REDIS_AUTH", ""))
    report = harness.run(opts)
    print(report.text)
    assert report.ok, report.text
    n = report.numbers
    # Every fault kind happened, so a pass means something.
    for kind in ("worker_kills", "cpu_child_kills", "fork_server_kills", "stalls", "pauses",
                 "conn_kills"):
        assert n[kind] >= 1, (kind, report.text)
    assert n["redis_restarts"] == 2, report.text
    assert n["tasks"] >= opts.tasks
    assert n["terminal_records"] == n["tasks"]
    assert n["lost"] == n["doubled"] == n["unfinished"] == 0
    assert n["executions"] >= n["tasks"] * 0.9


# -- the check itself, on histories with known faults -----------------------

QUEUE = "chaos.a"
STREAM = "nesko:q:" + QUEUE


def _success(tag, token):
    return json.dumps({"status": "success", "result": [tag, token], "error": None,
                       "finished_at": 1})


def _duplicate(claimant):
    return json.dumps({"claimant_id": claimant, "error": None, "finished_at": 1,
                       "result": None, "status": "duplicate"})


def _failure():
    return json.dumps({"status": "failure", "result": None,
                       "error": {"type": "ValueError", "message": "x", "traceback": "",
                                 "origin": "task"}, "finished_at": 1})


def test_the_check_finds_lost_doubled_unfinished_and_misattributed_tasks(tmp_path):
    """Plays a worker by hand against a real redis-server with the harness's
    AOF settings, making each fault the harness must catch once, and checks
    that evaluate() reports exactly those ids."""
    server = harness.ChaosRedis(tmp_path / "redis")
    server.start()
    try:
        r = server.client(decode_responses=True)
        app = chaos_app.app
        app.redis = server.client()
        tags = ["ok", "lost", "twice", "dlq_then_ok", "lone_dlq", "pending", "wrong_tag",
                "no_token", "holder", "dup", "bad_dup"]
        keys = {"holder": "k1", "dup": "k1", "bad_dup": "k2"}
        handles = app.send_many([app.signature("chaos.sync_ok", [t, 0], queue=QUEUE,
                                               **({"idempotency_key": keys[t]} if t in keys
                                                  else {}))
                                 for t in tags])
        ids = dict(zip(tags, (h.id for h in handles)))
        confirmed = {h.id: harness.Item(t, "chaos.sync_ok", [t, 0], QUEUE, "ok")
                     for t, h in zip(tags, handles)}
        # A send that raised but was executed, and a write no send made.
        r.xadd(STREAM, {"e": json.dumps({"id": "d" * 32, "task": "chaos.sync_ok",
                                         "args": ["doubtful", 0]})})
        r.xadd(STREAM, {"e": json.dumps({"id": "f" * 32, "task": "chaos.sync_ok",
                                         "args": ["foreign", 0]})})
        failed = [harness.FailedSend(0.0, ["doubtful"], "TimeoutError")]

        r.xgroup_create(STREAM, "nesko", id="0")
        entries = {}
        for _, msgs in r.xreadgroup("nesko", "hand:1", {STREAM: ">"}):
            for entry_id, fields in msgs:
                entries[json.loads(fields["e"])["id"]] = entry_id

        def finish(tid, *writes, token=None):
            if token:
                r.sadd(chaos_app.EXEC_PREFIX + tid, token)
            p = r.pipeline(transaction=True)
            for w in writes:
                w(p)
            p.xack(STREAM, "nesko", entries[tid])
            p.xdel(STREAM, entries[tid])
            p.execute()

        def result(tid, text):
            return lambda p: p.set("nesko:result:" + tid, text)

        def dead_letter(tid):
            return lambda p: p.xadd("nesko:dlq:" + QUEUE, {
                "e": json.dumps({"id": tid, "task": "chaos.sync_ok"}), "reason": "max_retries",
                "error": "{}"})

        finish(ids["ok"], result(ids["ok"], _success("ok", "0:1:a")), token="0:1:a")
        finish(ids["lost"])
        finish(ids["twice"], result(ids["twice"], _success("twice", "0:1:b")), token="0:1:b")
        r.set("nesko:result:" + ids["twice"], _success("twice", "0:1:b"))
        finish(ids["dlq_then_ok"], dead_letter(ids["dlq_then_ok"]),
               result(ids["dlq_then_ok"], _failure()), token="0:1:c")
        r.set("nesko:result:" + ids["dlq_then_ok"], _success("dlq_then_ok", "0:1:c"))
        finish(ids["lone_dlq"], dead_letter(ids["lone_dlq"]), token="0:1:d")
        finish(ids["wrong_tag"], result(ids["wrong_tag"], _success("ok", "0:1:e")),
               token="0:1:e")
        finish(ids["no_token"], result(ids["no_token"], _success("no_token", "0:1:f")))
        finish(ids["holder"], result(ids["holder"], _success("holder", "0:1:i")), token="0:1:i")
        finish(ids["dup"], result(ids["dup"], _duplicate(ids["holder"])))
        finish(ids["bad_dup"], result(ids["bad_dup"], _duplicate(ids["holder"])))
        finish("d" * 32, result("d" * 32, _success("doubtful", "0:1:g")), token="0:1:g")
        finish("f" * 32, result("f" * 32, _success("foreign", "0:1:h")), token="0:1:h")
        # ids["pending"] stays in the pending list.

        results, execs, leftovers = harness.read_live_state(server.client())
    finally:
        server.stop()

    ledger = Ledger.from_history(read_history(server.dir))
    v = harness.evaluate(confirmed, failed, ledger, results, execs, leftovers)
    problems = dict(v.problems)

    assert v.in_doubt_executed == {"d" * 32}
    assert v.enqueued == set(ids.values()) | {"d" * 32}
    assert problems.pop("enqueues in the AOF that no send of this run made") == ["f" * 32]
    assert v.lost == [ids["lost"]]
    assert v.doubled == sorted([ids["twice"], ids["dlq_then_ok"]])
    assert v.unfinished == [ids["pending"]]
    assert problems.pop("lost (no terminal record, not pending)") == v.lost
    assert problems.pop("ids with two or more terminal records") == v.doubled
    assert problems.pop("unfinished at the deadline (still queued, pending or delayed)") == \
        v.unfinished
    assert problems.pop("success records naming another task's tag") == [ids["wrong_tag"]]
    assert problems.pop("success records whose attempt token the task never recorded") == \
        [ids["no_token"]]
    assert problems.pop("dead letters without a result record in the same write") == \
        [ids["lone_dlq"]]
    assert problems.pop("terminal record written but no record now") == [ids["lone_dlq"]]
    assert problems.pop("duplicate records naming a claimant that does not share the key") == \
        [ids["bad_dup"]]
    assert problems == {}
    # ok, twice (1 + 1 overwrite), dlq_then_ok (2), lone_dlq, wrong_tag, no_token, holder,
    # dup, bad_dup, doubtful.
    assert v.terminal_records == 12
