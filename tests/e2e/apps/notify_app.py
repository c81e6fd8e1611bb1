"""An application for the service notification tests. With
NOTIFY_TEST_SLOW_START set to a path, the first process to import it
(the one that creates the file) takes 4 s longer to start."""
import os
import time

import nesko

app = nesko.Nesko(default_queue="default", redis_url=os.environ.get("NESKO_REDIS_URL", ""))

_flag = os.environ.get("NOTIFY_TEST_SLOW_START")
if _flag:
    try:
        os.close(os.open(_flag, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        time.sleep(4)
    except FileExistsError:
        pass


@app.task(timeout_ms=10_000)
def env_seen(name):
    return os.environ.get(name)


@app.task(timeout_ms=10_000)
def add(a, b):
    return a + b
