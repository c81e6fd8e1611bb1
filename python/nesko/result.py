"""Handles on the result records the worker writes."""

import json
import time

from ._records import result_key
from .exceptions import DuplicateTask, NeskoError, ResultTimeout, TaskError


class AsyncResult:
    """The future result of one enqueued task, stored at `nesko:result:{id}`.

    A record exists only once the task ended and only when the task stores
    results (`store_result`); a task with `store_result=False` never gets a
    "success" record, so `get()` on it can only time out.
    """

    def __init__(self, app, task_id: str):
        self.app = app
        self.id = task_id

    def __repr__(self):
        return "<AsyncResult %s>" % (self.id,)

    @property
    def key(self) -> str:
        return result_key(self.id)

    def ready(self) -> bool:
        """True when a result record exists."""
        return bool(self.app.redis.exists(self.key))

    def record(self):
        """The stored record as a dict, or None when there is none yet."""
        raw = self.app.redis.get(self.key)
        if raw is None:
            return None
        return json.loads(raw)

    def get(self, timeout=None, poll_interval: float = 0.1):
        """Wait for the result record and return the task's value.

        Polls `nesko:result:{id}`, starting at 5 ms between reads and backing
        off to `poll_interval`. `timeout` is in seconds (None waits forever).

        Raises `TaskError` for "failure" and "expired" records (with the
        stored error's type, message, traceback and origin), `DuplicateTask`
        when the task was not run because its idempotency key is held by
        another task (its `claimant()` gives that task's handle), and
        `ResultTimeout` when nothing was stored in time.
        """
        deadline = None if timeout is None else time.monotonic() + timeout
        delay = 0.005
        while True:
            record = self.record()
            if record is not None:
                return self._value(record)
            if deadline is not None:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise ResultTimeout(
                        "no result for task %s within %ss" % (self.id, timeout)
                    )
                time.sleep(min(delay, remaining))
            else:
                time.sleep(delay)
            delay = min(delay * 2, poll_interval)

    def _value(self, record):
        status = record.get("status")
        if status == "success":
            return record.get("result")
        if status in ("failure", "expired"):
            error = record.get("error") or {}
            raise TaskError(
                self.id,
                status,
                error.get("type", ""),
                error.get("message", ""),
                error.get("traceback", ""),
                error.get("origin", ""),
            )
        if status == "duplicate":
            claimant_id = record.get("claimant_id")
            claimant = None if claimant_id is None else AsyncResult(self.app, claimant_id)
            raise DuplicateTask(self.id, claimant_id, claimant)
        raise NeskoError("task %s has a result record of unknown status %r" % (self.id, status))

    def forget(self) -> None:
        """Delete the stored result record."""
        self.app.redis.delete(self.key)
