#!/usr/bin/env python3
"""The demo: a throwaway Redis, a worker on demo_app, a batch of real tasks.

Starts a private redis-server (loopback, free port, no persistence) unless a
Redis URL is given, starts nesko-worker on demo_app, enqueues a batch of
sync, async, cpu, retried, failing and expiring tasks through the nesko client,
prints their results, waits for a stats line, and stops the worker with
SIGTERM so it drains. Everything it started is stopped on exit.
"""
import argparse
import os
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path[:0] = [str(HERE), str(ROOT / "python")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_redis(tmp):
    port = free_port()
    proc = subprocess.Popen(
        ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
         "--appendonly", "no", "--dir", tmp],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    import redis

    client = redis.Redis(host="127.0.0.1", port=port)
    for _ in range(200):
        try:
            client.ping()
            return proc, f"redis://127.0.0.1:{port}/0"
        except redis.ConnectionError:
            time.sleep(0.025)
    proc.kill()
    sys.exit("demo: redis-server did not start")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--worker", default=str(ROOT / "build" / "worker" / "nesko-worker"))
    parser.add_argument("--redis-url", default=os.environ.get("NESKO_REDIS_URL"))
    parser.add_argument("-n", type=int, default=200, help="how many add/checksum tasks")
    opts = parser.parse_args()

    import tempfile

    tmp = tempfile.mkdtemp(prefix="nesko-demo-")
    redis_proc = None
    url = opts.redis_url
    if not url:
        redis_proc, url = start_redis(tmp)
        print(f"demo: throwaway redis-server at {url}", flush=True)
    os.environ["NESKO_REDIS_URL"] = url

    import demo_app
    import nesko

    app = demo_app.app
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), str(ROOT / "python")]))
    worker = subprocess.Popen(
        [opts.worker, "-A", "demo_app:app", "-Q", "demo", "--stats-interval", "2"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    stats_seen = threading.Event()

    def echo():
        for line in worker.stdout:
            sys.stdout.write("  worker | " + line)
            sys.stdout.flush()
            if "stats: pid=" in line and " ok=0 " not in line:
                stats_seen.set()

    reader = threading.Thread(target=echo, daemon=True)
    reader.start()
    status = 1
    try:
        n = opts.n
        started = time.monotonic()
        handles = app.send_many(
            [demo_app.add.s(i, i) for i in range(n)]
            + [demo_app.checksum.s(f"item-{i}") for i in range(n)]
            + [demo_app.fetch_greeting.s(f"user-{i}") for i in range(20)])
        primes = app.send_many([demo_app.count_primes.s(100_000 * (i + 1)) for i in range(8)])
        flaky = demo_app.flaky.delay("payment-42")
        failing = demo_app.always_fails.delay("bad input")
        expiring = app.send_task("demo_app.add", args=(1, 2), countdown=1, expires=0.5)
        print(f"demo: enqueued {len(handles) + len(primes) + 3} tasks", flush=True)

        results = [h.get(timeout=60) for h in handles]
        elapsed = time.monotonic() - started
        assert results[:n] == [2 * i for i in range(n)], "wrong add results"
        print(f"demo: {len(results)} sync and async results in {elapsed:.2f}s; "
              f"add(7, 7) = {results[7]}, checksum = {results[n]!r}, "
              f"greeting = {results[-1]!r}", flush=True)
        counted = [h.get(timeout=60) for h in primes]
        assert counted[0]["primes"] == 9592, "wrong prime count"
        print(f"demo: {len(counted)} cpu tasks in {len({c['pid'] for c in counted})} child "
              f"process(es); primes below 800000: {counted[-1]['primes']}", flush=True)
        print(f"demo: flaky task after retries -> {flaky.get(timeout=30)}", flush=True)
        for label, handle in (("always_fails", failing), ("expiring", expiring)):
            try:
                handle.get(timeout=30)
                print(f"demo: {label} unexpectedly succeeded", flush=True)
            except nesko.TaskError as e:
                print(f"demo: {label} -> {e.status}: {e.type}: {e.message}", flush=True)
        dlq = app.redis.xlen("nesko:dlq:demo")
        print(f"demo: dead letters in nesko:dlq:demo: {dlq}", flush=True)
        stats_seen.wait(timeout=5)
        status = 0
    finally:
        worker.send_signal(signal.SIGTERM)
        try:
            code = worker.wait(timeout=40)
        except subprocess.TimeoutExpired:
            worker.kill()
            code = worker.wait()
        reader.join(timeout=5)
        print(f"demo: worker exited with status {code}", flush=True)
        if code != 0:
            status = 1
        if redis_proc is not None:
            redis_proc.kill()
            redis_proc.wait()
    return status


if __name__ == "__main__":
    sys.exit(main())
