"""A small application for end-to-end tests of worker startup."""
import asyncio

import nesko

app = nesko.Nesko(default_queue="default", redis_url="redis://127.0.0.1:1/0")


@app.task
def add(a, b):
    return a + b


@app.task
async def async_add(a, b):
    await asyncio.sleep(0)
    return a + b
