"""A task that fails until an operator fixes its cause, for replaying dead letters."""
import os

import nesko
from app_redis import client

app = nesko.Nesko(default_queue="replay", redis_url=os.environ.get("NESKO_REDIS_URL", ""))


@app.task(max_retries=0)
def deliver(key):
    """Fails (straight into the dead letters: no retries) while the flag
    fixed:{key} is missing; counts its runs in runs:{key}."""
    client().incr("runs:" + key)
    if client().get("fixed:" + key) is None:
        raise RuntimeError("mail server down for " + key)
    return "delivered " + key
