"""Tasks the benchmark driver (bench/drain.py) enqueues and the worker runs.

- `noop`: a plain function that does nothing (the sync lane's overhead).
- `anoop`: a coroutine that does nothing (the async lane's overhead).
- `spin(n)`: n iterations of a pure-Python loop; the driver picks n so that
  one call costs about 1 ms on this machine.
- `cpu_noop`, `cpu_spin(n)`: the same on the cpu lane (child processes).
"""
import os

import nesko

app = nesko.Nesko(
    redis_url=os.environ.get("NESKO_REDIS_URL", "redis://127.0.0.1:6379/0"),
    default_queue="bench",
)


@app.task
def noop():
    return None


@app.task
async def anoop():
    return None


@app.task
def spin(n):
    x = 0
    for i in range(n):
        x += i
    return x


@app.task(kind="cpu")
def cpu_noop():
    return None


@app.task(kind="cpu")
def cpu_spin(n):
    x = 0
    for i in range(n):
        x += i
    return x
