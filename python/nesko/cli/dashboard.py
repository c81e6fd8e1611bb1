"""`nesko dashboard`: the views of the `nesko` command as a small web
application (standard library HTTP server, one page, a JSON API).

Security choices, each for a reason:
- Loopback by default; any other address needs --token or --basic-auth,
  since the page can requeue and purge and shows task arguments.
- Task ids, entry ids, filters naming tasks, and every write travel in
  POST bodies: URLs end up in proxy and access logs. GET carries at most
  queue names.
- Every POST needs the per-process CSRF token the page was served with (in
  a header, which a cross-site form cannot set) and an Origin matching the
  Host; on a loopback bind the Host must name a loopback address, which
  stops DNS rebinding.
- The page renders data with textContent only, JSON replies escape <, >
  and &, and a strict Content-Security-Policy forbids inline handlers, so
  hostile task arguments and errors stay text.
- Writes (requeue, purge) answer 403 unless --allow-writes, and go through
  the same functions as `nesko dlq requeue/purge`.
"""

import argparse
import base64
import hmac
import http.server
import ipaddress
import json
import os
import re
import secrets
import signal
import socket
import sys
import threading
import time
import urllib.parse
import urllib.request

from .. import _records as records
from . import EXIT_OK, UsageError, queue_list
from . import dlq as dlq_cli
from ._dashboard_page import PAGE, SCRIPT, STYLE

MAX_BODY = 64 * 1024
HISTORY = 100  # samples kept per queue for the backlog and throughput charts
REASONS = ("malformed", "unregistered", "expired", "redelivery_limit", "not_retryable", "max_retries")
# Outcomes of nesko_tasks_total that leave a dead letter (docs/OBSERVABILITY.md).
FAILED_OUTCOMES = ("failed", "dead_lettered", "expired")


def register(add):
    p = add("dashboard", help="serve a web dashboard of queues, dead letters and results",
            description="Serves the views of this command as a web page: queues with live "
                        "throughput and backlog, dead letters with filters and details, result "
                        "lookup, and (with --allow-writes) requeue and purge of dead letters, "
                        "through the same code as `nesko dlq requeue/purge`. Binds to loopback; "
                        "another address needs --token or --basic-auth.")
    p.add_argument("--bind", metavar="HOST:PORT", default="127.0.0.1:8787",
                   help="address to listen on (default 127.0.0.1:8787; port 0: any free port)")
    p.add_argument("--allow-writes", action="store_true",
                   help="enable requeue and purge (read-only otherwise)")
    auth = p.add_mutually_exclusive_group()
    auth.add_argument("--token", metavar="TOKEN",
                      help="require this token (at least 16 characters) to log in or as "
                           "'Authorization: Bearer'; better given as $NESKO_DASHBOARD_TOKEN, "
                           "which the process list does not show")
    auth.add_argument("--basic-auth", metavar="USER:PASS",
                      help="require HTTP basic authentication; better given as "
                           "$NESKO_DASHBOARD_BASIC_AUTH")
    p.add_argument("--metrics-url", metavar="URL",
                   help="a worker's /metrics (http://host:9464/metrics) for task throughput; "
                        "without it throughput is estimated from Redis")
    p.add_argument("--refresh", metavar="SECONDS", type=float, default=3.0,
                   help="seconds between two samples of the queues (default 3)")
    p.add_argument("-Q", "--queues", metavar="QUEUES", type=queue_list, action="append",
                   help="show only these queues (comma-separated, may be repeated); default: "
                        "every queue found in Redis")
    p.set_defaults(run=run)


# -- Options -----------------------------------------------------------------


def parse_bind(text):
    """(host, port) of HOST:PORT, [IPv6]:PORT or :PORT (every interface)."""
    m = re.fullmatch(r"\[([0-9A-Fa-f:.]+)\]:(\d+)|([^:\[\]]*):(\d+)", text)
    if not m:
        raise UsageError("--bind takes HOST:PORT or [IPv6]:PORT, got %r" % text)
    host = m.group(1) if m.group(1) is not None else m.group(3)
    port = int(m.group(2) or m.group(4))
    if port > 65535:
        raise UsageError("--bind: port %d out of range" % port)
    return host, port


def is_loopback(host) -> bool:
    """True when every address `host` stands for is a loopback address; an
    empty host means every interface."""
    if not host:
        return False
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        pass
    try:
        infos = socket.getaddrinfo(host, None)
    except socket.gaierror:
        return False
    return bool(infos) and all(ipaddress.ip_address(i[4][0].split("%")[0]).is_loopback for i in infos)


def resolve_auth(args, environ):
    """("token", TOKEN), ("basic", (USER, PASS)) or None, from the options or
    $NESKO_DASHBOARD_TOKEN / $NESKO_DASHBOARD_BASIC_AUTH."""
    token = args.token if args.token is not None else environ.get("NESKO_DASHBOARD_TOKEN") or None
    basic = args.basic_auth if args.basic_auth is not None else environ.get("NESKO_DASHBOARD_BASIC_AUTH") or None
    if args.token is not None:
        basic = None
    if args.basic_auth is not None:
        token = None
    if token is not None and basic is not None:
        raise UsageError("give one of a token and basic authentication, not both "
                         "(NESKO_DASHBOARD_TOKEN and NESKO_DASHBOARD_BASIC_AUTH are both set)")
    if token is not None:
        if len(token) < 16:
            raise UsageError("the dashboard token must be at least 16 characters long")
        return "token", token
    if basic is not None:
        user, sep, password = basic.partition(":")
        if not sep or not user or not password:
            raise UsageError("basic authentication takes USER:PASS, both non-empty")
        return "basic", (user, password)
    return None


# -- Prometheus text ---------------------------------------------------------

_SAMPLE_RE = re.compile(r"([A-Za-z_:][A-Za-z0-9_:]*)(?:\{(.*)\})?\s+(\S+)")
_LABEL_RE = re.compile(r'\s*([A-Za-z_][A-Za-z0-9_]*)="((?:[^"\\]|\\.)*)"\s*,?')


def tasks_by_queue(text):
    """{queue: {outcome: count}} summed over tasks (and processes) from the
    nesko_tasks_total counters of a Prometheus text exposition."""
    out = {}
    for line in text.splitlines():
        if not line.startswith("nesko_tasks_total"):
            continue
        m = _SAMPLE_RE.fullmatch(line.strip())
        if not m or m.group(1) != "nesko_tasks_total":
            continue
        labels = {k: re.sub(r"\\(.)", lambda e: "\n" if e.group(1) == "n" else e.group(1), v)
                  for k, v in _LABEL_RE.findall(m.group(2) or "")}
        try:
            value = float(m.group(3))
        except ValueError:
            continue
        per = out.setdefault(labels.get("queue", ""), {})
        per[labels.get("outcome", "")] = per.get(labels.get("outcome", ""), 0.0) + value
    return out


def fetch_metrics(url, timeout=2.0):
    with urllib.request.urlopen(url, timeout=timeout) as reply:  # noqa: S310 (scheme checked at start)
        return reply.read(8 * 1024 * 1024).decode("utf-8", "replace")


# -- Sampling ----------------------------------------------------------------


class Sampler:
    """Samples every queue each `interval` seconds on a thread of its own,
    keeping a short history per queue, so that every open page sees the same
    rates and a page that refreshes often costs Redis nothing more."""

    def __init__(self, ctx, queues, metrics_url, interval):
        self.ctx = ctx
        self.queues = queues
        self.metrics_url = metrics_url
        self.interval = interval
        self._lock = threading.Lock()
        self._history = {}   # queue -> [point]
        self._previous = {}  # queue -> raw counters of the last sample
        self._prev_metrics = None
        self._snapshot = {"time_ms": None, "queues": [], "error": None, "source": None}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, name="nesko-dashboard-sampler", daemon=True)

    def start(self):
        self.sample()
        self._thread.start()

    def stop(self):
        self._stop.set()

    def _loop(self):
        while not self._stop.wait(self.interval):
            self.sample()

    def snapshot(self):
        with self._lock:
            return json.loads(json.dumps(self._snapshot))

    def sample(self):
        import redis

        try:
            self._sample()
        except redis.RedisError as e:
            with self._lock:
                self._snapshot["error"] = "Redis at %s: %s" % (
                    self.ctx.shown_url, self.ctx.scrub(e) or type(e).__name__)

    def _sample(self):
        import redis

        client = self.ctx.client
        queues = self.queues or records.discover_queues(client)
        now = self.ctx.now_ms()
        states = [records.queue_status(client, q, now) for q in queues]
        counts, metrics_error = None, None
        if self.metrics_url:
            try:
                counts = tasks_by_queue(fetch_metrics(self.metrics_url))
            except (OSError, ValueError) as e:
                metrics_error = "metrics from %s: %s" % (self.metrics_url, e)
        prev_metrics, self._prev_metrics = self._prev_metrics, (None if counts is None else (now, counts))
        for s in states:
            try:
                added = int(client.xinfo_stream(records.queue_key(s["queue"]))["entries-added"])
            except (redis.RedisError, KeyError, TypeError):
                added = None
            raw = {"t": now, "added": added, "length": s["stream_length"], "dlq": s["dead_letters"]}
            prev = self._previous.get(s["queue"])
            self._previous[s["queue"]] = raw
            rates = {"source": "redis"}
            if prev is not None and now > prev["t"]:
                dt = (now - prev["t"]) / 1000.0
                if added is not None and prev["added"] is not None:
                    enq = max(0, added - prev["added"])
                    rates["enqueued"] = enq / dt
                    # Entries leave the stream when acknowledged (or purged).
                    rates["done"] = max(0, enq - (raw["length"] - prev["length"])) / dt
                rates["dead_lettered"] = max(0, raw["dlq"] - prev["dlq"]) / dt
            if counts is not None and prev_metrics is not None and now > prev_metrics[0]:
                dt = (now - prev_metrics[0]) / 1000.0
                cur, old = counts.get(s["queue"], {}), prev_metrics[1].get(s["queue"], {})

                def rate(outcomes):
                    # A counter that went down was reset (worker restarted).
                    return sum(max(0.0, cur.get(o, 0.0) - old.get(o, 0.0)) for o in outcomes) / dt

                rates = {"source": "metrics", "done": rate(("ok",)), "failed": rate(FAILED_OUTCOMES),
                         "retried": rate(("retried",)), "dead_lettered": rates.get("dead_lettered"),
                         "enqueued": rates.get("enqueued")}
            s["rates"] = rates
            point = {"t": now, "backlog": s["lag"] + s["pending"], "lag": s["lag"],
                     "pending": s["pending"], "delayed": s["delayed"], "dead_letters": s["dead_letters"],
                     "done": rates.get("done"), "failed": rates.get("failed", rates.get("dead_lettered"))}
            history = self._history.setdefault(s["queue"], [])
            history.append(point)
            del history[:-HISTORY]
            s["history"] = list(history)
        for gone in set(self._history) - set(queues):
            self._history.pop(gone, None)
            self._previous.pop(gone, None)
        with self._lock:
            self._snapshot = {"time_ms": now, "queues": states, "error": metrics_error,
                              "source": "metrics" if self.metrics_url else "redis"}


# -- HTTP --------------------------------------------------------------------


class HttpError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def json_text(value) -> bytes:
    # <, > and & escaped: a reply can never be read as markup, even sniffed.
    text = json.dumps(value, ensure_ascii=False, allow_nan=False, default=str)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026").encode("utf-8")


def _letter_summary(dl):
    return {"entry_id": dl.entry_id, "time_ms": dl.time_ms, "reason": dl.reason, "task": dl.task,
            "task_id": dl.task_id, "error": dl.error, "valid_envelope": dl.envelope is not None,
            "malformed": dl.malformed}


class Dashboard:
    """What the request handlers share: the Redis context, the options, the
    per-process secrets, the sampler."""

    def __init__(self, ctx, *, allow_writes, auth, loopback, bind_host, refresh, sampler):
        self.ctx = ctx
        self.allow_writes = allow_writes
        self.auth = auth
        self.loopback = loopback
        self.bind_host = bind_host
        self.refresh = refresh
        self.sampler = sampler
        self.csrf = secrets.token_urlsafe(32)
        # The login form's own token: the page's must not reach a visitor
        # who has not logged in.
        self.login_csrf = secrets.token_urlsafe(32)
        self.session = secrets.token_urlsafe(32)
        self.port = None

    # -- requests checks --

    def host_allowed(self, host_header):
        if not self.loopback:
            return True
        host = (host_header or "").strip().lower()
        m = re.fullmatch(r"\[([0-9a-f:.]+)\](?::\d+)?|([^:]+)(?::\d+)?", host)
        if not m:
            return False
        name = m.group(1) or m.group(2)
        if name == "localhost" or name == self.bind_host.lower():
            return True
        try:
            return ipaddress.ip_address(name).is_loopback
        except ValueError:
            return False

    def authenticated(self, headers):
        if self.auth is None:
            return True
        kind, secret = self.auth
        given = headers.get("Authorization", "")
        if kind == "basic":
            scheme, _, encoded = given.partition(" ")
            if scheme.lower() != "basic":
                return False
            try:
                user, _, password = base64.b64decode(encoded.strip(), validate=True).decode("utf-8").partition(":")
            except (ValueError, UnicodeDecodeError):
                return False
            # Both compared, always: no early exit that times the user name.
            ok_user = hmac.compare_digest(user.encode(), secret[0].encode())
            ok_pass = hmac.compare_digest(password.encode(), secret[1].encode())
            return ok_user and ok_pass
        scheme, _, bearer = given.partition(" ")
        if scheme.lower() == "bearer" and hmac.compare_digest(bearer.strip().encode(), secret.encode()):
            return True
        cookie = _cookie(headers.get("Cookie", ""), "nesko_dashboard")
        return cookie is not None and hmac.compare_digest(cookie.encode(), self.session.encode())

    def token_matches(self, token):
        return (self.auth is not None and self.auth[0] == "token"
                and hmac.compare_digest(token.encode(), self.auth[1].encode()))

    # -- API --

    def api(self, path, body):
        handler = {
            "/api/dlq/list": self.dlq_list,
            "/api/dlq/show": self.dlq_show,
            "/api/result": self.result,
            "/api/dlq/requeue": self.dlq_requeue,
            "/api/dlq/purge": self.dlq_purge,
        }.get(path)
        if handler is None:
            raise HttpError(404, "no such endpoint")
        if path in ("/api/dlq/requeue", "/api/dlq/purge") and not self.allow_writes:
            raise HttpError(403, "read-only dashboard: start it with --allow-writes to requeue or purge")
        return handler(body)

    def status(self):
        snap = self.sampler.snapshot()
        snap.update({"redis": self.ctx.shown_url, "allow_writes": self.allow_writes,
                     "refresh_s": self.refresh})
        return snap

    def dlq_list(self, body):
        queue = _queue(body)
        reason = _opt_text(body, "reason")
        task = _opt_text(body, "task")
        limit = _int(body, "limit", 100, 1, 1000)
        since_ms = None
        if _opt_text(body, "since"):
            try:
                since_ms = dlq_cli.since(body["since"])(self.ctx.now_ms())
            except argparse.ArgumentTypeError as e:
                raise HttpError(400, str(e)) from None
        client = self.ctx.client
        shown, more = [], False
        for dl in records.dead_letters(client, queue, since_ms=since_ms, newest_first=True):
            if (reason and dl.reason != reason) or (task and dl.task != task):
                continue
            if len(shown) == limit:
                more = True
                break
            shown.append(_letter_summary(dl))
        return {"queue": queue, "total": client.xlen(records.dlq_key(queue)), "letters": shown,
                "more": more}

    def dlq_show(self, body):
        queue, entry_id = _queue(body), _entry_id(body.get("entry_id"))
        client = self.ctx.client
        dl = records.dead_letter(client, queue, entry_id)
        if dl is None:
            raise HttpError(404, "no dead letter %s in %s" % (entry_id, records.dlq_key(queue)))
        out = _letter_summary(dl)
        out["queue"] = queue
        out["envelope"] = None if dl.envelope is None else dl.envelope.fields
        out["payload"] = dl.payload_text
        out.update(self._result(dl.task_id) if records.is_task_id(dl.task_id) else
                   {"result": None, "result_ttl_ms": None})
        return out

    def _result(self, task_id):
        client = self.ctx.client
        record = records.read_result(client, task_id)
        ttl = client.pttl(records.result_key(task_id)) if record is not None else None
        return {"result": record, "result_ttl_ms": ttl if ttl is not None and ttl >= 0 else None}

    def result(self, body):
        task_id = body.get("task_id")
        task_id = task_id.strip().lower() if isinstance(task_id, str) else task_id
        if not records.is_task_id(task_id):
            raise HttpError(400, "a task id is 32 hexadecimal characters")
        out = self._result(task_id)
        if out["result"] is None:
            raise HttpError(404, "no result record for task %s (not finished, not stored, or expired)"
                            % task_id)
        out["task_id"] = task_id
        return out

    def _selected(self, body):
        queue = _queue(body)
        ids = body.get("entry_ids")
        if not isinstance(ids, list) or not ids or len(ids) > 1000:
            raise HttpError(400, "entry_ids: a list of 1 to 1000 dead letter entry ids")
        found, missing = dlq_cli.select_by_ids(self.ctx.client, queue, [_entry_id(e) for e in ids])
        found.sort(key=lambda dl: tuple(int(p) for p in dl.entry_id.split("-")))
        return queue, found, missing

    def dlq_requeue(self, body):
        queue, found, missing = self._selected(body)
        outcomes = [{"entry_id": e, "status": "skipped", "why": "no such dead letter"} for e in missing]
        for out in dlq_cli.requeue_letters(self.ctx.client, queue, found, self.ctx.now_ms(),
                                           ignore_expiry=bool(body.get("ignore_expiry")),
                                           drop_idempotency_key=bool(body.get("drop_idempotency_key"))):
            dl = out.pop("letter")
            out.update({"entry_id": dl.entry_id, "task": dl.task, "task_id": dl.task_id})
            outcomes.append(out)
        return {"queue": queue, "outcomes": outcomes,
                "requeued": sum(o["status"] == "requeued" for o in outcomes)}

    def dlq_purge(self, body):
        queue, found, missing = self._selected(body)
        deleted = records.delete_dead_letters(self.ctx.client, queue, [dl.entry_id for dl in found])
        return {"queue": queue, "deleted": deleted, "missing": missing}


def _cookie(header, name):
    for part in header.split(";"):
        k, _, v = part.strip().partition("=")
        if k == name:
            return v
    return None


def _queue(body):
    try:
        return records.check_queue_name(body.get("queue"))
    except ValueError as e:
        raise HttpError(400, str(e)) from None


def _entry_id(value):
    try:
        return records.check_entry_id(value)
    except ValueError as e:
        raise HttpError(400, str(e)) from None


def _opt_text(body, name):
    value = body.get(name)
    if value in (None, ""):
        return None
    if not isinstance(value, str) or len(value) > 500:
        raise HttpError(400, "%s: a string" % name)
    return value


def _int(body, name, default, low, high):
    value = body.get(name, default)
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise HttpError(400, "%s: an integer from %d to %d" % (name, low, high))
    return value


STATIC = {"/static/app.js": ("text/javascript; charset=utf-8", SCRIPT),
          "/static/app.css": ("text/css; charset=utf-8", STYLE)}

LOGIN_PAGE = """<!doctype html><html lang="en"><head><meta charset="utf-8">
<title>nesko dashboard: log in</title><meta name="viewport" content="width=device-width">
<link rel="stylesheet" href="/static/app.css">
</head><body class="login"><h1>nesko dashboard</h1>%s
<form method="post" action="/login"><input type="hidden" name="csrf" value="%s">
<label>Token <input type="password" name="token" autocomplete="current-password" autofocus></label>
<input type="submit" value="Log in"></form></body></html>"""

CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A connection that sends nothing for this long is closed: each holds a
    # thread, and keep-alive would otherwise let idle browsers pile them up.
    timeout = 30
    dash: Dashboard = None  # set on the subclass made for each server

    def version_string(self):
        return "nesko-dashboard"

    def log_message(self, fmt, *args):
        # The request line: method and path only ever carry queue names.
        sys.stderr.write("%s %s\n" % (self.log_date_time_string(), fmt % args))

    def _send(self, status, body, content_type, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header("X-Frame-Options", "DENY")
        self.send_header("Content-Security-Policy", CSP)
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status, value, extra=()):
        self._send(status, json_text(value), "application/json; charset=utf-8", extra)

    def _error(self, status, message):
        # The request body may be unread: this connection cannot go on.
        self.close_connection = True
        extra = ()
        if status == 401 and self.dash.auth and self.dash.auth[0] == "basic":
            extra = (("WWW-Authenticate", 'Basic realm="nesko dashboard", charset="UTF-8"'),)
        if self.path.startswith("/api/"):
            self._json(status, {"error": message}, extra)
        else:
            self._send(status, (message + "\n").encode(), "text/plain; charset=utf-8", extra)

    def _guard(self):
        """Host check and authentication; True when the request may go on."""
        if not self.dash.host_allowed(self.headers.get("Host")):
            self._error(421, "this dashboard answers only to a loopback host name")
            return False
        return True

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        import redis

        if not self._guard():
            return
        path, _, query = self.path.partition("?")
        dash = self.dash
        if path in STATIC:
            # Served to anyone: the login page needs the style, and neither
            # holds anything but code.
            return self._send(200, STATIC[path][1].encode("utf-8"), STATIC[path][0])
        if not dash.authenticated(self.headers):
            if dash.auth[0] == "token" and path == "/":
                return self._login_page(200, "")
            return self._error(401, "authentication required")
        try:
            if path == "/":
                page = PAGE.replace("{{CSRF}}", dash.csrf)
                if not dash.allow_writes:
                    page = re.sub(r"<!--writes-->.*?<!--/writes-->", "", page, flags=re.S)
                return self._send(200, page.encode("utf-8"), "text/html; charset=utf-8")
            if path == "/api/status":
                return self._json(200, dash.status())
            if path.startswith("/api/"):
                return self._error(405, "use POST with a JSON body")
            return self._error(404, "not found")
        except redis.RedisError as e:
            return self._error(503, "Redis at %s: %s" % (dash.ctx.shown_url, dash.ctx.scrub(e)))

    def _login_page(self, status, message):
        import html

        note = "<p>%s</p>" % html.escape(message) if message else ""
        body = (LOGIN_PAGE % (note, html.escape(self.dash.login_csrf))).encode()
        self._send(status, body, "text/html; charset=utf-8")

    def _origin_ok(self):
        origin = self.headers.get("Origin")
        if origin is None:
            return False
        parts = urllib.parse.urlsplit(origin)
        if parts.scheme not in ("http", "https"):
            return False
        if parts.netloc.lower() != (self.headers.get("Host") or "").lower():
            return False
        site = self.headers.get("Sec-Fetch-Site")
        return site in (None, "same-origin")

    def _body(self):
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            raise HttpError(411, "Content-Length required") from None
        if length < 0 or length > MAX_BODY:
            raise HttpError(413, "request body too large")
        return self.rfile.read(length)

    def do_POST(self):
        import redis

        if not self._guard():
            return
        dash = self.dash
        path = self.path.partition("?")[0]
        try:
            raw = self._body()
            if not self._origin_ok():
                raise HttpError(403, "cross-origin request refused (Origin must match Host)")
            if path == "/login":
                return self._login(raw)
            if not dash.authenticated(self.headers):
                raise HttpError(401, "authentication required")
            if not hmac.compare_digest(self.headers.get("X-Nesko-CSRF", "").encode(), dash.csrf.encode()):
                raise HttpError(403, "missing or wrong CSRF token; reload the page")
            if (self.headers.get("Content-Type") or "").split(";")[0].strip() != "application/json":
                raise HttpError(415, "send application/json")
            try:
                body = json.loads(raw or b"{}")
            except ValueError:
                raise HttpError(400, "the body is not JSON") from None
            if not isinstance(body, dict):
                raise HttpError(400, "the body must be a JSON object")
            return self._json(200, dash.api(path, body))
        except HttpError as e:
            return self._error(e.status, str(e))
        except redis.RedisError as e:
            return self._error(503, "Redis at %s: %s" % (dash.ctx.shown_url,
                                                           dash.ctx.scrub(e) or type(e).__name__))

    def _login(self, raw):
        dash = self.dash
        if dash.auth is None or dash.auth[0] != "token":
            raise HttpError(404, "not found")
        form = urllib.parse.parse_qs(raw.decode("utf-8", "replace"))
        if not hmac.compare_digest(form.get("csrf", [""])[0].encode(), dash.login_csrf.encode()):
            return self._login_page(403, "The form expired; try again.")
        if not dash.token_matches(form.get("token", [""])[0]):
            time.sleep(0.5)  # slows guessing
            return self._login_page(401, "Wrong token.")
        cookie = "nesko_dashboard=%s; Path=/; HttpOnly; SameSite=Strict" % dash.session
        if self.headers.get("X-Forwarded-Proto") == "https":
            cookie += "; Secure"
        self.send_response(303)
        self.send_header("Location", "/")
        self.send_header("Set-Cookie", cookie)
        self.send_header("Content-Length", "0")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, handler, family):
        self.address_family = family
        super().__init__(address, handler)


def make_server(dash, host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    handler = type("DashboardHandler", (Handler,), {"dash": dash})
    try:
        server = Server((host, port), handler, family)
    except OSError as e:
        raise UsageError("cannot listen on %s:%d: %s" % (host, port, e.strerror or e)) from None
    dash.port = server.server_address[1]
    return server


def run(ctx, args):
    host, port = parse_bind(args.bind)
    auth = resolve_auth(args, os.environ)
    loopback = is_loopback(host)
    if not loopback and auth is None:
        raise UsageError("refusing to serve on %s, which is not a loopback address, without "
                         "authentication: give --token (or NESKO_DASHBOARD_TOKEN) or --basic-auth "
                         "(or NESKO_DASHBOARD_BASIC_AUTH), or bind 127.0.0.1" % (host or "every interface"))
    if args.metrics_url is not None and urllib.parse.urlsplit(args.metrics_url).scheme not in ("http", "https"):
        raise UsageError("--metrics-url must be an http:// or https:// URL")
    if not 0.2 <= args.refresh <= 3600:
        raise UsageError("--refresh must be between 0.2 and 3600 seconds")
    queues = list(dict.fromkeys(q for group in args.queues for q in group)) if args.queues else None
    ctx.client.ping()  # an unreachable Redis stops the command here, with status 3
    sampler = Sampler(ctx, queues, args.metrics_url, args.refresh)
    dash = Dashboard(ctx, allow_writes=args.allow_writes, auth=auth, loopback=loopback,
                     bind_host=host, refresh=args.refresh, sampler=sampler)
    server = make_server(dash, host or "0.0.0.0", port)
    sampler.start()
    shown_host = "[%s]" % host if ":" in host else (host or "0.0.0.0")
    print("nesko dashboard: serving http://%s:%d/ for %s (%s%s)" % (
        shown_host, dash.port, ctx.shown_url, "writes allowed" if args.allow_writes else "read-only",
        ", %s authentication" % auth[0] if auth else ""), flush=True)

    def stop(signum, frame):
        raise SystemExit(EXIT_OK)

    signal.signal(signal.SIGTERM, stop)
    try:
        server.serve_forever(poll_interval=0.5)
    finally:
        sampler.stop()
        server.server_close()
    return EXIT_OK
