"""`nesko dlq`: list, show, requeue and purge dead letters."""

import argparse
import datetime as _dt
import re
import sys

from .. import _records as records
from . import EXIT_NOT_DONE, EXIT_OK, UsageError, checked_by, connection_options, queue_name
from ._output import duration, error_summary, iso, one_line, pretty_json, print_json, table
from .result import print_record

_DURATION_RE = re.compile(r"(?:\d+(?:\.\d+)?[smhd])+\Z")
_UNIT_MS = {"s": 1000, "m": 60_000, "h": 3_600_000, "d": 86_400_000}


def since(text):
    """argparse type of --since: a duration back from now (90s, 15m, 2h,
    1d12h) or an ISO 8601 time (UTC unless it names an offset). Returns a
    function of the Redis time now giving the lower bound in ms."""
    if _DURATION_RE.match(text):
        ms = sum(float(n) * _UNIT_MS[u] for n, u in re.findall(r"(\d+(?:\.\d+)?)([smhd])", text))
        return lambda now: now - int(ms)
    try:
        t = _dt.datetime.fromisoformat(text[:-1] + "+00:00" if text.endswith(("Z", "z")) else text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            "expected a duration (90s, 15m, 2h, 1d) or an ISO 8601 time, got %r" % text) from None
    if t.tzinfo is None:
        t = t.replace(tzinfo=_dt.timezone.utc)
    ms = int(t.timestamp() * 1000)
    return lambda now: ms


entry_id = checked_by(records.check_entry_id)


def register(add):
    p = add("dlq", help="list, show, requeue or purge dead letters",
            description="Dead letters are the tasks a worker gave up on, in nesko:dlq:{QUEUE} "
                        "(docs/PROTOCOL.md 3.4): the payload, the reason and the last error.")
    subparsers = p.add_subparsers(dest="dlq_command", metavar="COMMAND", required=True)

    def command(name, **kwargs):
        parser = subparsers.add_parser(name, **kwargs)
        connection_options(parser)
        return parser

    def filters(parser):
        parser.add_argument("--reason", metavar="R",
                            help="only this reason (malformed, unregistered, expired, "
                                 "redelivery_limit, not_retryable, max_retries)")
        parser.add_argument("--task", metavar="T", help="only this task name")
        parser.add_argument("--since", metavar="WHEN", type=since,
                            help="only those dead-lettered since then: a duration back from now "
                                 "(90s, 15m, 2h, 1d) or an ISO 8601 time (UTC unless it has an offset)")

    def selectors(parser):
        parser.add_argument("queue", metavar="QUEUE", type=queue_name)
        parser.add_argument("entry_ids", metavar="ENTRY_ID", nargs="*", type=entry_id,
                            help="dead letters by entry id (as `nesko dlq list` shows them)")
        parser.add_argument("--all", action="store_true", help="every dead letter of the queue")
        filters(parser)
        parser.add_argument("--dry-run", action="store_true", help="print what would be done, change nothing")

    ls = command("list", help="list dead letters, newest first",
                 description="Lists the dead letters of a queue, newest first: entry id, when, "
                             "reason, task, task id and the error.")
    ls.add_argument("queue", metavar="QUEUE", type=queue_name)
    filters(ls)
    ls.add_argument("--limit", metavar="N", type=int, default=100,
                    help="show at most N (default 100; 0: all)")
    ls.add_argument("--json", action="store_true", help="print JSON for scripts")
    ls.set_defaults(run=run_list)

    show = command("show", help="one dead letter in full",
                   description="Shows one dead letter: the envelope, the reason, the error with its "
                               "traceback, and the task's result record when there is one.")
    show.add_argument("queue", metavar="QUEUE", type=queue_name)
    show.add_argument("entry_id", metavar="ENTRY_ID", type=entry_id)
    show.add_argument("--json", action="store_true", help="print JSON for scripts")
    show.set_defaults(run=run_show)

    rq = command(
        "requeue", help="put dead letters back into their queue",
        description="Puts each selected dead letter's envelope back into nesko:q:{QUEUE} as a fresh "
                    "attempt and deletes the dead letter, both in one Redis script, so that a failure "
                    "or a crash in between leaves the dead letter in place and never loses the task. "
                    "The task keeps its id; its retries start again from 0, its enqueue time becomes "
                    "now (a queue TTL counts from the requeue) and the failure record of the earlier "
                    "run is deleted. Skipped, and reported: payloads that are not a valid envelope "
                    "(reason malformed included), tasks whose expires_at has passed (unless "
                    "--ignore-expiry) and tasks whose idempotency key another task holds, which "
                    "the worker would finish as duplicates without running them (unless "
                    "--drop-idempotency-key). Exits 1 when anything selected was not requeued.",
        epilog="Select with ENTRY_ID..., --all, or the filters --reason/--task/--since.")
    selectors(rq)
    rq.add_argument("--ignore-expiry", action="store_true",
                    help="requeue tasks whose expires_at has passed, without that deadline")
    rq.add_argument("--drop-idempotency-key", action="store_true",
                    help="requeue tasks whose idempotency key another task holds, without the key "
                         "(they then run)")
    rq.set_defaults(run=run_requeue)

    pg = command("purge", help="delete dead letters",
                 description="Deletes the selected dead letters. Without --yes (or with --dry-run) it "
                             "prints what it would delete and deletes nothing.",
                 epilog="Select with ENTRY_ID..., --all, or the filters --reason/--task/--since.")
    selectors(pg)
    pg.add_argument("--yes", action="store_true", help="really delete them")
    pg.set_defaults(run=run_purge)


def _matches(dl, args, since_ms):
    return ((args.reason is None or dl.reason == args.reason)
            and (args.task is None or dl.task == args.task)
            and (since_ms is None or dl.time_ms >= since_ms))


def _since_ms(ctx, args):
    return None if args.since is None else args.since(ctx.now_ms())


def _as_json(dl):
    return {
        "entry_id": dl.entry_id,
        "time_ms": dl.time_ms,
        "reason": dl.reason,
        "task": dl.task,
        "task_id": dl.task_id,
        "error": dl.error,
        "payload": dl.payload_text,
        "valid_envelope": dl.envelope is not None,
        "malformed": dl.malformed,
    }


def run_list(ctx, args):
    client = ctx.client
    since_ms = _since_ms(ctx, args)
    shown, more = [], False
    for dl in records.dead_letters(client, args.queue, since_ms=since_ms, newest_first=True):
        if not _matches(dl, args, since_ms):
            continue
        if args.limit > 0 and len(shown) == args.limit:
            more = True
            break
        shown.append(dl)
    if args.json:
        print_json([_as_json(dl) for dl in shown])
        return EXIT_OK
    key = records.dlq_key(args.queue)
    if not shown:
        print("%s: no dead letters%s" % (key, " match" if args.reason or args.task or since_ms else ""))
        return EXIT_OK
    rows = [[dl.entry_id, iso(dl.time_ms), dl.reason, dl.task or "-", dl.task_id or "-",
             one_line(error_summary(dl.error) if dl.error is not None
                      else "(not an envelope: %s)" % dl.malformed if dl.malformed else "-", 60)]
            for dl in shown]
    for line in table(["ENTRY ID", "DEAD-LETTERED", "REASON", "TASK", "TASK ID", "ERROR"], rows):
        print(line)
    total = client.xlen(key)
    print("%d shown of %d in %s%s" % (len(shown), total, key,
                                      "; more match (raise --limit)" if more else ""))
    return EXIT_OK


def run_show(ctx, args):
    client = ctx.client
    dl = records.dead_letter(client, args.queue, args.entry_id)
    if dl is None:
        print("nesko: no dead letter %s in %s" % (args.entry_id, records.dlq_key(args.queue)),
              file=sys.stderr)
        return EXIT_NOT_DONE
    result = records.read_result(client, dl.task_id) if records.is_task_id(dl.task_id) else None
    if args.json:
        out = _as_json(dl)
        out["envelope"] = None if dl.envelope is None else dl.envelope.fields
        out["result"] = result
        print_json(out)
        return EXIT_OK
    now = ctx.now_ms()
    print("dead letter %s in %s" % (dl.entry_id, records.dlq_key(args.queue)))
    print("  dead-lettered  %s (%s ago)" % (iso(dl.time_ms), duration(now - dl.time_ms)))
    print("  reason         %s" % dl.reason)
    print("  task           %s" % (dl.task or "-"))
    print("  task id        %s" % (dl.task_id or "-"))
    if dl.envelope is not None:
        env = dl.envelope
        print("  retries        %s of %s" % (env.get("retries", 0), env.get("max_retries", 3)))
        if env.get("idempotency_key") is not None:
            print("  idempotency    %s" % env.get("idempotency_key"))
        if env.get("expires_at") is not None:
            print("  expires at     %s" % iso(env.get("expires_at")))
        print()
        print("envelope:")
        print(pretty_json(env.fields))
    else:
        print()
        print("payload (not a valid envelope: %s):" % dl.malformed)
        print("  " + dl.payload_text)
    print()
    if dl.error is None:
        print("error: none recorded (dead-lettered before an attempt)")
    else:
        print_record({"error": dl.error})
    if result is not None:
        print()
        status = result.get("status") if isinstance(result, dict) else "unreadable"
        print("result record %s (%s):" % (records.result_key(dl.task_id), status))
        print_record(result, "  ")
    return EXIT_OK


def select_by_ids(client, queue, entry_ids):
    """The dead letters with these entry ids, oldest first as given, and the
    ids that do not exist."""
    found, missing = [], []
    for eid in dict.fromkeys(entry_ids):
        dl = records.dead_letter(client, queue, eid)
        (found if dl else missing).append(dl or eid)
    return found, missing


def _select(ctx, args):
    """The dead letters a requeue or purge applies to, oldest first, and the
    entry ids named on the command line that do not exist."""
    filtered = args.reason is not None or args.task is not None or args.since is not None
    if sum((bool(args.entry_ids), args.all, filtered)) != 1:
        raise UsageError("select dead letters with ENTRY_ID..., --all, or --reason/--task/--since "
                         "(exactly one of the three)")
    client = ctx.client
    if args.entry_ids:
        return select_by_ids(client, args.queue, args.entry_ids)
    since_ms = _since_ms(ctx, args)
    return [dl for dl in records.dead_letters(client, args.queue, since_ms=since_ms)
            if _matches(dl, args, since_ms)], []


def _label(dl):
    return "%s  %s  %s" % (dl.entry_id, dl.task or "-", dl.task_id or "-")


def requeue_letters(client, queue, selected, now_ms, *, ignore_expiry=False,
                    drop_idempotency_key=False, dry_run=False):
    """Requeues dead letters one by one through records.requeue (one script
    each: the dead letter is deleted only once its task is back in the
    stream). Yields one dict per dead letter: "status" (requeued,
    would_requeue or skipped), "new_id", "notes" and, when skipped, "why".
    Both `nesko dlq requeue` and the dashboard go through here."""
    for dl in selected:
        out = {"letter": dl, "status": "skipped", "new_id": None, "notes": [], "why": None}
        env = dl.envelope
        if dl.reason == "malformed" or env is None:
            out["why"] = ("not a valid envelope (%s); malformed payloads are never requeued"
                          % (dl.malformed or "dead-lettered as malformed"))
            yield out
            continue
        notes = out["notes"] = ["retries reset to 0"]
        expires_at = env.get("expires_at")
        clear_expiry = expires_at is not None and now_ms > expires_at
        if clear_expiry:
            if not ignore_expiry:
                out["why"] = ("expired at %s (%s ago); --ignore-expiry requeues it without its deadline"
                              % (iso(expires_at), duration(now_ms - expires_at)))
                yield out
                continue
            notes.append("expiry %s removed" % iso(expires_at))
        drop_key = False
        if env.get("idempotency_key") is not None:
            holder = records.idempotency_holder(client, env.get("idempotency_key"))
            if holder is not None and holder != env.id:
                if not drop_idempotency_key:
                    out["why"] = ("its idempotency key is held by task %s, so the worker would record it "
                                  "as a duplicate without running it; --drop-idempotency-key requeues it "
                                  "without the key" % holder)
                    yield out
                    continue
                drop_key = True
                notes.append("idempotency key dropped (held by task %s)" % holder)
        text = records.requeue_text(env, now_ms, clear_expiry=clear_expiry, drop_idempotency_key=drop_key)
        if dry_run:
            out["status"] = "would_requeue"
            yield out
            continue
        added = records.requeue(client, queue, dl.entry_id, text)
        if added is None:
            out["why"] = "no longer in %s (requeued or purged meanwhile)" % records.dlq_key(queue)
        else:
            out["status"], out["new_id"] = "requeued", added
        yield out


def run_requeue(ctx, args):
    client = ctx.client
    selected, missing = _select(ctx, args)
    key = records.queue_key(args.queue)
    done, skipped = 0, len(missing)
    for eid in missing:
        print("skipped   %s: no such dead letter" % eid)
    for out in requeue_letters(client, args.queue, selected, ctx.now_ms(),
                               ignore_expiry=args.ignore_expiry,
                               drop_idempotency_key=args.drop_idempotency_key, dry_run=args.dry_run):
        label = _label(out["letter"])
        if out["status"] == "skipped":
            print("skipped   %s: %s" % (label, out["why"]))
            skipped += 1
        elif out["status"] == "would_requeue":
            print("would requeue %s -> %s (%s)" % (label, key, ", ".join(out["notes"])))
            done += 1
        else:
            print("requeued  %s -> %s %s (%s)" % (label, key, out["new_id"], ", ".join(out["notes"])))
            done += 1
    if args.dry_run:
        print("dry run: would requeue %d, skip %d; nothing changed" % (done, skipped))
    else:
        print("requeued %d, skipped %d" % (done, skipped))
    return EXIT_OK if skipped == 0 else EXIT_NOT_DONE


def run_purge(ctx, args):
    client = ctx.client
    selected, missing = _select(ctx, args)
    dkey = records.dlq_key(args.queue)
    for eid in missing:
        print("skipped   %s: no such dead letter" % eid)
    if not args.yes or args.dry_run:
        for dl in selected:
            print("would delete %s  %s" % (_label(dl), dl.reason))
        print("%d dead letters selected in %s; nothing deleted%s" % (
            len(selected), dkey, "" if args.dry_run else " (pass --yes to delete them)"))
        return EXIT_OK if args.dry_run and not missing else EXIT_NOT_DONE
    deleted = records.delete_dead_letters(client, args.queue, [dl.entry_id for dl in selected])
    for dl in selected:
        print("deleted   %s  %s" % (_label(dl), dl.reason))
    print("deleted %d of %d selected from %s" % (deleted, len(selected), dkey))
    return EXIT_OK if not missing and deleted == len(selected) else EXIT_NOT_DONE
