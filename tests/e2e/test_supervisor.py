"""The process supervisor (--procs >= 2) with the real binary, real worker
processes and a real redis-server."""
import os
import re
import signal
import time

import pytest

from conftest import APPS, ROOT, WorkerProc, log_time

APP = "basic_app:app"
SUP = "INFO nesko_worker::supervisor: "

# The worker options in the order the supervisor writes them, with the
# defaults a worker gets when the supervisor was given nothing else.
DEFAULTS = [
    ("--io-loops", "1"), ("--cpu-child-threads", "1"), ("--cpu-prefetch", "4"),
    ("--cpu-max-tasks-per-child", "10000"), ("--batch", "16"), ("--visibility-timeout", "60"),
    ("--max-envelope-bytes", "1048576"), ("--drain-timeout", "30"), ("--stats-interval", "10"),
    ("--log-level", "info"), ("--log-format", "text"), ("--redis-timeout", "5"),
    ("--mover-interval", "50"),
    ("--mover-limit", "128"), ("--ack-batch", "64"), ("--ack-flush-ms", "2"),
]


def plan_of(run, *args):
    """cores and per-process values from --print-plan of the same options."""
    r = run(*args, "--print-plan")
    assert r.status == 0, r.err

    def value(pattern):
        m = re.search(pattern, r.out, re.M)
        assert m, r.out
        return int(m.group(1))

    return {
        "cores": value(r"^  cores detected\s+(\d+)$"),
        "procs": value(r"^  worker processes\s+(\d+)$"),
        "io_concurrency": value(r"^    io tasks in flight\s+(\d+)"),
        "io_threads": value(r"^    sync io threads\s+(\d+)"),
        "cpu_workers": value(r"^    cpu children\s+(\d+)"),
    }


def expected_cmdline(worker_bin, plan, overrides=(), tail=()):
    values = dict(DEFAULTS)
    values.update(overrides)
    argv = [str(worker_bin), "--app", APP, "--procs", "1",
            "--io-threads", str(plan["io_threads"]),
            "--io-concurrency", str(plan["io_concurrency"]),
            "--cpu-workers", str(plan["cpu_workers"])]
    for flag, _ in DEFAULTS:
        argv += [flag, values[flag]]
    return argv + list(tail)


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().decode().split("\0")[:-1]


def environ(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        entries = f.read().decode().split("\0")[:-1]
    return dict(e.split("=", 1) for e in entries)


def stat(pid):
    """(state, ppid, pgid) from /proc/{pid}/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return fields[0], int(fields[1]), int(fields[2])


def thread_names(pid):
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return sorted(names)


def gone(pid):
    try:
        return stat(pid)[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def started_pids(w, n):
    pids = []
    for i in range(n):
        line = w.wait_for(f"{SUP}worker proc {i}/{n} started (pid ")
        pids.append(int(re.search(r"\(pid (\d+)\)$", line).group(1)))
    return pids


def wait_up(w, pids):
    """Waits until each worker runs its loops (its signal watcher is set up)."""
    for pid in pids:
        w.wait_for(f"stats: pid={pid} ", timeout=60)


def env_for(extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("NESKO_")}
    env["NO_COLOR"] = "1"
    env["PYTHONPATH"] = os.pathsep.join([str(APPS), str(ROOT / "python")])
    for k, v in (extra or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def test_workers_get_the_plan_not_the_url_and_sigint_becomes_sigterm(worker, worker_bin, run,
                                                                      redis):
    args = ["-A", APP, "--redis-url", redis.url, "--procs", "3", "-c", "10",
            "-Q", "default,other", "--drain-timeout", "7", "--python", "/usr/bin/python3"]
    plan = plan_of(run, *args)
    assert plan["procs"] == 3
    # An inherited URL is overridden by --redis-url.
    w = worker(*args, env={"NESKO_REDIS_URL": "redis://127.0.0.1:1/9"})
    w.wait_for(f"INFO nesko_worker: nesko-worker supervising 3 procs: app={APP} c=10 -> per-proc "
               f"io_threads={plan['io_threads']} io_concurrency={plan['io_concurrency']} "
               f"cpu_workers={plan['cpu_workers']}")
    pids = started_pids(w, 3)
    assert len(set(pids)) == 3

    want = expected_cmdline(worker_bin, plan, [("--drain-timeout", "7")],
                            ["--python", "/usr/bin/python3", "--queues", "default,other"])
    per_proc_threads = max(1, plan["cores"] // 3)
    for pid in pids:
        assert cmdline(pid) == want
        assert not any(str(redis.port) in a for a in cmdline(pid))
        env = environ(pid)
        assert env["NESKO_REDIS_URL"] == redis.url
        assert env["NESKO_RUNTIME_THREADS"] == str(per_proc_threads)
        _, ppid, pgid = stat(pid)
        assert ppid == w.proc.pid
        assert pgid == pid  # a process group of its own

    wait_up(w, pids)
    # Each worker runs its async runtime with the per-process share of cores.
    for pid in pids:
        runtime = {n for n in thread_names(pid) if n.startswith("nesko-rt-")}
        assert runtime == {f"nesko-rt-{i}" for i in range(per_proc_threads)}
    # The supervisor itself: its main thread and the log writer, nothing else.
    assert len(thread_names(w.proc.pid)) == 2 and "nesko-log" in thread_names(w.proc.pid)

    w.signal(signal.SIGINT)
    assert w.wait() == 0
    out = w.out
    assert f"{SUP}SIGINT: forwarding to worker procs, draining" in out
    assert len(w.find("INFO nesko_worker: SIGTERM: stop fetching, draining")) == 3
    assert "SIGINT: stop fetching" not in out
    for i in range(3):
        assert f"{SUP}worker proc {i} exited (exit status: 0)" in out
    assert w.lines[-1].endswith(f"{SUP}all worker procs exited"), out
    assert "restarted" not in out
    for pid in pids:
        assert gone(pid)


# Started with SIGCHLD ignored, as some launchers leave it: the supervisor
# must still be able to reap and restart its workers.
IGNORE_SIGCHLD = ("import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); "
                  "os.execv(sys.argv[1], sys.argv[1:])")


@pytest.fixture
def supervisor_ignoring_sigchld(worker_bin, tmp_path):
    procs = []

    def start(*args, env=None):
        w = WorkerProc(["/usr/bin/python3", "-c", IGNORE_SIGCHLD, str(worker_bin), *args],
                       env_for(env), tmp_path)
        procs.append(w)
        return w

    yield start
    for w in procs:
        w.kill()


def test_dead_workers_are_restarted_and_outlive_no_supervisor(supervisor_ignoring_sigchld,
                                                              redis):
    w = supervisor_ignoring_sigchld("-A", APP, "--redis-url", redis.url, "--procs", "3",
                                    env={"NESKO_RUNTIME_THREADS": "2"})
    pids = started_pids(w, 3)
    wait_up(w, pids)
    first_cmdline = cmdline(pids[1])
    assert environ(pids[1])["NESKO_RUNTIME_THREADS"] == "2"  # the operator's, passed through

    # Killed after a long life: restarted on a following tick.
    os.kill(pids[1], signal.SIGKILL)
    died = f"WARN nesko_worker::supervisor: worker proc 1 exited unexpectedly (signal: 9 (SIGKILL)); restarting"
    w.wait_for(died)
    line = w.wait_for(f"{SUP}worker proc 1 restarted (pid ")
    second = int(re.search(r"\(pid (\d+)\)$", line).group(1))
    assert second not in pids
    assert cmdline(second) == first_cmdline
    assert environ(second)["NESKO_RUNTIME_THREADS"] == "2"
    assert stat(second)[2] == second

    # Killed within a second of its start: the next start waits until one
    # second after this one.
    os.kill(second, signal.SIGKILL)
    killed_at = time.time()
    assert killed_at - log_time(line) < 1.0, "the test was too slow to kill within a second"
    w.wait_lines(died, count=2, timeout=30)
    again = w.wait_lines(f"{SUP}worker proc 1 restarted (pid ", count=2, timeout=30)[1]
    third = int(re.search(r"\(pid (\d+)\)$", again).group(1))
    assert log_time(again) - log_time(line) >= 0.95
    assert "wait on worker proc" not in w.out
    assert "worker proc 0 exited" not in w.out and "worker proc 2 exited" not in w.out

    # The supervisor dies: each worker gets SIGTERM from the kernel, drains
    # and exits on its own.
    live = [pids[0], third, pids[2]]
    wait_up(w, [third])
    w.proc.kill()
    w.proc.wait()
    w.wait_lines("INFO nesko_worker: SIGTERM: stop fetching, draining", count=3, timeout=30)
    w.wait_lines("INFO nesko_worker: drained cleanly", count=3, timeout=30)
    deadline = time.monotonic() + 20
    while not all(gone(p) for p in live):
        assert time.monotonic() < deadline, [p for p in live if not gone(p)]
        time.sleep(0.05)


def test_worker_killed_while_draining_fails_the_supervisor(worker, redis):
    w = worker("-A", APP, "--redis-url", redis.url, "--procs", "2")
    pids = started_pids(w, 2)
    wait_up(w, pids)
    # Worker 0 cannot drain while stopped; worker 1 drains normally.
    os.kill(pids[0], signal.SIGSTOP)
    w.signal(signal.SIGTERM)
    w.wait_for(f"{SUP}SIGTERM: forwarding to worker procs, draining")
    w.wait_for(f"{SUP}worker proc 1 exited (exit status: 0)")
    # A repeated signal repeats the fan-out and forces nothing.
    w.signal(signal.SIGTERM)
    w.wait_lines(f"{SUP}SIGTERM: forwarding to worker procs, draining", count=2, timeout=30)
    time.sleep(0.5)
    assert w.proc.poll() is None
    os.kill(pids[0], signal.SIGKILL)
    assert w.wait() == 1
    assert f"{SUP}worker proc 0 exited (signal: 9 (SIGKILL))" in w.out
    assert w.lines[-1].endswith(f"{SUP}all worker procs exited"), w.out
    assert "restarted" not in w.out


def hold_in_one_worker(w, redis, tmp_path, seconds):
    """Sends slow_app's hold task; the pid of the worker that runs it."""
    import sys
    if str(ROOT / "python") not in sys.path:
        sys.path.insert(0, str(ROOT / "python"))
    import nesko

    marker = tmp_path / "running"
    nesko.Nesko(redis_url=redis.url).send_task("hold", [str(marker), seconds])
    deadline = time.monotonic() + 20
    while not (marker.exists() and marker.read_text()):
        assert time.monotonic() < deadline, w.out
        time.sleep(0.05)
    return int(marker.read_text())


def test_drain_timeout_in_one_worker_fails_the_supervisor(worker, redis, tmp_path):
    w = worker("-A", "slow_app:app", "--redis-url", redis.url, "--procs", "2",
               "--drain-timeout", "1")
    pids = started_pids(w, 2)
    wait_up(w, pids)
    busy = pids.index(hold_in_one_worker(w, redis, tmp_path, 20))

    w.signal(signal.SIGTERM)
    assert w.wait(timeout=60) == 1
    out = w.out
    assert "WARN nesko_worker: drain timeout: leaving 1 tasks pending for recovery (§4.4)" in out
    assert f"{SUP}worker proc {busy} exited (exit status: 88)" in out
    assert f"{SUP}worker proc {1 - busy} exited (exit status: 0)" in out
    assert w.lines[-1].endswith(f"{SUP}all worker procs exited"), out


def test_supervisor_killed_mid_drain_leaves_its_workers_draining(worker, redis, tmp_path):
    # The kernel's parent-death signals reach a worker that is already
    # draining on the supervisor's SIGTERM: they are not a second signal.
    # An operator's signal some seconds later still forces the exit.
    w = worker("-A", "slow_app:app", "--redis-url", redis.url, "--procs", "2")
    pids = started_pids(w, 2)
    wait_up(w, pids)
    busy = hold_in_one_worker(w, redis, tmp_path, 30)
    idle = pids[1 - pids.index(busy)]

    w.signal(signal.SIGTERM)
    w.wait_for(f"{SUP}worker proc {pids.index(idle)} exited (exit status: 0)")
    w.proc.kill()
    w.proc.wait()
    w.wait_lines("WARN nesko_worker: repeated signal after the supervisor exited: ignored, "
                 "still draining", timeout=30)
    time.sleep(0.5)
    assert not gone(busy), w.out
    assert "second signal: forced exit 130" not in w.out

    time.sleep(2.5)
    os.kill(busy, signal.SIGTERM)
    w.wait_for("WARN nesko_worker: second signal: forced exit 130")
    deadline = time.monotonic() + 10
    while not gone(busy):
        assert time.monotonic() < deadline, w.out
        time.sleep(0.05)
