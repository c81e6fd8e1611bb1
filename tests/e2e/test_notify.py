"""Service notifications (READY, STATUS, STOPPING, WATCHDOG) to a socket of
the test's own standing in for systemd: from a lone worker, and from a
supervisor speaking for its worker processes."""
import os
import signal
import socket
import struct
import sys
import threading
import time
import uuid
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "apps"))

APP = "notify_app:app"
WATCHDOG_USEC = 2_000_000
STOP_USEC = (30 + 10) * 1_000_000  # the default drain time-out and the stop margin


class Manager:
    """An abstract datagram socket that records every notification with
    its sender's pid (from the credentials the kernel attaches)."""

    def __init__(self):
        self.name = f"@nesko-test-{uuid.uuid4().hex[:12]}"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.sock.bind("\0" + self.name[1:])
        self.sock.settimeout(0.2)
        self.got = []  # (monotonic time, pid, text)
        self.cond = threading.Condition()
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        size = socket.CMSG_SPACE(struct.calcsize("iII"))
        while self.running:
            try:
                data, anc, _, _ = self.sock.recvmsg(4096, size)
            except (socket.timeout, OSError):
                continue
            pid = None
            for level, kind, payload in anc:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    pid = struct.unpack("iII", payload[:struct.calcsize("iII")])[0]
            with self.cond:
                self.got.append((time.monotonic(), pid, data.decode()))
                self.cond.notify_all()

    def messages(self, prefix=""):
        with self.cond:
            return [m for m in self.got if m[2].startswith(prefix)]

    def wait(self, prefix, count=1, timeout=30, contains=""):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [m for m in self.got if m[2].startswith(prefix) and contains in m[2]]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {count} x {prefix!r}{contains!r}; got {[m[2] for m in self.got]}")
                self.cond.wait(min(left, 0.1))

    def close(self):
        self.running = False
        self.thread.join(timeout=5)
        self.sock.close()


@pytest.fixture
def manager():
    m = Manager()
    yield m
    m.close()


@pytest.fixture
def app(redis):
    import notify_app

    notify_app.app.redis = redis.client.__class__.from_url(redis.url)
    return notify_app


def environ(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return dict(e.split("=", 1) for e in f.read().decode().split("\0")[:-1])


def test_a_lone_worker_notifies_ready_status_watchdog_and_stopping(worker, redis, app, manager):
    w = worker("-A", APP, "--redis-url", redis.url, "--stats-interval", "1",
               env={"NOTIFY_SOCKET": manager.name, "WATCHDOG_USEC": str(WATCHDOG_USEC)})
    pid = w.proc.pid
    manager.wait("READY=1")
    # Task code never sees the manager's socket: it could speak for the worker.
    assert app.env_seen.delay("NOTIFY_SOCKET").get(timeout=15) is None
    assert app.env_seen.delay("WATCHDOG_USEC").get(timeout=15) is None
    assert [app.add.delay(i, 1).get(timeout=15) for i in range(3)] == [1, 2, 3]
    manager.wait("STATUS=processing: 5 ok, 0 failed", timeout=10)
    # A ping every half interval.
    first = manager.wait("WATCHDOG=1")[0][0]
    pings = manager.wait("WATCHDOG=1", count=4, timeout=10)
    assert pings[3][0] - first < 4 * WATCHDOG_USEC / 1e6

    w.signal(signal.SIGTERM)
    assert w.wait() == 0, w.out
    stopping = manager.wait("STOPPING=1")
    assert stopping[0][2] == f"STOPPING=1\nEXTEND_TIMEOUT_USEC={STOP_USEC}"
    assert len(manager.messages("READY=1")) == 1
    assert {sender for _, sender, _ in manager.got} == {pid}


def test_the_supervisor_speaks_for_its_workers(worker, redis, app, manager, tmp_path):
    w = worker("-A", APP, "--redis-url", redis.url, "--procs", "2", "--stats-interval", "1",
               env={"NOTIFY_SOCKET": manager.name, "WATCHDOG_USEC": str(WATCHDOG_USEC),
                    "WATCHDOG_PID": None, "NOTIFY_TEST_SLOW_START": str(tmp_path / "slow")})
    supervisor = w.proc.pid
    pids = []
    for i in range(2):
        line = w.wait_for(f"worker proc {i}/2 started (pid ")
        pids.append(int(line.rsplit("(pid ", 1)[1].rstrip(")")))
    # Each worker is told the supervisor's own socket, never the manager's.
    for pid in pids:
        env = environ(pid)
        assert env["NOTIFY_SOCKET"].startswith("@") and env["NOTIFY_SOCKET"] != manager.name
        assert env["WATCHDOG_USEC"] == str(WATCHDOG_USEC) and "WATCHDOG_PID" not in env

    # One worker starts 4 s late: READY=1 waits for it.
    one_ready = manager.wait("STATUS=1 of 2 worker processes ready")[0][0]
    ready = manager.wait("READY=1", timeout=30)[0][0]
    assert ready > one_ready
    manager.wait("STATUS=2 of 2 worker processes ready")
    assert (tmp_path / "slow").exists() and ready - one_ready > 1, "the slow start did not delay READY=1"
    assert app.add.delay(2, 3).get(timeout=15) == 5

    # A stopped worker stops the pings to the manager; they resume with it.
    manager.wait("WATCHDOG=1", count=2, timeout=10)
    os.kill(pids[0], signal.SIGSTOP)
    time.sleep(WATCHDOG_USEC / 1e6 + 1.5)
    window = time.monotonic()
    time.sleep(2)
    assert [m for m in manager.messages("WATCHDOG=1") if m[0] >= window] == []
    w.wait_for("watchdog pings withheld")
    os.kill(pids[0], signal.SIGCONT)
    resumed = len(manager.messages("WATCHDOG=1"))
    manager.wait("WATCHDOG=1", count=resumed + 2, timeout=10)

    w.signal(signal.SIGTERM)
    assert w.wait() == 0, w.out
    assert manager.wait("STOPPING=1")[0][2] == f"STOPPING=1\nEXTEND_TIMEOUT_USEC={STOP_USEC}"
    assert len(manager.messages("READY=1")) == 1
    assert {sender for _, sender, _ in manager.got} == {supervisor}
