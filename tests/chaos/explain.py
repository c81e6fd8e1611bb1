#!/usr/bin/python3
"""Prints what a finished chaos run knows about task ids or stream entries.

    /usr/bin/python3 tests/chaos/explain.py RUNDIR TASK_ID...
    /usr/bin/python3 tests/chaos/explain.py RUNDIR chaos.a/1797134916397-0
    /usr/bin/python3 tests/chaos/explain.py RUNDIR --check

Reads the run's AOF (RUNDIR/redis), its saved final state (state.json) and
its worker log; --check evaluates the run again from them.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from chaos import harness  # noqa: E402
from chaos.aof import read_history  # noqa: E402
from chaos.ledger import Ledger  # noqa: E402


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    rundir = Path(argv[0])
    ledger = Ledger.from_history(read_history(rundir / "redis"))
    confirmed, failed, results, execs, leftovers = harness.load_state(rundir / "state.json")
    if argv[1] == "--check":
        verdict = harness.evaluate(confirmed, failed, ledger, results, execs, leftovers)
        print("enqueued %d, terminal records %d, lost %d, doubled %d, unfinished %d, "
              "executions %d, duplicate executions %d"
              % (len(verdict.enqueued), verdict.terminal_records, len(verdict.lost),
                 len(verdict.doubled), len(verdict.unfinished), verdict.executions,
                 verdict.duplicate_executions))
        killed, worker_of = harness.load_kills(rundir / "state.json")
        killed |= harness.workers_killed_by_signal(rundir / "worker.log")
        kinds, ids = harness.classify_duplicates(execs, ledger, killed, worker_of,
                                                 harness.ids_with_failed_writes(rundir / "worker.log"))
        for kind, why in harness.DUPLICATE_KINDS:
            print("  duplicates, %s: %d (%s) %s" % (kind, kinds[kind], why, ids[kind][:5]))
        for label, ids in verdict.problems:
            print("%s: %s" % (label, ids[:20]))
        return 1 if verdict.problems else 0
    for name in argv[1:]:
        if "/" in name:
            queue, entry = name.split("/", 1)
            tid = ledger.entry_task.get((queue, entry))
            print("entry %s carried task %s" % (name, tid))
            if tid is None:
                continue
            name = tid
        print("\n".join(harness.evidence(name, ledger, results, execs, leftovers,
                                         rundir / "worker.log")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
