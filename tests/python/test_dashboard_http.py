"""`nesko dashboard`'s HTTP layer: the real command in a child process
against a real redis-server, spoken to over HTTP. The browser side is
tests/e2e/test_dashboard_browser.py."""

import base64
import http.client
import json
import os
import pathlib
import re
import subprocess
import sys
import threading
import time

import pytest

from nesko import _records as records
from nesko.cli._dashboard_page import SCRIPT
from support.redis_server import SECRET, RedisServer

ROOT = pathlib.Path(__file__).resolve().parents[2]
Q = "emails"
TASK_ID = "0123456789abcdef0123456789abcdef"
HOSTILE = '<img src=x onerror="alert(1)"></td><script>alert(2)</script>&amp;"\''


def envelope(task="mail.send", args=("a@b",), task_id=TASK_ID):
    return json.dumps({"v": 1, "id": task_id, "task": task, "args": list(args), "kwargs": {},
                       "queue": Q, "kind": "io", "retries": 0, "max_retries": 0, "timeout_ms": 1000,
                       "enqueued_at": 1000}, separators=(",", ":"))


def add_dead_letter(client, payload, error=None):
    error = error or {"type": "ValueError", "message": "smtp refused", "traceback": "Traceback\n"}
    return client.xadd(records.dlq_key(Q), {"e": payload, "reason": "max_retries",
                                            "error": json.dumps(error)}).decode()


class Dashboard:
    """`python3 -m nesko dashboard` running in the background."""

    def __init__(self, url, *args, env=None):
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("NESKO_")}
        full_env["PYTHONPATH"] = str(ROOT / "python")
        full_env["NESKO_REDIS_URL"] = url
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "nesko", "dashboard", "--refresh", "0.5", *args],
            env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"serving http://([^/]+):(\d+)/", line)
        if not m:
            self.proc.kill()
            raise AssertionError("the dashboard did not start: %r %s" % (line, self.proc.stderr.read()))
        self.port = int(m.group(2))
        self.host = "127.0.0.1:%d" % self.port
        self.err = []
        self._reader = threading.Thread(target=lambda: self.err.extend(self.proc.stderr), daemon=True)
        self._reader.start()
        self.csrf = None

    def request(self, method, path, body=None, headers=None, host=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        hdrs = {"Host": host or self.host}
        hdrs.update(headers or {})
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        conn.request(method, path, body=data, headers=hdrs)
        reply = conn.getresponse()
        text = reply.read().decode("utf-8")
        conn.close()
        return reply.status, dict(reply.getheaders()), text

    def page(self, headers=None):
        status, _, text = self.request("GET", "/", headers=headers)
        assert status == 200, text
        self.csrf = re.search(r'name="nesko-csrf" content="([^"]+)"', text).group(1)
        return text

    def post(self, path, body, headers=None, **extra):
        if self.csrf is None:
            self.page(headers)
        hdrs = {"Content-Type": "application/json", "Origin": "http://" + self.host,
                "X-Nesko-CSRF": self.csrf}
        hdrs.update(headers or {})
        return self.request("POST", path, body, {k: v for k, v in hdrs.items() if v is not None}, **extra)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self._reader.join(timeout=5)
        return "".join(self.err)


@pytest.fixture
def dashboard(redis_server, redis_client):
    started = []

    def start(*args, url=None, env=None):
        started.append(Dashboard(url or redis_server.url, *args, env=env))
        return started[-1]

    yield start
    for d in started:
        if d.proc.poll() is None:
            d.stop()


def test_a_read_only_dashboard_refuses_writes_and_shows_no_write_buttons(dashboard, redis_client):
    entry = add_dead_letter(redis_client, envelope())
    ro = dashboard("--bind", "127.0.0.1:0")
    page = ro.page()
    assert 'id="requeue"' not in page and 'id="purge"' not in page
    for path in ("/api/dlq/requeue", "/api/dlq/purge"):
        status, _, text = ro.post(path, {"queue": Q, "entry_ids": [entry]})
        assert status == 403 and "--allow-writes" in json.loads(text)["error"]
    assert redis_client.xlen(records.dlq_key(Q)) == 1 and redis_client.xlen(records.queue_key(Q)) == 0

    rw = dashboard("--bind", "127.0.0.1:0", "--allow-writes")
    assert 'id="requeue"' in rw.page()
    status, _, text = rw.post("/api/dlq/requeue", {"queue": Q, "entry_ids": [entry, "1-1"]})
    assert status == 200, text
    outcomes = {o["entry_id"]: o for o in json.loads(text)["outcomes"]}
    assert outcomes[entry]["status"] == "requeued"
    assert outcomes["1-1"] == {"entry_id": "1-1", "status": "skipped", "why": "no such dead letter"}
    (added_id, fields), = redis_client.xrange(records.queue_key(Q))
    assert added_id.decode() == outcomes[entry]["new_id"]
    assert json.loads(fields[b"e"])["id"] == TASK_ID
    assert redis_client.xlen(records.dlq_key(Q)) == 0


@pytest.mark.parametrize("bind", ["0.0.0.0:0", "[::]:0", ":0"])
def test_binding_off_loopback_without_authentication_is_refused(redis_server, bind):
    env = {k: v for k, v in os.environ.items() if not k.startswith("NESKO_")}
    env.update(PYTHONPATH=str(ROOT / "python"), NESKO_REDIS_URL=redis_server.url)
    proc = subprocess.run([sys.executable, "-m", "nesko", "dashboard", "--bind", bind],
                          env=env, capture_output=True, text=True, timeout=30)
    assert proc.returncode == 2
    assert "not a loopback address, without authentication" in proc.stderr


@pytest.mark.parametrize("args, env, message", [
    (["--token", "short"], {}, "at least 16 characters"),
    (["--basic-auth", "nopassword"], {}, "USER:PASS"),
    ([], {"NESKO_DASHBOARD_TOKEN": "t" * 20, "NESKO_DASHBOARD_BASIC_AUTH": "a:b"}, "not both"),
])
def test_bad_authentication_settings_are_refused(redis_server, args, env, message):
    full = {k: v for k, v in os.environ.items() if not k.startswith("NESKO_")}
    full.update(PYTHONPATH=str(ROOT / "python"), NESKO_REDIS_URL=redis_server.url, **env)
    proc = subprocess.run([sys.executable, "-m", "nesko", "dashboard", "--bind", "0.0.0.0:0", *args],
                          env=full, capture_output=True, text=True, timeout=30)
    assert proc.returncode == 2 and message in proc.stderr, proc.stderr


def basic(user, password):
    return {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()}


def test_basic_authentication_guards_every_route_off_loopback(dashboard):
    d = dashboard("--bind", "0.0.0.0:0", env={"NESKO_DASHBOARD_BASIC_AUTH": "ops:s3cret-pass"})
    for path in ("/", "/api/status"):
        for headers in ({}, basic("ops", "wrong"), basic("other", "s3cret-pass"),
                        {"Authorization": "Bearer s3cret-pass"}):
            status, reply_headers, _ = d.request("GET", path, headers=headers)
            assert status == 401, (path, headers)
            assert reply_headers["WWW-Authenticate"].startswith("Basic ")
    good = basic("ops", "s3cret-pass")
    assert d.request("GET", "/api/status", headers=good)[0] == 200
    d.page(good)
    assert d.post("/api/dlq/list", {"queue": Q}, headers=basic("ops", "nope"))[0] == 401
    assert d.post("/api/dlq/list", {"queue": Q}, headers=good)[0] == 200


def test_token_login_sets_a_session_and_the_login_page_holds_no_page_token(dashboard):
    token = "tok-" + "x" * 20
    d = dashboard("--bind", "0.0.0.0:0", env={"NESKO_DASHBOARD_TOKEN": token})
    status, _, login = d.request("GET", "/")
    assert status == 200 and 'action="/login"' in login and "nesko-csrf" not in login
    assert d.request("GET", "/api/status")[0] == 401
    assert d.request("GET", "/api/status", headers={"Authorization": "Bearer " + token})[0] == 200
    form_csrf = re.search(r'name="csrf" value="([^"]+)"', login).group(1)
    form = {"Content-Type": "application/x-www-form-urlencoded", "Origin": "http://" + d.host}
    status, headers, _ = d.request("POST", "/login", ("csrf=%s&token=wrong" % form_csrf).encode(), form)
    assert status == 401 and "Set-Cookie" not in headers
    status, headers, _ = d.request("POST", "/login", ("csrf=%s&token=%s" % (form_csrf, token)).encode(), form)
    assert status == 303
    cookie = headers["Set-Cookie"].split(";")[0]
    assert token not in cookie and "HttpOnly" in headers["Set-Cookie"]
    assert "SameSite=Strict" in headers["Set-Cookie"]
    page = d.page({"Cookie": cookie})
    assert d.csrf not in login and d.csrf != form_csrf
    assert 'id="queues"' in page
    assert d.post("/api/dlq/list", {"queue": Q}, headers={"Cookie": cookie})[0] == 200
    assert d.post("/api/dlq/list", {"queue": Q})[0] == 401


def test_writes_need_the_page_token_and_a_matching_origin(dashboard, redis_client):
    entry = add_dead_letter(redis_client, envelope())
    d = dashboard("--bind", "127.0.0.1:0", "--allow-writes")
    d.page()
    own = "http://" + d.host
    refused = [
        ({"X-Nesko-CSRF": None}, 403),
        ({"X-Nesko-CSRF": "guessed"}, 403),
        ({"Origin": None}, 403),
        ({"Origin": "http://evil.example"}, 403),
        ({"Origin": "null"}, 403),
        ({"Origin": "http://127.0.0.1:1"}, 403),
        ({"Sec-Fetch-Site": "cross-site"}, 403),
        ({"Content-Type": "text/plain"}, 415),
    ]
    for headers, expected in refused:
        status, _, text = d.post("/api/dlq/purge", {"queue": Q, "entry_ids": [entry]}, headers=headers)
        assert status == expected, (headers, status, text)
    # DNS rebinding: a hostile name resolving to 127.0.0.1 sends its own Host.
    status, _, _ = d.post("/api/dlq/purge", {"queue": Q, "entry_ids": [entry]},
                          headers={"Origin": "http://evil.example:%d" % d.port},
                          host="evil.example:%d" % d.port)
    assert status == 421
    assert d.request("GET", "/api/status", host="evil.example:%d" % d.port)[0] == 421
    assert redis_client.xlen(records.dlq_key(Q)) == 1
    status, _, text = d.post("/api/dlq/purge", {"queue": Q, "entry_ids": [entry]},
                             headers={"Origin": own, "Sec-Fetch-Site": "same-origin"})
    assert (status, json.loads(text)["deleted"]) == (200, 1)
    assert redis_client.xlen(records.dlq_key(Q)) == 0


def test_hostile_text_reaches_the_page_only_as_escaped_json(dashboard, redis_client):
    error = {"type": HOSTILE, "message": HOSTILE, "traceback": HOSTILE + "\n", "origin": "task"}
    hostile_id = "fedcba9876543210fedcba9876543210"
    entry = add_dead_letter(redis_client, envelope(task=HOSTILE, args=[HOSTILE], task_id=hostile_id), error)
    redis_client.set(records.result_key(hostile_id), json.dumps({"status": "failure", "error": error}))
    d = dashboard("--bind", "127.0.0.1:0")
    replies = [d.post("/api/dlq/list", {"queue": Q, "task": HOSTILE}),
               d.post("/api/dlq/show", {"queue": Q, "entry_id": entry}),
               d.post("/api/result", {"task_id": hostile_id}),
               d.request("GET", "/api/status")]
    for status, headers, text in replies:
        assert status == 200, text
        assert headers["Content-Type"].startswith("application/json")
        assert headers["X-Content-Type-Options"] == "nosniff"
        assert not set("<>&") & set(text), text
    listed = json.loads(replies[0][2])["letters"][0]
    assert (listed["task"], listed["error"]["message"]) == (HOSTILE, HOSTILE)
    shown = json.loads(replies[1][2])
    assert shown["envelope"]["args"] == [HOSTILE] and shown["result"]["error"]["traceback"] == HOSTILE + "\n"
    # The page is a fixed template and the script never parses data as markup.
    page = d.page()
    assert HOSTILE not in page and "script-src 'self'" in d.request("GET", "/")[1]["Content-Security-Policy"]
    assert not re.search(r"innerHTML|outerHTML|insertAdjacentHTML|document\.write|eval\(", SCRIPT)


def test_ids_never_travel_in_a_get_url(dashboard, redis_client):
    entry = add_dead_letter(redis_client, envelope())
    d = dashboard("--bind", "127.0.0.1:0", "--allow-writes")
    for path in ("/api/dlq/show?queue=%s&entry_id=%s" % (Q, entry), "/api/result?task_id=" + TASK_ID,
                 "/api/dlq/list?queue=%s&task=mail.send" % Q,
                 "/api/dlq/requeue?queue=%s&entry_ids=%s" % (Q, entry)):
        status, _, text = d.request("GET", path)
        assert status == 405 and TASK_ID not in text and entry not in text, (path, text)
    assert redis_client.xlen(records.dlq_key(Q)) == 1
    # The only GET the script makes is the status poll; the rest are POSTs.
    calls = re.findall(r'fetch\(("[^"]*"|path)(.{0,120})', SCRIPT, re.S)
    gets = [url for url, rest in calls if "POST" not in rest]
    assert gets == ['"/api/status"'], calls
    assert re.findall(r'post\("([^"]+)"', SCRIPT) and all(
        p.startswith("/api/") for p in re.findall(r'post\("([^"]+)"', SCRIPT))


def test_with_a_redis_password_the_secret_reaches_no_reply_and_no_log(dashboard, tmp_path):
    server = RedisServer(tmp_path, auth="password")
    try:
        client = server.connect()
        add_dead_letter(client, envelope())
        client.xadd(records.queue_key(Q), {"e": envelope()})
        d = dashboard("--bind", "127.0.0.1:0", url=server.url)
        status, _, text = d.request("GET", "/api/status")
        state = json.loads(text)
        assert status == 200 and state["redis"] == server.redacted_url
        assert [(q["queue"], q["stream_length"], q["dead_letters"]) for q in state["queues"]] == [(Q, 1, 1)]
        replies = [text, d.page(), d.post("/api/dlq/list", {"queue": Q})[2],
                   d.post("/api/result", {"task_id": TASK_ID})[2]]
        # Redis going away mid-run: the error names the server, not its password.
        server.stop()
        time.sleep(1.2)
        status, _, text = d.request("GET", "/api/status")
        assert "Redis at " + server.redacted_url in json.loads(text)["error"]
        replies.append(text)
        replies.append(d.post("/api/dlq/list", {"queue": Q})[2])
        log = d.stop()
        assert "GET /api/status" in log
        for text in replies + [log]:
            assert SECRET not in text
    finally:
        server.stop()


def test_throughput_from_redis_counts_entries_leaving_the_stream(dashboard, redis_client):
    d = dashboard("--bind", "127.0.0.1:0")
    ids = [redis_client.xadd(records.queue_key(Q), {"e": envelope()}) for _ in range(30)]
    time.sleep(1.2)
    redis_client.xdel(records.queue_key(Q), *ids[:20])  # as acknowledged entries leave it
    add_dead_letter(redis_client, envelope())
    time.sleep(1.2)
    (queue,) = json.loads(d.request("GET", "/api/status")[2])["queues"]
    assert queue["rates"]["source"] == "redis"
    history = queue["history"]
    assert history[-1]["backlog"] == 10 and max(p["backlog"] for p in history) == 30
    done = [p["done"] for p in history if p["done"]]
    failed = [p["failed"] for p in history if p["failed"]]
    # 20 entries left in one interval of about 0.5 s; one dead letter.
    assert len(done) == 1 and 20 <= done[0] <= 20 / 0.3, history
    assert len(failed) == 1 and failed[0] <= 1 / 0.3, history
