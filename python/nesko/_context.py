"""The context of the task invocation running right now.

The worker installs a `TaskContext` around each task body and its hooks. It is
kept in a context variable, so it is correct per thread (plain tasks run on
pool threads) and per asyncio Task (coroutine tasks share a loop thread).
"""

import contextvars
from dataclasses import dataclass
from typing import Optional


@dataclass(frozen=True)
class TaskContext:
    """Identity of one attempt of a task, as read from its envelope."""

    id: str
    name: str
    retries: int
    max_retries: int
    queue: str


_current: contextvars.ContextVar[Optional[TaskContext]] = contextvars.ContextVar(
    "nesko_current_task", default=None
)


def set_current_task(ctx: TaskContext) -> contextvars.Token:
    """Make `ctx` the current task context; returns the token that undoes it."""
    return _current.set(ctx)


def reset_current_task(token: contextvars.Token) -> None:
    """Undo the `set_current_task` call that returned `token`."""
    _current.reset(token)


def current_task() -> Optional[TaskContext]:
    """The context of the running task, or None outside a task invocation."""
    return _current.get()
