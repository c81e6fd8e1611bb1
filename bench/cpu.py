#!/usr/bin/env python3
"""Benchmarks of the cpu lane against a private redis-server.

    bench/cpu.py --build-dir build-bench      (bench/run.sh builds it; ~5 min)
    bench/cpu.py --quick                      (short drains while developing)

Drains N tasks enqueued beforehand and reports the steady rate (from the
first task taken to the last result stored, so the pool's start-up is left
out) and the CPU seconds per 1,000 tasks of the worker alone and of the
worker with every cpu process it started:

- cpu no-op, fork-server mode (the default) and stdio mode
  (--no-fork-server), two children each: the lane's own overhead per task;
- a ~1 ms pure-Python task on the cpu lane with two children against the
  same task on the sync lane of one worker process (one GIL): whether the
  cpu lane really uses both cores.

The ratios compare figures of the same repetition. Bars on a 2-core machine:
cpu ~1 ms with two children at least 1.6x the sync lane, and the fork-server
no-op at least 3x the stdio no-op. Appends its table to bench/RESULTS.md
unless --no-append.
"""
import argparse
import datetime
import os
import pathlib
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import harness  # noqa: E402

BAR_CPU_OVER_SYNC = 1.6
BAR_FORK_OVER_STDIO = 3.0

CONFIGS = [
    # key, task kind, label, worker arguments
    ("fork-noop", "cpu-noop", "cpu no-op, fork server, 2 children", ["--cpu-workers", "2", "--eager-cpu"]),
    ("stdio-noop", "cpu-noop", "cpu no-op, stdio, 2 children",
     ["--cpu-workers", "2", "--eager-cpu", "--no-fork-server"]),
    ("fork-spin", "cpu-spin", "cpu ~1 ms Python, fork server, 2 children", ["--cpu-workers", "2", "--eager-cpu"]),
    ("sync-spin", "spin", "sync ~1 ms Python, one process", []),
]


def own_cpu_s(pid):
    return harness.proc_cpu_s(pid) or 0.0


def drain(opts, redis_server, key, kind, args, n, logdir):
    client = redis_server.client
    client.flushall()
    harness.enqueue(redis_server.url, kind, n, opts.spin_n, procs=2)
    marks = {}

    def first():
        marks["own0"] = own_cpu_s(worker.pid)
        marks["tree0"] = worker.cpu_s()

    worker = harness.Worker(opts.worker, redis_server.url, args, logdir, key)
    try:
        t_first, t_end = harness.wait_drained(client, worker, n, on_first=first)
        own1, tree1 = own_cpu_s(worker.pid), worker.cpu_s()
    except RuntimeError as e:
        worker.stop()
        sys.exit(f"bench: {key}: {e}\n{worker.log_tail()}")
    status = worker.stop()
    stored = harness.count_results(client)
    if stored != n or status != 0:
        sys.exit(f"bench: {key}: {stored} of {n} results, exit status {status}\n{worker.log_tail()}")
    window = t_end - t_first
    return {
        "rate": n / window,
        "own_ms_per_1k": 1000 * (own1 - marks["own0"]) * 1000 / n,
        "tree_ms_per_1k": 1000 * (tree1 - marks["tree0"]) * 1000 / n,
    }


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build-dir", default=str(harness.ROOT / "build-bench"))
    p.add_argument("--worker", help="the nesko-worker binary (default: BUILD_DIR/worker/nesko-worker)")
    p.add_argument("--quick", action="store_true", help="short drains, 2 repetitions")
    p.add_argument("--reps", type=int)
    p.add_argument("--spin-n", type=int, default=harness.SPIN_N)
    p.add_argument("--no-append", action="store_true")
    p.add_argument("--note", default="")
    opts = p.parse_args()
    opts.worker = opts.worker or str(pathlib.Path(opts.build_dir) / "worker" / "nesko-worker")
    if not os.access(opts.worker, os.X_OK):
        sys.exit(f"bench: no worker binary at {opts.worker}")
    reps = opts.reps or (2 if opts.quick else 5)
    sizes = {"cpu-noop": 20_000 if opts.quick else 60_000, "spin": 2_000 if opts.quick else 6_000}
    sizes["cpu-spin"] = sizes["spin"]

    tmp = tempfile.mkdtemp(prefix="nesko-bench-cpu-")
    redis_server = harness.RedisServer(tmp)
    os.environ["NESKO_REDIS_URL"] = redis_server.url
    spin_ms = 1000 * harness.time_spin(opts.spin_n)
    harness.log(f"spin({opts.spin_n}): {spin_ms:.2f} ms here; logs in {tmp}")
    runs = {key: [] for key, *_ in CONFIGS}
    ratios = {"cpu/sync": [], "fork/stdio": []}
    try:
        for rep in range(1, reps + 1):
            got = {}
            for key, kind, label, args in CONFIGS:
                r = drain(opts, redis_server, key, kind, args, sizes[kind], tmp)
                runs[key].append(r)
                got[key] = r
                harness.log(f"rep {rep} {key}: {r['rate']:,.0f}/s, worker {r['own_ms_per_1k']:.0f} ms "
                            f"(with children {r['tree_ms_per_1k']:.0f} ms) CPU per 1,000 tasks")
            ratios["cpu/sync"].append(got["fork-spin"]["rate"] / got["sync-spin"]["rate"])
            ratios["fork/stdio"].append(got["fork-noop"]["rate"] / got["stdio-noop"]["rate"])
    finally:
        redis_server.stop()

    med = statistics.median
    lines = [
        f"### cpu lane, {datetime.date.today()}, commit {harness.commit_description()}"
        + (" (quick)" if opts.quick else ""),
        "",
        f"{harness.machine_description()}; spin({opts.spin_n}) {spin_ms:.2f} ms; medians of {reps} "
        "repetitions; rate from the first task taken to the last result stored." + (f" {opts.note}" if opts.note else ""),
        "",
        "| Drain | N | tasks/s | worker CPU ms / 1k tasks | with cpu processes, ms / 1k |",
        "|---|---|---|---|---|",
    ]
    for key, kind, label, args in CONFIGS:
        rs = runs[key]
        lines.append(f"| {label} | {sizes[kind]:,} | {med([r['rate'] for r in rs]):,.0f} | "
                     f"{med([r['own_ms_per_1k'] for r in rs]):.0f} | {med([r['tree_ms_per_1k'] for r in rs]):.0f} |")
    cpu_sync = med(ratios["cpu/sync"])
    fork_stdio = med(ratios["fork/stdio"])
    lines += [
        "",
        f"- cpu ~1 ms (2 children) / sync ~1 ms (one process): {cpu_sync:.2f}x "
        f"(bar {BAR_CPU_OVER_SYNC}x): {'PASS' if cpu_sync >= BAR_CPU_OVER_SYNC else 'FAIL'}",
        f"- fork-server no-op / stdio no-op: {fork_stdio:.2f}x "
        f"(bar {BAR_FORK_OVER_STDIO}x): {'PASS' if fork_stdio >= BAR_FORK_OVER_STDIO else 'FAIL'}",
        "",
    ]
    table = "\n".join(lines)
    print(table)
    if not opts.no_append:
        with open(HERE / "RESULTS.md", "a") as f:
            f.write("\n" + table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
