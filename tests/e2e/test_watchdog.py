"""The asyncio wedge watchdog with the real binary, real worker processes, a
real redis-server and real blocking task bodies."""
import re
import signal
import sys
from pathlib import Path

from conftest import log_time

sys.path.insert(0, str(Path(__file__).resolve().parent / "apps"))

LOOPS = "nesko_worker::loops: "
WEDGED = "ERROR " + LOOPS + "wedged async event loop confirmed: "
UNAVAILABLE = "WARN " + LOOPS + "event loop heartbeat unavailable, wedge detection is off: "
FIELDS = re.compile(r" loop_index=(\d+) lag_ms=(\d+) outstanding=(\d+) since_progress_ms=(\d+) "
                    r"async_rejected=(\d+)$")


def test_wedged_loop_exits_87_is_restarted_and_its_entries_are_recovered(worker, redis, tmp_path):
    import wedge_app

    wedge_app.app.redis = redis.client.__class__.from_url(redis.url)
    marker = tmp_path / "wedged-at"
    # Both entries wait before the workers start, so the first read takes
    # both: the blocking one and a polite one stuck behind it on loop 0.
    stuck = wedge_app.wedge.delay(str(marker))
    behind = wedge_app.pause.delay(1)
    w = worker("-A", "wedge_app:app", "--redis-url", redis.url, "-Q", "default", "--procs", "2",
               "--visibility-timeout", "1", "--redis-timeout", "1", "--stats-interval", "1")

    line = w.wait_for(WEDGED, timeout=45)
    assert line.split(WEDGED, 1)[1].startswith(
        "loop 0 has not run a scheduled callback for "), line
    assert "so this worker is exiting with code 87 for its supervisor to restart it. " \
           "In flight tasks are redelivered (PROTOCOL.md section 4.4)" in line
    loop, lag, outstanding, since, rejected = map(int, FIELDS.search(line).groups())
    assert (loop, outstanding, rejected) == (0, 2, 0), line
    assert lag >= 15000 and since >= 15000, line
    assert f"for {lag}ms and finished nothing while 2 async tasks sat outstanding" in line
    # Never before the thresholds: the loop stopped when the marker was written.
    assert log_time(line) - float(marker.read_text()) >= 15.0
    # While it was stuck, that worker's stats lines showed the growing lag.
    lags = [int(m.group(1)) for m in w.find(regex=r"^.* stats: pid=.* loop_lag_ms=(\d+)$")]
    assert max(lags) >= 9000, lags

    exited = w.wait_for("exited unexpectedly (exit status: 87); restarting", timeout=10)
    slot = re.search(r"worker proc (\d+) exited", exited).group(1)
    w.wait_for(f"worker proc {slot} restarted (pid ", timeout=10)

    # Crash recovery hands both entries to a live worker once they have been
    # idle for their time limit plus the margins (29 s here).
    assert stuck.get(timeout=40) == "recovered"
    assert behind.get(timeout=10) == 1
    assert "claimed pending entry; re-executing" in w.out
    assert len(w.find(WEDGED)) == 1

    w.signal(signal.SIGTERM)
    assert w.wait(timeout=30) == 0, w.out


def test_failing_heartbeat_warns_once_and_never_exits(worker, redis):
    w = worker("-A", "broken_heartbeat_app:app", "--redis-url", redis.url, "-Q", "default")
    # The first probe runs as the worker starts, the second 5 s later.
    w.wait_lines("broken heartbeat call 2", stream="err", timeout=30)
    w.signal(signal.SIGTERM)
    assert w.wait(timeout=30) == 0, w.out
    warnings = w.find(UNAVAILABLE)
    assert len(warnings) == 1, w.out
    assert warnings[0].endswith("RuntimeError: this heartbeat is broken on purpose"), warnings[0]
    assert "drained cleanly" in w.out
    assert WEDGED not in w.out


def test_a_runtime_that_could_not_run_for_a_while_is_reported(worker, redis):
    # A stopped process is the plainest stand-in for a blocked or starved
    # runtime thread: every timer fires late once it runs again.
    import time

    w = worker("-A", "tasks_app:app", "--redis-url", redis.url, "-Q", "default")
    w.wait_for("stats: pid=")
    assert not w.find("async runtime timer fired")
    w.signal(signal.SIGSTOP)
    time.sleep(1.6)
    w.signal(signal.SIGCONT)
    line = w.wait_for("WARN " + LOOPS + "async runtime timer fired ", timeout=10)
    late = int(re.search(r" late_ms=(\d+) ", line).group(1))
    assert 1000 <= late < 10000, line
    w.signal(signal.SIGTERM)
    assert w.wait(timeout=30) == 0, w.out
    # One line for one stall.
    assert len(w.find("async runtime timer fired ")) == 1, w.out
