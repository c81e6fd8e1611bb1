"""Coroutine tasks for the wedge watchdog tests: one that blocks its event
loop thread with time.sleep, one that waits politely."""
import asyncio
import os
import time

import nesko

app = nesko.Nesko(default_queue="default", redis_url="redis://127.0.0.1:1/0")


# The time limit outlasts the watchdog's verdict (15 to 25 s after the loop
# stops), so the entry is still pending when the worker exits.
@app.task(timeout_ms=25000)
async def wedge(marker):
    """Blocks the loop for a minute the first time (noting when in
    `marker`); a redelivery returns at once."""
    if os.path.exists(marker):
        return "recovered"
    with open(marker, "w") as f:
        f.write(repr(time.time()))
    time.sleep(60)  # the mistake under test: a blocking call in an async def
    return "woke"


@app.task(timeout_ms=25000)
async def pause(seconds):
    await asyncio.sleep(seconds)
    return seconds
