"""An application whose process_init hook replaces the worker shim's
heartbeat() with one that always raises, announcing each call on stderr."""
import sys

import nesko

app = nesko.Nesko(default_queue="default", redis_url="redis://127.0.0.1:1/0")


@app.task
async def noop():
    return None


@app.on_process_init
def break_heartbeat():
    shim = sys.modules["nesko_worker_shim"]
    calls = [0]

    def heartbeat():
        calls[0] += 1
        print(f"broken heartbeat call {calls[0]}", file=sys.stderr, flush=True)
        raise RuntimeError("this heartbeat is broken on purpose")

    shim.heartbeat = heartbeat
