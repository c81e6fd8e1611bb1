"""The cpu pool end to end: kind="cpu" tasks run in real child processes, in
fork-server mode (the default) and in stdio mode (--no-fork-server), with the
real binary and a real redis-server. Children that misbehave on demand come
from fixtures/fake_python, given to the worker as --python."""
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

import pytest

from conftest import ROOT

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE / "apps"), str(ROOT / "python")]

APP = "cpu_app:app"
FAKE_PYTHON = str(HERE / "fixtures" / "fake_python")
MODES = {"fork": (), "stdio": ("--no-fork-server",)}
both_modes = pytest.mark.parametrize("mode", list(MODES))

# The log lines that name a cpu process the worker started or took into service.
PID_LINE = (r"(?:fork-server parent ready|fork-server parent respawned|forked child"
            r"|child ready|fork child serving) pid=(\d+)")
CPU = r"nesko_worker::cpu: "


@pytest.fixture
def app(redis):
    import cpu_app

    os.environ["NESKO_REDIS_URL"] = redis.url
    cpu_app.app.redis = redis.client.__class__.from_url(redis.url)
    return cpu_app


@pytest.fixture
def tmpdir_env():
    """The worker's TMPDIR: short, so that the socket path fits a sockaddr_un."""
    d = Path(tempfile.mkdtemp(prefix="nc", dir="/tmp"))
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def start(worker, redis, tmpdir_env):
    """start(mode, *args, env=...): a worker with one cpu child unless told otherwise."""
    started = []

    def _start(mode, *extra, env=None, workers=1):
        w = worker("-A", APP, "--redis-url", redis.url, "--cpu-workers", str(workers),
                   "--stats-interval", "1", *MODES[mode], *extra,
                   env={"NESKO_REDIS_URL": redis.url, "TMPDIR": str(tmpdir_env), **(env or {})})
        started.append(w)
        w.wait_for("stats: pid=")
        return w

    yield _start
    # Shown by pytest only when the test failed.
    for w in started:
        print("worker " + w.transcript())


def wait_until(check, timeout=20, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not met within {timeout}s")
        time.sleep(0.02)


def stats_with(w, field, value, timeout=20):
    return w.wait_lines(regex=rf"stats: pid=\d+ .* {field}={value} ", timeout=timeout)


def stop(w, expect=0):
    w.signal(signal.SIGTERM)
    assert w.wait() == expect, w.out


def record(redis, task_id, timeout=20):
    raw = wait_until(lambda: redis.client.get("nesko:result:" + task_id), timeout,
                     "result record for " + task_id)
    return json.loads(raw)


def dlq(redis, queue="default"):
    return [fields for _, fields in redis.client.xrange("nesko:dlq:" + queue)]


def attempts(redis, key):
    """(pid, unix ms) of each attempt of a task that noted its attempts under `key`."""
    return [tuple(int(x) for x in a.split()) for a in redis.client.lrange("attempts:" + key, 0, -1)]


def nothing_pending(redis, queue="default"):
    return redis.client.xpending("nesko:q:" + queue, "nesko")["pending"] == 0


def cpu_pids(w):
    return {int(m.group(1)) for m in w.find(regex=PID_LINE)}


def proc_state(pid):
    """The state letter of a process, or None when it no longer exists."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def wait_dead(pids, reaped=False, timeout=10):
    """Waits until every pid has ended: gone, or (unless `reaped`) a zombie
    nobody has collected yet."""
    ended = (None,) if reaped else (None, "Z")
    try:
        wait_until(lambda: all(proc_state(p) in ended for p in pids), timeout)
    except AssertionError:
        raise AssertionError("still alive: " + str({p: proc_state(p) for p in pids})) from None


def children_of(ppid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == ppid:
                        found.append(int(entry))
            except (FileNotFoundError, ProcessLookupError):
                pass
    return found


def socket_dirs(tmpdir):
    return sorted(p.name for p in tmpdir.iterdir() if p.name.startswith("nesko-cpu-"))


def socket_dir_removed(tmpdir):
    """Waits until the fork server's socket directory is gone from tmpdir.
    The worker logs its fall back to stdio mode before it removes the
    directory, so the log line alone does not mean it is gone yet."""
    wait_until(lambda: socket_dirs(tmpdir) == [], timeout=10, what="socket directory removed")


# --------------------------------------------------------------------------
# Task outcomes


@both_modes
def test_results_are_stored(start, app, redis, mode):
    w = start(mode)
    handles = app.app.send_many([app.square.s(i) for i in range(20)] + [app.io_add.s(2, 3)])
    assert [h.get(timeout=30) for h in handles] == [i * i for i in range(20)] + [5]
    rec = record(redis, handles[3].id)
    assert rec["status"] == "success" and rec["result"] == 9 and rec["error"] is None
    # The body ran in a cpu child the worker started, not in the worker.
    pid = app.whoami.delay().get(timeout=20)
    assert pid != w.proc.pid and pid in cpu_pids(w)
    wait_until(lambda: nothing_pending(redis))
    stop(w)
    final = w.find(regex=r"INFO nesko_worker: stats: .*")[-1].group(0)
    assert " ok=22 failed=0 retried=0 dlq=0 " in final and " cpu_lost=0 " in final


def test_forked_child_answers_out_of_order(start, app, redis):
    w = start("fork", "--cpu-child-threads", "2")
    first = app.held.delay("first")
    [(pid, _)] = wait_until(lambda: attempts(redis, "first"))
    # The second request runs beside the first in the same child and is
    # answered first.
    assert app.whoami.delay().get(timeout=20) == pid
    assert redis.client.get("nesko:result:" + first.id) is None
    redis.client.rpush("release:first", 1)
    assert first.get(timeout=20) is True
    w.wait_lines(regex=rf"INFO {CPU}cpu\[0\]: fork child serving pid={pid} concurrency=2$")
    w.wait_lines(regex=r"cpu: fork-server parent ready pid=\d+ \(children: 1 x 2 threads\)$")
    stop(w)


def test_instant_answers_reach_their_tasks(start, app, redis):
    # One forked child, a window of five requests (1 + --cpu-prefetch 4),
    # tasks that answer within microseconds of being written.
    w = start("fork")
    handles = []
    for chunk in range(4):
        handles += app.app.send_many([app.square.s(chunk * 100 + i) for i in range(100)])
    keys = ["nesko:result:" + h.id for h in handles]

    def all_stored():
        dropped = w.find(regex=r"response with unknown or missing id .*")
        assert not dropped, dropped[0].group(0)
        return redis.client.exists(*keys) == len(keys)

    wait_until(all_stored, timeout=60, what="all results stored")
    assert [h.get(timeout=5) for h in handles] == [i * i for i in range(400)]
    stop(w)


@both_modes
def test_failure_is_retried_then_dead_lettered(start, app, redis, mode):
    w = start(mode)
    h = app.fails.delay("f")
    rec = record(redis, h.id)
    assert rec["status"] == "failure"
    err = rec["error"]
    assert (err["type"], err["message"], err["origin"]) == ("ValueError", "cpu task failed: f", "task")
    assert "raise ValueError" in err["traceback"]
    assert len(attempts(redis, "f")) == 2  # max_retries=1
    [dead] = wait_until(lambda: dlq(redis))
    assert dead["reason"] == "max_retries" and json.loads(dead["error"])["type"] == "ValueError"
    assert json.loads(dead["e"])["retries"] == 1
    stop(w)


@both_modes
def test_retry_with_countdown(start, app, redis, mode):
    w = start(mode)
    assert app.retry_later.delay("r").get(timeout=20) == "done"
    (_, first), (_, second) = attempts(redis, "r")
    assert second - first >= 300
    assert dlq(redis) == []
    stop(w)


@both_modes
def test_soft_limit_is_raised_inside_the_task(start, app, redis, mode):
    w = start(mode)
    status, pid = app.soft.delay().get(timeout=20)
    assert status == "soft"
    # The child was not harmed: the next task runs in the same one.
    assert app.whoami.delay().get(timeout=20) == pid
    stop(w)


@both_modes
def test_hard_limit_kills_the_child_and_a_replacement_serves(start, app, redis, mode):
    w = start(mode)
    h = app.hang.delay("h")
    rec = record(redis, h.id)
    assert rec["status"] == "failure"
    assert rec["error"]["type"] == "TimeLimitExceeded"
    assert rec["error"]["message"] == "cpu child SIGKILLed after hard timeout 1000ms"
    assert rec["error"]["origin"] == "worker"
    [(pid, _)] = attempts(redis, "h")
    if mode == "fork":
        w.wait_lines(regex=rf"WARN {CPU}cpu\[0\] pid={pid}: hard timeout with 1 in flight; "
                           r"SIGKILL \+ replacement fork$")
    else:
        w.wait_lines(regex=rf"WARN {CPU}cpu\[0\] pid={pid}: hard timeout after 1000ms; "
                           r"SIGKILL \+ respawn$")
    # Stdio children are the worker's own and are reaped; forked ones are
    # reaped by the fork-server parent.
    wait_dead([pid], reaped=True)
    assert app.whoami.delay().get(timeout=20) not in (pid, w.proc.pid)
    [dead] = dlq(redis)
    assert dead["reason"] == "max_retries"
    stop(w)


@both_modes
def test_children_are_recycled_after_max_tasks(start, app, redis, mode):
    w = start(mode, "--cpu-max-tasks-per-child", "2")
    handles = app.app.send_many([app.whoami.s() for _ in range(5)])
    pids = [h.get(timeout=30) for h in handles]
    # With one slot, each child serves two tasks, however many are staged.
    assert sorted(Counter(pids).values()) == [1, 2, 2], pids
    recycled = w.wait_lines(regex=rf"INFO {CPU}cpu\[0\] pid=(\d+): recycled after 2 tasks "
                                  r"\(--cpu-max-tasks-per-child 2\)$", count=2)
    assert sorted(int(m.group(1)) for m in recycled) == sorted(
        p for p, n in Counter(pids).items() if n == 2)
    wait_dead([int(m.group(1)) for m in recycled], reaped=True)
    stop(w)


@pytest.mark.parametrize("how, status", [("exit3", "exit code 3"), ("segv", "signal 11")])
@both_modes
def test_child_death_mid_task_is_worker_lost(start, app, redis, mode, how, status):
    w = start(mode)
    # Dies on both attempts: the stored failure is the worker's.
    lost = app.die.delay("twice", how, 2)
    rec = record(redis, lost.id)
    assert rec["status"] == "failure"
    assert (rec["error"]["type"], rec["error"]["message"], rec["error"]["origin"]) == (
        "WorkerLost", "cpu child died during task", "worker")
    [dead] = wait_until(lambda: dlq(redis))
    assert dead["reason"] == "max_retries"
    # Dies once: the retry runs in a new child and succeeds.
    assert app.die.delay("once", how, 1).get(timeout=30) == "survived"
    died = [pid for pid, _ in attempts(redis, "twice")] + [attempts(redis, "once")[0][0]]
    assert attempts(redis, "once")[1][0] not in died
    for pid in died:
        if mode == "fork":
            w.wait_lines(regex=rf"WARN {CPU}cpu\[0\] pid={pid}: child connection closed "
                               r"\(1 in flight -> WorkerLost\)$")
        else:
            w.wait_lines(regex=rf"WARN {CPU}cpu\[0\] pid={pid}: child died mid-task \({status}\) "
                               r"\(WorkerLost\)$")
    wait_dead(died, reaped=True)
    stats_with(w, "cpu_lost", 3)
    stop(w)


def test_exit_status_is_read_even_when_started_with_sigchld_ignored(start, app, redis):
    # An ignored SIGCHLD survives exec: the worker must undo it, or the
    # kernel reaps its stdio children and their exit status is lost.
    previous = signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    try:
        w = start("stdio")
    finally:
        signal.signal(signal.SIGCHLD, previous)
    assert app.die.delay("ign", "exit3", 1).get(timeout=30) == "survived"
    [(pid, _), _] = attempts(redis, "ign")
    w.wait_lines(regex=rf"WARN {CPU}cpu\[0\] pid={pid}: child died mid-task \(exit code 3\) \(WorkerLost\)$")
    stop(w)


def sockets_held(pid):
    held = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            held += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return held


def test_cpu_processes_hold_none_of_the_workers_sockets(start, app, redis):
    # The listener and the Redis connections stay in the worker: a child
    # holding the listener would keep connections of a dead worker waiting.
    w = start("fork")
    assert app.square.delay(3).get(timeout=20) == 9
    [parent] = [int(m.group(1)) for m in w.find(regex=r"fork-server parent ready pid=(\d+)")]
    [child] = [int(m.group(1)) for m in w.find(regex=r"fork child serving pid=(\d+)")]
    assert sockets_held(parent) == 0
    assert sockets_held(child) == 1  # its own connection
    stop(w)


@both_modes
def test_task_output_does_not_reach_the_protocol(start, app, redis, mode):
    w = start(mode)
    assert app.noisy.delay(1).get(timeout=20) == 2
    assert app.square.delay(3).get(timeout=20) == 9
    # What the task wrote went to the worker's stderr, the children's log.
    w.wait_lines("noisy task says 1", stream="err")
    assert not w.find("noisy task")
    assert not w.find(regex=r"unknown or missing id|WorkerLost")
    stop(w)


# --------------------------------------------------------------------------
# Children that misbehave


@both_modes
def test_responses_under_other_ids(start, app, redis, mode):
    w = start(mode, "--python", FAKE_PYTHON, env={"CPU_FAKE": "stray-id"})
    assert app.square.delay(4).get(timeout=20) == 16
    assert app.square.delay(5).get(timeout=20) == 25
    if mode == "fork":
        # Lines not matching an outstanding request are dropped, one warning each.
        [pid] = {int(m.group(1)) for m in w.find(regex=r"fork child serving pid=(\d+)")}
        stray = w.wait_lines(regex=rf"WARN {CPU}cpu\[0\] pid={pid}: response with unknown or missing "
                                   r"id \(rid=(.*) len=(\d+)\)$", count=4)
        assert [(m.group(1), m.group(2)) for m in stray] == [
            ('Some("stray.0")', "37"), ("None", "11")] * 2
    else:
        # One request at a time: the next line is its answer, whatever its id.
        assert not w.find("unknown or missing id")
    stop(w)


@both_modes
def test_banner_before_the_ready_line(start, app, redis, mode, tmpdir_env):
    # Only the first process started prints the banner.
    w = start(mode, "--python", FAKE_PYTHON,
              env={"CPU_FAKE": "banner", "CPU_FAKE_MARK": str(tmpdir_env / "banner-printed")})
    assert app.square.delay(6).get(timeout=20) == 36
    if mode == "fork":
        w.wait_lines(regex=rf"WARN {CPU}cpu: fork-server startup failed \(unparseable fork-server "
                           r"ready line: .*\); falling back to stdio mode$")
        socket_dir_removed(tmpdir_env)
    else:
        [bad] = w.wait_lines(regex=rf"WARN {CPU}cpu\[0\] pid=(\d+): bad ready line: "
                                   r"hello from a banner$")
        [ready] = w.wait_lines(regex=rf"INFO {CPU}cpu\[0\]: child ready pid=(\d+)$")
        assert bad.group(1) != ready.group(1)
        wait_dead([int(bad.group(1))], reaped=True)
    stop(w)


def test_fork_refusals_back_off_then_fork(start, app, redis):
    w = start("fork", "--python", FAKE_PYTHON, env={"CPU_FAKE": "refuse=3"})
    assert app.square.delay(7).get(timeout=20) == 49
    refused = w.find(regex=rf"WARN {CPU}cpu: fork refused by a healthy parent "
                           r"\(fork failed: refused by fake_python\); retrying in (\S+)$")
    assert [m.group(1) for m in refused] == ["100ms", "200ms", "400ms"]
    w.wait_lines(regex=rf"INFO {CPU}cpu: fork-server forked child pid=\d+$")
    assert not w.find("control channel failed")
    stop(w)


def test_fork_server_death_between_forks_respawns_it(start, app, redis):
    # Each parent exits after its first fork; one task per child makes the
    # second task need a fork from a dead parent.
    w = start("fork", "--python", FAKE_PYTHON, "--cpu-max-tasks-per-child", "1",
              env={"CPU_FAKE": "die-after-fork"})
    first = app.whoami.delay().get(timeout=20)
    second = app.whoami.delay().get(timeout=30)
    assert first != second
    failed = w.wait_lines(regex=rf"WARN {CPU}cpu: fork-server control channel failed \((.*)\); "
                                r"respawning parent$")[0]
    assert failed.group(1) in ("fork-server parent closed stdout",
                               "write fork command: Broken pipe")
    [old] = w.find(regex=r"cpu: fork-server parent ready pid=(\d+) ")
    new = w.wait_lines(regex=rf"INFO {CPU}cpu: fork-server parent respawned pid=(\d+)$")[0]
    assert old.group(1) != new.group(1)
    wait_dead([int(old.group(1))], reaped=True)
    stop(w)


def test_forked_child_that_never_reads(start, app, redis):
    w = start("fork", "--python", FAKE_PYTHON, env={"CPU_FAKE": "deaf"})
    # Far more than a socket buffer holds, to a child that never reads.
    h = app.big.delay("x" * 600_000)
    rec = record(redis, h.id, timeout=30)
    assert (rec["error"]["type"], rec["error"]["message"]) == (
        "WorkerLost", "cpu child died during task")
    [stalled] = w.wait_lines(regex=rf"WARN {CPU}cpu\[0\] pid=(\d+): write stalled past budget with "
                                   r"nothing else in flight \(0 in flight\); SIGKILL \+ replacement fork$")
    wait_dead([int(stalled.group(1))], reaped=True)
    # A replacement is forked and taken into service.
    w.wait_lines(regex=r"fork child serving pid=", count=2)
    stats_with(w, "cpu_lost", 1)
    stop(w)


@pytest.mark.parametrize("mode, cause", [("fork", "app"), ("stdio", "app"), ("fork", "python")])
def test_children_that_cannot_start_pause_fetching(start, app, redis, mode, cause, tmpdir_env):
    # "app": the worker imports the application, its children cannot;
    # "python": the cpu interpreter exits before it writes anything.
    env = {"CPU_APP_FAILS_IN_CHILD": "1"} if cause == "app" else {"CPU_FAKE": "exit"}
    extra = ("--python", FAKE_PYTHON) if cause == "python" else ()
    # Queued before the worker starts, so that its first fetch takes them all.
    app.app.send_many([app.square.s(i) for i in range(12)])
    w = start(mode, *extra, "--redis-timeout", "1", env=env)
    if mode == "fork":
        w.wait_lines(regex=rf"WARN {CPU}cpu: fork-server startup failed \(fork-server parent closed "
                           r"stdout before ready line\); falling back to stdio mode$")
        socket_dir_removed(tmpdir_env)
    # Each stdio child fails its ready line and is replaced.
    failed = w.wait_lines(regex=rf"WARN {CPU}cpu\[0\] pid=(\d+): no ready line \(.+\)$", count=2)
    wait_dead([int(m.group(1)) for m in failed[:-1]], reaped=True)
    # Five attempts fill the pool (1 x (1 + 4) permits); the rest wait for it.
    w.wait_lines(regex=r"WARN nesko_worker::stats: cpu backlog full, fetching paused for all lanes "
                       r"including io")
    paused = len(stats_with(w, "cpu_backlog", 7))
    # Once a full block window has passed, nothing more is fetched: not even io.
    w.wait_lines(regex=r"stats: .* cpu_backlog=7 ", count=paused + 2)
    io = app.io_add.delay(1, 2)
    w.wait_lines(regex=r"stats: .* cpu_backlog=7 ", count=paused + 4)
    assert redis.client.get("nesko:result:" + io.id) is None
    assert redis.client.xpending("nesko:q:default", "nesko")["pending"] == 12
    assert not w.find(regex=r"child ready pid=|cpu backlog cleared")
    w.kill()


@pytest.mark.parametrize("tmp", ["missing", "too_long"])
def test_unusable_tmpdir_falls_back_to_stdio(start, app, redis, tmpdir_env, tmp):
    if tmp == "missing":
        target = tmpdir_env / "missing"
    else:
        # Longer than a sockaddr_un path can be.
        target = tmpdir_env / ("d" * 100)
        target.mkdir()
    w = start("fork", env={"TMPDIR": str(target)})
    assert app.square.delay(8).get(timeout=20) == 64
    prefix = f"{target}/nesko-cpu-{w.proc.pid}-"
    [failed] = w.wait_lines(regex=rf"WARN {CPU}cpu: fork-server startup failed \((.*)\); "
                                  r"falling back to stdio mode$")
    if tmp == "missing":
        assert failed.group(1).startswith("create " + prefix)
        assert failed.group(1).endswith(": No such file or directory")
    else:
        assert failed.group(1).startswith("bind unix listener at " + prefix)
        # The directory made before the bind is removed (after the log line).
        wait_until(lambda: list(target.iterdir()) == [], timeout=10, what="target emptied")
    w.wait_lines(regex=rf"INFO {CPU}cpu\[0\]: child ready pid=\d+$")
    stop(w)


# --------------------------------------------------------------------------
# Start and stop


@pytest.mark.parametrize("eager", [False, True], ids=["lazy", "eager"])
@both_modes
def test_pool_start_lazy_or_eager(start, app, redis, mode, eager, tmpdir_env):
    w = start(mode, *(["--eager-cpu"] if eager else []), workers=2)
    ready = (r"cpu: fork-server parent ready pid=\d+ \(children: 2 x 1 threads\)$"
             if mode == "fork" else r"cpu\[1\]: child ready pid=\d+$")
    if eager:
        w.wait_lines(regex=ready)
    else:
        # Boot is done; a second stats line later, still no cpu process.
        w.wait_lines("stats: pid=", count=2)
        assert children_of(w.proc.pid) == []
        assert socket_dirs(tmpdir_env) == []
        assert not cpu_pids(w)
        # An io task starts nothing either.
        assert app.io_add.delay(1, 1).get(timeout=20) == 2
        assert not cpu_pids(w)
    assert app.square.delay(9).get(timeout=20) == 81
    first = w.find(regex=r"INFO nesko_worker::ctx: first cpu task: starting cpu pool now "
                         r"\(2 children\)$")
    assert len(first) == (0 if eager else 1)
    w.wait_lines(regex=ready)
    if mode == "stdio":
        assert "fork-server" not in w.out
    stop(w)


def running_task(app, redis, seconds):
    """Starts a cpu task that sleeps; returns its handle once it runs, and its child's pid."""
    h = app.sleep_for.delay("running", seconds)
    [(pid, _)] = wait_until(lambda: attempts(redis, "running"))
    return h, pid


@pytest.mark.parametrize("how", ["sigterm", "second_signal", "sigkill"])
@both_modes
def test_no_cpu_process_survives_the_worker(start, app, redis, mode, how, tmpdir_env):
    w = start(mode, workers=2)
    assert app.square.delay(2).get(timeout=20) == 4
    w.wait_lines(regex=r"(?:fork child serving|child ready) pid=", count=2)
    if mode == "fork":
        [name] = socket_dirs(tmpdir_env)
        assert name.startswith(f"nesko-cpu-{w.proc.pid}-")
        sock = tmpdir_env / name / "cpu.sock"
        assert stat.S_IMODE((tmpdir_env / name).stat().st_mode) == 0o700
        assert stat.S_ISSOCK(sock.stat().st_mode) and stat.S_IMODE(sock.stat().st_mode) == 0o600
    else:
        assert socket_dirs(tmpdir_env) == []
    h, task_pid = running_task(app, redis, 1.0 if how == "sigterm" else 20)
    pids = cpu_pids(w) | {task_pid}
    assert len(pids) == (3 if mode == "fork" else 2)  # the fork-server parent and two children
    if how == "sigterm":
        w.signal(signal.SIGTERM)
        assert w.wait() == 0, w.out
        assert "drained cleanly" in w.out
        assert h.get(timeout=5) == 1.0
    elif how == "second_signal":
        w.signal(signal.SIGINT)
        w.wait_for("SIGINT: stop fetching, draining")
        w.signal(signal.SIGTERM)
        assert w.wait() == 130, w.out
        assert "second signal: forced exit 130" in w.out
    else:
        w.proc.kill()
        w.wait()
    wait_dead(pids)
    # After a SIGKILL the fork-server parent removes the directory as it goes.
    wait_until(lambda: socket_dirs(tmpdir_env) == [], timeout=10, what="socket directory removed")
    if mode == "stdio":
        assert "fork-server" not in w.out


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to connect as another uid")
def test_a_connection_from_another_uid_is_refused(start, app, tmpdir_env):
    # The socket directory (0700) already keeps other users out; opened up
    # here on purpose, the worker's own peer check must still refuse them.
    import pwd

    other = pwd.getpwnam("nobody").pw_uid
    w = start("fork")
    assert app.square.delay(3).get(timeout=20) == 9
    [name] = socket_dirs(tmpdir_env)
    sock = tmpdir_env / name / "cpu.sock"
    os.chmod(tmpdir_env, 0o755)
    os.chmod(tmpdir_env / name, 0o711)
    os.chmod(sock, 0o666)
    probe = ("import os, socket, sys\n"
             f"os.setgid({other}); os.setuid({other})\n"
             "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
             "s.connect(sys.argv[1])\n"
             "s.settimeout(10)\n"
             "try:\n"
             "    s.sendall(b'{\"ready\":true,\"pid\":1}\\n')\n"
             "    print(repr(s.recv(100)))\n"
             "except (BrokenPipeError, ConnectionResetError):\n"
             "    print(repr(b''))\n")
    done = subprocess.run([sys.executable, "-c", probe, str(sock)], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "b''", done.stdout  # closed on it, nothing said
    line = w.wait_for("cpu: forked child handshake failed: rejected connection from uid ")
    assert f"rejected connection from uid {other} (expected 0)" in line
    # The pool carries on with its own children.
    assert app.square.delay(4).get(timeout=20) == 16
