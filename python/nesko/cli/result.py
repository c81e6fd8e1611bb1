"""`nesko result ID`: the stored outcome of one task."""

import sys

from .. import _records as records
from . import EXIT_NOT_DONE, EXIT_OK, UsageError
from ._output import duration, iso, pretty_json, print_json


def register(add):
    p = add("result", help="the stored result or error of a task",
            description="Shows the result record nesko:result:{ID}: the return value of a task that "
                        "succeeded, the error (type, message, origin, traceback) of one that failed "
                        "or expired, the task that held the idempotency key of a duplicate. Exits 1 "
                        "when there is no record: the task has not finished, does not store results, "
                        "or its record expired (result_ttl).")
    p.add_argument("task_id", metavar="ID", help="the task id (32 hexadecimal characters)")
    p.add_argument("--json", action="store_true", help="print the record as stored")
    p.set_defaults(run=run)


def print_record(record, indent=""):
    """The lines of a result record for a reader."""
    if not isinstance(record, dict):
        print(indent + "not a JSON object: " + str(record))
        return
    error = record.get("error")
    status = record.get("status")
    if status == "success":
        print(indent + "result:")
        print(pretty_json(record.get("result"), indent + "  "))
    elif status == "duplicate":
        print(indent + "not run: its idempotency key is held by task %s" % record.get("claimant_id"))
    if isinstance(error, dict):
        print(indent + "error: %s: %s" % (error.get("type"), error.get("message")))
        if error.get("origin"):
            print(indent + "origin: %s" % error["origin"])
        if error.get("traceback"):
            for line in error["traceback"].rstrip("\n").splitlines():
                print(indent + "  " + line)
    elif error is not None:
        print(indent + "error: %s" % error)


def run(ctx, args):
    if not records.is_task_id(args.task_id):
        raise UsageError("a task id is 32 lower-case hexadecimal characters, got %r" % args.task_id)
    client = ctx.client
    record = records.read_result(client, args.task_id)
    if record is None:
        print("no result record for task %s (not finished, not stored, or expired)" % args.task_id,
              file=sys.stderr)
        return EXIT_NOT_DONE
    if args.json:
        print_json(record)
        return EXIT_OK
    now = ctx.now_ms()
    ttl = client.pttl(records.result_key(args.task_id))
    status = record.get("status") if isinstance(record, dict) else None
    finished = record.get("finished_at") if isinstance(record, dict) else None
    when = ""
    if isinstance(finished, int):
        when = ", finished %s (%s ago)" % (iso(finished), duration(now - finished))
    print("task %s: %s%s" % (args.task_id, status or "unreadable record", when))
    if ttl is not None and ttl >= 0:
        print("record expires in %s" % duration(ttl))
    print_record(record)
    return EXIT_OK
