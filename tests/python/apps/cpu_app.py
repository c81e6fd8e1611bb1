"""Application served by the cpu child program in test_exec.py."""

import os
import threading
import time

from nesko import Nesko, Retry, SoftTimeLimitExceeded, current_task

app = Nesko()

# Pids of the processes that ran the process-init hook (a forked child
# inherits the list of the process it was forked from).
init_pids = []
# What the before/after hooks saw, in order.
hook_log = []
_flags = {}
_flags_lock = threading.Lock()


@app.on_process_init
def _record_init():
    init_pids.append(os.getpid())


@app.before_task
def _before():
    ctx = current_task()
    hook_log.append(("before", ctx.name if ctx else None))


@app.after_task
def _after():
    ctx = current_task()
    hook_log.append(("after", ctx.name if ctx else None))


def _flag(name):
    with _flags_lock:
        return _flags.setdefault(name, threading.Event())


@app.task(name="echo", kind="cpu")
def echo(*args, **kwargs):
    return {"args": args, "kwargs": kwargs}


@app.task(name="fail", kind="cpu")
def fail(message):
    raise ValueError(message)


@app.task(name="retry_later", kind="cpu")
def retry_later(countdown):
    raise Retry("not yet", countdown=countdown)


# Results the worker cannot turn into JSON, by name.
def _nest(levels):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


def _circular():
    value = []
    value.append(value)
    return value


RESULTS = {
    "nan": lambda: float("nan"),
    "inf_in_dict": lambda: {"x": [1.0, float("-inf")]},
    "object": object,
    "set_in_list": lambda: [1, {2}],
    "int_key": lambda: {"a": 1, 2: "b"},
    "int_above_u64": lambda: 2**64,
    "int_below_i64": lambda: -(2**63) - 1,
    "lone_surrogate": lambda: "a\ud800",
    "surrogate_key": lambda: {"\udc80": 1},
    "nested_130": lambda: _nest(130),
    "circular": _circular,
    "bytes": lambda: b"x",
    # and some it can
    "u64_max": lambda: 2**64 - 1,
    "i64_min": lambda: -(2**63),
    "tuple": lambda: (1, "é😀", None, True, 0.5),
    "nested_129": lambda: _nest(129),
}


@app.task(name="result_of", kind="cpu")
def result_of(name):
    return RESULTS[name]()


@app.task(name="depth_of", kind="cpu")
def depth_of(value):
    depth = 0
    while isinstance(value, list) and value:
        value = value[0]
        depth += 1
    return depth


@app.task(name="sleep", kind="cpu")
def sleep(seconds):
    time.sleep(seconds)
    return seconds


@app.task(name="busy", kind="cpu")
def busy(seconds):
    # Short sleeps: an asynchronous exception lands between two of them.
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.01)
    return seconds


@app.task(name="until_soft_limit", kind="cpu")
def until_soft_limit(max_seconds):
    deadline = time.monotonic() + max_seconds
    try:
        while time.monotonic() < deadline:
            time.sleep(0.01)
    except SoftTimeLimitExceeded:
        return "soft limit"
    return "no limit"


@app.task(name="context", kind="cpu")
def context():
    ctx = current_task()
    return {
        "id": ctx.id,
        "name": ctx.name,
        "retries": ctx.retries,
        "max_retries": ctx.max_retries,
        "queue": ctx.queue,
        "hooks": list(hook_log),
    }


@app.task(name="noisy", kind="cpu")
def noisy(text):
    print(text)
    os.write(1, (text + " (fd 1)\n").encode())
    return "done"


@app.task(name="process", kind="cpu")
def process():
    return {"pid": os.getpid(), "init_pids": init_pids}


@app.task(name="wait_flag", kind="cpu")
def wait_flag(name):
    return _flag(name).wait(30)


@app.task(name="set_flag", kind="cpu")
def set_flag(name):
    _flag(name).set()
    return name
