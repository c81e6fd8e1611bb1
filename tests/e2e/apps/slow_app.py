"""An application with a task that outlasts a short drain."""
import os
import time

import nesko

app = nesko.Nesko(default_queue="default", redis_url="redis://127.0.0.1:1/0")


@app.task(name="hold", timeout_ms=30000)
def hold(marker, seconds):
    """Writes the worker's pid to `marker`, then sleeps."""
    with open(marker, "w") as f:
        f.write(str(os.getpid()))
    time.sleep(seconds)
    return seconds
