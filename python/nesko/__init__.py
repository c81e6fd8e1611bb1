"""nesko: define tasks, read the running task's context, enqueue tasks.

    from nesko import Nesko

    app = Nesko(redis_url="redis://127.0.0.1:6379/0")

    @app.task(max_retries=5)
    def add(a, b):
        return a + b

    add.delay(1, 2).get(timeout=10)
"""

from ._context import TaskContext, current_task
from .app import Nesko, Signature, Task, TaskSettings
from .exceptions import (
    DuplicateTask,
    NeskoError,
    ResultTimeout,
    Retry,
    SoftTimeLimitExceeded,
    TaskError,
)
from .result import AsyncResult

from ._version import __version__

__all__ = [
    "AsyncResult",
    "DuplicateTask",
    "Nesko",
    "NeskoError",
    "ResultTimeout",
    "Retry",
    "Signature",
    "SoftTimeLimitExceeded",
    "Task",
    "TaskContext",
    "TaskError",
    "TaskSettings",
    "current_task",
]
