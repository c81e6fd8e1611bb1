"""Tasks for the failover tests: each run appends its token to a file of
its worker process (outside Redis, so a failover cannot lose it), which
tells runs of the same task apart from the results Redis kept."""
import os
import time

import nesko

app = nesko.Nesko(default_queue="default", redis_url=os.environ.get("NESKO_REDIS_URL", "redis://127.0.0.1:1/0"))


@app.task(timeout_ms=2000)
def mark(token):
    path = os.path.join(os.environ["NESKO_TEST_MARKS"], "marks-%d" % os.getpid())
    with open(path, "a") as f:
        f.write(token + "\n")
    return token


@app.task(timeout_ms=4000)
def slow(token, seconds):
    """Marks its start ("start-" + token) and its end (token)."""
    mark("start-" + token)
    time.sleep(seconds)
    return mark(token)
