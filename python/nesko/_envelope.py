"""Task envelopes as the worker reads them from Redis."""

import json
import math
import re
import uuid

PROTOCOL_VERSION = 1

_QUEUE_RE = re.compile(r"[A-Za-z0-9_.\-]+\Z")


def queue_key(queue: str) -> str:
    return "nesko:q:" + queue


def delayed_key(queue: str) -> str:
    return "nesko:delayed:" + queue


def result_key(task_id: str) -> str:
    return "nesko:result:" + task_id


def check_queue_name(queue) -> str:
    if not isinstance(queue, str) or not _QUEUE_RE.match(queue):
        raise ValueError(
            "queue name must be non-empty and use only A-Z, a-z, 0-9, '_', '.' "
            "and '-', got %r" % (queue,)
        )
    return queue


def new_task_id() -> str:
    """32 lower-case hexadecimal characters."""
    return uuid.uuid4().hex


def build_envelope(
    *,
    task_id,
    name,
    args,
    kwargs,
    queue,
    settings,
    enqueued_at,
    not_before=None,
    expires_at=None,
    idempotency_key=None,
):
    """The envelope as an ordered dict, members in the worker's order.

    `settings` is a `TaskSettings` (or a task definition carrying the same
    attributes); its retry, backoff, timeout and result settings are stamped
    into the envelope, since the worker reads them from there.
    """
    return {
        "v": PROTOCOL_VERSION,
        "id": task_id,
        "task": name,
        "args": list(args),
        "kwargs": dict(kwargs),
        "queue": queue,
        "kind": settings.kind,
        "retries": 0,
        "max_retries": settings.max_retries,
        "backoff_base_ms": settings.backoff_base_ms,
        "backoff_factor": float(settings.backoff_factor),
        "backoff_max_ms": settings.backoff_max_ms,
        "jitter": settings.jitter,
        "timeout_ms": settings.timeout_ms,
        "soft_timeout_ms": settings.soft_timeout_ms,
        "idempotency_key": idempotency_key,
        "store_result": settings.store_result,
        "enqueued_at": enqueued_at,
        "not_before": not_before,
        "expires_at": expires_at,
    }


def dumps(envelope) -> str:
    """Compact JSON text; NaN and infinities are refused (the worker would
    dead-letter the envelope as malformed)."""
    return json.dumps(envelope, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


def check_uint(field, value, minimum=0, maximum=2**64 - 1):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, got %r" % (field, value))
    if not minimum <= value <= maximum:
        raise ValueError("%s must be between %d and %d, got %d" % (field, minimum, maximum, value))
    return value


def check_factor(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("backoff_factor must be a number, got %r" % (value,))
    value = float(value)
    if not math.isfinite(value):
        raise ValueError("backoff_factor must be finite, got %r" % (value,))
    return value
