"""Shared fixtures: a real redis-server on a loopback port, and loaders for
the worker's embedded shim module and for throw-away application modules."""

import gc
import importlib.util
import itertools
import pathlib
import socket
import subprocess
import sys
import time
import types
from collections import namedtuple

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SHIM_PATH = ROOT / "python" / "nesko" / "_shim.py"

if str(ROOT / "python") not in sys.path:
    sys.path.insert(0, str(ROOT / "python"))

RedisServer = namedtuple("RedisServer", "host port url")


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _start_redis(workdir):
    import redis

    for _ in range(5):
        port = _free_port()
        proc = subprocess.Popen(
            [
                "redis-server",
                "--port", str(port),
                "--bind", "127.0.0.1",
                "--save", "",
                "--appendonly", "no",
                "--dir", str(workdir),
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        client = redis.Redis(host="127.0.0.1", port=port, socket_timeout=1)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                if client.ping():
                    client.close()
                    return proc, port
            except redis.ConnectionError:
                time.sleep(0.02)
        client.close()
        proc.kill()
        proc.wait()
    raise RuntimeError("could not start redis-server on a free loopback port")


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    """A redis-server for the whole session: RedisServer(host, port, url)."""
    proc, port = _start_redis(tmp_path_factory.mktemp("redis"))
    try:
        yield RedisServer("127.0.0.1", port, "redis://127.0.0.1:%d/0" % port)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture
def redis_client(redis_server):
    """A client on an emptied server (FLUSHALL before each test)."""
    import redis

    client = redis.Redis.from_url(redis_server.url)
    client.flushall()
    yield client
    client.close()


def load_shim():
    """A fresh copy of the shim module, with its own module state."""
    found = importlib.util.spec_from_file_location("nesko_worker_shim", SHIM_PATH)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture
def shim():
    module = load_shim()
    yield module
    gc.unfreeze()


_app_names = itertools.count()


@pytest.fixture
def install_app(monkeypatch):
    """install_app(app, attr="app") -> "module:attr" importable by load_app.

    The module lives only in sys.modules; sys.path edits made by load_app are
    undone after the test.
    """
    saved_path = list(sys.path)

    def install(app, attr="app"):
        name = "nesko_test_app_%d" % next(_app_names)
        module = types.ModuleType(name)
        setattr(module, attr, app)
        monkeypatch.setitem(sys.modules, name, module)
        return "%s:%s" % (name, attr)

    yield install
    sys.path[:] = saved_path
