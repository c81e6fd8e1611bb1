"""Where a drain's worker CPU and context switches go, thread by thread.

Enqueues N tasks of one kind on a private redis-server, starts the worker,
and once it is draining reads every thread's CPU time
(/proc/<pid>/task/<tid>/sched) and voluntary and involuntary context
switches (/proc/<pid>/task/<tid>/status) twice, some seconds apart. Prints
them per task: the pool threads together, every other thread on its own.

    /usr/bin/python3 bench/threads.py spin 4000
    /usr/bin/python3 bench/threads.py sync 150000 --seconds 2 -- --ack-flush-ms 0
    /usr/bin/python3 bench/threads.py sync 150000 --env NESKO_RUNTIME_THREADS=2
    /usr/bin/python3 bench/threads.py --seconds 3 spin 8000 -- -c 128
        (a supervisor: its worker processes' threads are summed by name)

The worker binary is build-bench/worker/nesko-worker (bench/run.sh builds
it) unless --worker names another. --perf FILE also records a perf profile
of the worker (call graphs) over the same seconds.
"""
import argparse
import collections
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402


def process_tree(pid):
    """The process and its descendants (a supervisor's worker processes)."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for tid in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{tid}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def read_threads(root):
    out = {}
    for pid in process_tree(root):
        try:
            out.update(read_process_threads(pid))
        except OSError:
            pass  # ended meanwhile
    return out


def read_process_threads(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(f"{base}/comm") as f:
                comm = f.read().strip()
            with open(f"{base}/sched") as f:
                runtime_ms = next(float(line.split(":")[1]) for line in f
                                  if line.startswith("se.sum_exec_runtime"))
            vol = invol = 0
            with open(f"{base}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        vol = int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        invol = int(line.split()[1])
        except (OSError, StopIteration, ValueError):
            continue  # the thread ended meanwhile
        out[tid] = (comm, runtime_ms, vol, invol)
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("kind", choices=["sync", "async", "spin"])
    p.add_argument("n", type=int)
    p.add_argument("--seconds", type=float, default=3.0)
    p.add_argument("--worker", default=os.path.join(HERE, "..", "build-bench", "worker", "nesko-worker"))
    p.add_argument("--env", action="append", default=[], help="VAR=VALUE for the worker")
    p.add_argument("--spin-n", type=int, default=harness.SPIN_N)
    p.add_argument("--perf", metavar="FILE")
    p.add_argument("args", nargs="*", help="worker arguments (after --)")
    opts = p.parse_args()

    tmp = tempfile.mkdtemp(prefix="nesko-threads-")
    server = harness.RedisServer(tmp)
    try:
        harness.enqueue(server.url, opts.kind, opts.n, opts.spin_n)
        env = dict(kv.split("=", 1) for kv in opts.env)
        worker = harness.Worker(opts.worker, server.url, opts.args, tmp, "threads", env)

        def left():
            xlen, pending, _ = harness.stream_state(server.client)
            return xlen + pending

        deadline = time.monotonic() + 30
        while left() >= opts.n and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.5)  # past start-up
        before, left_before, t0 = read_threads(worker.pid), left(), time.monotonic()
        perf = None
        if opts.perf:
            perf = subprocess.Popen(["perf", "record", "-q", "-g", "-F", "999", "-o", opts.perf,
                                     "-p", str(worker.pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(opts.seconds)
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        after, left_after, t1 = read_threads(worker.pid), left(), time.monotonic()
        worker.stop()
    finally:
        server.stop()

    done = left_before - left_after
    if done <= 0:
        sys.exit("threads: no task finished while measuring (raise N or lower --seconds)")
    print(f"{opts.kind}: {done} tasks in {t1 - t0:.2f} s = {done / (t1 - t0):,.0f}/s")
    groups = collections.defaultdict(lambda: [0, 0.0, 0, 0])
    named = collections.Counter(comm for comm, _, _, _ in after.values())
    busy_pool = 0
    for tid, (comm, rt_ms, vol, invol) in after.items():
        c0, r0, v0, i0 = before.get(tid, (comm, 0.0, 0, 0))
        pool = comm.startswith("nesko-sync-") and comm != "nesko-sync-mon"
        busy_pool += pool and rt_ms > r0
        g = groups["nesko-sync-* (pool)" if pool else f"{comm} (by name)" if named[comm] > 1 else f"{comm} ({tid})"]
        g[0] += 1
        g[1] += rt_ms - r0
        g[2] += vol - v0
        g[3] += invol - i0
    print(f"  pool threads that ran while measuring: {busy_pool}")
    total = [0.0, 0, 0]
    print(f"  {'thread':28s} {'CPU µs/task':>12s} {'voluntary cs/task':>18s} {'involuntary':>12s}")
    for name, (count, rt_ms, vol, invol) in sorted(groups.items(), key=lambda kv: -kv[1][1]):
        if rt_ms == 0 and vol == 0 and invol == 0:
            continue
        label = f"{name} x{count}" if count > 1 else name
        print(f"  {label:28s} {rt_ms * 1000 / done:12.1f} {vol / done:18.2f} {invol / done:12.2f}")
        total[0] += rt_ms
        total[1] += vol
        total[2] += invol
    print(f"  {'all threads':28s} {total[0] * 1000 / done:12.1f} {total[1] / done:18.2f} {total[2] / done:12.2f}")


if __name__ == "__main__":
    main()
