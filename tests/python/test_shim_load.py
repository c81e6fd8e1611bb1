"""load_app: paths, application lookup, configuration and task records."""

import gc
import json
import sys
import textwrap
from types import SimpleNamespace

import pytest

import nesko
from conftest import load_shim

APP_SOURCE = textwrap.dedent(
    '''
    from nesko import Nesko

    app = Nesko(
        redis_url="redis://127.0.0.1:7000/2",
        default_queue="main",
        result_ttl=60,
        idemp_ttl=120,
        queue_ttl={"main": 30, "*": "2.5", "off": 0},
    )

    @app.task(name="t.plain")
    def plain(x):
        return x

    @app.task(
        name="t.coro", queue="fast", max_retries=7, timeout_ms=1500,
        soft_timeout_ms=1000, backoff_base_ms=10, backoff_factor=3,
        backoff_max_ms=99, jitter=False, store_result=False,
    )
    async def coro():
        return 1

    @app.task(name="t.cpu", kind="cpu")
    def heavy():
        return 2

    other = Nesko(default_queue="other")
    '''
)

# A task record carries only what the worker reads from it: the lane and the
# time limit. Retry, back-off, soft limit, queue and result settings reach
# the worker in each task's envelope.
DEFAULT_RECORD = {
    "kind": "io",
    "is_async": False,
    "timeout_ms": 300000,
}


@pytest.fixture
def app_module(tmp_path, monkeypatch):
    """Writes APP_SOURCE as a module file in a fresh working directory."""
    name = "nesko_app_%s" % tmp_path.name.replace("-", "_")
    (tmp_path / (name + ".py")).write_text(APP_SOURCE)
    saved = list(sys.path)
    monkeypatch.chdir(tmp_path)
    yield name
    sys.path[:] = saved
    sys.modules.pop(name, None)


def test_config_of_an_app_written_with_the_package(shim, app_module):
    gc.unfreeze()
    text = shim.load_app(app_module + ":app", "[]")

    assert json.loads(text) == {
        "redis_url": "redis://127.0.0.1:7000/2",
        "default_queue": "main",
        "result_ttl": 60,
        "idemp_ttl": 120,
        "queue_ttl": {"main": 30.0, "*": 2.5},
        "tasks": {
            "t.plain": DEFAULT_RECORD,
            "t.coro": dict(DEFAULT_RECORD, is_async=True, timeout_ms=1500),
            "t.cpu": dict(DEFAULT_RECORD, kind="cpu"),
        },
    }
    assert set(shim._registry) == {"t.plain", "t.coro", "t.cpu"}
    assert shim._registry["t.plain"].fn(5) == 5
    assert gc.get_freeze_count() > 0


@pytest.mark.parametrize(
    "suffix, queue", [("", "main"), (":", "main"), (":app", "main"), (":other", "other")]
)
def test_attribute_defaults_to_app(shim, app_module, suffix, queue):
    config = json.loads(shim.load_app(app_module + suffix))
    assert config["default_queue"] == queue


def test_extra_paths_go_first_and_the_last_one_wins(shim, tmp_path, monkeypatch):
    first, second, cwd = tmp_path / "a", tmp_path / "b", tmp_path / "cwd"
    for d in (first, second, cwd):
        d.mkdir()
    (first / "paths_app.py").write_text("class app:\n    _tasks = {}\n")
    monkeypatch.chdir(cwd)
    saved = list(sys.path)
    try:
        shim.load_app("paths_app", json.dumps([str(first), "", str(second)]))
        assert sys.path[:3] == [str(second), str(first), str(cwd)]
    finally:
        sys.path[:] = saved
        sys.modules.pop("paths_app", None)


def test_virtual_env_site_packages_and_pth_files(shim, tmp_path, monkeypatch):
    venv = tmp_path / "venv"
    site_dir = venv / "lib" / "python3.11" / "site-packages"
    site_dir.mkdir(parents=True)
    editable = tmp_path / "src"
    editable.mkdir()
    (editable / "venv_app.py").write_text("class app:\n    _tasks = {}\n")
    (site_dir / "editable.pth").write_text(str(editable) + "\n")
    monkeypatch.setenv("VIRTUAL_ENV", str(venv))
    monkeypatch.chdir(tmp_path)
    saved = list(sys.path)
    try:
        config = json.loads(shim.load_app("venv_app:app"))
        assert config["tasks"] == {}
    finally:
        sys.path[:] = saved
        sys.modules.pop("venv_app", None)


def test_duck_typed_app_and_task_defaults(shim, install_app):
    class App:
        _tasks = {
            "empty_kind": SimpleNamespace(fn=print, kind=""),
            "none_kind": SimpleNamespace(fn=print, kind=None),
            "bare": SimpleNamespace(fn=print),
            7: SimpleNamespace(fn=print, timeout_ms="2500", soft_timeout_ms="250", max_retries="2"),
        }

    config = json.loads(shim.load_app(install_app(App())))
    assert config["redis_url"].startswith("redis://")
    assert ":6379/0" in config["redis_url"]
    assert {k: config[k] for k in ("default_queue", "result_ttl", "idemp_ttl", "queue_ttl")} == {
        "default_queue": "default",
        "result_ttl": 3600,
        "idemp_ttl": 86400,
        "queue_ttl": {},
    }
    assert config["tasks"]["empty_kind"] == DEFAULT_RECORD
    assert config["tasks"]["none_kind"] == DEFAULT_RECORD
    assert config["tasks"]["bare"] == DEFAULT_RECORD
    assert config["tasks"]["7"] == dict(DEFAULT_RECORD, timeout_ms=2500)
    assert "7" in shim._registry


@pytest.mark.parametrize(
    "queue_ttl, expected",
    [
        ({"a": 0, "b": "x"}, {}),
        ({"a": 0, "b": 5}, {"b": 5.0}),
        ({"a": -1, "*": 1.5}, {"*": 1.5}),
        ({"a": None}, {}),
        (None, {}),
        ([("a", 1)], {}),
        ({"a": float("inf"), "b": 2}, {"b": 2.0}),
    ],
)
def test_queue_ttl_map(shim, install_app, queue_ttl, expected):
    app = SimpleNamespace(_tasks={}, queue_ttl=queue_ttl)
    text = shim.load_app(install_app(app))
    assert json.loads(text)["queue_ttl"] == expected


def test_missing_tasks_and_import_errors_propagate(shim, install_app):
    with pytest.raises(AttributeError):
        shim.load_app(install_app(SimpleNamespace(redis_url="redis://x")))
    with pytest.raises(ImportError):
        shim.load_app("no_such_module_for_nesko_tests:app")


def test_process_init_hooks_run_once_and_a_raising_one_is_skipped(shim, install_app, capfd):
    calls = []

    def broken():
        raise ValueError("init broke")

    app = SimpleNamespace(
        _tasks={}, _process_init_hooks=[lambda: calls.append("a"), broken, lambda: calls.append("b")]
    )
    shim.load_app(install_app(app))
    assert calls == ["a", "b"]
    err = capfd.readouterr().err
    assert "nesko-worker: process_init hook %r raised (ignored):" % (broken,) in err
    assert "ValueError: init broke" in err


def test_process_init_hooks_can_be_left_for_later(shim, install_app):
    calls = []
    app = SimpleNamespace(_tasks={}, _process_init_hooks=[lambda: calls.append(len(calls))])
    shim.load_app(install_app(app), process_init=False)
    assert calls == []
    # A fork server's children run them, each in its own process.
    shim.run_process_init()
    shim.run_process_init()
    assert calls == [0, 1]


def _without_nesko(monkeypatch):
    """Hide the package: the current modules are restored after the test."""
    for name in [n for n in sys.modules if n == "nesko" or n.startswith("nesko.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "nesko", None)


def test_shim_works_without_the_package(monkeypatch):
    _without_nesko(monkeypatch)
    shim = load_shim()
    assert shim.SoftTimeLimitExceeded is not nesko.SoftTimeLimitExceeded
    assert issubclass(shim.SoftTimeLimitExceeded, Exception)
    assert shim._TaskContext is None and shim._set_ctx is None and shim._reset_ctx is None


def test_load_app_rebinds_to_the_package_the_app_imported(monkeypatch, install_app):
    _without_nesko(monkeypatch)
    shim = load_shim()
    monkeypatch.delitem(sys.modules, "nesko")
    import nesko as fresh  # a new module object, as the app's import would give

    shim.load_app(install_app(fresh.Nesko()))
    assert shim.SoftTimeLimitExceeded is fresh.SoftTimeLimitExceeded
    ctx_mod = sys.modules["nesko._context"]
    assert shim._TaskContext is ctx_mod.TaskContext
    assert shim._set_ctx is ctx_mod.set_current_task
    assert shim._reset_ctx is ctx_mod.reset_current_task
    gc.unfreeze()


def test_context_api_is_bound_all_or_nothing(shim, install_app, monkeypatch):
    partial = SimpleNamespace(TaskContext=object, set_current_task=lambda c: None)
    monkeypatch.setitem(sys.modules, "nesko._context", partial)
    assert shim._TaskContext is not None
    shim.load_app(install_app(SimpleNamespace(_tasks={})))
    assert shim._TaskContext is None and shim._set_ctx is None and shim._reset_ctx is None


def test_source_has_no_nul_byte():
    from conftest import SHIM_PATH

    assert b"\0" not in SHIM_PATH.read_bytes()
