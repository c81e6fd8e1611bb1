"""The `nesko` operator command and the record module under it, against a
real redis-server. Dead letters and result records are written here in the
documented formats (docs/PROTOCOL.md 3.3, 3.4), as a worker writes them;
tests/e2e/test_dlq_replay.py replays one a real worker wrote."""

import json
import os
import pathlib
import subprocess
import sys
import tomllib
from urllib.parse import quote, urlsplit

import pytest

import nesko
from nesko import _records as records
from nesko import cli
from nesko._url import redact_url
from support.redis_server import SECRET, RedisServer, free_port

ROOT = pathlib.Path(__file__).resolve().parents[2]
Q = "emails"


def envelope(**members):
    """An envelope as a worker serialises it, with some members changed."""
    env = {"v": 1, "id": "0123456789abcdef0123456789abcdef", "task": "mail.send", "args": ["a@b"],
           "kwargs": {}, "queue": Q, "kind": "io", "retries": 3, "max_retries": 3,
           "backoff_base_ms": 500, "backoff_factor": 2.0, "backoff_max_ms": 60000, "jitter": True,
           "timeout_ms": 300000, "soft_timeout_ms": None, "idempotency_key": None,
           "store_result": True, "enqueued_at": 1000, "not_before": None, "expires_at": None}
    env.update(members)
    return json.dumps(env, separators=(",", ":"))


ERROR = {"type": "ValueError", "message": "smtp refused", "origin": "task",
         "traceback": "Traceback (most recent call last):\n  File \"mail.py\", line 9\nValueError: smtp refused\n"}


def add_dead_letter(client, payload, reason="max_retries", error=ERROR, entry_id="*", queue=Q):
    error_text = "" if error is None else json.dumps(error, separators=(",", ":"))
    return client.xadd(records.dlq_key(queue), {"e": payload, "reason": reason, "error": error_text},
                       id=entry_id).decode()


def dump(client):
    """Every key with its type and contents, to show that nothing changed."""
    out = {}
    for key in sorted(client.keys("*")):
        kind = client.type(key).decode()
        if kind == "stream":
            out[key] = client.xrange(key)
        elif kind == "zset":
            out[key] = client.zrange(key, 0, -1, withscores=True)
        else:
            out[key] = client.dump(key)
    return out


class Run:
    def __init__(self, code, out, err):
        self.code, self.out, self.err = code, out, err

    def json(self):
        return json.loads(self.out)


@pytest.fixture
def nesko_cmd(redis_server, redis_client, capsys):
    """nesko_cmd(*args) runs the command in this process against the test
    server; the password never appears in what it prints."""

    def run(*args):
        code = cli.main(["--redis-url", redis_server.url, *args])
        out, err = capsys.readouterr()
        assert SECRET not in out + err
        return Run(code, out, err)

    return run


def subprocess_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("NESKO_")}
    env["PYTHONPATH"] = str(ROOT / "python")
    env.update(extra)
    return env


def nesko_process(*args, cwd=None, **env):
    """The real console entry: `python3 -m nesko` in a child process."""
    proc = subprocess.run([sys.executable, "-m", "nesko", *args], env=subprocess_env(**env), cwd=cwd,
                          capture_output=True, text=True, timeout=60)
    assert SECRET not in proc.stdout + proc.stderr
    return Run(proc.returncode, proc.stdout, proc.stderr)


# -- Entry points and connection ---------------------------------------------


def test_console_script_and_module_entry_point_reach_the_same_parser():
    scripts = tomllib.loads((ROOT / "python" / "pyproject.toml").read_text())["project"]["scripts"]
    module, _, attr = scripts["nesko"].partition(":")
    assert getattr(__import__(module, fromlist=[attr]), attr) is cli.run
    commands = [["status"], ["dlq"], ["dlq", "list"], ["dlq", "show"], ["dlq", "requeue"],
                ["dlq", "purge"], ["result"], ["purge"]]
    for command in commands:
        r = nesko_process(*command, "--help")
        assert r.code == 0 and r.out.startswith("usage: nesko " + " ".join(command)), r.err


@pytest.mark.parametrize("url, want", [
    ("localhost:6379", "localhost:6379"),
    ("redis://user:pw@host:6379/2", "redis://***@host:6379/2"),
    ("redis://:secret@host", "redis://***@host"),
    ("redis://a@b:pw@host/0", "redis://***@host/0"),
    ("rediss://u:p@h:1/3?password=x&ssl=1#frag", "rediss://***@h:1/3?password=***&ssl=1#frag"),
    ("redis://h/0?username=bob&password=x&db=2", "redis://h/0?username=***&password=***&db=2"),
    ("redis://h?passwordx=1&flag&password", "redis://h?passwordx=1&flag&password=***"),
    ("redis://h?q=1#a?password=z", "redis://h?q=1#a?password=z"),
    ("redis://h#x@y", "redis://h#x@y"),
    ("unix://:pw@/run/redis.sock?db=1&password=pw", "unix://***@/run/redis.sock?db=1&password=***"),
    # A password holding an unencoded "/", "?" or "#": masked up to the last "@".
    ("redis://h:1/path@x", "redis://***@x"),
    ("redis://default:s3cr/et@redis.example:6379/0", "redis://***@redis.example:6379/0"),
    ("redis://u:1234/xyz@h/0", "redis://***@h/0"),
    ("redis://:pa?ss@h", "redis://***@h"),
    ("redis://:pa#ss@h:1", "redis://***@h:1"),
    ("redis://:pa/ss@h?password=x", "redis://***@h?password=***"),
    ("redis://u:1234?ss@h", "redis://***@h"),
    ("redis://h/0?username=a@b", "redis://h/0?username=***"),
    ("redis://h:99999/0?password=a@b", "redis://***"),  # does not parse: the "@" may be the password's
    ("unix:///run/a@b.sock", "unix:///run/a@b.sock"),
])
def test_urls_are_redacted_as_the_worker_redacts_them(url, want):
    assert redact_url(url) == want


@pytest.fixture(scope="module")
def socket_server(tmp_path_factory):
    """A second server that also listens on a Unix socket."""
    workdir = tmp_path_factory.mktemp("sock")
    path = workdir / "redis.sock"
    server = RedisServer(workdir, "--unixsocket", str(path), "--unixsocketperm", "700")
    server.socket_path = str(path)
    try:
        yield server
    finally:
        server.stop()


def _userinfo(server):
    netloc = urlsplit(server.url).netloc
    return netloc.rpartition("@")[0] + "@" if "@" in netloc else ""


def _credentials_query(server):
    user, _, password = _userinfo(server)[:-1].partition(":")
    parts = ([("username", user)] if user else []) + ([("password", password)] if password else [])
    return "&".join("%s=%s" % (k, quote(v, safe="")) for k, v in parts)


@pytest.mark.parametrize("form", ["redis", "unix", "redis+unix", "REDIS+UNIX", "unix-query", "unknown-param"])
def test_every_url_form_of_the_worker_reaches_the_server(socket_server, form):
    client = socket_server.connect()
    client.flushall()
    add_dead_letter(client, envelope())
    info = _userinfo(socket_server)
    query = _credentials_query(socket_server)
    url = {
        "redis": socket_server.url,
        "unix": "unix://%s%s" % (info, socket_server.socket_path),
        "redis+unix": "redis+unix://%s%s?db=0" % (info, socket_server.socket_path),
        "REDIS+UNIX": "REDIS+UNIX://%s%s" % (info, socket_server.socket_path),
        "unix-query": "unix://%s%s" % (socket_server.socket_path, "?" + query if query else ""),
        # Parameters the worker does not know are ignored.
        "unknown-param": socket_server.url + "?app_tag=ops&db=0",
    }[form]
    r = nesko_process("status", "--json", NESKO_REDIS_URL=url)
    assert r.code == 0, r.err
    status = r.json()
    assert status["redis"] == redact_url(url)
    assert [(s["queue"], s["dead_letters"]) for s in status["queues"]] == [(Q, 1)]


@pytest.mark.parametrize("password, code, first", [
    (SECRET, 3, "nesko: cannot reach Redis at redis://***@127.0.0.1:"),
    # An unencoded "/" in the password: the URL cannot be read, and still no
    # piece of the password is shown.
    ("pre/" + SECRET, 2, "nesko: bad Redis URL redis://***@127.0.0.1:"),
])
def test_unreachable_redis_is_one_line_and_status_3(password, code, first):
    url = "redis://:%s@127.0.0.1:%d/0" % (password, free_port())
    r = nesko_process("status", "--redis-url", url, "--timeout", "2")
    assert r.code == code and r.out == ""
    assert r.err.count("\n") == 1
    assert r.err.startswith(first)
    assert SECRET not in r.err and "pre" not in r.err


def _sentinel_query(topology, password=None):
    return "sentinel_password=" + quote(topology.sentinel_password if password is None else password, safe="")


def test_status_through_sentinels(sentinel_topology):
    topo = sentinel_topology
    client = topo.client()
    client.flushall()
    add_dead_letter(client, envelope())
    url = topo.url(extra=_sentinel_query(topo))
    r = nesko_process("status", "--json", NESKO_REDIS_URL=url)
    assert r.code == 0, r.err
    status = r.json()
    assert status["redis"] == redact_url(url)
    assert [(s["queue"], s["dead_letters"]) for s in status["queues"]] == [(Q, 1)]
    assert topo.sentinel_password not in r.out + r.err


@pytest.mark.parametrize("case, first, last", [
    ("no sentinel answers", "nesko: cannot reach Redis at redis+sentinel://***@127.0.0.1:",
     "?sentinel_password=***: No master found for 'mymaster'"),
    ("wrong sentinel password", "nesko: Redis at redis+sentinel://", "refused: WRONGPASS invalid username-password "
                                                                      "pair or user is disabled."),
    ("unknown master", "nesko: cannot reach Redis at redis+sentinel://", "No master found for 'nosuchmaster'"),
])
def test_sentinel_failures_are_one_line_and_status_3(sentinel_topology, case, first, last):
    topo = sentinel_topology
    secret = "sp-" + SECRET
    if case == "no sentinel answers":
        url = "redis+sentinel://:%s@127.0.0.1:%d/mymaster?%s" % (SECRET, free_port(), _sentinel_query(topo, secret))
    elif case == "wrong sentinel password":
        url = topo.url(extra=_sentinel_query(topo, secret))
    else:
        url = topo.url(extra=_sentinel_query(topo)).replace("/" + topo.master_name, "/nosuchmaster")
    r = nesko_process("status", "--redis-url", url, "--timeout", "5")
    assert r.code == 3 and r.out == "", r.err
    assert r.err.count("\n") == 1 and r.err.startswith(first), r.err
    assert secret not in r.err and topo.sentinel_password not in r.err
    assert r.err.rstrip().endswith(last), r.err


@pytest.mark.parametrize("cli_url, env_url, app_url, code", [
    ("good", "bad", "bad", 0),     # --redis-url first
    (None, "good", "bad", 0),      # then NESKO_REDIS_URL
    (None, None, "good", 0),       # then the application's redis_url
    (None, "bad", "good", 3),      # the environment wins over the application
    (None, "", "good", 2),         # set but empty: refused, as by the worker
])
def test_the_url_comes_from_where_the_worker_reads_it(redis_server, tmp_path, cli_url, env_url, app_url, code):
    bad = "redis://127.0.0.1:%d/0" % free_port()
    pick = {"good": redis_server.url, "bad": bad, None: None, "": ""}
    (tmp_path / "opsapp.py").write_text(
        "import nesko\napp = nesko.Nesko(redis_url=%r)\n" % pick[app_url])
    args = ["-A", "opsapp", "status", "--timeout", "2"]
    if cli_url:
        args += ["--redis-url", pick[cli_url]]
    env = {} if env_url is None else {"NESKO_REDIS_URL": pick[env_url]}
    r = nesko_process(*args, cwd=tmp_path, **env)
    assert r.code == code, r.err


# -- Records -----------------------------------------------------------------


def test_idempotency_key_name_is_the_documented_digest():
    assert records.idempotency_key("order-42") == "nesko:idemp:3bf8b157c4238eefe5ae4a66eca81c6b"


def test_the_clients_envelopes_parse(redis_client):
    app = nesko.Nesko()
    app.redis = redis_client
    handle = app.send_task("x.y", args=[1, 2.5], idempotency_key="k", expires=30)
    (_, fields), = redis_client.xrange("nesko:q:default")
    env = records.parse_envelope(fields[b"e"])
    assert env.id == handle.id and env.get("idempotency_key") == "k"
    assert records.parse_envelope('{"id":"0123456789abcdef0123456789abcdef","task":"t"}').task == "t"


@pytest.mark.parametrize("payload", [
    b"\xff{}",
    "",
    "[1]",
    '{"id":"0123456789abcdef0123456789abcdef"}',
    '{"task":"t"}',
    envelope(v=2),
    envelope(id="0123456789ABCDEF0123456789ABCDEF"),
    envelope(id="0123"),
    envelope(task=""),
    envelope(timeout_ms=0),
    envelope(args={"a": 1}),
    envelope(kwargs=[1]),
    envelope(retries=2**32),
    envelope(retries=1.0),
    envelope(retries=-1),
    envelope(jitter=1),
    envelope(queue=None),
    envelope(backoff_factor="2"),
    envelope()[:-1] + ',"retries":0}',
    envelope() + " x",
    envelope()[:-1] + ',"x":NaN}',
])
def test_payloads_the_worker_dead_letters_as_malformed_are_refused(payload):
    with pytest.raises(records.MalformedEnvelope):
        records.parse_envelope(payload)


# -- status ------------------------------------------------------------------


@pytest.fixture
def busy_queue(redis_client):
    """emails: 5 entries, a worker took 2 of them; 2 delayed tasks; 1 dead
    letter. Plus a queue with only a delayed set, and keys that are no
    queues of ours."""
    c = redis_client
    c.xgroup_create("nesko:q:emails", "nesko", id="0", mkstream=True)
    ids = [c.xadd("nesko:q:emails", {"e": envelope()}).decode() for _ in range(5)]
    c.xreadgroup("nesko", "web-7:4242", {"nesko:q:emails": ">"}, count=2)
    now = records.entry_ms(ids[-1])
    c.zadd("nesko:delayed:emails", {envelope(id="1" * 32): now + 60_000, envelope(id="2" * 32): now + 90_000})
    add_dead_letter(c, envelope())
    c.zadd("nesko:delayed:later", {envelope(): now + 5_000})
    c.set("nesko:q:astring", "x")
    c.xadd("nesko:q:bad name", {"e": "x"})
    return ids


def test_status_reports_each_queue(nesko_cmd, redis_client, busy_queue):
    r = nesko_cmd("status", "--json")
    assert r.code == 0, r.err
    status = r.json()
    by_queue = {s["queue"]: s for s in status["queues"]}
    assert sorted(by_queue) == ["emails", "later"]
    emails = by_queue["emails"]
    assert (emails["stream_length"], emails["pending"], emails["lag"], emails["delayed"],
            emails["dead_letters"]) == (5, 2, 3, 2, 1)
    assert emails["oldest_waiting_id"] == busy_queue[2]
    assert emails["oldest_waiting_age_ms"] == status["time_ms"] - records.entry_ms(busy_queue[2])
    assert [(c["name"], c["pending"]) for c in emails["consumers"]] == [("web-7:4242", 2)]
    assert emails["next_due_at_ms"] == records.entry_ms(busy_queue[-1]) + 60_000
    later = by_queue["later"]
    assert (later["group"], later["stream_length"], later["delayed"]) == (False, 0, 1)

    table = nesko_cmd("status", "-Q", "emails").out.splitlines()
    row = next(line for line in table if line.startswith("emails "))
    assert row.split()[:4] == ["emails", "5", "2", "3"]
    assert any(line.split()[:2] == ["web-7:4242", "2"] for line in table)


def test_lag_is_counted_when_redis_no_longer_knows_it(nesko_cmd, redis_client, busy_queue):
    # Deleting an entry no worker has taken makes Redis report the lag as nil.
    redis_client.xdel("nesko:q:emails", busy_queue[3])
    group, = redis_client.xinfo_groups("nesko:q:emails")
    assert group["lag"] is None
    emails, = nesko_cmd("status", "-Q", "emails", "--json").json()["queues"]
    assert emails["lag"] == 2


# -- dlq list / show ---------------------------------------------------------


@pytest.fixture
def letters(redis_client):
    """Dead letters at fixed times (entry ids 1000-0 ... 5000-0)."""
    c = redis_client
    add_dead_letter(c, envelope(id="a" * 32), "max_retries", entry_id="1000-0")
    add_dead_letter(c, envelope(id="b" * 32, task="report.build"), "not_retryable", entry_id="2000-0")
    add_dead_letter(c, "{not json", "malformed", error=None, entry_id="3000-0")
    add_dead_letter(c, envelope(id="c" * 32, task="report.build"), "max_retries", entry_id="4000-0")
    add_dead_letter(c, envelope(id="d" * 32), "unregistered", error=None, entry_id="5000-0")


@pytest.mark.parametrize("args, ids", [
    ([], ["5000-0", "4000-0", "3000-0", "2000-0", "1000-0"]),
    (["--reason", "max_retries"], ["4000-0", "1000-0"]),
    (["--task", "report.build"], ["4000-0", "2000-0"]),
    (["--task", "report.build", "--reason", "max_retries"], ["4000-0"]),
    (["--since", "1970-01-01T00:00:02.500Z"], ["5000-0", "4000-0", "3000-0"]),
    (["--since", "1970-01-01T01:00:03+01:00"], ["5000-0", "4000-0", "3000-0"]),
    (["--limit", "2"], ["5000-0", "4000-0"]),
    (["--reason", "expired"], []),
])
def test_dlq_list_filters(nesko_cmd, letters, args, ids):
    r = nesko_cmd("dlq", "list", Q, "--json", *args)
    assert r.code == 0, r.err
    assert [d["entry_id"] for d in r.json()] == ids


def test_dlq_list_table_and_since_as_duration(nesko_cmd, redis_client, letters):
    recent = add_dead_letter(redis_client, envelope(id="e" * 32), "expired", error=None)
    r = nesko_cmd("dlq", "list", Q, "--since", "10m")
    assert r.code == 0
    assert [line.split()[0] for line in r.out.splitlines()[1:-1]] == [recent]
    r = nesko_cmd("dlq", "list", Q, "--limit", "1")
    assert r.out.splitlines()[-1] == "1 shown of 6 in nesko:dlq:emails; more match (raise --limit)"
    row = nesko_cmd("dlq", "list", Q, "--reason", "not_retryable").out.splitlines()[1]
    assert row.split()[2:5] == ["not_retryable", "report.build", "b" * 32]
    assert row.endswith("ValueError: smtp refused")


def test_dlq_show_has_envelope_error_traceback_and_result(nesko_cmd, redis_client, letters):
    failure = {"status": "failure", "result": None, "error": ERROR, "finished_at": 4000}
    redis_client.set("nesko:result:" + "c" * 32, json.dumps(failure))
    r = nesko_cmd("dlq", "show", Q, "4000-0")
    assert r.code == 0, r.err
    assert '"task": "report.build"' in r.out
    assert "error: ValueError: smtp refused" in r.out
    assert '  File "mail.py", line 9' in r.out
    assert "result record nesko:result:%s (failure)" % ("c" * 32) in r.out
    shown = nesko_cmd("dlq", "show", Q, "4000", "--json").json()
    assert (shown["reason"], shown["error"], shown["result"]) == ("max_retries", ERROR, failure)
    assert shown["envelope"]["id"] == "c" * 32

    malformed = nesko_cmd("dlq", "show", Q, "3000-0")
    assert "payload (not a valid envelope:" in malformed.out and "{not json" in malformed.out
    assert nesko_cmd("dlq", "show", Q, "3001-0").code == 1


# -- dlq requeue -------------------------------------------------------------


def test_requeue_is_a_fresh_attempt_of_the_same_task(nesko_cmd, redis_client):
    # Numbers keep their digits and extra members stay: only retries and the
    # enqueue time change.
    text = envelope(retries=3, enqueued_at=1000, args=["a@b"])
    text = text.replace('["a@b"]', '["a@b",1.50,123456789012345678901234567890,1e400]')
    text = text[:-1] + ',"zz_trace":{"from":"api"}}'
    eid = add_dead_letter(redis_client, text)
    redis_client.set("nesko:result:" + "0123456789abcdef0123456789abcdef", '{"status":"failure"}')

    r = nesko_cmd("dlq", "requeue", Q, eid)
    assert r.code == 0, r.out + r.err
    (new_id, fields), = redis_client.xrange("nesko:q:" + Q)
    now = records.entry_ms(new_id)
    assert fields[b"e"].decode() == (text.replace('"retries":3', '"retries":0')
                                     .replace('"enqueued_at":1000', '"enqueued_at":%d' % json.loads(fields[b"e"])["enqueued_at"]))
    assert abs(json.loads(fields[b"e"])["enqueued_at"] - now) < 1000
    assert redis_client.xlen("nesko:dlq:" + Q) == 0
    assert not redis_client.exists("nesko:result:0123456789abcdef0123456789abcdef")
    assert "requeued  %s  mail.send" % eid in r.out and "-> nesko:q:%s %s" % (Q, new_id.decode()) in r.out


PAST, FUTURE = 1_000, 2**53
HELD = "nesko:idemp:3bf8b157c4238eefe5ae4a66eca81c6b"  # the key of "order-42"
OWN_ID = "0123456789abcdef0123456789abcdef"


@pytest.mark.parametrize("payload, reason, holder, flags, requeued, changed", [
    # Never: reason malformed, or a payload the worker would refuse.
    (envelope(), "malformed", None, [], False, {}),
    ('{"id":"x","task":"t"}', "redelivery_limit", None, [], False, {}),
    # A deadline that has passed: reported, or removed on request.
    (envelope(expires_at=PAST), "expired", None, [], False, {}),
    (envelope(expires_at=PAST), "expired", None, ["--ignore-expiry"], True, {"expires_at": None}),
    (envelope(expires_at=FUTURE), "unregistered", None, [], True, {"expires_at": FUTURE}),
    # An idempotency key another task holds would make it a duplicate.
    (envelope(idempotency_key="order-42"), "max_retries", "f" * 32, [], False, {}),
    (envelope(idempotency_key="order-42"), "max_retries", "f" * 32, ["--drop-idempotency-key"], True,
     {"idempotency_key": None}),
    # Held by the task itself (it claimed it when it ran), or by nobody: it runs with its key.
    (envelope(idempotency_key="order-42"), "max_retries", OWN_ID, [], True, {"idempotency_key": "order-42"}),
    (envelope(idempotency_key="order-42"), "max_retries", None, [], True, {"idempotency_key": "order-42"}),
])
def test_requeue_decisions(nesko_cmd, redis_client, payload, reason, holder, flags, requeued, changed):
    if holder:
        redis_client.set(HELD, holder)
    eid = add_dead_letter(redis_client, payload, reason)
    r = nesko_cmd("dlq", "requeue", Q, eid, *flags)
    assert r.code == (0 if requeued else 1), r.out + r.err
    stream = redis_client.xrange("nesko:q:" + Q)
    assert len(stream) == int(requeued)
    assert redis_client.xlen("nesko:dlq:" + Q) == int(not requeued)
    if requeued:
        env = json.loads(stream[0][1][b"e"])
        assert env["retries"] == 0
        assert {k: env[k] for k in changed} == changed
    else:
        assert r.out.startswith("skipped   %s" % eid)


def test_requeue_dry_run_changes_nothing(nesko_cmd, redis_client, letters):
    before = dump(redis_client)
    r = nesko_cmd("dlq", "requeue", Q, "--all", "--dry-run")
    assert dump(redis_client) == before
    lines = r.out.splitlines()
    assert sum(line.startswith("would requeue ") for line in lines) == 4 and "skipped   3000-0" in r.out
    assert lines[-1] == "dry run: would requeue 4, skip 1; nothing changed"


def test_requeue_by_filter_keeps_the_order_of_the_dead_letters(nesko_cmd, redis_client, letters):
    r = nesko_cmd("dlq", "requeue", Q, "--task", "mail.send")
    assert r.code == 0, r.out
    ids = [json.loads(f[b"e"])["id"] for _, f in redis_client.xrange("nesko:q:" + Q)]
    assert ids == ["a" * 32, "d" * 32]
    left = [e.decode() for e, _ in redis_client.xrange("nesko:dlq:" + Q)]
    assert left == ["2000-0", "3000-0", "4000-0"]


@pytest.mark.parametrize("args", [[], ["1000-0", "--all"], ["--all", "--reason", "x"], ["1000-0", "--task", "t"]])
def test_requeue_needs_exactly_one_kind_of_selection(nesko_cmd, redis_client, letters, args):
    before = dump(redis_client)
    r = nesko_cmd("dlq", "requeue", Q, *args)
    assert r.code == 2 and "exactly one of the three" in r.err
    assert dump(redis_client) == before


def test_requeue_reports_entries_that_do_not_exist(nesko_cmd, redis_client, letters):
    r = nesko_cmd("dlq", "requeue", Q, "1000-0", "1500-0")
    assert r.code == 1
    assert "skipped   1500-0: no such dead letter" in r.out
    assert redis_client.xlen("nesko:q:" + Q) == 1


def test_a_failed_write_leaves_the_dead_letter(nesko_cmd, redis_client):
    # The queue key holds a string: the script's XADD fails, and the dead
    # letter and the result record must still be there.
    redis_client.set("nesko:q:" + Q, "not a stream")
    redis_client.set("nesko:result:" + OWN_ID, '{"status":"failure"}')
    eid = add_dead_letter(redis_client, envelope())
    r = nesko_cmd("dlq", "requeue", Q, eid)
    assert r.code == 3 and "WRONGTYPE" in r.err
    assert [e.decode() for e, _ in redis_client.xrange("nesko:dlq:" + Q)] == [eid]
    assert redis_client.get("nesko:result:" + OWN_ID) == b'{"status":"failure"}'


def test_a_dead_letter_is_requeued_once_however_often_it_is_asked(redis_client):
    eid = add_dead_letter(redis_client, envelope())
    dl = records.dead_letter(redis_client, Q, eid)
    text = records.requeue_text(dl.envelope, 5000)
    # Two operators acting on the same listing: the second finds it gone.
    assert records.requeue(redis_client, Q, eid, text) is not None
    assert records.requeue(redis_client, Q, eid, text) is None
    assert redis_client.xlen("nesko:q:" + Q) == 1


# -- dlq purge, purge, result ------------------------------------------------


def test_dlq_purge_deletes_only_with_yes(nesko_cmd, redis_client, letters):
    before = dump(redis_client)
    for extra in ([], ["--dry-run"], ["--dry-run", "--yes"]):
        r = nesko_cmd("dlq", "purge", Q, "--reason", "max_retries", *extra)
        assert r.code == (0 if "--dry-run" in extra else 1)
        assert r.out.count("would delete ") == 2
        assert dump(redis_client) == before
    r = nesko_cmd("dlq", "purge", Q, "--reason", "max_retries", "--yes")
    assert r.code == 0 and r.out.splitlines()[-1] == "deleted 2 of 2 selected from nesko:dlq:%s" % Q
    assert [e.decode() for e, _ in redis_client.xrange("nesko:dlq:" + Q)] == ["2000-0", "3000-0", "5000-0"]


@pytest.mark.parametrize("group", [True, False])
def test_purge_drops_only_entries_no_worker_took(nesko_cmd, redis_client, group):
    key = "nesko:q:" + Q
    ids = [redis_client.xadd(key, {"e": envelope()}) for _ in range(5)]
    taken = 0
    if group:
        redis_client.xgroup_create(key, "nesko", id="0")
        redis_client.xreadgroup("nesko", "w:1", {key: ">"}, count=2)
        taken = 2
    r = nesko_cmd("purge", Q)
    assert r.code == 1 and r.out == "%s: %d waiting entries\n" % (key, 5 - taken)
    assert "pass --yes" in r.err and redis_client.xlen(key) == 5
    r = nesko_cmd("purge", Q, "--yes")
    assert r.code == 0 and r.out.splitlines()[-1] == "deleted %d" % (5 - taken)
    assert [e for e, _ in redis_client.xrange(key)] == ids[:taken]
    if group:
        assert redis_client.xpending(key, "nesko")["pending"] == 2


def test_purge_stops_at_the_entry_it_counted_up_to(redis_client):
    key = "nesko:q:" + Q
    ids = [redis_client.xadd(key, {"e": envelope()}).decode() for _ in range(1200)]
    count, newest = records.waiting_entries(redis_client, Q)
    assert (count, newest) == (1200, ids[-1])
    # Entries written after the count are not part of what was counted.
    assert records.purge_waiting(redis_client, Q, ids[1099], batch=500) == 1100
    assert [e.decode() for e, _ in redis_client.xrange(key)] == ids[1100:]


@pytest.mark.parametrize("record, lines", [
    ({"status": "success", "result": {"sent": 3}, "error": None, "finished_at": 1767323046012},
     ["task %s: success, finished 2026-01-02T03:04:06.012Z" % OWN_ID, "result:", '    "sent": 3']),
    ({"status": "failure", "result": None, "error": ERROR, "finished_at": 1},
     ["error: ValueError: smtp refused", "origin: task", "  ValueError: smtp refused"]),
    ({"claimant_id": "f" * 32, "error": None, "finished_at": 1, "result": None, "status": "duplicate"},
     ["not run: its idempotency key is held by task " + "f" * 32]),
    ({"error": {"message": "task expired at 5", "origin": "worker", "traceback": "", "type": "Expired"},
      "finished_at": 9, "result": None, "status": "expired"},
     ["error: Expired: task expired at 5", "origin: worker"]),
])
def test_result_shows_the_stored_outcome(nesko_cmd, redis_client, record, lines):
    redis_client.set("nesko:result:" + OWN_ID, json.dumps(record), ex=600)
    r = nesko_cmd("result", OWN_ID)
    assert r.code == 0, r.err
    out = r.out.splitlines()
    for line in lines:
        assert any(o.startswith(line) for o in out), (line, r.out)
    assert "record expires in " in r.out
    assert nesko_cmd("result", OWN_ID, "--json").json() == record


@pytest.mark.parametrize("task_id, code", [("e" * 32, 1), ("E" * 32, 2), ("abc", 2)])
def test_result_without_a_record(nesko_cmd, redis_client, task_id, code):
    r = nesko_cmd("result", task_id)
    assert r.code == code and r.out == "" and r.err.count("\n") == 1
