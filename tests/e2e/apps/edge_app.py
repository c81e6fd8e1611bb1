"""Applications whose settings exercise startup's checks."""
import nesko

# Timeouts against --visibility-timeout 10 and --drain-timeout 5.
timeouts = nesko.Nesko(default_queue="default", idemp_ttl=1000)


@timeouts.task(timeout_ms=10000)
def at_visibility():
    return None


@timeouts.task(timeout_ms=5000)
def at_drain():
    return None


bad_queue = nesko.Nesko(default_queue="default")
bad_queue.default_queue = "bad name"

empty = nesko.Nesko(default_queue="default")

ties = nesko.Nesko(default_queue="default", idemp_ttl=100000)


@ties.task(name="b_task", timeout_ms=9000)
def b_task():
    return None


@ties.task(name="a_task", timeout_ms=9000)
def a_task():
    return None

# Start-up notes: a queue TTL, a key TTL shorter than a task, coroutines as
# the only io tasks, and a cpu task.
notes = nesko.Nesko(default_queue="default", idemp_ttl=2, queue_ttl={"default": 60})


@notes.task(name="short_key", timeout_ms=2000)
async def short_key():
    return None


@notes.task(name="crunch", kind="cpu", timeout_ms=2000)
def crunch():
    return None
