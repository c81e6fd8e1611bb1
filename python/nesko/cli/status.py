"""`nesko status`: one line per queue, then the consumers of each."""

from .. import _records as records
from . import EXIT_OK, queue_list
from ._output import duration, iso, print_json, table


def register(add):
    p = add("status", help="queues: backlog, in flight, consumers, delayed tasks, dead letters",
            description="Per queue: stream length, entries pending in the consumer group (taken by a "
                        "worker, not yet acknowledged), the group's lag (entries no worker has taken "
                        "yet) and the age of the oldest of them, the consumers with their pending "
                        "entries and idle time, delayed tasks and when the next one is due, and dead "
                        "letters. Without -Q, every queue that has a stream, a delayed set or a "
                        "dead-letter stream in Redis.")
    p.add_argument("-Q", "--queues", metavar="QUEUES", type=queue_list, action="append",
                   help="comma-separated queue names (may be repeated)")
    p.add_argument("--json", action="store_true", help="print JSON for scripts")
    p.set_defaults(run=run)


def run(ctx, args):
    client = ctx.client
    if args.queues:
        queues = list(dict.fromkeys(q for group in args.queues for q in group))
    else:
        queues = records.discover_queues(client)
    now = ctx.now_ms()
    states = [records.queue_status(client, q, now) for q in queues]
    if args.json:
        print_json({"redis": ctx.shown_url, "time_ms": now, "queues": states})
        return EXIT_OK
    print("%s at %s" % (ctx.shown_url, iso(now)))
    if not states:
        print("no queues found (no nesko:q:*, nesko:delayed:* or nesko:dlq:* keys)")
        return EXIT_OK
    print()
    rows = []
    for s in states:
        due = s["next_due_in_ms"]
        rows.append([
            s["queue"], s["stream_length"], s["pending"] if s["group"] else "-", s["lag"],
            duration(s["oldest_waiting_age_ms"]),
            len(s["consumers"]) if s["group"] else "-", s["delayed"],
            "-" if due is None else ("now" if due <= 0 else "in " + duration(due)),
            s["dead_letters"],
        ])
    headers = ["QUEUE", "STREAM", "PENDING", "LAG", "OLDEST WAITING", "CONSUMERS", "DELAYED",
               "NEXT DUE", "DEAD LETTERS"]
    for line in table(headers, rows, right={1, 2, 3, 4, 5, 6, 8}):
        print(line)
    for s in states:
        print()
        if not s["group"]:
            print("%s: no consumer group yet (no worker has started on this queue)" % s["queue"])
            continue
        if not s["consumers"]:
            print("%s: no consumers" % s["queue"])
            continue
        print("consumers of %s:" % s["queue"])
        rows = [[c["name"], c["pending"], duration(c["idle_ms"])] for c in s["consumers"]]
        for line in table(["NAME", "PENDING", "IDLE"], rows, right={1, 2}):
            print("  " + line)
    return EXIT_OK
