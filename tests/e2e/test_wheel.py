"""The nesko package as a user installs it: a wheel built from python/,
installed into a virtual environment, and found by the worker through
VIRTUAL_ENV alone (no PYTHONPATH into the source tree), in the worker's own
interpreter and in its cpu children; the enqueue client and the `nesko`
command come from the same wheel. Offline: Debian's pip, setuptools and
redis client, no package index."""
import json
import os
import re
import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest

from conftest import ROOT

PY = "/usr/bin/python3"

APP = '''
import os
import sys

import nesko

app = nesko.Nesko(redis_url=os.environ["NESKO_REDIS_URL"], default_queue="default")


@app.task(timeout_ms=20000)
def where():
    return [nesko.__file__, nesko.__version__]


@app.task(kind="cpu", timeout_ms=20000)
def where_cpu():
    return [nesko.__file__, sys.prefix]
'''

ENQUEUE = '''
import json, sys
import wheel_app
a = wheel_app.where.delay()
b = wheel_app.where_cpu.delay()
print(json.dumps([a.get(timeout=60), b.get(timeout=60)]))
'''


def version():
    text = (ROOT / "python" / "nesko" / "_version.py").read_text()
    return re.search(r'__version__ = "([^"]+)"', text).group(1)


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("NESKO_") and k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    env.update(extra)
    return env


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    # Built from a copy: an in-tree build leaves build/ and *.egg-info behind.
    work = tmp_path_factory.mktemp("wheel")
    src = work / "src"
    shutil.copytree(ROOT / "python", src, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    dist = work / "dist"
    r = subprocess.run([PY, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "--no-index",
                        "-w", str(dist), str(src)], capture_output=True, text=True, env=clean_env())
    assert r.returncode == 0, r.stdout + r.stderr
    wheels = list(dist.glob("*.whl"))
    assert [w.name for w in wheels] == [f"nesko-{version()}-py3-none-any.whl"]
    return wheels[0]


@pytest.fixture(scope="module")
def venv(wheel, tmp_path_factory):
    # Debian's redis client comes from the system site packages; nesko only
    # from the wheel.
    v = tmp_path_factory.mktemp("venv") / "env"
    subprocess.run([PY, "-m", "venv", "--system-site-packages", str(v)], check=True)
    r = subprocess.run([str(v / "bin" / "python"), "-m", "pip", "install", "--no-index", "--no-deps", str(wheel)],
                       capture_output=True, text=True, env=clean_env())
    assert r.returncode == 0, r.stdout + r.stderr
    return v


def test_the_wheel_carries_its_version_dependencies_and_command(wheel):
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        meta = z.read(f"nesko-{version()}.dist-info/METADATA").decode()
        entry_points = z.read(f"nesko-{version()}.dist-info/entry_points.txt").decode()
    assert "nesko/_shim.py" in names and "nesko/_exec.py" in names
    assert "Name: nesko\n" in meta
    assert f"Version: {version()}\n" in meta
    assert re.search(r"^Requires-Dist: redis ?\(?>=4\.0\)?$", meta, re.M), meta
    assert re.search(r"^nesko = nesko\.cli:run$", entry_points, re.M)


def test_the_venv_imports_nesko_from_the_wheel_and_runs_its_command(venv):
    py = str(venv / "bin" / "python")
    r = subprocess.run([py, "-c", "import nesko; print(nesko.__file__, nesko.__version__)"],
                       capture_output=True, text=True, env=clean_env(), cwd="/")
    assert r.returncode == 0, r.stderr
    path, ver = r.stdout.split()
    assert path.startswith(str(venv)), path
    assert ver == version()
    r = subprocess.run([str(venv / "bin" / "nesko"), "--help"], capture_output=True, text=True,
                       env=clean_env(), cwd="/")
    assert r.returncode == 0, r.stderr
    assert "status" in r.stdout and "dlq" in r.stdout


def test_the_worker_and_its_cpu_children_find_nesko_through_virtual_env(venv, worker, redis, tmp_path):
    appdir = tmp_path / "app"
    appdir.mkdir()
    (appdir / "wheel_app.py").write_text(APP)
    w = worker("-A", "wheel_app:app", "--redis-url", redis.url, "--cpu-workers", "1", "--stats-interval", "1",
               env={"PYTHONPATH": str(appdir), "VIRTUAL_ENV": str(venv), "NESKO_REDIS_URL": redis.url,
                    "TMPDIR": "/tmp"})
    w.wait_for("stats: pid=")
    r = subprocess.run([str(venv / "bin" / "python"), "-c", ENQUEUE], capture_output=True, text=True,
                       timeout=120, env=clean_env(PYTHONPATH=str(appdir), NESKO_REDIS_URL=redis.url))
    assert r.returncode == 0, r.stderr + w.out
    (in_worker, in_worker_version), (in_child, child_prefix) = json.loads(r.stdout)
    assert in_worker.startswith(str(venv)), in_worker
    assert in_worker_version == version()
    assert in_child.startswith(str(venv)), in_child
    assert child_prefix == str(venv)
