"""A dead letter written by the real worker, replayed with the real `nesko`
command (python3 -m nesko in a child process), then run to completion by
the same worker."""
import json
import os
import signal
import socket
import subprocess
import sys

import pytest

import nesko
from conftest import APPS, ROOT, assert_no_secret

sys.path.insert(0, str(APPS))


def run_nesko(redis, *args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("NESKO_")}
    env["PYTHONPATH"] = str(ROOT / "python")
    env["NESKO_REDIS_URL"] = redis.url
    proc = subprocess.run([sys.executable, "-m", "nesko", *args], env=env, capture_output=True,
                          text=True, timeout=60)
    assert_no_secret(proc.stdout + proc.stderr, "nesko " + " ".join(args))
    return proc


@pytest.fixture
def app(redis):
    import replay_app

    os.environ["NESKO_REDIS_URL"] = redis.url
    replay_app.app.redis = redis.client.__class__.from_url(redis.url)
    return replay_app


def test_a_requeued_dead_letter_runs_to_completion(worker, redis, app):
    w = worker("-A", "replay_app:app", "-Q", "replay", env={"NESKO_REDIS_URL": redis.url})
    w.wait_for("stats: pid=")
    handle = app.deliver.delay("k1")
    with pytest.raises(nesko.TaskError, match="mail server down for k1"):
        handle.get(timeout=20)

    listed = run_nesko(redis, "dlq", "list", "replay", "--json")
    assert listed.returncode == 0, listed.stderr
    (letter,) = json.loads(listed.stdout)
    assert (letter["reason"], letter["task_id"], letter["error"]["type"]) == (
        "max_retries", handle.id, "RuntimeError")

    # The live worker is a consumer of the queue, as `status` sees it.
    status = run_nesko(redis, "status", "-Q", "replay", "--json")
    (queue,) = json.loads(status.stdout)["queues"]
    assert "%s:%d" % (socket.gethostname(), w.proc.pid) in [c["name"] for c in queue["consumers"]]
    assert queue["dead_letters"] == 1

    redis.client.set("fixed:k1", "1")
    requeued = run_nesko(redis, "dlq", "requeue", "replay", letter["entry_id"])
    assert requeued.returncode == 0, requeued.stdout + requeued.stderr
    assert requeued.stdout.startswith("requeued  %s" % letter["entry_id"])

    assert handle.get(timeout=20) == "delivered k1"
    assert redis.client.get("runs:k1") == "2"
    assert redis.client.xlen("nesko:dlq:replay") == 0
    shown = run_nesko(redis, "result", handle.id)
    assert shown.returncode == 0 and "delivered k1" in shown.stdout
    w.signal(signal.SIGTERM)
    assert w.wait() == 0, w.out
