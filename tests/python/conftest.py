"""Shared fixtures: a real redis-server on a loopback port, and loaders for
the worker's embedded shim module and for throw-away application modules."""

import gc
import importlib.util
import itertools
import pathlib
import sys
import types

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SHIM_PATH = ROOT / "python" / "nesko" / "_shim.py"

for _path in (ROOT / "tests", ROOT / "python"):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

from support.redis_server import RedisServer  # noqa: E402
from support.sentinel import SentinelTopology  # noqa: E402


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    """A redis-server for the whole session (host, port and url attributes)."""
    server = RedisServer(tmp_path_factory.mktemp("redis"))
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="session")
def sentinel_topology(tmp_path_factory):
    """A primary, a replica and three sentinels for the whole session; the
    sentinels want a password of their own (sentinel_password)."""
    import secrets

    topology = SentinelTopology(tmp_path_factory.mktemp("sentinel") / "topology",
                                sentinel_password="sp-" + secrets.token_hex(8))
    with topology:
        yield topology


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
