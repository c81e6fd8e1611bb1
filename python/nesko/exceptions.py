"""Exceptions raised by task bodies and by the client."""


class NeskoError(Exception):
    """Base class of the errors the client raises."""


class SoftTimeLimitExceeded(Exception):
    """Raised inside a task when its soft time limit passes.

    Plain tasks receive it asynchronously at the next bytecode after the
    limit; coroutine tasks are cancelled at the limit and the worker reports
    this type. It derives from Exception so `except Exception` sees it.
    """


class Retry(Exception):
    """Raise from a task body to ask for another attempt.

    `countdown` is the delay in seconds before the next attempt; None lets
    the worker use the task's backoff settings. The retry still counts
    against `max_retries`.
    """

    def __init__(self, message: str = "", countdown=None):
        super().__init__(message)
        self.countdown = countdown


class TaskError(NeskoError):
    """The stored outcome of a task is an error ("failure" or "expired").

    Carries the members of the stored error record: `type`, `message`,
    `traceback` and `origin` ("task" when the task body raised, "worker" when
    the worker ended the attempt), plus the record's `status` and the
    `task_id`.
    """

    def __init__(self, task_id, status, type, message, traceback="", origin=""):
        super().__init__("%s: %s" % (type, message))
        self.task_id = task_id
        self.status = status
        self.type = type
        self.message = message
        self.traceback = traceback
        self.origin = origin


class DuplicateTask(NeskoError):
    """The task was not run: its idempotency key is held by another task.

    `claimant_id` is the id of the task that holds the key (None when the
    worker could not tell); `claimant()` gives a handle on that task's
    result, which is the one the key stands for.
    """

    def __init__(self, task_id, claimant_id, claimant=None):
        super().__init__(
            "task %s not run: idempotency key held by %s" % (task_id, claimant_id)
        )
        self.task_id = task_id
        self.claimant_id = claimant_id
        self._claimant = claimant

    def claimant(self):
        """The claimant's AsyncResult, or None when its id is unknown."""
        return self._claimant


class ResultTimeout(NeskoError, TimeoutError):
    """No result record appeared within the time given to `get()`."""
