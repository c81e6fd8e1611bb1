#!/usr/bin/python3
"""Runs the chaos harness (see harness.py) and prints its table.

    /usr/bin/python3 tests/chaos/run.py                 # about 100,000 tasks, 10 minutes of faults
    /usr/bin/python3 tests/chaos/run.py --short         # the CI variant: 3,000 tasks, 90 s
    /usr/bin/python3 tests/chaos/run.py --tasks 20000 --duration 180 --seed 7

Exits 0 when nothing was lost or doubled and the worker behaved, 1 otherwise.
The run directory (worker.log, events.log, report.txt, the redis AOF) is kept
and printed.
"""
import argparse
import signal
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from chaos import harness  # noqa: E402


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--short", action="store_true",
                   help="the CI variant (3000 tasks over 90 s); other options still apply")
    p.add_argument("--tasks", type=int, help="tasks to plan (default 100000)")
    p.add_argument("--duration", type=float,
                   help="seconds of enqueueing and fault injection (default 600)")
    p.add_argument("--seed", type=int, help="seed of the plan and the fault schedule")
    p.add_argument("--procs", type=int, default=3)
    p.add_argument("-c", "--concurrency", type=int, default=30)
    p.add_argument("--visibility-timeout", type=int, default=10)
    p.add_argument("--redis-timeout", type=int, default=2)
    p.add_argument("--recovery-timeout", type=float,
                   help="seconds to wait after the last fault (default 4 x visibility + 20)")
    p.add_argument("--redis-auth", choices=("none", "password", "acl"), default="none",
                   help="how clients authenticate to the run's redis-server (default none)")
    p.add_argument("--min-per-kind", type=int, help="faults of each kind at least (default 2)")
    p.add_argument("--worker-bin", type=Path,
                   help="the nesko-worker binary (default $NESKO_WORKER_BIN or build/worker/nesko-worker);"
                        " the run uses a copy")
    p.add_argument("--workdir", type=Path, help="run directory (default a new one under /tmp)")
    p.add_argument("--quiet", action="store_true", help="no progress lines")
    a = p.parse_args(argv)

    values = dict(procs=a.procs, concurrency=a.concurrency,
                  visibility_timeout=a.visibility_timeout, redis_timeout=a.redis_timeout,
                  recovery_timeout=a.recovery_timeout, seed=a.seed, worker_bin=a.worker_bin,
                  workdir=a.workdir, progress=not a.quiet,
                  redis_auth="" if a.redis_auth == "none" else a.redis_auth)
    for name in ("tasks", "duration", "min_per_kind"):
        if getattr(a, name) is not None:
            values[name] = getattr(a, name)
    opts = harness.Options.short(**values) if a.short else harness.Options(**values)

    # SIGTERM ends the run like Ctrl-C: the harness tears everything down.
    signal.signal(signal.SIGTERM, _interrupt)
    report = harness.run(opts)
    print(report.text)
    return 0 if report.ok else 1


if __name__ == "__main__":
    sys.exit(main())
