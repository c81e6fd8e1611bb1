"""The worker behind Redis Sentinel: one primary, one replica and three
sentinels on loopback ports, from the same redis-server binary. Start-up
finds the primary through the sentinels; failovers (forced, and the primary
killed) are followed without a restart, with nothing lost."""
import os
import signal
import socketserver
import sys
import threading
import time
import uuid
from pathlib import Path

import pytest

from support.sentinel import SentinelTopology

sys.path.insert(0, str(Path(__file__).resolve().parent / "apps"))

APP = "sentinel_app:app"


@pytest.fixture
def topology(tmp_path):
    t = SentinelTopology(tmp_path / "sentinel")
    t.start()
    yield t
    t.stop()


@pytest.fixture
def marks(tmp_path):
    """Where the tasks' runs are written."""
    path = tmp_path / "marks"
    path.mkdir()
    return path


@pytest.fixture
def fake_sentinel(topology):
    """fake_sentinel(first, then, lies): a FakeSentinel with `url`, the
    topology's URL through it alone."""
    made = []

    def make(first, then, lies):
        fake = FakeSentinel(first, then, lies)
        made.append(fake)
        fake.url = "redis+sentinel://%s127.0.0.1:%d/%s" % (topology.userinfo, fake.server_address[1],
                                                           topology.master_name)
        return fake
    yield make
    for fake in made:
        fake.shutdown()
        fake.server_close()


def start_worker(worker, url, marks, *extra):
    env = {"NESKO_REDIS_URL": url, "NESKO_TEST_MARKS": str(marks)}
    return worker("-A", APP, "--redis-url", url, "--visibility-timeout", "5", "--stats-interval", "1",
                  *extra, env=env)


def enqueue(url, count):
    """Tokens enqueued through the nesko client on the sentinel URL."""
    import sentinel_app

    app = sentinel_app.nesko.Nesko(default_queue="default", redis_url=url)
    mark = app.task(name="sentinel_app.mark", timeout_ms=2000)(lambda token: token)
    tokens = [uuid.uuid4().hex for _ in range(count)]
    ids = []
    for i in range(0, count, 1000):
        ids += [h.id for h in app.send_many([mark.s(t) for t in tokens[i:i + 1000]])]
    return dict(zip(ids, tokens))


def runs(marks):
    counts = {}
    for f in Path(marks).glob("marks-*"):
        for line in f.read_text().split():
            counts[line] = counts.get(line, 0) + 1
    return counts


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def results_on(client, ids):
    """How many of the task ids have a result record on the node of `client`."""
    pipe = client.pipeline(transaction=False)
    for task_id in ids:
        pipe.exists("nesko:result:" + task_id)
    return sum(pipe.execute())


def queue_state(topology, tasks):
    """What the primary holds of the tasks without a result: for a failure message."""
    try:
        client = topology.client()
        stream = "nesko:q:default"
        where = {entry_id: fields.get(b"e", b"") for entry_id, fields in client.xrange(stream)}
        missing = [t for t in tasks if not client.exists("nesko:result:" + t)]
        found = {t: [e for e, env in where.items() if t.encode() in env] for t in missing[:5]}
        return (f"groups: {client.xinfo_groups(stream)}\n"
                f"pending: {client.xpending(stream, 'nesko')}\n"
                f"consumers: {client.xinfo_consumers(stream, 'nesko')}\n"
                f"entries of the first tasks without a result: {found}\n"
                f"their pending state: {[client.xpending_range(stream, 'nesko', e[0], e[0], 1) for e in found.values() if e]}")
    except Exception as e:  # noqa: BLE001 - only a failure message
        return f"(queue state unavailable: {e!r})"


def settle(topology, tasks, marks, timeout, w):
    """Waits until the primary holds a result for every task; returns the
    duplicate runs (acknowledgements the old primary took but had not
    replicated come back as second runs)."""
    seen = [0]

    def done():
        try:
            seen[0] = results_on(topology.client(), tasks)
        except Exception:  # noqa: BLE001 - the primary may be changing
            return False
        return seen[0] == len(tasks)
    try:
        wait_until(done, timeout, "a result record for every task on the primary")
    except AssertionError:
        raise AssertionError(f"{seen[0]} of {len(tasks)} tasks have a result record\n" +
                             queue_state(topology, tasks) + "\nthe worker's warnings and errors:\n" +
                             "\n".join([line for line in w.out.splitlines() if " INFO " not in line][:40]))
    counts = runs(marks)
    missing = [t for t in tasks.values() if t not in counts]
    assert not missing, f"{len(missing)} tasks have a result but never ran"
    return sum(c - 1 for c in counts.values())


def test_startup_through_sentinels_and_with_the_first_sentinel_down(worker, topology, marks):
    topology.stop_sentinel(0)
    w = start_worker(worker, topology.url(), marks)
    w.wait_for("stats: pid=")
    tasks = enqueue(topology.url(), 50)
    settle(topology, tasks, marks, 30, w)
    w.signal(signal.SIGTERM)
    assert w.wait() == 0, w.out
    assert "primary changed" not in w.out


def test_an_unknown_master_name_is_a_clear_startup_error(run, topology):
    url = topology.url().replace("/" + topology.master_name, "/no-such-master")
    apps = Path(__file__).resolve().parent / "apps"
    r = run("-A", "basic_app:app", "--redis-url", url,
            env={"PYTHONPATH": os.pathsep.join([str(apps), str(apps.parents[2] / "python")])})
    assert r.status == 1, r.out + r.err
    errors = [line for line in r.lines if " ERROR " in line]
    assert len(errors) == 1, r.out
    assert 'does not know master "no-such-master"' in errors[0]


class FakeSentinel(socketserver.ThreadingTCPServer):
    """Answers SENTINEL GET-MASTER-ADDR-BY-NAME with the replica `lies`
    times, then with the primary: what a sentinel still behind a failover
    says."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, replica, primary, lies):
        self.answers = [replica] * lies + [primary]
        self.asked = 0
        super().__init__(("127.0.0.1", 0), _SentinelHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def answer(self):
        a = self.answers[min(self.asked, len(self.answers) - 1)]
        self.asked += 1
        return a

    def name(self, node):
        """From now on, name `node` only."""
        self.answers = [node]
        self.asked = 0


class _SentinelHandler(socketserver.StreamRequestHandler):
    def handle(self):
        while True:
            head = self.rfile.readline()
            if not head.startswith(b"*"):
                return
            words = []
            for _ in range(int(head[1:])):
                size = int(self.rfile.readline()[1:])
                words.append(self.rfile.read(size + 2)[:-2].decode())
            if words[0].upper() == "SENTINEL":
                host, port = self.server.answer()
                out = f"*2\r\n${len(host)}\r\n{host}\r\n${len(str(port))}\r\n{port}\r\n"
            else:
                out = "-ERR unknown command\r\n"
            self.wfile.write(out.encode())


def test_a_sentinel_naming_a_replica_is_asked_again_until_it_names_the_primary(worker, topology, marks,
                                                                               fake_sentinel):
    primary = topology.primary()
    replica = ("127.0.0.1", next(port for port in topology.nodes if port != primary[1]))
    fake = fake_sentinel(replica, primary, lies=3)
    w = start_worker(worker, fake.url, marks)
    w.wait_for("stats: pid=")
    assert fake.asked >= 4  # three answers named the replica
    tasks = enqueue(topology.url(), 20)
    settle(topology, tasks, marks, 30, w)
    # Nothing was written to the replica.
    assert topology.client(replica[1]).xlen("nesko:q:default") == topology.client().xlen("nesko:q:default")
    w.signal(signal.SIGTERM)
    assert w.wait() == 0, w.out


def test_a_primary_demoted_under_the_worker(worker, topology, marks, fake_sentinel):
    """The node the worker writes to becomes a replica while a task runs:
    the task's result write is refused, the worker keeps away from the node
    while the sentinel still names it, follows the sentinel to the new
    primary, and the interrupted task is recovered and completed there."""
    # The sentinels are stopped: the nodes change roles by hand, and the one
    # sentinel the worker asks keeps naming the demoted node for a while.
    for i in range(len(topology.sentinels)):
        topology.stop_sentinel(i)
    old = next(iter(topology.nodes))  # started first, as the primary
    new = next(port for port in topology.nodes if port != old)
    fake = fake_sentinel(None, ("127.0.0.1", old), lies=0)
    w = start_worker(worker, fake.url, marks)
    w.wait_for("stats: pid=")
    import sentinel_app
    app = sentinel_app.nesko.Nesko(default_queue="default",
                                   redis_url="redis://%s127.0.0.1:%d/0" % (topology.userinfo, old))
    slow = app.task(name="sentinel_app.slow", timeout_ms=4000)(lambda token, seconds: token)
    interrupted = slow.delay("interrupted", 2).id
    wait_until(lambda: "start-interrupted" in runs(marks), 30, "the slow task to start")
    topology.client(old).execute_command("WAIT", 1, 5000)

    topology.client(new).execute_command("REPLICAOF", "NO", "ONE")
    topology.client(old).execute_command("REPLICAOF", "127.0.0.1", str(new))
    # The first write on the shared connection (a trim or the task's
    # result) is refused: READONLY, or EXECABORT for a transaction.
    w.wait_lines(regex=r"failed: .*(READONLY|EXECABORT)", timeout=30)
    # The refusal dropped the shared connection: reads on it, which a
    # replica would answer, now dial again, and the sentinel still names the
    # demoted node, whose ROLE keeps the worker away until the sentinel
    # names the new primary.
    w.wait_lines(regex=r"XPENDING failed: .*ROLE says \"slave\"", timeout=30)
    fake.name(("127.0.0.1", new))
    w.wait_for("redis primary changed", timeout=30)
    tasks = enqueue("redis://%s127.0.0.1:%d/0" % (topology.userinfo, new), 20)
    tasks[interrupted] = "interrupted"
    settle_on(topology, new, tasks, marks, w)
    assert runs(marks)["interrupted"] == 2  # once on each primary: the first result was refused
    w.signal(signal.SIGTERM)
    assert w.wait() == 0, w.out


def settle_on(topology, port, tasks, marks, w):
    client = topology.client(port)
    try:
        wait_until(lambda: results_on(client, tasks) == len(tasks), 30, "a result for every task")
    except AssertionError:
        raise AssertionError("\n".join([line for line in w.out.splitlines() if " INFO " not in line][:40]))


# Credentials change nothing in what a failover does to the tasks, and the
# two runs of 20,000 tasks are among the suite's longest: the passes with
# Redis credentials skip them (the tests above run in those passes too, with
# the data nodes' credentials in the URL).
@pytest.mark.skipif(os.environ.get("NESKO_TEST_REDIS_AUTH", "") != "",
                    reason="run once, in the suite without Redis credentials")
@pytest.mark.parametrize("fault", ["failover", "kill_primary"])
def test_the_worker_follows_failovers_while_tasks_run_and_loses_nothing(worker, topology, marks, fault):
    url = topology.url()
    tasks = enqueue(url, 20000)
    topology.client().execute_command("WAIT", 1, 5000)
    w = start_worker(worker, url, marks, "-c", "32")
    w.wait_for("stats: pid=")
    wait_until(lambda: sum(runs(marks).values()) >= 2000, 60, "the first tasks to run")

    old = topology.primary()
    new = topology.failover() if fault == "failover" else topology.kill_primary()
    assert new != old
    w.wait_for("redis primary changed", timeout=60)
    # The nesko client enqueues through the same URL after the failover.
    tasks.update(enqueue(url, 1000))
    duplicates = settle(topology, tasks, marks, 180, w)
    print(f"\n{fault}: {len(tasks)} tasks, nothing lost, {duplicates} duplicate runs "
          "(acknowledgements the old primary took but did not replicate)")

    if fault == "failover":
        # A second failover in a row, without a restart.
        more = enqueue(url, 2000)
        # Enqueued entries the replica does not have yet would be lost with
        # the demoted primary's data: not the worker's doing.
        topology.client().execute_command("WAIT", 1, 5000)
        again = topology.failover()
        assert again == old
        tasks.update(more)
        tasks.update(enqueue(url, 500))
        duplicates = settle(topology, tasks, marks, 180, w)
        print(f"second failover: {len(tasks)} tasks in all, {duplicates} duplicate runs")
        assert len(w.find("redis primary changed")) == 2, w.out
    assert w.find("connected to the new redis primary"), w.out
    w.signal(signal.SIGTERM)
    assert w.wait(timeout=60) == 0, w.out
