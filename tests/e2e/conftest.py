"""Fixtures for end-to-end tests that drive the real nesko-worker binary."""
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def _binary() -> Path:
    env = os.environ.get("NESKO_WORKER_BIN")
    if env:
        return Path(env).resolve()
    return ROOT / "build" / "worker" / "nesko-worker"


@pytest.fixture(scope="session")
def worker_bin() -> Path:
    path = _binary()
    if not path.exists():
        pytest.fail(f"nesko-worker binary not found at {path}; build first or set NESKO_WORKER_BIN")
    return path


class Run:
    def __init__(self, proc: subprocess.CompletedProcess):
        self.status = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr

    @property
    def lines(self):
        return self.out.splitlines()


@pytest.fixture
def run(worker_bin):
    """Runs the binary to completion with a clean, colourless environment."""

    def _run(*args, env=None, timeout=30):
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("NESKO_")}
        full_env["NO_COLOR"] = "1"
        full_env.pop("NESKO_LOG", None)
        if env:
            for k, v in env.items():
                if v is None:
                    full_env.pop(k, None)
                else:
                    full_env[k] = v
        proc = subprocess.run(
            [str(worker_bin), *args],
            env=full_env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        return Run(proc)

    return _run


import signal
import socket
import threading
import time


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisProc:
    """A throwaway redis-server on a free loopback port, without persistence."""

    def __init__(self, workdir, *extra):
        import redis

        self.workdir = workdir
        for _ in range(5):
            self.port = free_port()
            self.proc = subprocess.Popen(
                ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                 "--appendonly", "no", "--dir", str(workdir), *extra],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.client = redis.Redis(host="127.0.0.1", port=self.port, socket_timeout=5,
                                      decode_responses=True)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    if self.client.ping():
                        return
                except redis.ConnectionError:
                    time.sleep(0.02)
            self.stop()
        raise RuntimeError("could not start redis-server")

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}/0"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def redis_proc(tmp_path):
    servers = []

    def start(*extra):
        d = tmp_path / f"redis{len(servers)}"
        d.mkdir()
        servers.append(RedisProc(d, *extra))
        return servers[-1]

    start.default = None
    yield start
    for s in servers:
        s.stop()


@pytest.fixture
def redis(redis_proc):
    return redis_proc()


class WorkerProc:
    """nesko-worker running in the background, its stdout collected line by line."""

    def __init__(self, argv, env, cwd):
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.err = []
        self._cond = threading.Condition()
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.lines)),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self.err))]
        for t in self._readers:
            t.daemon = True
            t.start()

    def _read(self, stream, sink):
        for line in stream:
            with self._cond:
                sink.append(line.rstrip("\n"))
                self._cond.notify_all()

    def wait_for(self, text, timeout=20):
        """Waits for a stdout line containing `text`; returns it."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(
                        t.is_alive() for t in self._readers)):
                    raise AssertionError(
                        f"no line with {text!r}; stdout:\n" + "\n".join(self.lines)
                        + "\nstderr:\n" + "\n".join(self.err))
                self._cond.wait(min(left, 0.1))

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=30):
        status = self.proc.wait(timeout=timeout)
        for t in self._readers:
            t.join(timeout=5)
        return status

    @property
    def out(self):
        return "\n".join(self.lines)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


APPS = Path(__file__).resolve().parent / "apps"


@pytest.fixture
def worker(worker_bin, tmp_path):
    """Starts nesko-worker in the background: worker(*args, env={...})."""
    procs = []

    def start(*args, env=None):
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("NESKO_")}
        full_env["NO_COLOR"] = "1"
        full_env["PYTHONPATH"] = os.pathsep.join([str(APPS), str(ROOT / "python")])
        for k, v in (env or {}).items():
            if v is None:
                full_env.pop(k, None)
            else:
                full_env[k] = v
        w = WorkerProc([str(worker_bin), *args], full_env, tmp_path)
        procs.append(w)
        return w

    yield start
    for w in procs:
        w.kill()
