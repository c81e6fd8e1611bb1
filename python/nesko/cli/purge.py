"""`nesko purge QUEUE --yes`: drop the entries no worker has taken yet."""

import sys

from .. import _records as records
from . import EXIT_NOT_DONE, EXIT_OK, queue_name


def register(add):
    p = add("purge", help="delete the waiting entries of a queue",
            description="Deletes the entries of nesko:q:{QUEUE} that no worker has taken yet, after "
                        "printing how many there are. Entries a worker has taken (pending, running) "
                        "are kept, and so are delayed tasks and dead letters; entries added after the "
                        "count are not touched. Without --yes it prints the count, deletes nothing "
                        "and exits 1.")
    p.add_argument("queue", metavar="QUEUE", type=queue_name)
    p.add_argument("--yes", action="store_true", help="really delete them")
    p.set_defaults(run=run)


def run(ctx, args):
    client = ctx.client
    key = records.queue_key(args.queue)
    count, newest = records.waiting_entries(client, args.queue)
    print("%s: %d waiting %s" % (key, count, "entry" if count == 1 else "entries"))
    if count == 0:
        return EXIT_OK
    if not args.yes:
        print("nesko: nothing deleted; pass --yes to delete them", file=sys.stderr)
        return EXIT_NOT_DONE
    deleted = records.purge_waiting(client, args.queue, newest)
    print("deleted %d" % deleted)
    return EXIT_OK
