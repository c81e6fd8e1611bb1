"""Application of the dispatch and lane tests (loaded as lanes_app:app)."""

import asyncio
import threading
import time

from nesko import Nesko, Retry, current_task

app = Nesko(
    redis_url="redis://127.0.0.1:6390/0",
    default_queue="q",
    result_ttl=600,
    idemp_ttl=30,
    queue_ttl={"ttlq": 5.0},
)


@app.task(name="add")
def add(a, b):
    return a + b


@app.task(name="echo")
def echo(*args, **kwargs):
    return {"args": list(args), "kwargs": kwargs}


@app.task(name="fail")
def fail(message):
    raise ValueError(message)


@app.task(name="retry")
def retry(countdown):
    raise Retry("again", countdown=countdown)


@app.task(name="bad_result")
def bad_result():
    return {1, 2}


@app.task(name="meta")
def meta():
    c = current_task()
    return [c.id, c.retries, c.max_retries, c.queue]


@app.task(name="sleep")
def sleep(seconds):
    time.sleep(seconds)
    return "slept"


# A sync task that holds its pool thread until the test opens the gate.
gate = threading.Event()
entered = threading.Semaphore(0)


@app.task(name="block")
def block():
    entered.release()
    gate.wait(60)
    return "released"


# Labels of the "record" calls that ran, in order.
recorded = []


@app.task(name="record")
def record(label):
    recorded.append(label)
    return label


@app.task(name="spin")
def spin(seconds):
    """Busy bytecode for `seconds`: a soft limit lands here."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass
    return "spun"


@app.task(name="aadd")
async def aadd(a, b):
    await asyncio.sleep(0)
    return a + b


@app.task(name="aecho")
async def aecho(*args, **kwargs):
    return {"args": list(args), "kwargs": kwargs}


@app.task(name="ameta")
async def ameta():
    c = current_task()
    return [c.id, c.retries, c.max_retries, c.queue]


@app.task(name="afail")
async def afail():
    raise KeyError("gone")


@app.task(name="aretry")
async def aretry(countdown):
    raise Retry("async again", countdown=countdown)


@app.task(name="asleep")
async def asleep(seconds):
    await asyncio.sleep(seconds)
    return "woke"


# A coroutine that blocks its loop thread (no await) until the gate opens:
# the shim's own time limit cannot fire while the loop is stuck.
loop_gate = threading.Event()
loop_entered = threading.Semaphore(0)


@app.task(name="ablock")
async def ablock():
    loop_entered.release()
    loop_gate.wait(60)
    return "unblocked"


@app.task(name="heavy", kind="cpu")
def heavy(n):
    return n * n


@app.task(name="cpu_sleep", kind="cpu")
def cpu_sleep(seconds):
    import time

    time.sleep(seconds)
    return seconds
