"""Chaos harness: proves nesko-worker's delivery promise under injected faults.

The promise (docs/PROTOCOL.md section 4): delivery is at least once and
nothing is lost. Every task a client enqueued ends with exactly one terminal
outcome, a result record or a dead letter, or is still waiting (in its
stream or delayed set) and finishes once the system has recovered. A task
may run more than once; it must not end twice or not at all.

What runs (only real parts):

- redis-server with `appendonly yes`, `appendfsync always` and automatic AOF
  rewrites off, in its own directory, on a free loopback port, optionally
  wanting a password or an ACL user (Options.redis_auth);
- the nesko-worker binary (a copy made at the start of the run, so a rebuild
  cannot swap it under the supervisor's restarts) as a supervisor with
  `--procs 3`, a short `--visibility-timeout` so that crash recovery happens
  within the run, and a `--redis-timeout` that the stalls exceed, on the
  application chaos_app.py: sync, async and cpu tasks on the queues chaos.a
  and chaos.b;
- the `nesko` client, which enqueues the tasks in small `send_many` batches
  spread over the run: ordinary tasks, flaky tasks that fail and are retried,
  tasks that ask for a retry, tasks that always fail (dead letters), tasks
  with an unserializable result, a few tasks that overrun a short hard
  limit, some with countdowns, some with an idempotency key of their own and
  some pairs sharing one (one runs, the other gets a "duplicate" record).

Faults, at random intervals of a few seconds while tasks run: SIGKILL of a
worker process (a child of the supervisor, which restarts it), SIGKILL of a
cpu child (a child of a worker's fork server) and of a fork server itself,
two restarts of redis-server on the same port reloading its AOF (one after
SIGTERM, one after SIGKILL), `CLIENT KILL TYPE normal`, `DEBUG SLEEP` past
the worker's --redis-timeout, and `CLIENT PAUSE`.

The client survives the faults: a batch whose send raised is sent again.
Only a send that returned counts as enqueued for sure ("confirmed"). A send
that raised may or may not have been executed by Redis (the connection can
die after the transaction ran); its ids are unknown to the client (the
client makes them while sending). Such sends are kept as "in doubt" with the
tags of their tasks and resolved from the AOF at the end: an id whose
enqueue is in the AOF with a tag of an in-doubt send was enqueued; one that
is not there was not. They are counted separately in the report.

Every task body adds an attempt token to chaos:exec:{task id} before it does
anything else (see chaos_app.py), so executions are measured, not guessed.

Terminal record. Result records are overwritten by SET, so the final state
cannot show whether a task ended twice. The harness reads the history
instead: with appendfsync always and rewrites off, the AOF holds every write
Redis executed, in order (aof.py). From it (ledger.py), a terminal write of
task id T is one write unit (one MULTI ... EXEC block, or one command outside
a transaction) that contains a `SET nesko:result:T` (any status: success,
failure, expired, duplicate) and/or an `XADD nesko:dlq:{queue}` whose payload
envelope has id T. A dead letter and its "failure" record are written in
the same transaction as the entry's acknowledgement (PROTOCOL.md 4.1), so
together they are one terminal write; two such units for T are two terminal
records, even when the second overwrote the first. Retries (ZADD into the
delayed set) are not terminal. The ledger also gives each task's stream
entries, their deliveries (XREADGROUP and XCLAIM appear as XCLAIM in the
AOF) and acknowledgements, which is the evidence printed for a finding.

The invariant, for every enqueued id: exactly one terminal record, or, when
the deadline passed first, the id is still in a stream or delayed set
("unfinished", also a failure). Besides:

- a "success" record must carry the task's own tag and an attempt token the
  task recorded (a result written for the wrong task, or without the task
  having run, is a failure);
- every confirmed enqueue must be in the AOF, and every enqueue in the AOF
  must come from a send of this run;
- each dead letter must come with its result record in the same unit;
- the final record must be the last one the history wrote;
- nothing may stay behind in the streams, pending lists or delayed sets
  after a terminal record;
- the supervisor must survive, no worker may log a fatal error or exit in a
  way the harness did not cause, every live worker must still log its stats
  line, and the graceful stop at the end must leave no process behind (cpu
  children and fork servers included), nor may a killed worker's children
  outlive it for long;
- redis-server must not have refused any command of its AOF when it
  restarted (that is data lost by Redis, which would show up as lost and
  doubled tasks the worker is not to blame for), and the worker's log must
  not contain the Redis password.

Executions: each token is one execution. Duplicate executions are re-runs
of the same attempt: for io tasks, tokens beyond the first with the same
envelope `retries`; for cpu tasks (not told `retries`), tokens beyond the
number of attempts the history shows (1 + retries scheduled). They are
allowed (at-least-once) and reported, not failed.

run(Options) runs everything, tears everything down (also on failure) and
returns a Report; run.py is the command line. The run directory keeps the
worker's log (worker.log), the harness's own (events.log), the table
(report.txt), the final state it read (state.json) and the redis directory
with the AOF; explain.py prints the story of a task id from them.
"""
from __future__ import annotations

import dataclasses
import datetime
import json
import os
import random
import re
import secrets
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import traceback
import uuid
from collections import Counter, defaultdict
from pathlib import Path

import redis
from support.redis_server import HOST, answers_within, free_port

from . import chaos_app
from .aof import AofError, read_history
from .ledger import Ledger

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]

QUEUES = chaos_app.QUEUES
KINDS = ("worker_kill", "cpu_child_kill", "fork_server_kill", "redis_restart", "conn_kill",
         "stall", "pause")
# Relative frequency of the kinds beyond each kind's minimum (restarts are
# placed separately).
EXTRA_WEIGHTS = {"worker_kill": 3, "cpu_child_kill": 2, "fork_server_kill": 1, "conn_kill": 2,
                 "stall": 2, "pause": 2}
SEND_BATCH = 50
# cpu children per worker process (the default on two cores and three
# processes is one).
CPU_WORKERS = 2
STATS_INTERVAL = 5


def default_worker_bin():
    env = os.environ.get("NESKO_WORKER_BIN")
    if env:
        return Path(env).resolve()
    return ROOT / "build" / "worker" / "nesko-worker"


@dataclasses.dataclass
class Options:
    tasks: int = 100_000
    duration: float = 600.0  # seconds of enqueueing and fault injection
    seed: int | None = None
    procs: int = 3
    concurrency: int = 30
    visibility_timeout: int = 10
    redis_timeout: int = 2
    drain_timeout: int = 10
    recovery_timeout: float | None = None  # default: 4 x visibility timeout + 20 s
    gap: tuple = (2.0, 5.0)  # seconds between two faults
    redis_auth: str = ""  # "", "password" or "acl": see ChaosRedis
    redis_restarts: int = 2
    min_per_kind: int = 2
    worker_bin: Path | None = None
    workdir: Path | None = None
    progress: bool = True

    @classmethod
    def short(cls, **overrides):
        """The CI variant: a few thousand tasks and a few faults of each kind."""
        values = dict(tasks=3000, duration=90.0, min_per_kind=3)
        values.update(overrides)
        return cls(**values)

    @property
    def recovery_deadline(self):
        if self.recovery_timeout is not None:
            return self.recovery_timeout
        return 4 * self.visibility_timeout + 20.0

    @property
    def stall_seconds(self):
        return self.redis_timeout + 1.5


# ---------------------------------------------------------------------------
# The plan: which tasks to send


@dataclasses.dataclass
class Item:
    tag: str
    task: str
    args: list
    queue: str
    behaviour: str
    countdown: float | None = None
    key: str | None = None

    def signature(self, app):
        options = {"queue": self.queue}
        if self.countdown is not None:
            options["countdown"] = self.countdown
        if self.key is not None:
            options["idempotency_key"] = self.key
        return app.signature(self.task, self.args, **options)


# Behaviours and their weights (per cent of tasks).
BEHAVIOURS = {"ok": 74.4, "flaky": 12, "retry": 4, "doomed": 5, "unserializable": 4,
              "hang": 0.6}


DURATIONS_MS = (0, 0, 1, 2, 5, 20, 100, 300, 1000)
CPU_DURATIONS_MS = (0, 0, 1, 2, 5, 10, 20, 50, 300)


def make_plan(n, rng):
    """About n tasks across lanes, behaviours and send options."""
    names, weights = zip(*BEHAVIOURS.items())
    items = []
    twins = []  # (position to insert at, item)
    for i in range(n):
        tag = "t%d" % i
        lane = rng.choices(("sync", "async", "cpu"), (40, 35, 25))[0]
        behaviour = rng.choices(names, weights)[0]
        if behaviour == "flaky":
            args = [tag, rng.choice((1, 2))]
        elif behaviour == "hang":
            # Overruns its 400 ms limit once (then succeeds) or on every
            # attempt (then is dead-lettered).
            args = [tag, rng.choice((1, 3))]
        elif behaviour == "ok":
            # Mostly short; some long enough to be in flight when a fault
            # hits. cpu tasks occupy one of the few cpu children meanwhile,
            # so theirs are shorter: the cpu lane keeps up with the plan.
            durations = CPU_DURATIONS_MS if lane == "cpu" else DURATIONS_MS
            args = [tag, rng.choice(durations)]
        else:
            args = [tag]
        item = Item(tag, "chaos.%s_%s" % (lane, behaviour), args, rng.choice(QUEUES), behaviour)
        if rng.random() < 0.10:
            item.countdown = round(rng.uniform(0.1, 4.0), 3)
        if behaviour == "ok":
            k = rng.random()
            if k < 0.05:
                item.key = "own-" + tag
            elif k < 0.07:
                # A second task with the same key, sent a little later to
                # either queue: one of the two runs, the other is a duplicate.
                item.key = "pair-" + tag
                twin_lane = rng.choice(("sync", "async", "cpu"))
                twin = Item(tag + "b", "chaos.%s_ok" % twin_lane, [tag + "b", 1],
                            rng.choice(QUEUES), "ok_twin", key=item.key)
                twins.append((i + rng.randint(1, 200), twin))
        items.append(item)
    for pos, twin in sorted(twins, key=lambda x: x[0], reverse=True):
        items.insert(min(pos, len(items)), twin)
    return items


def make_schedule(opts, rng):
    """[(seconds from the start, kind)] at random gaps of opts.gap."""
    first, last = 3.0, opts.duration - 2.0
    times = []
    t = first
    while t < last:
        times.append(round(t, 3))
        t += rng.uniform(*opts.gap)
    others = [k for k in KINDS if k != "redis_restart"]
    needed = opts.redis_restarts + len(others) * opts.min_per_kind
    if len(times) < needed:
        # Not enough room at these gaps: spread the required faults evenly,
        # each at a random point of its own slice of the window.
        step = (last - first) / needed
        times = [round(first + step * (i + rng.uniform(0.0, 0.6)), 3) for i in range(needed)]
    kinds = [None] * len(times)
    for i in range(opts.redis_restarts):
        target = opts.duration * (i + 1) / (opts.redis_restarts + 1)
        free = [j for j, k in enumerate(kinds) if k is None]
        if not free:
            break
        kinds[min(free, key=lambda j: abs(times[j] - target))] = "redis_restart"
    free = [j for j, k in enumerate(kinds) if k is None]
    rng.shuffle(free)
    required = [k for k in others for _ in range(opts.min_per_kind)]
    for j, k in zip(free, required):
        kinds[j] = k
    names, weights = zip(*EXTRA_WEIGHTS.items())
    for j in free[len(required):]:
        kinds[j] = rng.choices(names, weights)[0]
    return list(zip(times, kinds))


# ---------------------------------------------------------------------------
# Processes


def proc_table():
    """{pid: (ppid, state, argv, start)} of every process we can read;
    start (clock ticks after boot) tells a reused pid from its first owner."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            with open("/proc/%s/cmdline" % name, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        table[int(name)] = (int(fields[1]), fields[0].decode(), argv, int(fields[19]))
    return table


def has_marker(pid, marker):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return marker in f.read()
    except OSError:
        return False


class WorkerTree:
    """The supervisor and everything below it, found through /proc."""

    def __init__(self, binary, args, env, log_path, cwd):
        self.binary = binary
        self.args = args
        self.marker = ("CHAOS_RUN=%s" % uuid.uuid4().hex).encode()
        self.env = dict(env)
        self.env["CHAOS_RUN"] = self.marker.decode().split("=", 1)[1]
        self.log_path = log_path
        self.cwd = cwd
        self.proc = None
        self.killed = {}  # pid -> kind, for the processes the harness killed

    def start(self):
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([str(self.binary), *self.args], stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=self._log, env=self.env,
                                     cwd=self.cwd, start_new_session=True)

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def roles(self, table=None):
        """(workers, fork servers, cpu children): pids below the supervisor."""
        table = table if table is not None else proc_table()
        children = defaultdict(list)
        for pid, (ppid, state, _, _) in table.items():
            if state != "Z":
                children[ppid].append(pid)
        workers = list(children.get(self.pid, []))
        fork_servers, cpu_children = [], []
        for w in workers:
            for c in children.get(w, []):
                argv = table[c][2]
                if b"nesko._exec" not in argv:
                    continue
                if b"--fork-server" in argv:
                    fork_servers.append(c)
                    cpu_children.extend(children.get(c, []))
                else:
                    cpu_children.append(c)  # stdio mode
        return workers, fork_servers, cpu_children

    def descendants(self, table):
        children = defaultdict(list)
        for pid, (ppid, _, _, _) in table.items():
            children[ppid].append(pid)
        out, todo = set(), [self.pid]
        while todo:
            for c in children.get(todo.pop(), []):
                if c not in out:
                    out.add(c)
                    todo.append(c)
        return out

    def marked(self, table=None):
        """Live (non-zombie) processes carrying this run's marker, wherever
        they were reparented to."""
        table = table if table is not None else proc_table()
        return {pid for pid, (_, state, _, _) in table.items()
                if state != "Z" and pid != os.getpid() and has_marker(pid, self.marker)}

    def kill(self, pid, kind):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            return False
        self.killed[pid] = kind
        return True

    def wait_ready(self, procs, timeout):
        """Waits until `procs` workers run their loops (their first stats line)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.alive():
                raise RuntimeError("the supervisor exited during start-up; see %s" % self.log_path)
            text = self.log_path.read_text(errors="replace")
            ready = set(int(p) for p in _STATS.findall(text))
            workers = self.roles()[0]
            if len(workers) == procs and all(w in ready for w in workers):
                return workers
            time.sleep(0.2)
        raise RuntimeError("the workers were not ready within %ss; see %s" % (timeout, self.log_path))

    def stop(self, timeout):
        """SIGTERM to the supervisor (it drains the workers); its exit status,
        or None when it had to be killed."""
        if not self.alive():
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def kill_everything(self):
        """SIGKILL to the supervisor and to every process of this run; the
        pids that were still there."""
        found = set()
        if self.alive():
            found.add(self.proc.pid)
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait()
        for _ in range(20):
            left = self.marked()
            if not left:
                break
            found |= left
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        if getattr(self, "_log", None):
            self._log.close()
        return found


# ---------------------------------------------------------------------------
# Redis


REDIS_AUTH = ("", "password", "acl")
ACL_USER = "nesko-chaos"


class ChaosRedis:
    """redis-server with an AOF that keeps every write, restartable on its port.

    auth: "" (no credentials), "password" (requirepass) or "acl" (an ACL user
    with a password); the password is new for each server object, so a log
    can be searched for it.

    In "acl" mode the default user stays on, behind a password of its own:
    redis-server replays the MULTI/EXEC blocks of its AOF as the default user
    and, up to at least 7.0.15 (Debian 12), checks that user's permissions at
    EXEC, so with `user default off` it drops every transaction of the AOF
    on restart (logged as "== CRITICAL == ... -NOPERM"). That loses data
    under any client, and is not what this harness is here to test."""

    def __init__(self, workdir, auth=""):
        if auth not in REDIS_AUTH:
            raise ValueError("auth must be one of %s, not %r" % (REDIS_AUTH, auth))
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.auth = auth
        self.secret = "pw-" + secrets.token_hex(12)
        self.default_secret = "pw-" + secrets.token_hex(12)
        self.port = None
        self.proc = None
        self.starts = 0

    def _argv(self):
        auth = []
        if self.auth == "password":
            auth = ["--requirepass", self.secret]
        elif self.auth == "acl":
            auth = ["--user", ACL_USER, "on", ">" + self.secret, "~*", "&*", "+@all",
                    "--user", "default", "on", ">" + self.default_secret, "~*", "&*", "+@all"]
        return ["redis-server", "--port", str(self.port), "--bind", HOST, "--dir", str(self.dir),
                "--save", "", "--appendonly", "yes", "--appendfsync", "always",
                "--auto-aof-rewrite-percentage", "0", "--enable-debug-command", "local",
                "--maxmemory-policy", "noeviction", "--logfile", str(self.dir / "redis.log"),
                *auth]

    @property
    def url(self):
        userinfo = {"": "", "password": ":%s@" % self.secret,
                    "acl": "%s:%s@" % (ACL_USER, self.secret)}[self.auth]
        return "redis://%s%s:%d/0" % (userinfo, HOST, self.port)

    def start(self, timeout=60.0):
        attempts = 5 if self.port is None else 1
        for _ in range(attempts):
            if self.starts == 0 and attempts > 1:
                self.port = free_port()
            self.proc = subprocess.Popen(self._argv(), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            if self.wait_ready(timeout):
                self.starts += 1
                return
            self.stop(kill=True)
        raise RuntimeError("redis-server did not come up on port %s; see %s"
                           % (self.port, self.dir / "redis.log"))

    def wait_ready(self, timeout):
        """True once the server answers PING (after loading its AOF)."""
        client = self.client(socket_timeout=1, socket_connect_timeout=1)
        try:
            return answers_within(client, self.proc, timeout)
        finally:
            client.close()

    def client(self, **options):
        options.setdefault("socket_timeout", 5)
        options.setdefault("socket_connect_timeout", 2)
        if self.auth:
            options.setdefault("password", self.secret)
        if self.auth == "acl":
            options.setdefault("username", ACL_USER)
        return redis.Redis(host=HOST, port=self.port, **options)

    def load_errors(self):
        """The lines in which the server reported refusing a command of its
        AOF while loading it: each is a write lost on restart."""
        try:
            text = (self.dir / "redis.log").read_text(errors="replace")
        except FileNotFoundError:
            return []
        return [line for line in text.splitlines() if "AOF-loading-client" in line]

    def stop(self, kill=False, grace=20.0):
        if self.proc is None or self.proc.poll() is not None:
            return
        if kill:
            self.proc.kill()
        else:
            self.proc.terminate()
        try:
            self.proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# ---------------------------------------------------------------------------
# Event log


class Events:
    def __init__(self, path, t0, echo):
        self.path = path
        self.t0 = t0
        self.echo = echo
        self.lock = threading.Lock()
        self.file = open(path, "a")

    def now(self):
        return time.monotonic() - self.t0

    def log(self, what):
        line = "%8.3f %s" % (self.now(), what)
        with self.lock:
            self.file.write(line + "\n")
            self.file.flush()
            if self.echo:
                print(line, flush=True)

    def close(self):
        self.file.close()


# ---------------------------------------------------------------------------
# The client


@dataclasses.dataclass
class FailedSend:
    at: float
    tags: list
    error: str


class Enqueuer(threading.Thread):
    """Sends the plan in batches spread over `duration` seconds; survives
    faults by sending a failed batch again."""

    def __init__(self, app, plan, duration, events):
        super().__init__(name="chaos-enqueuer", daemon=True)
        self.app = app
        self.plan = plan
        self.duration = duration
        self.events = events
        self.confirmed = {}  # task id -> Item
        self.failed = []  # FailedSend
        self.sent_items = 0
        self.stop_event = threading.Event()
        self.error = None

    def run(self):
        try:
            start = time.monotonic()
            i = 0
            n = len(self.plan)
            while i < n and not self.stop_event.is_set():
                due = min(n, int(n * (time.monotonic() - start) / self.duration) + 1)
                while i < due and not self.stop_event.is_set():
                    batch = self.plan[i:min(due, i + SEND_BATCH)]
                    if not self._send(batch):
                        return
                    i += len(batch)
                    self.sent_items = i
                time.sleep(0.05)
        except BaseException as exc:  # reported by the harness
            self.error = exc

    def _send(self, batch):
        delay = 0.05
        while not self.stop_event.is_set():
            try:
                handles = self.app.send_many([item.signature(self.app) for item in batch])
            except redis.RedisError as exc:
                self.failed.append(FailedSend(self.events.now(), [it.tag for it in batch],
                                              "%s: %s" % (type(exc).__name__, exc)))
                time.sleep(delay)
                delay = min(delay * 2, 1.0)
                continue
            for item, handle in zip(batch, handles):
                self.confirmed[handle.id] = item
            return True
        return False


# ---------------------------------------------------------------------------
# Faults


class Injector(threading.Thread):
    def __init__(self, opts, schedule, redis_server, tree, events, rng):
        super().__init__(name="chaos-injector", daemon=True)
        self.opts = opts
        self.schedule = schedule
        self.redis = redis_server
        self.tree = tree
        self.events = events
        self.rng = rng
        self.done = Counter()
        self.skipped = Counter()
        self.details = defaultdict(list)
        self.last_fault_end = None
        # Which worker each process below the supervisor belongs to, when
        # each worker was first seen gone, and the processes seen alive
        # after their worker was gone: pid -> [worker, first, last seen].
        self.owner = {}
        self.worker_gone = {}
        self.orphans = {}
        self.stop_event = threading.Event()
        self.error = None
        self.client = None

    def run(self):
        try:
            start = time.monotonic()
            pending = list(self.schedule)
            while pending:
                at, kind = pending.pop(0)
                while not self.stop_event.is_set() and time.monotonic() - start < at:
                    self._look_for_orphans()
                    time.sleep(0.2)
                if self.stop_event.is_set():
                    return
                if not self.tree.alive():
                    self.events.log("the supervisor is gone: no more faults")
                    return
                ok, detail, lasting = self._inject(kind)
                if ok:
                    self.done[kind] += 1
                    self.details[kind].append(detail)
                    self.last_fault_end = max(self.last_fault_end or 0.0,
                                              self.events.now() + lasting)
                    self.events.log("fault %s: %s" % (kind, detail))
                else:
                    self.skipped[kind] += 1
                    self.events.log("fault %s skipped: %s" % (kind, detail))
                    # A kind still short of its minimum (a cpu child exists
                    # only while a cpu task runs) is tried again a little
                    # later, while the window lasts, so every run that
                    # passes has met every kind of fault.
                    retry_at = time.monotonic() - start + self.rng.uniform(1.0, 2.0)
                    if (self.done[kind] < self.opts.min_per_kind
                            and retry_at < self.opts.duration - 1.0):
                        pending.append((retry_at, kind))
                        pending.sort(key=lambda item: item[0])
        except BaseException as exc:
            self.error = exc
            self.events.log("injector failed: %r" % (exc,))

    def _look_for_orphans(self):
        """Notes the processes that outlive their worker.

        A cpu child keeps serving its worker over its socket when its fork
        server dies, so a process outside the supervisor's tree is not
        leaked by itself; it is once the worker it belongs to is gone."""
        table = proc_table()
        now = self.events.now()

        def key(pid):
            return pid, table[pid][3]

        live = {key(pid) for pid, (_, state, _, _) in table.items() if state != "Z"}
        sup = self.tree.pid
        inside = self.tree.descendants(table)
        for pid in inside:
            chain = [pid]
            while chain[-1] in table and table[chain[-1]][0] not in (sup, 0, 1):
                chain.append(table[chain[-1]][0])
            if chain[-1] in table and table[chain[-1]][0] == sup:
                self.owner.setdefault(key(pid), key(chain[-1]))
        for worker in set(self.owner.values()):
            if worker not in live:
                self.worker_gone.setdefault(worker, now)
        for pid in self.tree.marked(table) - inside - {sup}:
            if pid not in table:
                continue
            worker = self.owner.get(key(pid))
            if worker in self.worker_gone:
                entry = self.orphans.setdefault(key(pid), [worker[0], self.worker_gone[worker], now])
                entry[2] = now

    def lingering_orphans(self, longer_than=10.0):
        """Processes seen alive longer_than seconds or more after the worker
        they belonged to was gone: {pid: (worker, seconds)}."""
        self._look_for_orphans()
        return {pid: (worker, round(last - gone, 1))
                for (pid, _), (worker, gone, last) in self.orphans.items()
                if last - gone >= longer_than}

    def _redis(self):
        if self.client is None:
            self.client = self.redis.client(socket_timeout=self.opts.stall_seconds + 10)
        return self.client

    def _command(self, *args):
        """One command on the injector's own connection, retried briefly (the
        server may be loading after a restart)."""
        last = None
        for _ in range(20):
            try:
                return self._redis().execute_command(*args)
            except redis.RedisError as exc:
                last = exc
                time.sleep(0.25)
        raise last

    def _inject(self, kind):
        rng = self.rng
        if kind in ("worker_kill", "cpu_child_kill", "fork_server_kill"):
            for _ in range(20):
                workers, forks, children = self.tree.roles()
                pool = {"worker_kill": workers, "cpu_child_kill": children,
                        "fork_server_kill": forks}[kind]
                if pool:
                    pid = rng.choice(pool)
                    if self.tree.kill(pid, kind):
                        return True, "SIGKILL pid %d" % pid, 0.0
                time.sleep(0.1)
            return False, "no such process right now", 0.0
        if kind == "redis_restart":
            hard = self.done["redis_restart"] % 2 == 1
            down = round(rng.uniform(0.5, 2.0), 2)
            t0 = time.monotonic()
            self.redis.stop(kill=hard)
            if self.client is not None:
                self.client.close()
                self.client = None
            time.sleep(down)
            self.redis.start()
            return True, "%s, down %.2f s (restart took %.2f s)" % (
                "SIGKILL" if hard else "SIGTERM", down, time.monotonic() - t0), 0.0
        try:
            if kind == "conn_kill":
                n = self._command("CLIENT", "KILL", "TYPE", "normal")
                return True, "CLIENT KILL TYPE normal killed %s" % n, 0.0
            if kind == "stall":
                s = self.opts.stall_seconds
                self._command("DEBUG", "SLEEP", str(s))
                return True, "DEBUG SLEEP %s" % s, 0.0
            if kind == "pause":
                ms = int(rng.uniform(1.0, 2 * self.opts.redis_timeout + 1.0) * 1000)
                mode = rng.choice(("ALL", "WRITE"))
                self._command("CLIENT", "PAUSE", str(ms), mode)
                return True, "CLIENT PAUSE %d %s" % (ms, mode), ms / 1000.0
        except redis.RedisError as exc:
            return False, repr(exc), 0.0
        raise ValueError(kind)


# ---------------------------------------------------------------------------
# Waiting and reading the final state


def _queue_state(client):
    pipe = client.pipeline(transaction=False)
    for q in QUEUES:
        pipe.xlen("nesko:q:" + q)
        pipe.execute_command("XPENDING", "nesko:q:" + q, "nesko")
        pipe.zcard("nesko:delayed:" + q)
    replies = pipe.execute(raise_on_error=False)
    state = {}
    for i, q in enumerate(QUEUES):
        xlen, pending, delayed = replies[3 * i:3 * i + 3]
        if isinstance(pending, Exception):
            # NOGROUP: no worker created the group yet.
            count = 0
        else:
            count = int(pending["pending"])
        for r in (xlen, delayed):
            if isinstance(r, Exception):
                raise r
        state[q] = (xlen, count, delayed)
    return state


def wait_until_done(client, ids, deadline, events, hard_deadline=None, progress_every=10.0):
    """Waits until every id has a result record and the streams, pending
    lists and delayed sets are empty; the monotonic time that happened, or
    None at the deadline.

    While ids keep finishing (a backlog draining after a long run), the
    deadline moves along, up to hard_deadline."""
    remaining = set(ids)
    last_progress = 0.0
    window = deadline - time.monotonic()
    hard_deadline = hard_deadline or deadline
    while True:
        before = len(remaining)
        try:
            chunk_ids = list(remaining)
            for k in range(0, len(chunk_ids), 1000):
                chunk = chunk_ids[k:k + 1000]
                pipe = client.pipeline(transaction=False)
                for tid in chunk:
                    pipe.exists("nesko:result:" + tid)
                for tid, present in zip(chunk, pipe.execute()):
                    if present:
                        remaining.discard(tid)
            state = _queue_state(client)
            if not remaining and all(v == (0, 0, 0) for v in state.values()):
                return time.monotonic()
            if len(remaining) < before:
                deadline = min(hard_deadline, max(deadline, time.monotonic() + window))
            if time.monotonic() - last_progress >= progress_every:
                last_progress = time.monotonic()
                events.log("waiting: %d ids without a result; stream/pending/delayed %s"
                           % (len(remaining), state))
        except redis.RedisError as exc:
            events.log("waiting: %r" % (exc,))
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.5)


def _scan_keys(client, pattern):
    return [k.decode() for k in client.scan_iter(match=pattern, count=1000)]


def read_live_state(client):
    """Result records, execution tokens and whatever is still queued."""
    results = {}
    keys = _scan_keys(client, "nesko:result:*")
    for k in range(0, len(keys), 1000):
        chunk = keys[k:k + 1000]
        pipe = client.pipeline(transaction=False)
        for key in chunk:
            pipe.get(key)
        for key, raw in zip(chunk, pipe.execute()):
            if raw is not None:
                try:
                    results[key[len("nesko:result:"):]] = json.loads(raw)
                except ValueError:
                    results[key[len("nesko:result:"):]] = {"status": "unreadable"}
    execs = {}
    keys = _scan_keys(client, chaos_app.EXEC_PREFIX + "*")
    for k in range(0, len(keys), 1000):
        chunk = keys[k:k + 1000]
        pipe = client.pipeline(transaction=False)
        for key in chunk:
            pipe.smembers(key)
        for key, members in zip(chunk, pipe.execute()):
            execs[key[len(chaos_app.EXEC_PREFIX):]] = {m.decode() for m in members}
    leftovers = {}  # task id -> [where]
    for q in QUEUES:
        stream = "nesko:q:" + q
        owners = {}
        try:
            for p in client.xpending_range(stream, "nesko", min="-", max="+", count=100000):
                owners[p["message_id"].decode()] = "pending at %s, idle %d ms, delivered %d times" % (
                    p["consumer"].decode(), p["time_since_delivered"], p["times_delivered"])
        except redis.ResponseError:
            pass
        for entry_id, fields in client.xrange(stream):
            tid = _envelope_id(fields.get(b"e"))
            where = "stream %s entry %s (%s)" % (q, entry_id.decode(),
                                                  owners.get(entry_id.decode(), "not delivered"))
            leftovers.setdefault(tid, []).append(where)
        for member, score in client.zrange("nesko:delayed:" + q, 0, -1, withscores=True):
            leftovers.setdefault(_envelope_id(member), []).append(
                "delayed %s, due at %d" % (q, score))
    return results, execs, leftovers


def _envelope_id(raw):
    try:
        return json.loads(raw).get("id")
    except (TypeError, ValueError, AttributeError):
        return None


# ---------------------------------------------------------------------------
# The worker's log


_STARTED = re.compile(r"worker proc (\d+)(?:/\d+)? (?:started|restarted) \(pid (\d+)\)")
_EXITED = re.compile(r"worker proc (\d+) exited unexpectedly \((.*)\); restarting")
_FINAL_EXIT = re.compile(r"worker proc (\d+) exited \((.*)\)$")
_STATS = re.compile(r"stats: pid=(\d+) ")
_LEVEL = re.compile(r"^\S+Z\s+(ERROR|WARN)\s+(\S+): (.*)$")


# Start-up steps that need Redis and end the process with status 1 when it
# fails them; the supervisor restarts the process. In a run whose Redis
# stalls, restarts and drops connections, a worker restarted at the wrong
# moment meets one of them.
_STARTUP_FAILURES = ("ERROR nesko_worker: XGROUP CREATE failed: ",
                     "ERROR nesko_worker: cannot connect to redis at ",
                     "ERROR nesko_worker: cannot open fetch connection: ")


def scan_worker_log(path, killed):
    """What the log says about exits, fatal errors and errors.

    `killed` maps the pids the harness SIGKILLed to the fault kind. An exit
    with status 1 is expected when a start-up step that needs Redis failed
    since that worker started (the log does not say which worker wrote an
    ERROR line, so one since the slot's last start counts)."""
    slots = {}
    started_at = {}
    startup_failed_at = []
    unexpected = []
    expected_exits = 0
    startup_exits = []
    killed_by_signal = set()
    final_bad = []
    fatal = []
    errors = Counter()
    warns = Counter()
    dataset_reset = []
    lines = path.read_text(errors="replace").splitlines()
    for n, line in enumerate(lines):
        if "nesko-worker: fatal:" in line:
            fatal.append(line)
        if any(text in line for text in _STARTUP_FAILURES):
            startup_failed_at.append(n)
        m = _STARTED.search(line)
        if m:
            slots[m.group(1)] = int(m.group(2))
            started_at[m.group(1)] = n
            continue
        m = _EXITED.search(line)
        if m:
            pid = slots.get(m.group(1))
            if pid is not None and "signal: 9" in m.group(2):
                killed_by_signal.add(pid)
            if pid in killed and "signal: 9" in m.group(2):
                expected_exits += 1
            elif "exit status: 1" in m.group(2) and any(
                    started_at.get(m.group(1), -1) < at < n for at in startup_failed_at):
                startup_exits.append(line)
            else:
                unexpected.append("%s (pid %s)" % (line, pid))
            continue
        m = _FINAL_EXIT.search(line)
        if m and "exit status: 0" not in m.group(2):
            final_bad.append(line)
        m = _LEVEL.search(line)
        if m:
            template = _template(m.group(3))
            (errors if m.group(1) == "ERROR" else warns)[template] += 1
            if "has no consumer group" in line:
                dataset_reset.append(line)
    return dict(unexpected=unexpected, expected_exits=expected_exits, startup_exits=startup_exits,
                killed_by_signal=killed_by_signal,
                final_bad=final_bad,
                fatal=fatal, errors=errors, warns=warns, dataset_reset=dataset_reset,
                lines=len(lines))


def _template(message):
    message = re.sub(r"[0-9a-f]{32}", "{id}", message)
    message = re.sub(r"\d+", "N", message)
    return message[:160]


def _log_time(line):
    stamp = datetime.datetime.strptime(line.split(" ", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ")
    return stamp.replace(tzinfo=datetime.timezone.utc).timestamp()


def silent_workers(tree, log_path, max_age):
    """Live workers whose last stats line is older than max_age seconds:
    {pid: age in seconds, or None when it never logged one}."""
    last = {}
    for line in log_path.read_text(errors="replace").splitlines():
        m = _STATS.search(line)
        if m:
            last[int(m.group(1))] = line
    now = time.time()
    out = {}
    for pid in tree.roles()[0]:
        line = last.get(pid)
        age = None if line is None else round(now - _log_time(line), 1)
        if age is None or age > max_age:
            out[pid] = age
    return out


def log_lines_about(path, needle, limit=12):
    out = []
    with open(path, errors="replace") as f:
        for line in f:
            if needle in line:
                out.append(line.rstrip("\n"))
                if len(out) >= limit:
                    break
    return out


# ---------------------------------------------------------------------------
# The verdict


@dataclasses.dataclass
class Verdict:
    enqueued: set
    confirmed: int
    in_doubt_tasks: int
    in_doubt_executed: set
    terminal_records: int
    lost: list
    doubled: list
    unfinished: list
    executions: int
    duplicate_executions: int
    problems: list  # (label, [evidence lines]) that fail the run
    notes: list  # informational lines
    statuses: Counter
    reasons: Counter


def evaluate(confirmed, failed_sends, ledger, results, execs, leftovers):
    """Checks the invariant for every enqueued id (see the module docstring).

    confirmed: task id -> Item of the sends that returned; failed_sends: the
    FailedSend list; ledger: the AOF's Ledger; results/execs/leftovers: the
    final state read from Redis."""
    problems = []
    notes = []
    accepted = set(confirmed)
    doubt_tags = {tag for f in failed_sends for tag in f.tags}
    in_aof = {tid for tid, t in ledger.tasks.items() if t.enqueue_unit is not None}
    in_doubt_executed = {tid for tid in in_aof - accepted if ledger.tasks[tid].tag in doubt_tags}
    phantoms = sorted(in_aof - accepted - in_doubt_executed)
    missing = sorted(accepted - in_aof)
    enqueued = accepted | in_doubt_executed
    if missing:
        problems.append(("confirmed enqueues missing from the AOF", missing[:20]))
    if phantoms:
        problems.append(("enqueues in the AOF that no send of this run made", phantoms[:20]))
    if ledger.unattributed:
        notes.append("writes without a readable task id: %d" % len(ledger.unattributed))

    lost, doubled, unfinished = [], [], []
    misattributed, no_exec, lone_dlq, stale, late_pending, rec_missing = [], [], [], [], [], []
    executions = 0
    duplicates = 0
    statuses, reasons = Counter(), Counter()
    terminal_records = 0
    for tid in sorted(enqueued):
        t = ledger.tasks.get(tid)
        terms = t.terminals if t else []
        n = len(terms)
        terminal_records += n
        where = leftovers.get(tid)
        if n == 0:
            (unfinished if where else lost).append(tid)
        elif n > 1:
            doubled.append(tid)
        if n and where:
            late_pending.append(tid)
        for term in terms:
            if term.reasons and not term.statuses:
                lone_dlq.append(tid)
            reasons.update(term.reasons)
        record = results.get(tid)
        tokens = execs.get(tid, set())
        executions += len(tokens)
        if n:
            if record is None:
                rec_missing.append(tid)
            else:
                statuses[record.get("status")] += 1
                last = t.results[-1][1] if t.results else None
                if last != record:
                    stale.append(tid)
        if record is not None and record.get("status") == "success":
            value = record.get("result")
            tag = t.tag if t else None
            if not (isinstance(value, list) and len(value) == 2 and value[0] == tag):
                misattributed.append(tid)
            elif value[1] not in tokens:
                no_exec.append(tid)
        attempts = 1 + (t.retries_scheduled if t else 0)
        per_retry = Counter(tok.split(":", 1)[0] for tok in tokens)
        cpu_runs = per_retry.pop("?", 0)
        duplicates += sum(c - 1 for c in per_retry.values() if c > 1)
        duplicates += max(0, cpu_runs - attempts)
    # Idempotency keys: a "duplicate" record names the task holding its key.
    holders = defaultdict(set)
    for tid in enqueued:
        t = ledger.tasks.get(tid)
        if t is not None and t.key is not None:
            holders[t.key].add(tid)
    wrong_claimant = []
    for tid in sorted(enqueued):
        record = results.get(tid)
        if record is not None and record.get("status") == "duplicate":
            t = ledger.tasks.get(tid)
            key = t.key if t is not None else None
            claimant = record.get("claimant_id")
            if claimant == tid or claimant not in holders.get(key, ()):
                wrong_claimant.append(tid)
    ran_twice = sum(1 for ids in holders.values()
                    if sum(1 for x in ids if (results.get(x) or {}).get("status") == "success") > 1)
    if ran_twice:
        notes.append("idempotency keys with more than one successful task (claims fail open "
                     "on redis errors): %d" % ran_twice)
    for label, ids in (("lost (no terminal record, not pending)", lost),
                       ("duplicate records naming a claimant that does not share the key",
                        wrong_claimant),
                       ("ids with two or more terminal records", doubled),
                       ("unfinished at the deadline (still queued, pending or delayed)", unfinished),
                       ("success records naming another task's tag", misattributed),
                       ("success records whose attempt token the task never recorded", no_exec),
                       ("dead letters without a result record in the same write", lone_dlq),
                       ("final record differs from the last one written", stale),
                       ("terminal record written but no record now", rec_missing),
                       ("still queued after a terminal record", late_pending)):
        if ids:
            problems.append((label, ids))
    return Verdict(enqueued=enqueued, confirmed=len(accepted),
                   in_doubt_tasks=sum(len(f.tags) for f in failed_sends),
                   in_doubt_executed=in_doubt_executed, terminal_records=terminal_records,
                   lost=lost, doubled=doubled, unfinished=unfinished, executions=executions,
                   duplicate_executions=duplicates, problems=problems, notes=notes,
                   statuses=statuses, reasons=reasons)


_ID_FIELD = re.compile(r"\bid=([0-9a-f]{32})\b")
_WRITE_FAILED = ("finish write failed", "retry write failed", "dead-letter write failed",
                 "write failed")

DUPLICATE_KINDS = (
    ("worker_killed", "its worker was SIGKILLed after running it, before the result was written"),
    ("write_failed", "the result write failed in a Redis fault, so the entry stayed pending and "
                     "was recovered"),
    ("unexplained", "none of the above: a fault to find"),
)


def ids_with_failed_writes(worker_log):
    """Task ids named by the worker's ERROR lines about a failed terminal
    write (the entry stays pending and is recovered later)."""
    out = set()
    for line in worker_log.read_text(errors="replace").splitlines():
        if " ERROR " in line and "write failed" in line:
            m = _ID_FIELD.search(line)
            if m:
                out.add(m.group(1))
    return out


def classify_duplicates(execs, ledger, killed_workers, worker_of, failed_writes):
    """Why each duplicate execution happened: Counter of DUPLICATE_KINDS names
    (one count per extra execution) and {kind: [task ids]}.

    An attempt that ran more than once is explained when the worker logged
    a failed terminal write for the task, or when one of its runs happened
    in a worker the harness SIGKILLed (directly, or in a cpu child of that
    worker: `worker_of` maps a child's pid to its worker's)."""
    counts, examples = Counter(), defaultdict(list)
    for tid, tokens in execs.items():
        t = ledger.tasks.get(tid)
        attempts = 1 + (t.retries_scheduled if t else 0)
        groups = defaultdict(list)
        for tok in tokens:
            retry, pid, _ = tok.split(":", 2)
            groups[retry].append(int(pid))
        extra = sum(len(p) - 1 for r, p in groups.items() if r != "?" and len(p) > 1)
        extra += max(0, len(groups.get("?", ())) - attempts)
        if not extra:
            continue
        pids = [pid for ps in groups.values() for pid in ps]
        # Consumers are named "{host}:{pid}": a delivery to a killed worker
        # also covers a run in a cpu child of it that the process scan
        # never saw (forked just before the kill).
        consumers = [c for entry in (t.entries if t else ())
                     for c in ledger.deliveries.get(entry, ())]
        consumer_pids = {int(c.rsplit(":", 1)[1]) for c in consumers
                         if c.rsplit(":", 1)[-1].isdigit()}
        # A failed write left the entry pending whatever happened to its
        # worker afterwards; a kill explains a re-run only without one.
        if tid in failed_writes:
            kind = "write_failed"
        elif (any(worker_of.get(pid, pid) in killed_workers for pid in pids)
              or consumer_pids & killed_workers):
            kind = "worker_killed"
        else:
            kind = "unexplained"
        counts[kind] += extra
        examples[kind].append(tid)
    return counts, examples


def evidence(tid, ledger, results, execs, leftovers, worker_log):
    """What is known about one task id, for a finding."""
    t = ledger.tasks.get(tid)
    lines = ["task %s" % tid]
    if t is None:
        lines.append("  not in the AOF at all")
    else:
        lines.append("  %s on %s, tag %s, enqueued to the %s in write unit %s"
                     % (t.task, t.queue, t.tag, t.enqueued_to, t.enqueue_unit))
        for entry in t.entries:
            consumers, acks = ledger.entry_story(entry)
            lines.append("  entry %s/%s: delivered to %s, acknowledged %d time(s)"
                         % (entry[0], entry[1], consumers or "nobody", acks))
        lines.append("  retries scheduled: %d" % t.retries_scheduled)
        for term in t.terminals:
            lines.append("  terminal write: %s" % term.describe())
        for unit, reason, error in t.dead_letters:
            lines.append("  dead letter in unit %d: %s %s" % (unit, reason, error[:200]))
    lines.append("  executions: %s" % sorted(execs.get(tid, ())))
    lines.append("  record now: %s" % json.dumps(results.get(tid))[:300])
    if leftovers.get(tid):
        lines.append("  still queued: %s" % leftovers[tid])
    for line in log_lines_about(worker_log, tid):
        lines.append("  log: " + line)
    return lines


# ---------------------------------------------------------------------------
# The run


@dataclasses.dataclass
class Report:
    ok: bool
    text: str
    rundir: Path
    worker_log: Path
    numbers: dict
    failures: list


def copy_binary(src, dst, wait=120.0):
    """Copies the worker binary, waiting while a rebuild has it missing or
    unreadable."""
    deadline = time.monotonic() + wait
    while True:
        try:
            shutil.copy2(src, dst)
            os.chmod(dst, 0o755)
            return dst
        except OSError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(2.0)


def worker_args(opts):
    return ["-A", "chaos_app:app", "-Q", ",".join(QUEUES), "-c", str(opts.concurrency),
            "--procs", str(opts.procs), "--visibility-timeout", str(opts.visibility_timeout),
            "--redis-timeout", str(opts.redis_timeout), "--drain-timeout", str(opts.drain_timeout),
            "--stats-interval", str(STATS_INTERVAL), "--cpu-workers", str(CPU_WORKERS)]


def worker_env(url):
    env = {k: v for k, v in os.environ.items() if not k.startswith("NESKO_")}
    env.update(NO_COLOR="1", NESKO_REDIS_URL=url, PYTHONDONTWRITEBYTECODE="1",
               PYTHONPATH=os.pathsep.join([str(HERE), str(ROOT / "python")]))
    return env


def run(opts: Options) -> Report:
    seed = opts.seed if opts.seed is not None else random.SystemRandom().randrange(1 << 30)
    rng = random.Random(seed)
    rundir = Path(opts.workdir) if opts.workdir else Path(tempfile.mkdtemp(prefix="nesko-chaos-"))
    rundir.mkdir(parents=True, exist_ok=True)
    worker_log = rundir / "worker.log"
    t0 = time.monotonic()
    events = Events(rundir / "events.log", t0, opts.progress)
    events.log("run dir %s, seed %d, %d tasks over %.0f s" % (rundir, seed, opts.tasks,
                                                             opts.duration))
    plan = make_plan(opts.tasks, rng)
    schedule = make_schedule(opts, rng)
    binary = copy_binary(opts.worker_bin or default_worker_bin(), rundir / "nesko-worker")
    server = ChaosRedis(rundir / "redis", auth=opts.redis_auth)
    tree = None
    enqueuer = injector = None
    failures = []
    numbers = {}
    text_parts = []
    try:
        server.start()
        events.log("redis-server on port %d (AOF, appendfsync always)" % server.port)
        tree = WorkerTree(binary, worker_args(opts), worker_env(server.url), worker_log, rundir)
        tree.start()
        workers = tree.wait_ready(opts.procs, timeout=60)
        events.log("supervisor %d, workers %s" % (tree.pid, workers))

        app = chaos_app.app
        app.redis = server.client(socket_timeout=3)
        enqueuer = Enqueuer(app, plan, opts.duration, events)
        injector = Injector(opts, schedule, server, tree, events, rng)
        start = time.monotonic()
        enqueuer.start()
        injector.start()
        while enqueuer.is_alive() or injector.is_alive():
            time.sleep(1.0)
            if time.monotonic() - start > opts.duration + 120:
                enqueuer.stop_event.set()
                injector.stop_event.set()
        enqueuer.join()
        injector.join()
        for name, th in (("enqueuer", enqueuer), ("injector", injector)):
            if th.error is not None:
                failures.append("the %s failed: %r" % (name, th.error))
        if enqueuer.sent_items < len(plan):
            failures.append("only %d of %d planned tasks were sent" % (enqueuer.sent_items,
                                                                    len(plan)))
        faults_end = t0 + (injector.last_fault_end or events.now())
        events.log("faults over; %d sends confirmed, %d failed sends"
                   % (len(enqueuer.confirmed), len(enqueuer.failed)))

        monitor = server.client()
        deadline = max(time.monotonic(), faults_end) + opts.recovery_deadline
        done_at = wait_until_done(monitor, enqueuer.confirmed, deadline, events,
                                  hard_deadline=deadline + opts.duration)
        recovery = None if done_at is None else max(0.0, done_at - faults_end)
        events.log("done after %.1f s" % recovery if recovery is not None
                   else "NOT done by the deadline")
        if not tree.alive():
            failures.append("the supervisor died (status %s)" % tree.proc.returncode)
        results, execs, leftovers = read_live_state(monitor)
        save_state(rundir / "state.json", enqueuer, results, execs, leftovers, tree.killed,
                   {pid: worker for (pid, _), (worker, _) in injector.owner.items()})
        orphans = injector.lingering_orphans()
        if orphans:
            failures.append("processes alive 10 s or more after their worker was killed "
                            "(pid: (worker, seconds)): %s" % orphans)
        silent = silent_workers(tree, worker_log, max_age=STATS_INTERVAL * 3)
        if silent:
            failures.append("live workers without a stats line in the last %d s (stuck?): %s"
                            % (STATS_INTERVAL * 3, silent))

        status = tree.stop(timeout=opts.drain_timeout + 20)
        time.sleep(2.0)  # lets the fork servers notice their parent is gone
        leaked = tree.marked()
        events.log("supervisor stopped with status %s; processes left: %s" % (status, sorted(leaked)))
        if status != 0:
            failures.append("the supervisor's graceful stop ended with status %s" % status)
        if leaked:
            failures.append("processes left after the graceful stop: %s" % describe_pids(leaked))
        tree.kill_everything()
        server.stop()

        load_errors = server.load_errors()
        if load_errors:
            failures.append("redis-server refused %d commands of its AOF when it restarted "
                            "(writes lost by redis itself), first:\n    %s"
                            % (len(load_errors), load_errors[0]))
        history = read_history(server.dir)
        ledger = Ledger.from_history(history)
        if history.truncated:
            events.log("AOF: %d bytes of an incomplete last command ignored" % history.truncated)
        verdict = evaluate(enqueuer.confirmed, enqueuer.failed, ledger, results, execs, leftovers)
        log = scan_worker_log(worker_log, tree.killed)
        dup_kinds, dup_ids = classify_duplicates(
            execs, ledger, {pid for pid, kind in tree.killed.items() if kind == "worker_kill"},
            {pid: worker for (pid, _), (worker, _) in injector.owner.items()},
            ids_with_failed_writes(worker_log))
        if server.auth and server.secret in worker_log.read_text(errors="replace"):
            failures.append("the redis password appears in the worker log")
        if log["fatal"]:
            failures.append("fatal errors in the worker log:\n    " + "\n    ".join(log["fatal"]))
        if log["unexpected"]:
            failures.append("worker exits the harness did not cause:\n    "
                            + "\n    ".join(log["unexpected"]))
        if log["final_bad"]:
            failures.append("unclean exits at the graceful stop:\n    "
                            + "\n    ".join(log["final_bad"]))
        if log["dataset_reset"]:
            failures.append("workers found their consumer groups gone (data lost on restart):"
                            "\n    " + "\n    ".join(log["dataset_reset"][:5]))
        for label, ids in verdict.problems:
            block = ["%s: %d" % (label, len(ids))]
            for tid in ids[:5]:
                block.extend("    " + x for x in evidence(tid, ledger, results, execs, leftovers,
                                                           worker_log))
            if len(ids) > 5:
                block.append("    ... and %d more: %s" % (len(ids) - 5, ids[5:25]))
            failures.append("\n".join(block))

        restart_details = injector.details["redis_restart"]
        numbers = {
            "seed": seed,
            "tasks": len(verdict.enqueued),
            "confirmed": verdict.confirmed,
            "in_doubt_tasks": verdict.in_doubt_tasks,
            "in_doubt_executed": len(verdict.in_doubt_executed),
            "worker_kills": injector.done["worker_kill"],
            "cpu_child_kills": injector.done["cpu_child_kill"],
            "fork_server_kills": injector.done["fork_server_kill"],
            "redis_restarts": injector.done["redis_restart"],
            "stalls": injector.done["stall"],
            "pauses": injector.done["pause"],
            "conn_kills": injector.done["conn_kill"],
            "terminal_records": verdict.terminal_records,
            "lost": len(verdict.lost),
            "doubled": len(verdict.doubled),
            "unfinished": len(verdict.unfinished),
            "executions": verdict.executions,
            "duplicate_executions": verdict.duplicate_executions,
            "duplicates_by_kind": {k: dup_kinds[k] for k, _ in DUPLICATE_KINDS},
            "recovery_seconds": recovery,
            "skipped_faults": sum(injector.skipped.values()),
        }
        text_parts.append(table(numbers, opts, rundir, worker_log, restart_details))
        if dup_ids.get("unexplained"):
            text_parts.append("unexplained duplicate executions, first tasks: %s"
                              % dup_ids["unexplained"][:10])
        text_parts.append("final records: %s" % dict(verdict.statuses))
        text_parts.append("dead letters by reason: %s" % dict(verdict.reasons))
        for note in verdict.notes:
            text_parts.append(note)
        if log["errors"]:
            text_parts.append("worker ERROR lines (%d):" % sum(log["errors"].values()))
            for msg, c in log["errors"].most_common(12):
                text_parts.append("  %6d  %s" % (c, msg))
        text_parts.append("worker exits caused by the harness: %d" % log["expected_exits"])
        if log["startup_exits"]:
            text_parts.append("worker exits after a start-up step failed in a Redis fault "
                              "(status 1, restarted by the supervisor): %d" % len(log["startup_exits"]))
    except AofError as exc:
        failures.append("the AOF cannot be read as a history: %s" % exc)
    except Exception:
        failures.append("the harness failed:\n" + traceback.format_exc())
    finally:
        if enqueuer is not None:
            enqueuer.stop_event.set()
        if injector is not None:
            injector.stop_event.set()
        if tree is not None:
            left = tree.kill_everything()
            if left:
                events.log("killed at teardown: %s" % sorted(left))
        server.stop(kill=True)
        events.close()
    ok = not failures
    text_parts.append("outcome: %s" % ("PASS" if ok else "FAIL"))
    for f in failures:
        text_parts.append("FAILURE " + f)
    text = "\n".join(text_parts)
    (rundir / "report.txt").write_text(text + "\n")
    return Report(ok=ok, text=text, rundir=rundir, worker_log=worker_log, numbers=numbers,
                  failures=failures)


def save_state(path, enqueuer, results, execs, leftovers, killed, worker_of):
    """What the run knew at the end besides the AOF, for explain.py."""
    state = {
        "killed": {str(pid): kind for pid, kind in killed.items()},
        "worker_of": {str(pid): worker for pid, worker in worker_of.items()},
        "confirmed": {tid: dataclasses.asdict(item) for tid, item in enqueuer.confirmed.items()},
        "failed_sends": [dataclasses.asdict(f) for f in enqueuer.failed],
        "results": results,
        "execs": {tid: sorted(tokens) for tid, tokens in execs.items()},
        "leftovers": leftovers,
    }
    with open(path, "w") as f:
        json.dump(state, f)


def load_state(path):
    with open(path) as f:
        state = json.load(f)
    confirmed = {tid: Item(**item) for tid, item in state["confirmed"].items()}
    failed = [FailedSend(**f) for f in state["failed_sends"]]
    execs = {tid: set(tokens) for tid, tokens in state["execs"].items()}
    return confirmed, failed, state["results"], execs, state["leftovers"]


def load_kills(path):
    """(pids of the workers the run SIGKILLed, {cpu process pid: its worker's
    pid}) from a state file; empty for runs saved without them."""
    with open(path) as f:
        state = json.load(f)
    killed = {int(pid) for pid, kind in state.get("killed", {}).items() if kind == "worker_kill"}
    return killed, {int(pid): w for pid, w in state.get("worker_of", {}).items()}


def workers_killed_by_signal(worker_log):
    """Pids of the workers the supervisor saw die of SIGKILL."""
    return scan_worker_log(worker_log, {})["killed_by_signal"]


def describe_pids(pids):
    table = proc_table()
    return ", ".join("%d (%s)" % (p, b" ".join(table.get(p, (0, "", [b"?"], 0))[2]).decode(
        errors="replace").strip()[:80]) for p in sorted(pids))


def table(n, opts, rundir, worker_log, restart_details):
    rec = n["recovery_seconds"]
    rows = [
        ("tasks enqueued", "%d" % n["tasks"],
         "confirmed %d; sends in doubt covered %d tasks, %d of them found executed"
         % (n["confirmed"], n["in_doubt_tasks"], n["in_doubt_executed"])),
        ("worker process kills", n["worker_kills"], "SIGKILL, supervisor restarts"),
        ("cpu child kills", n["cpu_child_kills"], "SIGKILL of a forked cpu child"),
        ("cpu fork-server kills", n["fork_server_kills"], "SIGKILL of a worker's fork server"),
        ("redis restarts", n["redis_restarts"], "; ".join(restart_details)),
        ("stalls", n["stalls"], "DEBUG SLEEP %s s > --redis-timeout %d s"
         % (opts.stall_seconds, opts.redis_timeout)),
        ("client pauses", n["pauses"], "CLIENT PAUSE"),
        ("connection kills", n["conn_kills"], "CLIENT KILL TYPE normal"),
        ("terminal records", n["terminal_records"], "result/dead-letter write units"),
        ("lost", n["lost"], "must be 0"),
        ("ids with two terminal records", n["doubled"], "must be 0"),
        ("unfinished at the deadline", n["unfinished"], "must be 0"),
        ("executions counted by the tasks", n["executions"], ""),
        ("duplicate executions", n["duplicate_executions"], "re-runs of the same attempt:"),
        *(("  " + kind.replace("_", " "), n["duplicates_by_kind"][kind], why)
          for kind, why in DUPLICATE_KINDS),
        ("last fault to full recovery", "%.1f s" % rec if rec is not None else "not recovered",
         "deadline %.0f s" % opts.recovery_deadline),
    ]
    out = ["nesko chaos run: seed %d, %d tasks planned over %.0f s, --procs %d -c %d "
           "--visibility-timeout %d --redis-timeout %d, redis auth %s"
           % (n["seed"], opts.tasks, opts.duration, opts.procs, opts.concurrency,
              opts.visibility_timeout, opts.redis_timeout, opts.redis_auth or "none"),
           "run dir: %s" % rundir, "worker log: %s" % worker_log, ""]
    for name, value, note in rows:
        out.append("  %-32s %10s  %s" % (name, value, note))
    if n["skipped_faults"]:
        out.append("  (%d scheduled faults found no target and were skipped)" % n["skipped_faults"])
    return "\n".join(out)
