"""Fixtures for end-to-end tests that drive the real nesko-worker binary."""
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def _binary() -> Path:
    env = os.environ.get("NESKO_WORKER_BIN")
    if env:
        return Path(env)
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
