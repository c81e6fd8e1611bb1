"""Application used by the runtime bridge tests (loaded as pyrt_app:app)."""

import asyncio
import threading
import time

from nesko import Nesko, Retry, SoftTimeLimitExceeded, current_task

app = Nesko(redis_url="redis://127.0.0.1:6390/2", default_queue="bridge", queue_ttl={"bridge": 2.5})

# Hooks run around every task; they act only for the task named "hooked" so
# that the other tests stay quiet.
hook_log = []


@app.before_task
def exploding_hook():
    ctx = current_task()
    if ctx is not None and ctx.name == "hooked":
        raise RuntimeError("hook exploded")


@app.before_task
def recording_hook():
    ctx = current_task()
    if ctx is not None and ctx.name == "hooked":
        hook_log.append(("before", ctx.id))


@app.after_task
def after_hook():
    ctx = current_task()
    if ctx is not None and ctx.name == "hooked":
        hook_log.append(("after", ctx.id))


# Plain tasks -------------------------------------------------------------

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
    raise Retry("try again", countdown=countdown)


@app.task(name="bad_result")
def bad_result():
    return {1, 2}


@app.task(name="ctx")
def ctx():
    c = current_task()
    return [c.id, c.name, c.retries, c.max_retries, c.queue]


@app.task(name="hooked")
def hooked():
    # The before hooks ran for this very attempt, the exploding one first.
    return [list(entry) for entry in hook_log if entry[1] == current_task().id]


@app.task(name="hook_log")
def read_hook_log(task_id):
    return [list(entry) for entry in hook_log if entry[1] == task_id]


@app.task(name="spin")
def spin(seconds):
    """Busy Python bytecode for `seconds` (soft limits land here)."""
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        n += 1
    return "spun"


@app.task(name="spin_catch")
def spin_catch(seconds):
    try:
        spin(seconds)
    except SoftTimeLimitExceeded:
        return "cleaned up"
    return "finished"


sync_gate = threading.Event()
sync_started = threading.Semaphore(0)
marks = []


@app.task(name="sync_block")
def sync_block():
    sync_started.release()
    sync_gate.wait(60)
    return "released"


@app.task(name="mark")
def mark(label):
    marks.append(label)
    return label


@app.task(name="marks")
def read_marks():
    return list(marks)


@app.task(name="sleep")
def sleep(seconds):
    time.sleep(seconds)
    return "slept"


_rendezvous = {}


@app.task(name="busy_then_marks")
def busy_then_marks(seconds):
    """Busy Python bytecode for `seconds`, then the marks made meanwhile."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass
    return list(marks)


@app.task(name="busy_thread")
def busy_thread(seconds):
    """Busy Python bytecode for `seconds`; returns the thread that ran it."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass
    return threading.get_ident()


@app.task(name="rendezvous")
def rendezvous(parties):
    """Returns once `parties` calls are inside it at the same time."""
    barrier = _rendezvous.setdefault(parties, threading.Barrier(parties))
    try:
        barrier.wait(20)
    except threading.BrokenBarrierError:
        return "alone"
    return "met"


# Coroutine tasks -----------------------------------------------------------

@app.task(name="aadd")
async def aadd(a, b):
    await asyncio.sleep(0)
    return a + b


@app.task(name="afail")
async def afail(key):
    raise KeyError(key)


@app.task(name="aretry")
async def aretry(countdown):
    raise Retry("async again", countdown=countdown)


@app.task(name="asleep")
async def asleep(seconds):
    await asyncio.sleep(seconds)
    return "woke"


@app.task(name="acatch")
async def acatch(seconds):
    try:
        await asyncio.sleep(seconds)
    except asyncio.CancelledError:
        return "caught"
    return "slept through"


@app.task(name="actx")
async def actx():
    c = current_task()
    return [c.id, c.name, c.retries, c.max_retries, c.queue]


@app.task(name="anoop")
async def anoop(i):
    return i


loop_gate = threading.Event()
loop_started = threading.Semaphore(0)


@app.task(name="ablock", timeout_ms=120_000)
async def ablock():
    """Blocks its loop thread (no await) until the test opens the gate."""
    loop_started.release()
    loop_gate.wait(60)
    return "unblocked"


@app.task(name="cpu_task", kind="cpu", timeout_ms=1234)
def cpu_task():
    return "never run in-process"


_tls = threading.local()


@app.task(name="tls_count")
def tls_count():
    _tls.n = getattr(_tls, "n", 0) + 1
    return _tls.n
