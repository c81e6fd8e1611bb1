"""An application for the metrics and health endpoint tests."""
import asyncio
import os
import time

import nesko

app = nesko.Nesko(default_queue="default", redis_url=os.environ.get("NESKO_REDIS_URL", ""))


@app.task(timeout_ms=10_000)
def add(a, b):
    return a + b


@app.task(timeout_ms=10_000)
async def async_add(a, b):
    await asyncio.sleep(0)
    return a + b


@app.task(timeout_ms=10_000, max_retries=1, backoff_base_ms=50, backoff_factor=1.0, backoff_max_ms=50, jitter=False)
def fails():
    raise ValueError("always")


@app.task(timeout_ms=20_000)
def sleeper(seconds):
    time.sleep(seconds)
    return seconds
