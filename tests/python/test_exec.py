"""The cpu child program (python -m nesko._exec), driven as the worker drives it.

Each test starts the real program with /usr/bin/python3 on tests/python/apps
(cpu_app) and plays the worker: pipes for stdio mode; for fork-server mode the
parent's stdin and stdout plus a listening Unix socket for its children.
"""

import json
import os
import pathlib
import select
import signal
import socket
import struct
import subprocess
import tempfile
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
APPS = HERE / "apps"
PYTHON = "/usr/bin/python3"

# Generous: the machine may be busy with builds.
WAIT = 20.0


def _exec(*extra, stderr, unbuffered=True):
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), PYTHONDONTWRITEBYTECODE="1")
    env.pop("PYTHONUNBUFFERED", None)
    if unbuffered:
        env["PYTHONUNBUFFERED"] = "1"
    # The application comes from the working directory, as for the worker.
    return subprocess.Popen(
        [PYTHON, "-m", "nesko._exec", "--app", "cpu_app:app", *extra],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=stderr,
        cwd=APPS,
        env=env,
    )


def _stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait(WAIT)
    for stream in (proc.stdin, proc.stdout):
        try:
            stream.close()
        except OSError:
            pass


def _wait_until(predicate, what):
    deadline = time.monotonic() + WAIT
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail("timed out waiting until " + what)
        time.sleep(0.02)


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def _children_of(ppid):
    """{pid: state letter} of the processes whose parent is ppid."""
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rpartition(")")[2].split()
        except OSError:
            continue
        if int(fields[1]) == ppid:
            out[int(entry)] = fields[0]
    return out


def _nest(levels, inner=""):
    return "[" * levels + inner + "]" * levels


class Lines:
    """Reads "\\n"-terminated lines from a pipe or socket, with a deadline."""

    def __init__(self, fd):
        self.fd = fd
        self.buf = b""

    def raw(self):
        """The next line without its "\\n"; None at end of stream."""
        deadline = time.monotonic() + WAIT
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                pytest.fail("no line within %.0fs (pending %r)" % (WAIT, self.buf[:200]))
            if not select.select([self.fd], [], [], left)[0]:
                continue
            chunk = os.read(self.fd, 65536)
            if not chunk:
                assert self.buf == b"", "stream ended inside a line: %r" % self.buf
                return None
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return line

    def message(self):
        line = self.raw()
        assert line is not None, "stream ended"
        return json.loads(line)


def _request_line(rid, task, args=(), kwargs=None, soft=None, hard=None):
    request = {"id": rid, "task": task, "args": list(args), "kwargs": kwargs or {}, "soft_timeout_ms": soft}
    if hard is not None:
        request["timeout_ms"] = hard
    return (
        json.dumps(request, separators=(",", ":"))
        + "\n"
    ).encode()


class StdioChild:
    def __init__(self, stderr_path, unbuffered=True):
        self.stderr_path = stderr_path
        with open(stderr_path, "wb") as err:
            self.proc = _exec(stderr=err, unbuffered=unbuffered)
        self.lines = Lines(self.proc.stdout.fileno())
        self.ready = self.lines.raw()
        self.count = 0

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def call(self, task, *args, soft=None, hard=None, rid=None, **kwargs):
        self.count += 1
        rid = rid or "env-%d.%d" % (self.count, self.count)
        self.send(_request_line(rid, task, args, kwargs, soft, hard))
        response = self.lines.message()
        assert response.pop("id") == rid
        return response

    def stderr(self):
        return pathlib.Path(self.stderr_path).read_text(errors="replace")


@pytest.fixture
def stdio(tmp_path):
    child = StdioChild(tmp_path / "stderr")
    yield child
    _stop(child.proc)


@pytest.fixture(scope="module")
def shared_stdio(tmp_path_factory):
    """One child for the stateless cases of this module."""
    child = StdioChild(tmp_path_factory.mktemp("stdio") / "stderr")
    yield child
    _stop(child.proc)


# --------------------------------------------------------------------------
# Stdio mode


def test_stdio_ready_line_and_init_hook(stdio):
    assert stdio.ready == b'{"ready":true}'
    assert stdio.call("process") == {"ok": True, "result": {"pid": stdio.proc.pid, "init_pids": [stdio.proc.pid]}}


def _task_error(type_name, message):
    return {"type": type_name, "message": message, "origin": "task"}


@pytest.mark.parametrize(
    "task, args, kwargs, expected",
    [
        (
            "echo",
            [1, 2.5, 2**63, "é😀", None, [True]],
            {"k": {"n": -7}},
            {"ok": True, "result": {"args": [1, 2.5, 2**63, "é😀", None, [True]], "kwargs": {"k": {"n": -7}}}},
        ),
        ("fail", ["boom"], {}, {"ok": False, "retryable": True, "error": _task_error("ValueError", "boom")}),
        (
            "retry_later",
            [2.5],
            {},
            {"ok": False, "retry": True, "countdown": 2.5, "error": _task_error("Retry", "not yet")},
        ),
        (
            "retry_later",
            [None],
            {},
            {"ok": False, "retry": True, "countdown": None, "error": _task_error("Retry", "not yet")},
        ),
        # A countdown JSON cannot carry leaves the delay to the backoff.
        (
            "retry_later",
            ["inf"],
            {},
            {"ok": False, "retry": True, "countdown": None, "error": _task_error("Retry", "not yet")},
        ),
        (
            "no.such.task",
            [],
            {},
            {
                "ok": False,
                "retryable": False,
                "error": {
                    "type": "UnregisteredTask",
                    "message": "unknown task no.such.task",
                    "traceback": "",
                    "origin": "worker",
                },
            },
        ),
    ],
)
def test_stdio_outcomes(shared_stdio, task, args, kwargs, expected):
    response = shared_stdio.call(task, *args, **kwargs)
    error = response.get("error")
    if error and error["origin"] == "task":
        assert "%s: %s" % (error["type"], error["message"]) in error.pop("traceback")
    assert response == expected


_NOT_JSON = {
    "nan": "Out of range float values are not JSON compliant",
    "inf_in_dict": "Out of range float values are not JSON compliant",
    "object": "Object of type object is not JSON serializable",
    "set_in_list": "Object of type set is not JSON serializable",
    "bytes": "Object of type bytes is not JSON serializable",
    "int_key": "dict keys must be str, got int",
    "int_above_u64": "integer is outside the range JSON can represent",
    "int_below_i64": "integer is outside the range JSON can represent",
    "lone_surrogate": "string is not valid UTF-8 (lone surrogate?)",
    "surrogate_key": "dict key is not valid UTF-8",
    "nested_130": "value nested deeper than 128 levels (circular reference?)",
    "circular": "value nested deeper than 128 levels (circular reference?)",
}


@pytest.mark.parametrize("name, detail", sorted(_NOT_JSON.items()))
def test_result_the_worker_cannot_encode(shared_stdio, name, detail):
    assert shared_stdio.call("result_of", name) == {
        "ok": False,
        "retryable": False,
        "error": {
            "type": "SerializationError",
            "message": "task result is not JSON serializable: " + detail,
            "traceback": "",
            "origin": "worker",
        },
    }


@pytest.mark.parametrize(
    "name, value",
    [
        ("u64_max", 2**64 - 1),
        ("i64_min", -(2**63)),
        ("tuple", [1, "é😀", None, True, 0.5]),
        ("nested_129", json.loads(_nest(129))),
    ],
)
def test_results_at_the_edge_of_the_worker_rules(shared_stdio, name, value):
    assert shared_stdio.call("result_of", name) == {"ok": True, "result": value}


@pytest.mark.parametrize(
    "arg_text, depth",
    [
        # args is at depth 0, so the argument's innermost value is one deeper.
        (_nest(128), 127),
        (_nest(127, "1"), 127),
        (_nest(129), None),
        (_nest(128, "1"), None),
        (_nest(100000), None),  # beyond Python's own recursion limit
    ],
)
def test_argument_nesting_follows_the_worker_limit(shared_stdio, arg_text, depth):
    shared_stdio.send(
        b'{"id":"deep.1","task":"depth_of","args":[%s],"kwargs":{},"soft_timeout_ms":null}\n' % arg_text.encode()
    )
    response = shared_stdio.lines.message()
    assert response.pop("id") == "deep.1"
    if depth is not None:
        assert response == {"ok": True, "result": depth}
    else:
        assert response == {
            "ok": False,
            "retryable": False,
            "error": {
                "type": "SerializationError",
                "message": "task arguments are not JSON serializable: ValueError: JSON nesting deeper than 128 levels",
                "traceback": "",
                "origin": "worker",
            },
        }


@pytest.mark.parametrize(
    "line, rid",
    [
        (b"not json", None),
        (b"", None),
        (b"[1, 2]", None),
        (b'{"task":"echo","args":[],"kwargs":{}}', None),
        (b'{"id":7,"task":"echo"}', None),
        (b"\xff\xfe{}", None),
        (b'{"id":"bad.1","task":5,"args":[],"kwargs":{}}', "bad.1"),
        (b'{"id":"bad.2","task":"echo","args":{"a":1},"kwargs":{}}', "bad.2"),
        (b'{"id":"bad.3","task":"echo","args":[NaN],"kwargs":{}}', "bad.3"),
        (b'{"id":"bad.4","task":"echo","args":[1,', "bad.4"),
        (b'{"id":"bad.5","task":"echo","soft_timeout_ms":"soon"}', "bad.5"),
        (b'{"id":"bad.6","task":"echo","timeout_ms":-1}', "bad.6"),
    ],
)
def test_unparseable_request_gets_one_retryable_answer(shared_stdio, line, rid):
    shared_stdio.send(line + b"\n")
    response = shared_stdio.lines.message()
    assert response.get("id") == rid
    assert response["ok"] is False and response["retryable"] is True
    assert response["error"]["type"] == "WorkerShimError"
    assert response["error"]["message"].startswith("unparseable request line (")
    # The child is still in step: the next request gets its own answer.
    assert shared_stdio.call("echo", 1) == {"ok": True, "result": {"args": [1], "kwargs": {}}}


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_group_signals_do_not_cut_a_task_short(stdio, sig):
    # A terminal's Ctrl-C or a service manager's SIGTERM to the whole group
    # reaches the child with the worker, which drains: the task finishes.
    stdio.send(_request_line("env-s.1", "sleep", [0.5]))
    time.sleep(0.1)
    os.kill(stdio.proc.pid, sig)
    assert stdio.lines.message() == {"id": "env-s.1", "ok": True, "result": 0.5}
    assert stdio.proc.poll() is None


def test_soft_limit_raises_in_the_task_and_spares_the_next(stdio):
    assert stdio.call("until_soft_limit", 10, soft=200) == {"ok": True, "result": "soft limit"}
    uncaught = stdio.call("busy", 10, soft=200)
    assert uncaught["ok"] is False and uncaught["retryable"] is True
    assert uncaught["error"]["type"] == "SoftTimeLimitExceeded"
    # A limit armed for a task that ends early must not fire into the next
    # one, which runs past that deadline without a limit of its own.
    assert stdio.call("until_soft_limit", 0, soft=300) == {"ok": True, "result": "no limit"}
    assert stdio.call("busy", 1.0) == {"ok": True, "result": 1.0}


def test_a_task_that_finished_past_its_hard_limit_is_over_it(stdio):
    # The worker's kill at the limit can come late on a busy host; the late
    # result must not win.
    late = stdio.call("sleep", 0.3, hard=100)
    assert late == {
        "ok": False,
        "retryable": True,
        "error": {"type": "TimeLimitExceeded", "message": "hard timeout after 100ms (finished late)",
                  "traceback": "", "origin": "worker"},
    }
    assert stdio.call("sleep", 0.01, hard=5000) == {"ok": True, "result": 0.01}


def test_hooks_and_task_context(stdio):
    first = stdio.call("context", rid="4f2a-env.17")
    assert first == {
        "ok": True,
        "result": {
            "id": "4f2a-env",
            "name": "context",
            "retries": None,
            "max_retries": None,
            "queue": None,
            "hooks": [["before", "context"]],
        },
    }
    second = stdio.call("context", rid="id.without.counter.x")
    assert second["result"]["id"] == "id.without.counter.x"
    assert second["result"]["hooks"] == [["before", "context"], ["after", "context"], ["before", "context"]]


@pytest.mark.parametrize("unbuffered", [True, False])
def test_task_output_goes_to_stderr_not_the_protocol(tmp_path, unbuffered):
    # Without PYTHONUNBUFFERED a print() must still reach stderr at once,
    # not wait in a buffer that a killed child never flushes.
    stdio = StdioChild(tmp_path / "stderr", unbuffered=unbuffered)
    try:
        assert stdio.call("noisy", "chatter from the task") == {"ok": True, "result": "done"}
        assert stdio.call("echo", "next") == {"ok": True, "result": {"args": ["next"], "kwargs": {}}}
        _wait_until(lambda: "chatter from the task (fd 1)" in stdio.stderr(), "the fd 1 text reached stderr")
        assert "chatter from the task\n" in stdio.stderr()
    finally:
        _stop(stdio.proc)


def test_stdio_child_exits_at_end_of_input(stdio):
    stdio.proc.stdin.close()
    assert stdio.proc.wait(WAIT) == 0
    assert stdio.lines.raw() is None


# --------------------------------------------------------------------------
# Fork-server mode


class ForkServer:
    def __init__(self, workdir, threads=2, connect=None):
        self.path = os.path.join(workdir, "cpu.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(16)
        self.listener.settimeout(WAIT)
        self.stderr_path = os.path.join(workdir, "stderr")
        with open(self.stderr_path, "wb") as err:
            self.proc = _exec(
                "--fork-server", "--connect", connect or self.path, "--child-threads", str(threads), stderr=err
            )
        self.control = Lines(self.proc.stdout.fileno())
        self.ready = self.control.raw()
        self.forked = []

    def command(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()
        return self.control.message()

    def fork(self):
        reply = self.command(b'{"cmd":"fork"}\n')
        pid = reply["forked"]
        self.forked.append(pid)
        return pid

    def accept(self):
        conn, _ = self.listener.accept()
        conn.settimeout(None)
        return ForkedChild(conn)

    def stderr(self):
        return pathlib.Path(self.stderr_path).read_text(errors="replace")

    def close(self):
        for pid in self.forked:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        _stop(self.proc)
        self.listener.close()


class ForkedChild:
    def __init__(self, conn):
        self.conn = conn
        self.lines = Lines(conn.fileno())
        self.ready = self.lines.message()

    def peer_pid(self):
        pid, _uid, _gid = struct.unpack("3i", self.conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
        return pid

    def send(self, rid, task, *args, soft=None):
        self.conn.sendall(_request_line(rid, task, args, None, soft))

    def response(self):
        return self.lines.message()


@pytest.fixture
def workdir():
    # Short: a Unix socket path must fit in 108 bytes.
    path = tempfile.mkdtemp(prefix="nx-exec-")
    yield path
    for name in os.listdir(path):
        os.unlink(os.path.join(path, name))
    os.rmdir(path)


@pytest.fixture
def server(workdir):
    srv = ForkServer(workdir)
    yield srv
    srv.close()


def test_fork_handshake_and_init_hooks_in_the_child(server):
    assert server.ready == b'{"server":true}'
    pid = server.fork()
    assert isinstance(pid, int) and pid >= 2
    child = server.accept()
    assert child.peer_pid() == pid
    assert child.ready == {"ready": True, "pid": pid, "concurrency": 2}
    child.send("p.1", "process")
    # The hook ran in the forked child and not in the fork server before it.
    assert child.response() == {"id": "p.1", "ok": True, "result": {"pid": pid, "init_pids": [pid]}}


@pytest.mark.parametrize("line", [b'{"cmd":"spoon"}', b"fork", b'{"cmd":"fork"'])
def test_fork_server_refuses_what_it_does_not_know(server, line):
    reply = server.command(line + b"\n")
    assert list(reply) == ["error"] and isinstance(reply["error"], str)
    pid = server.fork()
    assert server.accept().ready["pid"] == pid


def test_forked_child_answers_by_id_out_of_order(server):
    server.fork()
    child = server.accept()
    child.send("a.1", "wait_flag", "x")
    child.send("b.2", "echo", "quick")
    # The first request is still waiting: the second one overtakes it.
    assert child.response() == {"id": "b.2", "ok": True, "result": {"args": ["quick"], "kwargs": {}}}
    child.send("c.3", "set_flag", "x")
    rest = {r.pop("id"): r for r in (child.response(), child.response())}
    assert rest == {"a.1": {"ok": True, "result": True}, "c.3": {"ok": True, "result": "x"}}


def test_forked_child_answers_a_bad_line_only_when_it_has_an_id(server):
    server.fork()
    child = server.accept()
    child.conn.sendall(b"garbage\n" + b'{"id":"e.1","task":[]}\n')
    child.send("ok.2", "echo", 1)
    answers = {}
    for _ in range(2):
        response = child.response()
        answers[response.pop("id")] = response
    assert answers["ok.2"] == {"ok": True, "result": {"args": [1], "kwargs": {}}}
    assert answers["e.1"]["error"]["type"] == "WorkerShimError"
    assert "unparseable request line" in server.stderr()


@pytest.mark.parametrize("threads", [1, 2])
def test_forked_child_exits_when_its_connection_closes_mid_task(workdir, threads):
    server = ForkServer(workdir, threads=threads)
    try:
        _exits_when_its_connection_closes_mid_task(server, threads)
    finally:
        server.close()


def _exits_when_its_connection_closes_mid_task(server, threads):
    pid = server.fork()
    child = server.accept()
    assert child.ready["concurrency"] == threads
    if threads > 1:
        child.send("long.1", "sleep", 300)
        # The second thread answers while the first one is inside the sleep.
        child.send("short.2", "echo", 2)
        assert child.response()["id"] == "short.2"
    else:
        child.send("short.1", "echo", 2)
        assert child.response()["id"] == "short.1"
        child.send("long.2", "sleep", 300)
        time.sleep(0.2)
    child.conn.close()
    # Gone for good: neither running nor left as a zombie.
    _wait_until(lambda: not _alive(pid), "the forked child is gone")


def test_fork_server_leaves_no_zombies(server):
    children = []
    for _ in range(3):
        server.fork()
        children.append(server.accept())
    assert len(_children_of(server.proc.pid)) == 3
    for child in children:
        child.conn.close()
    _wait_until(lambda: not _children_of(server.proc.pid), "the fork server has no children left")
    # And it still forks afterwards.
    server.fork()
    assert server.accept().ready["ready"] is True


def test_fork_server_exits_at_end_of_input(server):
    server.proc.stdin.close()
    assert server.proc.wait(WAIT) == 0
    assert server.control.raw() is None


def test_forked_children_outlive_the_fork_server_without_holding_its_stdout(server):
    pid = server.fork()
    child = server.accept()
    server.proc.kill()
    # The control channel ends with its process, although a child lives on.
    assert server.control.raw() is None
    server.proc.wait(WAIT)
    child.send("after.1", "process")
    assert child.response() == {"id": "after.1", "ok": True, "result": {"pid": pid, "init_pids": [pid]}}


def test_forked_child_that_cannot_connect_exits(workdir):
    missing = os.path.join(workdir, "missing.sock")
    srv = ForkServer(workdir, connect=missing)
    try:
        pid = srv.fork()
        _wait_until(lambda: not _alive(pid), "the unconnected child is gone")
        assert "cannot connect to %s" % missing in srv.stderr()
    finally:
        srv.close()


# A stand-in for the worker: starts the fork server as the worker does (pipes,
# SIGKILL as its parent-death signal), prints its pid, and waits to be killed.
_MIDDLE = r"""
import ctypes, os, signal, subprocess, sys, time
libc = ctypes.CDLL(None, use_errno=True)
server = subprocess.Popen(
    [sys.executable, "-m", "nesko._exec", "--app", "cpu_app:app", "--fork-server",
     "--connect", sys.argv[1], "--child-threads", "1"],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
    preexec_fn=lambda: libc.prctl(1, signal.SIGKILL, 0, 0, 0))
assert server.stdout.readline().strip() == b'{"server":true}'
print(server.pid, flush=True)
time.sleep(60)
"""


@pytest.mark.parametrize("how", ["killed", "closed"])
def test_fork_server_removes_the_socket_directory_its_worker_cannot(tmp_path, how):
    folder = tempfile.mkdtemp(prefix="nesko-cpu-1-")
    path = os.path.join(folder, "cpu.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    try:
        env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), PYTHONDONTWRITEBYTECODE="1")
        if how == "killed":
            middle = subprocess.Popen([PYTHON, "-c", _MIDDLE, path], stdout=subprocess.PIPE, cwd=APPS, env=env)
            server_pid = int(middle.stdout.readline())
            middle.kill()
            middle.wait(WAIT)
            middle.stdout.close()
        else:
            with open(tmp_path / "stderr", "wb") as err:
                proc = _exec("--fork-server", "--connect", path, "--child-threads", "1", stderr=err)
            assert Lines(proc.stdout.fileno()).raw() == b'{"server":true}'
            server_pid = proc.pid
            proc.stdin.close()
            proc.wait(WAIT)
            proc.stdout.close()
        _wait_until(lambda: not os.path.exists(folder), "the socket directory is removed")
        _wait_until(lambda: not _alive(server_pid) or _children_of(os.getpid()).get(server_pid) == "Z",
                    "the fork server exits")
    finally:
        listener.close()
        if os.path.exists(path):
            os.unlink(path)
        if os.path.exists(folder):
            os.rmdir(folder)
