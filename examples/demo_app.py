"""An example nesko application: the tasks the demo enqueues.

Run a worker on it with `nesko-worker -A demo_app:app -Q demo` (with this
folder and the `nesko` package on PYTHONPATH).
"""
import asyncio
import hashlib
import os

import nesko

# Every task names a timeout_ms below the worker's default drain (30 s) and
# visibility (60 s) time-outs: the worker warns at start about a task that
# could outlive either (the default timeout_ms is 300 s).
app = nesko.Nesko(
    redis_url=os.environ.get("NESKO_REDIS_URL", "redis://127.0.0.1:6379/0"),
    default_queue="demo",
    result_ttl=3600,
)


@app.task(timeout_ms=5_000)
def add(a, b):
    """A plain function: runs on the worker's Python thread pool."""
    return a + b


@app.task(timeout_ms=5_000)
def checksum(text, rounds=1000):
    """About a millisecond of pure-Python work."""
    digest = text.encode()
    for _ in range(rounds):
        digest = hashlib.sha256(digest).digest()
    return digest.hex()[:16]


@app.task(kind="cpu", timeout_ms=10_000)
def count_primes(limit):
    """CPU-bound: runs in a cpu child process, outside the worker's GIL."""
    sieve = bytearray([1]) * (limit + 1)
    sieve[0:2] = b"\x00\x00"
    for i in range(2, int(limit**0.5) + 1):
        if sieve[i]:
            sieve[i * i :: i] = bytearray(len(range(i * i, limit + 1, i)))
    return {"limit": limit, "primes": sum(sieve), "pid": os.getpid()}


@app.task(timeout_ms=5_000)
async def fetch_greeting(name, delay_ms=5):
    """A coroutine: runs on the worker's asyncio loop."""
    await asyncio.sleep(delay_ms / 1000)
    return f"hello, {name}"


@app.task(max_retries=3, backoff_base_ms=100, backoff_max_ms=1000, timeout_ms=5_000)
def flaky(key):
    """Fails on its first two attempts, then succeeds: shows retries with backoff."""
    attempt = nesko.current_task().retries
    if attempt < 2:
        raise ConnectionError(f"upstream unavailable for {key} (attempt {attempt + 1})")
    return {"key": key, "attempts": attempt + 1}


@app.task(max_retries=1, backoff_base_ms=50, timeout_ms=5_000)
def always_fails(reason):
    """Fails every time: retried once, then dead-lettered with reason "max_retries"."""
    raise ValueError(reason)
