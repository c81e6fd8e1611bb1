"""Fixtures for end-to-end tests that drive the real nesko-worker binary."""
import os
import re
import subprocess
import sys
import threading
import time
from datetime import datetime, timezone
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT / "tests") not in sys.path:
    sys.path.insert(0, str(ROOT / "tests"))

from support.redis_server import SECRET, RedisServer  # noqa: E402


def assert_no_secret(text, what):
    """The run's Redis password never reaches a log line (nor any output)."""
    assert SECRET not in text, f"the Redis password appears in the output of {what}"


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
        assert_no_secret(proc.stdout + proc.stderr, " ".join(args))
        return Run(proc)

    return _run


class RedisProc(RedisServer):
    """A throwaway redis-server with `client`, a client that decodes replies
    to str, as the tests compare them."""

    def __init__(self, workdir, *extra):
        super().__init__(workdir, *extra)
        self.client = self.connect(socket_timeout=5, decode_responses=True)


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
    """nesko-worker running in the background, its stdout and stderr collected
    line by line (`lines` and `err`). Tests read its log through find() and
    wait_lines() (or wait_for(), for the first line with a text)."""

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

    def find(self, text=None, *, regex=None, stream="out", since=0):
        """The lines of stdout (stream="err": stderr) from index `since` on
        that contain `text`; with `regex` instead, the re.Match of each line
        the pattern is found in."""
        if (text is None) == (regex is None):
            raise TypeError("give one of text and regex")
        with self._cond:
            lines = list((self.lines if stream == "out" else self.err)[since:])
        if regex is None:
            return [line for line in lines if text in line]
        rx = re.compile(regex)
        return [m for line in lines if (m := rx.search(line))]

    def wait_lines(self, text=None, *, regex=None, count=1, timeout=20, stream="out", since=0):
        """Waits until at least `count` lines match (as in find()) and
        returns find()'s list. Gives up at the timeout, or as soon as the
        worker has exited and all its output was read."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = self.find(text, regex=regex, stream=stream, since=since)
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(
                        t.is_alive() for t in self._readers)):
                    what = repr(text) if regex is None else f"the pattern {regex!r}"
                    raise AssertionError(
                        f"{len(found)} of {count} std{stream} lines match {what}\n{self.transcript()}")
                self._cond.wait(min(left, 0.1))

    def wait_for(self, text, timeout=20):
        """Waits for a stdout line containing `text`; returns the first one."""
        return self.wait_lines(text, timeout=timeout)[0]

    def transcript(self):
        """All output so far, for failure messages."""
        with self._cond:
            return "stdout:\n" + "\n".join(self.lines) + "\nstderr:\n" + "\n".join(self.err)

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


def log_time(line):
    """Unix time of a worker log line, from the UTC timestamp it starts with."""
    stamp = datetime.strptime(line.split(" ", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ")
    return stamp.replace(tzinfo=timezone.utc).timestamp()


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
    for w in procs:
        assert_no_secret(w.transcript(), "a worker")
