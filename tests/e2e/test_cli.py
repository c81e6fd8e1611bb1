"""The command line as an operator meets it: statuses, messages, the plan."""
import os
import re

import pytest

LINE = re.compile(
    r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) ([\w:]+): (.*)$"
)


def log_events(text):
    return [LINE.match(l).groups() for l in text.splitlines() if LINE.match(l)]


def test_print_plan_needs_neither_app_nor_redis(run):
    # No -A, and a Redis URL nobody listens on: the plan never touches either.
    r = run("--print-plan", "--redis-url", "redis://127.0.0.1:1/0")
    assert r.status == 0, r.err
    assert r.lines[0] == "nesko-worker execution plan"
    cores = int(re.match(r"  cores detected     (\d+)$", r.lines[1]).group(1))
    assert 1 <= cores <= len(os.sched_getaffinity(0))
    assert r.lines[2] == "  -c (total)         unset (standalone defaults)"
    assert r.lines[-1] == "  override any value with its flag; see --help and docs/CONFIGURATION.md"
    assert len(r.lines) == 13


def test_print_plan_with_concurrency_uses_this_hosts_cores(run):
    r = run("--print-plan", "-c", "200")
    assert r.status == 0
    cores = int(r.lines[1].split()[-1])
    procs = min(-(-200 // 64), cores)
    assert r.lines[3] == f"  worker processes   {procs}"
    assert r.lines[5] == f"    io tasks in flight  {200 // procs}  (async + sync together)"
    rt = max(1, cores // procs // 4)
    assert r.lines[8] == f"    runtime threads     {rt}  (redis io and dispatch; never run Python)"


@pytest.mark.parametrize(
    "args, message",
    [
        (["--batch", "0"], "--batch must be >= 1 (0 means unlimited XREADGROUP fetch)"),
        (["--visibility-timeout", "0"],
         "--visibility-timeout must be >= 1 (0 reclaims every in-flight task on nearly every tick)"),
        (["--max-envelope-bytes", "0"],
         "--max-envelope-bytes must be >= 1 (0 dead letters every single message as oversize)"),
        (["--redis-timeout", "0"],
         "--redis-timeout must be >= 1 (0 would time out every redis round trip immediately)"),
        (["--cpu-child-threads", "1025"], "--cpu-child-threads must be within [1, 1024] (got 1025)"),
        (["--log-format", "yaml"], '--log-format must be text or json (got "yaml")'),
        (["-c", "0"], "-c/--concurrency must be >= 1"),
        (["--procs", "0"], "--procs must be >= 1"),
        (["-Q", "a,,b"], 'invalid queue name "" (must match [a-zA-Z0-9_.-]+)'),
        (["-Q", "my queue"], 'invalid queue name "my queue" (must match [a-zA-Z0-9_.-]+)'),
        (["-c", "100000", "--procs", "1"],
         "--io-concurrency resolves to 100000 per process, above the ceiling of 65536 (the measured "
         "band ends at 128 per process, and the sync pool's channel is allocated at this size up "
         "front). Lower --io-concurrency, or -c if it derived this."),
        (["--io-threads", "5000", "--io-concurrency", "70000"],
         "--io-threads resolves to 5000 per process, above the ceiling of 4096 (each is an OS thread "
         "with an 8 MB stack and a pinned CPython thread state; the sync knee is ~1000 per process). "
         "Lower --io-threads, or -c if it derived this."),
    ],
)
def test_failed_check_prints_one_error_line_and_exits_1(run, args, message):
    # --print-plan proves nothing starts: a check failure wins over the report.
    r = run(*args, "--print-plan", "-A", "m:app")
    assert r.status == 1
    assert log_events(r.out) == [("ERROR", "nesko_worker", message)]
    assert len(r.lines) == 1
    assert r.err == ""


def test_failed_check_is_silent_when_the_filter_hides_errors(run):
    r = run("--batch", "0", "--log-level", "off")
    assert (r.status, r.out, r.err) == (1, "", "")


def test_env_filter_overrides_log_level(run):
    r = run("--batch", "0", "--log-level", "off", env={"NESKO_LOG": "error"})
    assert r.status == 1
    assert [e[0] for e in log_events(r.out)] == ["ERROR"]


def test_bad_log_level_directive_is_reported_and_skipped(run):
    r = run("--batch", "0", "--log-level", "info,nesko_worker=loud")
    assert r.status == 1
    assert "ignoring `nesko_worker=loud`: " in r.err
    assert len(log_events(r.out)) == 1


@pytest.mark.parametrize("no_color, coloured", [("1", False), ("", True), (None, True)])
def test_no_color(run, no_color, coloured):
    r = run("--batch", "0", env={"NO_COLOR": no_color})
    assert r.status == 1
    assert ("\x1b" in r.out) == coloured


def test_app_is_required_outside_print_plan(run):
    r = run("-Q", "default")
    assert r.status != 0
    assert "-A is required unless --print-plan, which exits earlier" in r.err


def test_parse_errors_exit_1_on_stderr(run):
    for args in (["--batch", "-5"], ["--batch", "0x10"], ["--bogus"], ["-c"], ["--procs", "1.5"]):
        r = run(*args)
        assert r.status == 1, args
        assert r.out == "" and r.err.strip(), args


def test_help_short_and_long(run):
    short = run("-h")
    long = run("--help")
    assert short.status == 0 and long.status == 0
    heading = "Advanced tuning (derived from -c; see docs/CONFIGURATION.md)"
    for r in (short, long):
        out = r.out
        assert heading in out
        order = ["--app", "--queues", "--redis-url", "--concurrency", "--procs", "--print-plan",
                 "--visibility-timeout", "--drain-timeout", "--stats-interval", "--log-level",
                 heading, "--io-loops", "--io-threads", "--io-concurrency", "--cpu-workers",
                 "--cpu-child-threads", "--cpu-prefetch", "--cpu-max-tasks-per-child",
                 "--eager-cpu", "--no-fork-server", "--batch", "--max-envelope-bytes", "--python",
                 "--redis-timeout", "--mover-interval", "--mover-limit", "--ack-batch",
                 "--ack-flush-ms"]
        def where(opt):
            if opt == heading:
                return out.index(heading)
            m = re.search(r"^\s+(-\w,)?" + re.escape(opt) + r"\b", out, re.M)
            assert m, opt
            return m.start()

        positions = [where(o) for o in order]
        assert positions == sorted(positions)
        assert "VISIBILITY_TIMEOUT" in out and "ACK_FLUSH_MS" in out
    rationale = "measurements flattened above about 64 per process"
    assert rationale not in short.out.replace("\n", " ")
    assert rationale in " ".join(long.out.split())
    assert " ".join(long.out.split()).find("nesko-worker: ") >= 0
    assert "(PROTOCOL §7)" in long.out


def test_version(run):
    # The version comes from the Python package's one place; the commit is
    # the one built (this checkout's, unless built from elsewhere).
    import nesko

    r = run("-V")
    assert r.status == 0
    m = re.fullmatch(r"nesko-worker (\S+) \(commit ([0-9a-f]{12}|unknown), (\w+)\)", r.out.strip())
    assert m, r.out
    assert m.group(1) == nesko.__version__
    assert m.group(3) in ("Debug", "Release", "RelWithDebInfo", "MinSizeRel")
    assert run("--version").out == r.out


def test_worker_run_that_cannot_start_is_not_a_silent_success(run):
    r = run("-A", "no_such_module_xyz:app", "--redis-url", "redis://127.0.0.1:1/0")
    assert r.status == 1
    assert any(level == "ERROR" for level, _, _ in log_events(r.out))
