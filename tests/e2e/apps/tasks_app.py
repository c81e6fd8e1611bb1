"""Tasks for end-to-end tests of the io task path."""
import asyncio
import os
import time

import nesko
from app_redis import client

app = nesko.Nesko(default_queue="default", redis_url=os.environ.get("NESKO_REDIS_URL", ""),
                  queue_ttl={"ttl": 0.2})


def note_attempt(key):
    """Counts attempts in Redis so tests can see how often a body ran."""
    client().rpush("attempts:" + key, int(time.time() * 1000))


@app.task
def add(a, b):
    return a + b


@app.task(timeout_ms=1000)
def quick_add(a, b):
    """A short time limit lets crash recovery reclaim it within seconds."""
    return a + b


@app.task
async def async_add(a, b):
    await asyncio.sleep(0)
    return a + b


@app.task(store_result=False)
def quiet(key):
    note_attempt(key)
    return 1


@app.task
def not_json():
    return {1, 2}


@app.task(max_retries=2, backoff_base_ms=100, backoff_factor=2.0, backoff_max_ms=1000, jitter=False)
def always_fails(key):
    note_attempt(key)
    raise ValueError("nope: " + key)


@app.task(max_retries=3)
def retry_countdown(key):
    note_attempt(key)
    if nesko.current_task().retries == 0:
        raise nesko.Retry("later", countdown=0.3)
    return "done"


@app.task(timeout_ms=300, max_retries=0)
def sync_sleeper(seconds):
    time.sleep(seconds)
    return "woke"


@app.task(timeout_ms=5000, soft_timeout_ms=200, max_retries=0)
def soft_limited():
    try:
        for _ in range(100):
            time.sleep(0.05)
    except nesko.SoftTimeLimitExceeded:
        return "soft"
    return "finished"


@app.task(timeout_ms=300, max_retries=0)
async def async_sleeper(seconds):
    await asyncio.sleep(seconds)
    return "woke"


@app.task(timeout_ms=5000, soft_timeout_ms=200, max_retries=0)
async def async_soft():
    # A coroutine sees its soft limit as a cancellation.
    try:
        await asyncio.sleep(3)
    except asyncio.CancelledError:
        return "soft"
    return "finished"


@app.task(timeout_ms=3000)
def slow(key, seconds):
    note_attempt(key)
    time.sleep(seconds)
    return key


@app.task
def sized(n):
    return "x" * n


@app.task(timeout_ms=6000)
def held(key, seconds):
    note_attempt(key)
    time.sleep(seconds)
    return key
