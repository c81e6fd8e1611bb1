#!/usr/bin/env python3
"""End-to-end benchmarks of nesko-worker against a private redis-server.

bench/run.sh builds the Release binary and calls this script; it can also be
run directly on an existing build (--worker, --build-dir).

What it measures, in one run on one redis-server so that the figures share
the machine's state:

- the Redis floor (../shared/bench/redis-floor/run.sh, when present): the
  Redis work each task needs, driven by a C client with no Python; one
  consumer and two;
- drain throughput: N tasks enqueued through the nesko client first, then one
  nesko-worker started; tasks/s from the worker's start to the moment the
  stream is empty and nothing is pending (results, XACK and XDEL travel in
  one transaction, so that is the moment the last result is stored). For a
  sync no-op, an async no-op and a sync task of about 1 ms of pure-Python
  work; at default settings, at --ack-flush-ms 0 and with -c 128 (two
  worker processes on two cores). Each figure is also given as a ratio to
  the floor measured in the same repetition;
- CPU seconds of the worker (all its processes) and of redis-server per
  100,000 tasks, from /proc/{pid}/stat over the drain;
- low-load latency: one task at a time, from just before the client's XADD
  to the keyspace notification of its result SET (the moment a reader could
  see it); p50 and p99;
- memory: the worker's RSS when idle, and after 100,000 and 1,000,000 tasks;
- the micro-benchmarks in bench/ (Google Benchmark), medians.

It prints one Markdown table and appends it, with the machine's description
and the commit, to bench/RESULTS.md (unless --no-append). Raw per-run figures
go to raw.json beside the worker logs in the run's temporary directory.
"""
import argparse
import datetime
import json
import math
import multiprocessing
import os
import pathlib
import platform
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path[:0] = [str(HERE), str(ROOT / "python"), str(ROOT / "tests")]

from support import redis_server as throwaway_redis  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
QUEUE = "bench"
STREAM = "nesko:q:" + QUEUE
# The Redis floor lives beside the clone (shared/ next to it, as in CI);
# NESKO_BENCH_FLOOR names another copy.
FLOOR_SCRIPT = pathlib.Path(os.environ.get("NESKO_BENCH_FLOOR")
                            or ROOT.parent / "shared" / "bench" / "redis-floor" / "run.sh")

# Project bars, at default settings, one worker process, against the
# one-consumer floor.
BAR_SYNC_RATIO = 0.35
BAR_ASYNC_RATIO = 0.30
BAR_P50_EXTRA_MS = 0.6
BAR_P99_OVER_P50 = 4.0
BAR_RSS_GROWTH = 0.10
# The worker's own CPU per task (it holds across machines, where ratios to
# the Redis-bound floor do not), and the ~1 ms Python task against the
# interpreter's limit (one interpreter calling it back to back).
BAR_US_PER_TASK = {"sync": 14.0, "async": 18.0}
BAR_SPIN_INTERP = {"spin": 0.90, "spin-c128": 1.75}
BAR_SPIN_CPU_OVER_TASK = 1.10
BAR_SPIN_CS = 2.0
BAR_TWO_PROC_SCALE = 1.7


def log(msg):
    print(f"bench: {msg}", file=sys.stderr, flush=True)


# -- /proc readings ---------------------------------------------------------


def proc_cpu_s(pid):
    """utime + stime of one process in seconds, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                text = f.read()
        except OSError:
            continue
        ppid = int(text[text.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in children.get(p, []):
            out.append(c)
            todo.append(c)
    return out


def tree_cpu_s(pid):
    """CPU seconds of a process and its live descendants (a supervisor and its workers)."""
    total = 0.0
    for p in [pid] + descendants(pid):
        v = proc_cpu_s(p)
        if v is not None:
            total += v
    return total


def ctx_switches(pid):
    """Voluntary and involuntary context switches of every thread of a
    process and of its live descendants."""
    total = 0
    for p in [pid] + descendants(pid):
        try:
            tids = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{p}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                            total += int(line.split()[1])
            except OSError:
                pass
    return total


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def machine_cpu_s():
    """(busy, total) CPU seconds of the whole machine since boot."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:9]]
    idle = v[3] + v[4]
    return (sum(v) - idle) / CLK_TCK, sum(v) / CLK_TCK


def machine_description():
    model = ""
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=False).stdout
        for line in out.splitlines():
            if line.startswith("Model name:"):
                model = line.split(":", 1)[1].strip()
    except OSError:
        pass
    return f"{os.cpu_count()} cores (nproc {len(os.sched_getaffinity(0))}), {model or 'unknown CPU'}"


def commit_description():
    try:
        head = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--", "worker",
                            "CMakeLists.txt"], capture_output=True, text=True, check=False).stdout
    return head + (" (worker/ has uncommitted changes)" if dirty.strip() else "")


# -- redis-server -----------------------------------------------------------


class RedisServer(throwaway_redis.RedisServer):
    """The run's private redis-server (the tests' throwaway server, with its
    log in the run's directory), with a client and its CPU reading."""

    def __init__(self, tmp):
        try:
            super().__init__(tmp, "--logfile", os.path.join(tmp, "redis.log"))
        except RuntimeError as e:
            sys.exit(f"bench: {e}")
        self.client = self.connect()

    def cpu_s(self):
        return proc_cpu_s(self.pid)


# -- enqueueing -------------------------------------------------------------


def _signature(kind, spin_n):
    import bench_app

    if kind == "sync":
        return bench_app.noop.s()
    if kind == "async":
        return bench_app.anoop.s()
    if kind == "cpu-noop":
        return bench_app.cpu_noop.s()
    if kind == "cpu-spin":
        return bench_app.cpu_spin.s(spin_n)
    return bench_app.spin.s(spin_n)


def _enqueue_part(url, kind, spin_n, n, chunk):
    import redis

    import bench_app

    app = bench_app.app
    app.redis = redis.Redis.from_url(url)
    done = 0
    while done < n:
        k = min(chunk, n - done)
        app.send_many([_signature(kind, spin_n) for _ in range(k)])
        done += k
    app.redis.close()


def enqueue(url, kind, n, spin_n, procs=2, chunk=5000):
    """Enqueues n tasks through the nesko client (send_many in chunks), from
    `procs` client processes at once; returns the seconds it took."""
    started = time.monotonic()
    parts = [n // procs + (1 if i < n % procs else 0) for i in range(procs)]
    ctx = multiprocessing.get_context("fork")
    workers = [ctx.Process(target=_enqueue_part, args=(url, kind, spin_n, p, chunk))
               for p in parts if p]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
        if w.exitcode != 0:
            sys.exit(f"bench: an enqueueing process failed (status {w.exitcode})")
    return time.monotonic() - started


# -- the worker -------------------------------------------------------------


class Worker:
    def __init__(self, binary, url, extra, logdir, label, env_extra=None):
        env = dict(os.environ)
        env.update(env_extra or {})
        env["PYTHONPATH"] = os.pathsep.join([str(HERE), str(ROOT / "python")])
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        env.pop("NESKO_LOG", None)
        self.logpath = os.path.join(logdir, f"worker-{label}.log")
        self.logfile = open(self.logpath, "a")
        self.logfile.write(f"\n=== {' '.join(extra)} ===\n")
        self.logfile.flush()
        cmd = [binary, "-A", "bench_app:app", "-Q", QUEUE, "--redis-url", url] + list(extra)
        self.started = time.monotonic()
        self.proc = subprocess.Popen(cmd, env=env, cwd=str(HERE), stdout=self.logfile,
                                     stderr=subprocess.STDOUT)
        self.pid = self.proc.pid

    def cpu_s(self):
        return tree_cpu_s(self.pid)

    def alive(self):
        return self.proc.poll() is None

    def stop(self, timeout=40):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.logfile.close()
        return self.proc.returncode

    def log_tail(self, lines=15):
        try:
            with open(self.logpath, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""


def stream_state(client):
    """(stream length, pending entries of the worker's group)."""
    pipe = client.pipeline(transaction=False)
    pipe.xlen(STREAM)
    pipe.execute_command("XINFO", "GROUPS", STREAM)
    xlen, groups = pipe.execute(raise_on_error=False)
    pending = 0
    consumers = 0
    if isinstance(groups, list):
        for g in groups:
            d = dict(zip(g[::2], g[1::2])) if isinstance(g, list) else g
            pending += int(d.get(b"pending", d.get("pending", 0)))
            consumers += int(d.get(b"consumers", d.get("consumers", 0)))
    return int(xlen) if isinstance(xlen, int) else 0, pending, consumers


def wait_drained(client, worker, n, poll_s=0.002, stall_s=60.0, on_first=None):
    """Polls until the stream is empty and nothing is pending. Returns
    (t_first, t_end): when consumption was first seen and when it ended."""
    t_first = None
    last_progress = time.monotonic()
    last_left = None
    while True:
        xlen, pending, _ = stream_state(client)
        now = time.monotonic()
        if t_first is None and (xlen < n or pending > 0):
            t_first = now
            if on_first:
                on_first()
        if xlen == 0 and pending == 0 and t_first is not None:
            return t_first, now
        left = xlen + pending
        if left != last_left:
            last_left, last_progress = left, now
        elif now - last_progress > stall_s:
            raise RuntimeError(f"no progress for {stall_s:.0f}s ({xlen} in stream, {pending} pending)")
        if worker is not None and not worker.alive():
            raise RuntimeError(f"the worker exited with status {worker.proc.returncode}")
        time.sleep(poll_s)


def wait_ready(client, worker, timeout=30.0):
    """Until the worker's fetch read blocks on the empty stream (Redis
    creates the group's consumer only when the read returns something)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not worker.alive():
            raise RuntimeError(f"the worker exited with status {worker.proc.returncode}")
        if int(client.info("clients").get("blocked_clients", 0)) > 0:
            return
        time.sleep(0.01)
    raise RuntimeError("the worker did not start fetching")


def count_results(client):
    n = 0
    for _ in client.scan_iter(match="nesko:result:*", count=20000):
        n += 1
    return n


def delete_results(client):
    batch = []
    for key in client.scan_iter(match="nesko:result:*", count=20000):
        batch.append(key)
        if len(batch) >= 5000:
            client.unlink(*batch)
            batch.clear()
    if batch:
        client.unlink(*batch)


# -- measurements -----------------------------------------------------------


def run_floor(redis_server, n, nproc):
    if not FLOOR_SCRIPT.exists():
        return None
    out = subprocess.run([str(FLOOR_SCRIPT), str(redis_server.port), str(n), str(nproc), "64"],
                         capture_output=True, text=True)
    if out.returncode != 0:
        log(f"redis floor failed: {out.stderr.strip()[-400:]}")
        return None
    line = [l for l in out.stdout.splitlines() if l.startswith("{")][-1]
    rec = json.loads(line)
    if not rec.get("ok"):
        log(f"redis floor run not ok: {line}")
    redis_server.client.flushall()
    return rec


def run_drain(opts, redis_server, cfg, n, spin_n, logdir):
    """One drain: returns a dict of figures."""
    client = redis_server.client
    client.flushall()
    enq_s = enqueue(redis_server.url, cfg["kind"], n, spin_n, procs=opts.enqueue_procs)
    if client.xlen(STREAM) != n:
        raise RuntimeError(f"enqueued {client.xlen(STREAM)} entries, wanted {n}")
    samples = {}

    def first():
        samples["w0"] = worker.cpu_s()
        samples["cs0"] = ctx_switches(worker.pid)
        samples["r0"] = redis_server.cpu_s()
        samples["m0"] = machine_cpu_s()
        samples["s0"] = time.process_time()

    worker = Worker(opts.worker, redis_server.url, cfg["args"], logdir, cfg["key"], cfg.get("env"))
    try:
        t_first, t_end = wait_drained(client, worker, n, on_first=first)
        w1, r1, m1, s1 = worker.cpu_s(), redis_server.cpu_s(), machine_cpu_s(), time.process_time()
        cs1 = ctx_switches(worker.pid)
        rss = rss_kib(worker.pid)
    except RuntimeError as e:
        worker.stop()
        raise RuntimeError(f"{cfg['key']}: {e}\n{worker.log_tail()}") from None
    status = worker.stop()
    stored = count_results(client)
    failures = 0
    if stored:
        key = next(client.scan_iter(match="nesko:result:*", count=1000), None)
        if key is not None and json.loads(client.get(key)).get("status") != "success":
            failures += 1
    window = t_end - t_first
    busy = (m1[0] - samples["m0"][0])
    own = (w1 - samples["w0"]) + (r1 - samples["r0"]) + (s1 - samples["s0"])
    return {
        "n": n,
        "enqueue_s": enq_s,
        "startup_s": t_first - worker.started,
        "wall_s": t_end - worker.started,
        "rate": n / (t_end - worker.started),
        "steady_rate": n / window if window > 0 else float("nan"),
        "worker_cpu_s": w1 - samples["w0"],
        "redis_cpu_s": r1 - samples["r0"],
        "worker_cpu_per_100k": (w1 - samples["w0"]) * 1e5 / n,
        "redis_cpu_per_100k": (r1 - samples["r0"]) * 1e5 / n,
        "ctx_switches_per_task": (cs1 - samples["cs0"]) / n,
        "other_cpu_pct": 100.0 * max(0.0, busy - own) / window if window > 0 else 0.0,
        "rss_kib": rss,
        "results_stored": stored,
        "ok": stored == n and failures == 0,
        "exit_status": status,
    }


# Iterations of bench_app.spin: about 1 ms on the machine the figures in
# RESULTS.md come from (about 20 ns per iteration when nothing else runs).
# Fixed, so that the task is the same work in every run; the harness reports
# what one call costs at the time of the run.
SPIN_N = 50_000


def time_spin(n, trials=200):
    """The fastest of `trials` calls of spin(n) here, in seconds (the
    fastest is the one least disturbed by other processes)."""
    import bench_app

    best = float("inf")
    for _ in range(trials):
        t = time.perf_counter()
        bench_app.spin(n)
        best = min(best, time.perf_counter() - t)
    return best


def wakeup_probe(rounds=400, idle_s=0.001):
    """Median round trip of one byte between two processes over pipes, after
    the machine idled for idle_s: two cross-process wake-ups. On virtual
    machines whose idle vCPUs halt, this is several times the hot figure,
    and the worker's hand-overs between threads pay it too."""
    r1, w1 = os.pipe()
    r2, w2 = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            for _ in range(rounds + 1):
                os.read(r1, 1)
                os.write(w2, b"x")
        finally:
            os._exit(0)
    hot, idle = [], []
    for i in range(rounds + 1):
        if i % 2:
            time.sleep(idle_s)
        t = time.perf_counter()
        os.write(w1, b"x")
        os.read(r2, 1)
        if i:
            (idle if i % 2 else hot).append(time.perf_counter() - t)
    os.waitpid(pid, 0)
    for fd in (r1, w1, r2, w2):
        os.close(fd)
    return 1e6 * percentile(hot, 0.5), 1e6 * percentile(idle, 0.5)


def percentile(values, q):
    s = sorted(values)
    if not s:
        return float("nan")
    k = (len(s) - 1) * q
    lo, hi = math.floor(k), math.ceil(k)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def run_latency(opts, redis_server, cfg, samples, logdir):
    import redis

    import bench_app

    client = redis_server.client
    client.flushall()
    app = bench_app.app
    app.redis = redis.Redis.from_url(redis_server.url)
    task = bench_app.anoop if cfg["kind"] == "async" else bench_app.noop
    worker = Worker(opts.worker, redis_server.url, cfg["args"], logdir, "latency")
    client.config_set("notify-keyspace-events", "K$")
    pubsub = client.pubsub(ignore_subscribe_messages=True)
    pubsub.psubscribe("__keyspace@0__:nesko:result:*")
    try:
        wait_ready(client, worker)
        time.sleep(0.3)

        def one():
            t0 = time.perf_counter()
            handle = task.delay()
            want = ("__keyspace@0__:nesko:result:" + handle.id).encode()
            while True:
                # None also stands for a subscription confirmation, ignored.
                msg = pubsub.get_message(timeout=1.0)
                if msg is not None and msg.get("channel") == want:
                    return time.perf_counter() - t0
                if msg is None and not worker.alive():
                    raise RuntimeError(f"the worker exited with status {worker.proc.returncode}")
                if time.perf_counter() - t0 > 30.0:
                    raise RuntimeError("no result within 30 s")

        for _ in range(50):  # warm-up
            one()
            time.sleep(0.001)
        lat = []
        for _ in range(samples):
            lat.append(one())
            time.sleep(0.001)
    finally:
        worker.stop()
        pubsub.close()
        client.config_set("notify-keyspace-events", "")
        app.redis.close()
    return {
        "samples": len(lat),
        "p50_ms": 1000 * percentile(lat, 0.50),
        "p90_ms": 1000 * percentile(lat, 0.90),
        "p99_ms": 1000 * percentile(lat, 0.99),
        "max_ms": 1000 * max(lat),
    }


def run_latency_floor(redis_server, samples):
    """The measurement's own cost: the client writes an envelope-sized XADD
    and a result SET in one round trip and waits for the SET's notification."""
    client = redis_server.client
    client.flushall()
    client.config_set("notify-keyspace-events", "K$")
    pubsub = client.pubsub(ignore_subscribe_messages=True)
    pubsub.psubscribe("__keyspace@0__:nesko:result:*")
    payload = "x" * 380
    lat = []
    try:
        for i in range(samples + 50):
            t0 = time.perf_counter()
            pipe = client.pipeline(transaction=False)
            pipe.xadd("bench:probe", {"e": payload})
            pipe.set(f"nesko:result:probe{i}", "1", ex=60)
            pipe.execute()
            want = f"__keyspace@0__:nesko:result:probe{i}".encode()
            deadline = t0 + 5.0
            while True:
                # None also stands for a subscription confirmation, ignored.
                msg = pubsub.get_message(timeout=1.0)
                if msg is not None and msg.get("channel") == want:
                    break
                if time.perf_counter() > deadline:
                    raise RuntimeError("no keyspace notification")
            if i >= 50:
                lat.append(time.perf_counter() - t0)
            time.sleep(0.001)
    finally:
        pubsub.close()
        client.config_set("notify-keyspace-events", "")
    return {"samples": len(lat), "p50_ms": 1000 * percentile(lat, 0.5),
            "p99_ms": 1000 * percentile(lat, 0.99)}


def run_memory(opts, redis_server, round_n, rounds, logdir):
    client = redis_server.client
    client.flushall()
    worker = Worker(opts.worker, redis_server.url, [], logdir, "memory")
    rss = {}
    try:
        wait_ready(client, worker)
        time.sleep(1.0)
        rss["idle"] = rss_kib(worker.pid)
        done = 0
        for k in range(1, rounds + 1):
            enqueue(redis_server.url, "sync", round_n, 0, procs=opts.enqueue_procs)
            wait_drained(client, worker, round_n)
            done += round_n
            time.sleep(0.5)
            rss[done] = rss_kib(worker.pid)
            log(f"memory: {done} tasks, RSS {rss[done] / 1024:.1f} MiB")
            delete_results(client)
    except RuntimeError as e:
        worker.stop()
        raise RuntimeError(f"memory: {e}\n{worker.log_tail()}") from None
    worker.stop()
    return rss


def run_micro(opts, reps):
    """Medians of the micro-benchmarks; {binary: [(name, real ns, extra)]}."""
    out = {}
    for name in ("micro_log", "micro_pyrt", "micro_envelope"):
        binary = pathlib.Path(opts.build_dir) / "bench" / name
        if not binary.exists():
            log(f"{binary} is missing; skipped")
            continue
        outfile = os.path.join(opts.tmp, f"{name}.json")
        args = [str(binary), f"--benchmark_repetitions={reps}",
                "--benchmark_report_aggregates_only=true", f"--benchmark_out={outfile}",
                "--benchmark_out_format=json"]
        if opts.quick:
            args.append("--benchmark_min_time=0.05")
        res = subprocess.run(args, capture_output=True, text=True)
        if res.returncode != 0:
            log(f"{name} failed: {res.stderr.strip()[-400:]}")
            continue
        with open(outfile) as f:
            data = json.load(f)
        rows = []
        for b in data["benchmarks"]:
            if b.get("aggregate_name") != "median":
                continue
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
            extra = {}
            if "per_task" in b:
                extra["per_task_ns"] = b["per_task"] * 1e9
            rows.append((b["run_name"], b["real_time"] * scale, extra))
        out[name] = rows
    return out


# -- the table --------------------------------------------------------------


def med(values):
    values = [v for v in values if v is not None and not (isinstance(v, float) and math.isnan(v))]
    return statistics.median(values) if values else float("nan")


def fmt_rate(r):
    return "n/a" if r is None or math.isnan(r) else f"{r:,.0f}/s"


def fmt_ns(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns:.1f} ns"


def fmt_ratio(r):
    return f"{r:.2f}×" if r >= 0.1 else f"{r:.4f}×"


def fmt_duration(s):
    return f"{s:.0f} s" if s < 120 else f"{s / 60:.0f} min"


def status(ok):
    return "**PASS**" if ok else "**FAIL**"


CONFIGS = [
    # key, kind, label, worker arguments, floor reference, worker environment
    ("sync", "sync", "sync no-op", [], 1, {}),
    ("async", "async", "async no-op", [], 1, {}),
    ("spin", "spin", "sync ~1 ms Python", [], 1, {}),
    ("sync-ack0", "sync", "sync no-op", ["--ack-flush-ms", "0"], 1, {}),
    ("async-ack0", "async", "async no-op", ["--ack-flush-ms", "0"], 1, {}),
    ("spin-ack0", "spin", "sync ~1 ms Python", ["--ack-flush-ms", "0"], 1, {}),
    ("sync-c128", "sync", "sync no-op", ["-c", "128"], 2, {}),
    ("async-c128", "async", "async no-op", ["-c", "128"], 2, {}),
    ("spin-c128", "spin", "sync ~1 ms Python", ["-c", "128"], 2, {}),
]


def settings_label(args, env=None):
    words = [f"{k}={v}" for k, v in (env or {}).items()] + list(args)
    if not words:
        return "defaults, 1 proc"
    text = "`" + " ".join(words) + "`"
    if "-c" in args or "--procs" in args:
        return text + (" (2 procs)" if args[-2:] == ["-c", "128"] else "")
    return text + ", 1 proc"


def build_table(res):
    rows = []
    add = rows.append
    add("| Measure | Settings | Result | vs floor | Worker CPU µs/task | Context switches/task | "
        "Redis CPU s/100k | Bar | Status |")
    add("|---|---|---|---|---|---|---|---|---|")
    floors = res.get("floor", {})
    f1 = med([r["rate"] for r in floors.get("1", [])]) if floors.get("1") else None
    f2 = med([r["rate"] for r in floors.get("2", [])]) if floors.get("2") else None
    for nproc, fr in (("1", f1), ("2", f2)):
        recs = floors.get(nproc)
        if recs:
            rcpu = med([r["redis_cpu_s"] * 1e5 / r["n"] for r in recs])
            ccpu = med([r["consumers_cpu_s"] * 1e5 / r["n"] for r in recs])
            add(f"| Redis floor (C client, COUNT 64) | {nproc} consumer{'s' if nproc == '2' else ''}, "
                f"N={recs[0]['n']:,} | {fmt_rate(fr)} (range {min(r['rate'] for r in recs):,.0f} to "
                f"{max(r['rate'] for r in recs):,.0f}, {len(recs)} runs) | 1.00× | {ccpu * 10:.1f} (client) | | "
                f"{rcpu:.2f} | | |")
        elif res.get("floor_missing"):
            add(f"| Redis floor | {nproc} consumer(s) | not measured ({FLOOR_SCRIPT} absent) | | | | | | |")
    for key, kind, label, args, ref, env in CONFIGS:
        runs = res["drain"].get(key)
        if not runs:
            continue
        rate = med([r["rate"] for r in runs])
        ratios = [r["ratio"] for r in runs if r.get("ratio") is not None]
        ratio = med(ratios) if ratios else None
        wus = med([r["worker_cpu_s"] * 1e6 / r["n"] for r in runs])
        cs = med([r["ctx_switches_per_task"] for r in runs])
        rcpu = med([r["redis_cpu_per_100k"] for r in runs])
        ratio_txt = "n/a"
        if ratio is not None:
            ratio_txt = (f"{fmt_ratio(ratio)} (floor {ref}; {fmt_ratio(min(ratios))} to "
                         f"{fmt_ratio(max(ratios))})" if len(ratios) > 1 else f"{fmt_ratio(ratio)} (floor {ref})")
        bars = []  # (text, met)
        if key in BAR_US_PER_TASK:
            bars.append((f"≤ {BAR_US_PER_TASK[key]:.0f} µs/task", wus <= BAR_US_PER_TASK[key]))
        if kind == "spin":
            interp = med([r["interp_ratio"] for r in runs])
            over = med([r["cpu_over_task"] for r in runs])
            ratio_txt += (f"; {fmt_ratio(interp)} of the interpreter's limit, worker CPU "
                          f"{over:.2f}× the task's own")
            want = BAR_SPIN_INTERP.get(key)
            if want is not None:
                bars.append((f"≥ {want:.2f}× interpreter", interp >= want))
            if key == "spin":
                bars.append((f"CPU ≤ {BAR_SPIN_CPU_OVER_TASK:.2f}× task", over <= BAR_SPIN_CPU_OVER_TASK))
                bars.append((f"≤ {BAR_SPIN_CS:.0f} cs/task", cs <= BAR_SPIN_CS))
        if key.endswith("-c128") and all("vs_one_proc" in r for r in runs):
            scale = med([r["vs_one_proc"] for r in runs])
            ratio_txt += f"; {scale:.2f}× the one-process drain"
            if key == "sync-c128":
                bars.append((f"≥ {BAR_TWO_PROC_SCALE:.2f}× one process", scale >= BAR_TWO_PROC_SCALE))
        bar = "; ".join(t for t, _ in bars)
        st = status(all(ok for _, ok in bars)) if bars else ""
        okall = all(r["ok"] for r in runs)
        steady = med([r["steady_rate"] for r in runs])
        ns = sorted({r["n"] for r in runs})
        n_txt = f"{ns[0]:,}" if len(ns) == 1 else f"{ns[0]:,} to {ns[-1]:,}"
        walls = [r["wall_s"] for r in runs]
        result = (f"{fmt_rate(rate)} (N={n_txt}, {min(walls):.1f} to {max(walls):.1f} s; "
                  f"{fmt_rate(steady)} after start-up)"
                  + ("" if okall else " **RESULTS MISSING**"))
        add(f"| Drain {label} | {settings_label(args, env)} | {result} | {ratio_txt} | {wus:.1f} | "
            f"{cs:.2f} | {rcpu:.2f} | {bar} | {st} |")
    lf = res.get("latency_floor")
    for key, cfg_label, flush_ms in (("lat-sync", "defaults (`--ack-flush-ms 2`)", 2),
                                     ("lat-async", "defaults (`--ack-flush-ms 2`)", 2),
                                     ("lat-sync-ack0", "`--ack-flush-ms 0`", 0),
                                     ("lat-async-ack0", "`--ack-flush-ms 0`", 0)):
        lat = res.get("latency", {}).get(key)
        if not lat:
            continue
        kind = "async" if "async" in key else "sync"
        p50, p99 = lat["p50_ms"], lat["p99_ms"]
        result = f"p50 {p50:.2f} ms, p99 {p99:.2f} ms ({lat['samples']} samples)"
        bar, st = "", ""
        if key == "lat-sync":
            bar = f"p50 ≤ {flush_ms + BAR_P50_EXTRA_MS:.1f} ms, p99 ≤ 4×p50"
            st = status(p50 <= flush_ms + BAR_P50_EXTRA_MS and p99 <= BAR_P99_OVER_P50 * p50)
        add(f"| Latency {kind} no-op, one at a time | {cfg_label} | {result} | | | | | {bar} | {st} |")
    if lf:
        add(f"| Latency of the measurement itself (XADD + SET + notification) | client only | "
            f"p50 {lf['p50_ms']:.2f} ms, p99 {lf['p99_ms']:.2f} ms | | | | | | |")
    mem = res.get("memory")
    if mem:
        steps = sorted(k for k in mem if k != "idle")
        first, last = steps[0], steps[-1]
        growth = (mem[last] - mem[first]) / mem[first]
        add(f"| Worker RSS | defaults, sync no-op | idle {mem['idle'] / 1024:.1f} MiB; after {first:,} "
            f"{mem[first] / 1024:.1f} MiB; after {last:,} {mem[last] / 1024:.1f} MiB "
            f"({growth * 100:+.1f} %) | | | | | after {last:,} within 10 % of after {first:,} | "
            f"{status(growth <= BAR_RSS_GROWTH)} |")
    for binary, rows_ in res.get("micro", {}).items():
        for name, ns, extra in rows_:
            detail = f" ({fmt_ns(extra['per_task_ns'])} per task)" if "per_task_ns" in extra else ""
            add(f"| `{binary}` `{name}` | median | {fmt_ns(ns)}{detail} | | | | | | |")
    return "\n".join(rows)


# -- profile ----------------------------------------------------------------


def run_profile(opts, redis_server, n, logdir):
    """One no-op drain (sync, or --profile-kind) at default settings under perf record."""
    perf = shutil.which("perf")
    if not perf:
        sys.exit("bench: perf is not installed (apt-get install linux-perf)")
    client = redis_server.client
    client.flushall()
    spin_n = 0
    if opts.profile_kind == "spin":
        spin_n, n = opts.spin_n, min(n, 3000)
    enqueue(redis_server.url, opts.profile_kind, n, spin_n, procs=opts.enqueue_procs)
    data = os.path.join(logdir, "perf.data")
    holder = {}

    def first():
        holder["cs"] = ctx_switches(worker.pid)
        holder["perf"] = subprocess.Popen(
            [perf, "record", "-e", "cpu-clock", "-F", "1999", "-p", str(worker.pid), "-o", data],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    worker = Worker(opts.worker, redis_server.url, [], logdir, "profile")
    try:
        t_first, t_end = wait_drained(client, worker, n, on_first=first)
        holder["cs"] = ctx_switches(worker.pid) - holder["cs"]
    finally:
        if "perf" in holder:
            holder["perf"].send_signal(signal.SIGINT)
            holder["perf"].wait()
        worker.stop()
    log(f"profile: {n} tasks drained in {t_end - worker.started:.2f}s "
        f"({n / (t_end - worker.started):,.0f}/s); perf data in {data}")
    print(f"\n## Context switches: {holder['cs'] / n:.2f} per task (all worker threads)")

    def report(sort, limit):
        args = [perf, "report", "-i", data, "--sort", sort, "--stdio", "--percent-limit", str(limit)]
        out = subprocess.run(args, capture_output=True, text=True).stdout
        rows = []
        for line in out.splitlines():
            line = line.strip()
            if line and not line.startswith("#") and "%" in line:
                pct, _, name = line.partition("%")
                rows.append((float(pct), name.strip()))
        return rows

    # Threads grouped by role: nesko-sync-12 -> nesko-sync-*.
    def role(name):
        return re.sub(r"-\d+$", "-*", name)

    groups, members = {}, {}
    for pct, name in report("comm", 0):
        groups[role(name)] = groups.get(role(name), 0.0) + pct
        members.setdefault(role(name), []).append(name)
    print("\n## Samples by thread (threads grouped by role)\n")
    for name, pct in sorted(groups.items(), key=lambda kv: -kv[1]):
        print(f"{pct:7.2f}%  {name}  ({len(members[name])} threads)")
    by = {}
    for pct, name in report("comm,dso", 0):
        comm, _, dso = name.partition(" ")
        key = (role(comm), dso.strip())
        by[key] = by.get(key, 0.0) + pct
    print("\n## Samples by thread role and binary\n")
    for (comm, dso), pct in sorted(by.items(), key=lambda kv: -kv[1]):
        if pct >= 0.5:
            print(f"{pct:7.2f}%  {comm:16} {dso}")
    print("\n## Top symbols, all threads\n")
    for pct, name in report("sym", 0.4):
        print(f"{pct:7.2f}%  {name[:150]}")
    per_role = {}
    for pct, name in report("comm,sym", 0):
        comm, _, sym = name.partition(" ")
        bucket = per_role.setdefault(role(comm), {})
        bucket[sym.strip()] = bucket.get(sym.strip(), 0.0) + pct
    for name, _ in sorted(groups.items(), key=lambda kv: -kv[1])[:3]:
        print(f"\n## Top symbols of {name} (percent of all samples)\n")
        for sym, pct in sorted(per_role.get(name, {}).items(), key=lambda kv: -kv[1])[:25]:
            print(f"{pct:7.2f}%  {sym[:150]}")


# -- main -------------------------------------------------------------------


def parse_options():
    """The command line, with the defaults that depend on --quick filled in
    and the --variant configurations added to CONFIGS."""
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="short runs (about 1.5 s per drain, 3 repetitions)")
    p.add_argument("--build-dir", default=str(ROOT / "build-bench"))
    p.add_argument("--worker", help="the nesko-worker binary (default: BUILD_DIR/worker/nesko-worker)")
    p.add_argument("--reps", type=int, help="repetitions of each drain (default 5, quick 3)")
    p.add_argument("--drain-seconds", type=float, help="target drain length (default 7, quick 1.5)")
    p.add_argument("--only", default="floor,drain,latency,memory,micro",
                   help="comma-separated phases: floor, drain, latency, memory, micro")
    p.add_argument("--configs", help="comma-separated drain configurations (default: all): "
                   + ", ".join(c[0] for c in CONFIGS))
    p.add_argument("--variant", action="append", default=[], metavar="'NAME KIND [VAR=VALUE...] [ARGS...]'",
                   help="an extra drain configuration: KIND is sync, async or spin; VAR=VALUE words "
                   "go into the worker's environment, the rest onto its command line; e.g. "
                   "--variant 'rt1 sync NESKO_RUNTIME_THREADS=1' --variant 'b64 sync --batch 64'")
    p.add_argument("--enqueue-procs", type=int, default=2)
    p.add_argument("--spin-n", type=int, default=SPIN_N,
                   help=f"iterations of the ~1 ms task (default {SPIN_N})")
    p.add_argument("--profile", action="store_true",
                   help="only profile one sync no-op drain at default settings with perf")
    p.add_argument("--profile-kind", default="sync", choices=["sync", "async", "spin"],
                   help="the tasks --profile drains (default sync)")
    p.add_argument("--no-append", action="store_true", help="do not append to bench/RESULTS.md")
    p.add_argument("--note", default="", help="a line to put under the table's heading")
    opts = p.parse_args()
    opts.worker = opts.worker or str(pathlib.Path(opts.build_dir) / "worker" / "nesko-worker")
    if not os.access(opts.worker, os.X_OK):
        sys.exit(f"bench: no worker binary at {opts.worker}")
    opts.reps = opts.reps or (3 if opts.quick else 5)
    opts.target_s = opts.drain_seconds or (1.5 if opts.quick else 7.0)
    opts.phases = set(opts.only.split(","))
    opts.wanted = set(opts.configs.split(",")) if opts.configs else {c[0] for c in CONFIGS}
    for v in opts.variant:
        add_variant(opts, v)
    return opts


def add_variant(opts, text):
    """Adds one --variant configuration to CONFIGS and to the run's wanted ones."""
    words = text.split()
    if len(words) < 2 or words[1] not in ("sync", "async", "spin"):
        sys.exit(f"bench: bad --variant {text!r}")
    env = dict(w.split("=", 1) for w in words[2:] if re.match(r"[A-Z_][A-Z0-9_]*=", w))
    args = [w for w in words[2:] if not re.match(r"[A-Z_][A-Z0-9_]*=", w)]
    label = {"sync": "sync no-op", "async": "async no-op", "spin": "sync ~1 ms Python"}[words[1]]
    CONFIGS.append((words[0], words[1], label, args, 2 if "-c" in args else 1, env))
    opts.wanted.add(words[0])


def wanted_configs(opts):
    """The drain configurations this run measures, in CONFIGS order."""
    return [c for c in CONFIGS if c[0] in opts.wanted]


def drain_cfg(key, kind, args, env):
    return {"key": key, "kind": kind, "args": args, "env": env}


def start_redis(opts):
    """The run's directory (opts.tmp) and its private redis-server, which
    the client code in this process finds through NESKO_REDIS_URL."""
    tmp = opts.tmp = tempfile.mkdtemp(prefix="nesko-bench-")
    log(f"logs and raw figures in {tmp}")
    redis_server = RedisServer(tmp)
    log(f"private redis-server at {redis_server.url} (pid {redis_server.pid})")
    os.environ["NESKO_REDIS_URL"] = redis_server.url
    return redis_server


def probe_machine(res, spin_n):
    """What one ~1 ms task costs here, and how fast processes wake up, at
    the start of the run."""
    res["spin_n"] = spin_n
    res["spin_ms"] = 1000 * time_spin(spin_n)
    res["wakeup_us"] = [wakeup_probe()]
    log(f"spin({spin_n}): {res['spin_ms']:.2f} ms here (fastest of 200 calls)")


def check_floor(opts, res):
    """(tasks per floor measurement, whether floors are measured)."""
    floor_n = 200_000 if opts.quick else 1_000_000
    have_floor = "floor" in opts.phases and FLOOR_SCRIPT.exists()
    res["floor_missing"] = "floor" in opts.phases and not have_floor
    if res["floor_missing"]:
        log(f"{FLOOR_SCRIPT} is absent: the Redis floor is not measured and no ratio is given "
            "(clone the project with shared/ beside it to get them)")
    return floor_n, have_floor


def size_drains(opts, redis_server):
    """One short pilot drain per configuration (it also warms the machine
    up); returns {key: N} so that a drain lasts about opts.target_s."""
    sizes = {}
    for key, kind, label, args, ref, env in wanted_configs(opts):
        pilot_n = {"spin": 800 if opts.quick else 2000}.get(kind, 15_000 if opts.quick else 40_000)
        r = run_drain(opts, redis_server, drain_cfg(key, kind, args, env), pilot_n, opts.spin_n, opts.tmp)
        n = max(pilot_n, int(math.ceil(r["steady_rate"] * opts.target_s / 1000.0)) * 1000)
        sizes[key] = n
        log(f"pilot {key}: {r['rate']:,.0f}/s with N={pilot_n} -> N={n}")
    return sizes


def measure_floors(redis_server, res, floor_n, label):
    """The floor with one consumer and with two; {consumers: rate}."""
    got = {}
    for nproc in (1, 2):
        rec = run_floor(redis_server, floor_n, nproc)
        if rec:
            res["floor"].setdefault(str(nproc), []).append(rec)
            got[nproc] = rec["rate"]
            log(f"{label}: floor {nproc} consumer(s): {rec['rate']:,.0f}/s "
                f"(redis {rec['redis_cpu_pct']:.0f}% CPU, other load {rec['other_cpu_pct']:.0f}%)")
    return got


def run_repetition(opts, redis_server, res, sizes, rep):
    """One drain of every wanted configuration; [(key, floor reference, figures)]."""
    rep_runs = []
    for key, kind, label, args, ref, env in wanted_configs(opts):
        speed = time_spin(opts.spin_n, 30)
        r = run_drain(opts, redis_server, drain_cfg(key, kind, args, env), sizes[key], opts.spin_n, opts.tmp)
        r["spin_ms_before"] = 1000 * speed
        if r["wall_s"] < 0.85 * opts.target_s:
            # The machine got faster than the pilot saw: longer drains from
            # the next repetition on.
            sizes[key] = int(math.ceil(r["steady_rate"] * opts.target_s / 1000.0)) * 1000
        r["rep"] = rep
        r["worker_us_per_task"] = r["worker_cpu_s"] * 1e6 / r["n"]
        if kind == "spin":
            # The interpreter's limit: one interpreter calling spin back to
            # back, timed just before this drain.
            r["interp_ratio"] = r["rate"] * speed
            r["cpu_over_task"] = r["worker_cpu_s"] / r["n"] / speed
        res["drain"].setdefault(key, []).append(r)
        rep_runs.append((key, ref, r))
        log(f"rep {rep}: {key}: {r['rate']:,.0f}/s (wall {r['wall_s']:.2f}s, "
            f"startup {r['startup_s'] * 1000:.0f} ms, worker {r['worker_us_per_task']:.1f} "
            f"µs/task, redis {r['redis_cpu_per_100k']:.2f} s/100k, other load "
            f"{r['other_cpu_pct']:.0f}%, {r['ctx_switches_per_task']:.2f} context switches per "
            f"task, spin {r['spin_ms_before']:.2f} ms before, ok={r['ok']})")
    by_key = {key: r for key, _, r in rep_runs}
    for key, _, r in rep_runs:
        one = by_key.get(key.replace("-c128", ""))
        if key.endswith("-c128") and one is not None:
            r["vs_one_proc"] = r["rate"] / one["rate"]
    return rep_runs


def rate_against_floors(rep, rep_runs, floor_before, floor_after):
    """Each drain's ratio to the mean of the floors just before and just after its repetition."""
    for key, ref, r in rep_runs:
        around = [f[ref] for f in (floor_before, floor_after) if ref in f]
        r["floor"] = statistics.mean(around) if around else None
        r["ratio"] = r["rate"] / r["floor"] if around else None
        if r["ratio"] is not None:
            log(f"rep {rep}: {key}: {fmt_ratio(r['ratio'])} of floor {ref} "
                f"({r['floor']:,.0f}/s around it)")


def run_drains_and_floors(opts, redis_server, res, sizes, floor_n, have_floor):
    """The repetitions of the drains. Every repetition is bracketed by floor
    measurements: its drains are compared with the mean of the floors just
    before and just after them (the next repetition's opening floors), since
    the machine's speed drifts within minutes."""
    floor_before = measure_floors(redis_server, res, floor_n, "rep 1") if have_floor else {}
    for rep in range(1, opts.reps + 1):
        rep_runs = run_repetition(opts, redis_server, res, sizes, rep) if "drain" in opts.phases else []
        label = f"rep {rep + 1}" if rep < opts.reps else "closing"
        floor_after = measure_floors(redis_server, res, floor_n, label) if have_floor and rep_runs else {}
        rate_against_floors(rep, rep_runs, floor_before, floor_after)
        floor_before = floor_after


def run_latencies(opts, redis_server, res):
    """The measurement's own latency, then one task at a time for each kind and flush setting."""
    samples = 500 if opts.quick else 2000
    res["latency_floor"] = run_latency_floor(redis_server, samples)
    for key, kind, args in (("lat-sync", "sync", []), ("lat-async", "async", []),
                            ("lat-sync-ack0", "sync", ["--ack-flush-ms", "0"]),
                            ("lat-async-ack0", "async", ["--ack-flush-ms", "0"])):
        lat = run_latency(opts, redis_server, {"kind": kind, "args": args}, samples, opts.tmp)
        res["latency"][key] = lat
        log(f"{key}: p50 {lat['p50_ms']:.2f} ms, p99 {lat['p99_ms']:.2f} ms")


def stop_and_save(redis_server, res, tmp):
    """Stops the redis-server and writes the raw figures, whatever happened."""
    redis_server.stop()
    with open(os.path.join(tmp, "raw.json"), "w") as f:
        json.dump(res, f, indent=1, default=str)


def shown_command_line():
    """This run's arguments as bench/run.sh takes them (without --build-dir, which it adds)."""
    shown_args, skip = [], False
    for a in sys.argv[1:]:
        if skip or a.startswith("--build-dir"):
            skip = a == "--build-dir"
            continue
        shown_args.append(a)
    return shlex.join(["bench/run.sh"] + shown_args)


def load_note(res, load_before, load_after):
    other = [r["other_cpu_pct"] for runs in res["drain"].values() for r in runs]
    other += [max(0.0, r["other_cpu_pct"]) for recs in res["floor"].values() for r in recs]
    load = (f"1-min load average {load_before[0]:.2f} before, {load_after[0]:.2f} after")
    if other:
        load += (f"; CPU used by processes other than the worker, redis-server and this "
                 f"harness during drains and floors: median {med(other):.0f} % of one core, "
                 f"max {max(other):.0f} %")
    return load


def speed_note(res):
    probes = [r["spin_ms_before"] for runs in res["drain"].values() for r in runs if "spin_ms_before" in r]
    speed = (f"Machine speed probe (fastest of 30 `spin({res.get('spin_n')})` calls before each drain): "
             f"{min(probes):.2f} to {max(probes):.2f} ms, median {med(probes):.2f} ms"
             if probes else "No speed probe")
    if res.get("wakeup_us"):
        w = res["wakeup_us"]
        speed += (". Wake-up probe (pipe round trip between two processes, back to back / after "
                  "1 ms idle), at the start and at the end: "
                  + "; ".join(f"{hot:.0f} / {idle:.0f} µs" for hot, idle in w))
    return speed


def report_text(opts, res, elapsed, load_before, load_after):
    """The run's heading, its description and the table, as Markdown."""
    table = build_table(res)
    load = load_note(res, load_before, load_after)
    speed = speed_note(res)
    header = [
        f"### {datetime.date.today().isoformat()}, {'quick' if opts.quick else 'full'} run, commit "
        f"{commit_description()}",
        "",
        f"`{shown_command_line()}` ({fmt_duration(elapsed)}). "
        f"Machine: {machine_description()}; Linux {platform.release()}; redis-server "
        f"{_redis_version()}; Python {platform.python_version()}. {opts.reps} repetitions of every "
        f"drain: medians, and ratios are medians of each repetition's ratio to the mean of the "
        f"floors measured just before and just after that repetition. {load}. {speed}. The ~1 ms task is `spin({res.get('spin_n')})`: "
        f"{res.get('spin_ms', float('nan')):.2f} ms per call in the harness's interpreter (fastest of 200).",
    ]
    if opts.note:
        header += ["", opts.note]
    return "\n".join(header) + "\n\n" + table + "\n"


def publish(opts, text):
    """Prints the report and appends it to bench/RESULTS.md unless --no-append."""
    print()
    print(text)
    if not opts.no_append:
        append_results(HERE / "RESULTS.md", text)
        log("added to bench/RESULTS.md")
    log(f"raw figures: {os.path.join(opts.tmp, 'raw.json')}")


def main():
    opts = parse_options()
    redis_server = start_redis(opts)
    load_before = os.getloadavg()
    started = time.monotonic()
    res = {"drain": {}, "floor": {}, "latency": {}}
    try:
        probe_machine(res, opts.spin_n)
        if opts.profile:
            run_profile(opts, redis_server, 200_000 if not opts.quick else 60_000, opts.tmp)
            return 0
        floor_n, have_floor = check_floor(opts, res)
        sizes = size_drains(opts, redis_server) if "drain" in opts.phases else {}
        run_drains_and_floors(opts, redis_server, res, sizes, floor_n, have_floor)
        if "latency" in opts.phases:
            run_latencies(opts, redis_server, res)
        if "memory" in opts.phases:
            res["memory"] = run_memory(opts, redis_server, 20_000 if opts.quick else 100_000, 10, opts.tmp)
        if "micro" in opts.phases:
            res["micro"] = run_micro(opts, 3 if opts.quick else 5)
    finally:
        stop_and_save(redis_server, res, opts.tmp)

    if "wakeup_us" in res:
        res["wakeup_us"].append(wakeup_probe())
    elapsed = time.monotonic() - started
    publish(opts, report_text(opts, res, elapsed, load_before, os.getloadavg()))
    return 0


SECTION = "## End-to-end (`bench/run.sh`)"


def append_results(path, text):
    """Adds `text` at the end of the end-to-end section (created when absent)."""
    try:
        lines = path.read_text().splitlines()
    except FileNotFoundError:
        lines = ["# Benchmark results"]
    if SECTION not in lines:
        lines += ["", SECTION]
    start = lines.index(SECTION)
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    while end > start + 1 and not lines[end - 1].strip():
        end -= 1
    lines[end:end] = [""] + text.rstrip("\n").splitlines()
    path.write_text("\n".join(lines) + "\n")


def _redis_version():
    try:
        out = subprocess.run(["redis-server", "--version"], capture_output=True, text=True).stdout
        for word in out.split():
            if word.startswith("v="):
                return word[2:]
    except OSError:
        pass
    return "unknown"


if __name__ == "__main__":
    sys.exit(main())
