"""The async lane's loop thread alone: CPU per no-op coroutine task.

Loads a copy of the shim (python/nesko/_shim.py unless --shim names another,
e.g. an older one from `git show REV:python/nesko/_shim.py > /tmp/old.py`),
starts one asyncio loop, keeps --inflight tasks submitted through
submit_async and reads the loop thread's CPU time over --tasks completions.
No worker, no Redis: only the shim's per-task work on the loop thread.

    /usr/bin/python3 bench/shim_loop.py
    /usr/bin/python3 bench/shim_loop.py --shim /tmp/old.py
"""
import argparse
import importlib.util
import os
import sys
import threading
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import nesko  # noqa: E402


def thread_cpu_ns(tid):
    with open(f"/proc/self/task/{tid}/schedstat") as f:
        return int(f.read().split()[0])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--shim", default=os.path.join(HERE, "..", "python", "nesko", "_shim.py"))
    p.add_argument("--tasks", type=int, default=100_000)
    p.add_argument("--inflight", type=int, default=64)
    p.add_argument("--timeout-s", type=float, default=30.0, help="every task's hard limit")
    opts = p.parse_args()

    found = importlib.util.spec_from_file_location("nesko_worker_shim", opts.shim)
    shim = importlib.util.module_from_spec(found)
    found.loader.exec_module(shim)
    app = nesko.Nesko()

    @app.task(name="noop")
    async def noop():
        return None

    module = types.ModuleType("shim_loop_app")
    module.app = app
    sys.modules[module.__name__] = module
    shim.load_app(module.__name__)
    finished = threading.Semaphore(0)
    failures = []

    def completed(token, outcome):
        if not outcome.get("ok"):
            failures.append(outcome)
        finished.release()

    shim.set_callback(completed)
    shim.start_loops(1)
    (loop_thread,) = [t for t in threading.enumerate() if t.name == "nesko-aio-0"]

    tokens = iter(range(1, 1 << 62))
    for _ in range(opts.inflight):
        shim.submit_async(next(tokens), "noop", [], {}, opts.timeout_s, None, None)
    cpu0, wall0 = thread_cpu_ns(loop_thread.native_id), time.monotonic()
    for _ in range(opts.tasks):
        finished.acquire()
        shim.submit_async(next(tokens), "noop", [], {}, opts.timeout_s, None, None)
    cpu1, wall1 = thread_cpu_ns(loop_thread.native_id), time.monotonic()
    if failures:
        sys.exit(f"shim_loop: {len(failures)} tasks failed, e.g. {failures[0]}")
    print(f"{os.path.basename(opts.shim)}: loop thread {(cpu1 - cpu0) / opts.tasks / 1000:.2f} µs/task, "
          f"{opts.tasks / (wall1 - wall0):,.0f} tasks/s ({opts.inflight} in flight)")


if __name__ == "__main__":
    main()
