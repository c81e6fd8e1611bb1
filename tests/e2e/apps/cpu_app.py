"""Tasks for end-to-end tests of the cpu pool: kind="cpu" tasks run in
child processes, so they report what they see (their pid, their attempts)
through Redis."""
import os
import resource
import signal
import sys
import time

import nesko
from app_redis import client

# Lets a test make this module importable by the worker but not by the cpu
# child program (python -m nesko._exec runs as __main__).
if os.environ.get("CPU_APP_FAILS_IN_CHILD") and getattr(
        getattr(sys.modules.get("__main__"), "__spec__", None), "name", None) == "nesko._exec":
    raise ImportError("cpu_app refuses to load in a cpu child")

app = nesko.Nesko(default_queue="default", redis_url=os.environ.get("NESKO_REDIS_URL", ""))


def note_attempt(key):
    """Appends "{pid} {unix ms}" to attempts:{key}; returns the attempt number."""
    return client().rpush("attempts:" + key, "%d %d" % (os.getpid(), time.time() * 1000))


@app.task(kind="cpu", timeout_ms=20000)
def square(x):
    return x * x


@app.task(kind="cpu", timeout_ms=20000)
def whoami():
    return os.getpid()


@app.task(timeout_ms=20000)
def io_add(a, b):
    return a + b


@app.task(kind="cpu", timeout_ms=20000, max_retries=1, backoff_base_ms=50, jitter=False)
def fails(key):
    note_attempt(key)
    raise ValueError("cpu task failed: " + key)


@app.task(kind="cpu", timeout_ms=20000, max_retries=3)
def retry_later(key):
    if note_attempt(key) == 1:
        raise nesko.Retry("not yet", countdown=0.3)
    return "done"


@app.task(kind="cpu", timeout_ms=5000, soft_timeout_ms=200, max_retries=0)
def soft():
    try:
        for _ in range(100):
            time.sleep(0.05)
    except nesko.SoftTimeLimitExceeded:
        return ["soft", os.getpid()]
    return ["finished", os.getpid()]


@app.task(kind="cpu", timeout_ms=1000, max_retries=0)
def hang(key):
    note_attempt(key)
    time.sleep(60)
    return "woke"


@app.task(kind="cpu", timeout_ms=20000, max_retries=1, backoff_base_ms=50, jitter=False)
def die(key, how, times):
    """Its first `times` attempts die mid-task (exit status 3 or SIGSEGV)."""
    if note_attempt(key) <= times:
        if how == "exit3":
            os._exit(3)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # no core file
        os.kill(os.getpid(), signal.SIGSEGV)
        time.sleep(10)
    return "survived"


@app.task(kind="cpu", timeout_ms=20000)
def noisy(x):
    # Everything a task may write to its standard output.
    print("noisy task says", x)
    sys.stdout.write("noisy task without a newline")
    sys.stdout.flush()
    os.write(1, b"\n{\"id\": \"raw fd 1\", \"ok\": true}\n")
    return x + 1


@app.task(kind="cpu", timeout_ms=25000, max_retries=0)
def held(key):
    """Runs until release:{key} is pushed to."""
    note_attempt(key)
    return client().blpop(["release:" + key], timeout=20) is not None


@app.task(kind="cpu", timeout_ms=25000, max_retries=0)
def sleep_for(key, seconds):
    note_attempt(key)
    time.sleep(seconds)
    return seconds


@app.task(kind="cpu", timeout_ms=2000, max_retries=0)
def big(payload):
    return len(payload)
