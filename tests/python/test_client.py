"""Enqueue client and result handles against a real redis-server."""

import datetime as dt
import json
import re
import threading
import time

import pytest

import nesko
from nesko import DuplicateTask, ResultTimeout, TaskError


def redis_ms(client):
    seconds, micros = client.time()
    return seconds * 1000 + micros // 1000


@pytest.fixture
def app(redis_client):
    app = nesko.Nesko(default_queue="main")
    app.redis = redis_client

    @app.task(
        name="mail.send", queue="mail", max_retries=5, timeout_ms=1500,
        soft_timeout_ms=1000, backoff_base_ms=10, backoff_factor=3,
        backoff_max_ms=999, jitter=False, store_result=False,
    )
    def send(to, subject=None):
        return to

    @app.task(name="plain")
    def plain(*args, **kwargs):
        return args

    return app


def stream_texts(client, queue):
    return [fields[b"e"].decode() for _, fields in client.xrange("nesko:q:" + queue)]


def delayed(client, queue):
    return [(m.decode(), s) for m, s in client.zrange("nesko:delayed:" + queue, 0, -1, withscores=True)]


def test_envelope_text_in_member_order(app, redis_client):
    before = redis_ms(redis_client)
    handle = app._tasks["mail.send"].delay("bob@example.com", subject="héllo ✓")
    after = redis_ms(redis_client)

    (text,) = stream_texts(redis_client, "mail")
    env = json.loads(text)
    assert re.fullmatch(r"[0-9a-f]{32}", env["id"]) and handle.id == env["id"]
    assert before - 5 <= env["enqueued_at"] <= after + 5
    assert text == (
        '{"v":1,"id":"%s","task":"mail.send","args":["bob@example.com"],'
        '"kwargs":{"subject":"héllo ✓"},"queue":"mail","kind":"io","retries":0,'
        '"max_retries":5,"backoff_base_ms":10,"backoff_factor":3.0,"backoff_max_ms":999,'
        '"jitter":false,"timeout_ms":1500,"soft_timeout_ms":1000,"idempotency_key":null,'
        '"store_result":false,"enqueued_at":%d,"not_before":null,"expires_at":null}'
        % (env["id"], env["enqueued_at"])
    )


def test_unknown_task_name_gets_worker_defaults(app, redis_client):
    app.send_task("elsewhere.task", args=[1], kwargs={"a": [1.5, None]}, idempotency_key="k-1")
    (text,) = stream_texts(redis_client, "main")
    env = json.loads(text)
    assert text == (
        '{"v":1,"id":"%s","task":"elsewhere.task","args":[1],"kwargs":{"a":[1.5,null]},'
        '"queue":"main","kind":"io","retries":0,"max_retries":3,"backoff_base_ms":500,'
        '"backoff_factor":2.0,"backoff_max_ms":60000,"jitter":true,"timeout_ms":300000,'
        '"soft_timeout_ms":null,"idempotency_key":"k-1","store_result":true,'
        '"enqueued_at":%d,"not_before":null,"expires_at":null}' % (env["id"], env["enqueued_at"])
    )


@pytest.mark.parametrize(
    "task, queue, stream",
    [("mail.send", None, "mail"), ("plain", None, "main"), ("mail.send", "urgent", "urgent")],
)
def test_queue_choice(app, redis_client, task, queue, stream):
    app.send_task(task, queue=queue)
    assert len(stream_texts(redis_client, stream)) == 1
    assert json.loads(stream_texts(redis_client, stream)[0])["queue"] == stream


@pytest.mark.parametrize(
    "countdown, expected_delay_ms",
    [(5, 5000), (0.25, 250), (dt.timedelta(minutes=2), 120000), (-3, 0)],
)
def test_countdown_goes_to_the_delayed_set(app, redis_client, countdown, expected_delay_ms):
    before = redis_ms(redis_client)
    app._tasks["plain"].apply_async(args=[1], countdown=countdown)
    after = redis_ms(redis_client)

    assert stream_texts(redis_client, "main") == []
    ((member, score),) = delayed(redis_client, "main")
    env = json.loads(member)
    assert score == env["enqueued_at"] + expected_delay_ms
    assert env["not_before"] == score
    assert before - 5 <= env["enqueued_at"] <= after + 5


def test_eta_is_the_score(app, redis_client):
    eta = dt.datetime(2031, 5, 4, 3, 2, 1, 500000, tzinfo=dt.timezone.utc)
    app.send_task("plain", eta=eta)
    app.send_task("plain", eta=1_900_000_000.25)
    scores = sorted(score for _, score in delayed(redis_client, "main"))
    assert scores == [1_900_000_000_250, int(eta.timestamp() * 1000)]


@pytest.mark.parametrize(
    "expires, offset_ms",
    [(30, 30000), (dt.timedelta(seconds=1.5), 1500)],
)
def test_relative_expiry(app, redis_client, expires, offset_ms):
    app.send_task("plain", expires=expires)
    env = json.loads(stream_texts(redis_client, "main")[0])
    assert env["expires_at"] == env["enqueued_at"] + offset_ms


def test_absolute_expiry(app, redis_client):
    at = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)
    app.send_task("plain", expires=at)
    assert json.loads(stream_texts(redis_client, "main")[0])["expires_at"] == 1893456000000


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda app: app.send_task("plain", countdown=1, eta=2), ValueError),
        (lambda app: app.send_task("plain", args=[float("nan")]), ValueError),
        (lambda app: app.send_task("plain", args=[{1, 2}]), TypeError),
        (lambda app: app.send_task("plain", queue="bad queue"), ValueError),
        (lambda app: app._tasks["plain"].apply_async(queue=""), ValueError),
        (lambda app: app.send_task("plain", args="abc"), TypeError),
        (lambda app: app.send_task("plain", idempotency_key=5), TypeError),
    ],
)
def test_bad_sends_write_nothing(app, redis_client, call, error):
    with pytest.raises(error):
        call(app)
    assert redis_client.keys("nesko:*") == []


def test_send_many_is_one_transaction(app, redis_client):
    redis_client.config_resetstat()
    plain = app._tasks["plain"]
    handles = app.send_many(
        [plain.s(1), plain.s(2), app._tasks["mail.send"].s("x"), plain.s(3).set(countdown=5),
         app.signature("plain", [4], eta=1_900_000_000)]
    )
    stats = redis_client.info("commandstats")
    assert stats["cmdstat_multi"]["calls"] == 1
    assert stats["cmdstat_exec"]["calls"] == 1
    assert stats["cmdstat_xadd"]["calls"] == 3
    assert stats["cmdstat_zadd"]["calls"] == 2

    ids = [h.id for h in handles]
    assert len(set(ids)) == 5
    main = [json.loads(t) for t in stream_texts(redis_client, "main")]
    assert [e["id"] for e in main] == ids[:2] and [e["args"] for e in main] == [[1], [2]]
    assert json.loads(stream_texts(redis_client, "mail")[0])["id"] == ids[2]
    assert sorted(json.loads(m)["id"] for m, _ in delayed(redis_client, "main")) == sorted(ids[3:])


def test_send_many_checks_everything_before_writing(app, redis_client):
    plain = app._tasks["plain"]
    with pytest.raises(ValueError):
        app.send_many([plain.s(1), plain.s(2).set(queue="no/slash")])
    assert redis_client.keys("nesko:*") == []


def put_result(client, task_id, record, delay=0.0):
    def write():
        time.sleep(delay)
        client.set("nesko:result:" + task_id, record)

    if delay:
        threading.Thread(target=write).start()
    else:
        write()


TID = "0123456789abcdef0123456789abcdef"


def test_get_returns_the_stored_value_once_it_appears(app, redis_client):
    put_result(
        redis_client, TID,
        '{"status":"success","result":{"a":[1,2.5,null]},"error":null,"finished_at":1}',
        delay=0.15,
    )
    assert app.AsyncResult(TID).get(timeout=10) == {"a": [1, 2.5, None]}


@pytest.mark.parametrize(
    "record, status, fields",
    [
        (
            '{"status":"failure","result":null,"error":{"type":"ValueError","message":"bad",'
            '"traceback":"Traceback ...","origin":"task"},"finished_at":1}',
            "failure",
            ("ValueError", "bad", "Traceback ...", "task"),
        ),
        (
            '{"status":"failure","result":null,"error":{"type":"WorkerLost","message":"gone",'
            '"traceback":""},"finished_at":1}',
            "failure",
            ("WorkerLost", "gone", "", ""),
        ),
        (
            '{"error":{"message":"task expired at 5","origin":"worker","traceback":"",'
            '"type":"Expired"},"finished_at":7,"result":null,"status":"expired"}',
            "expired",
            ("Expired", "task expired at 5", "", "worker"),
        ),
    ],
)
def test_get_raises_task_error_with_the_stored_fields(app, redis_client, record, status, fields):
    put_result(redis_client, TID, record)
    with pytest.raises(TaskError) as info:
        app.AsyncResult(TID).get(timeout=5)
    err = info.value
    assert (err.type, err.message, err.traceback, err.origin) == fields
    assert err.status == status and err.task_id == TID
    assert str(err) == "%s: %s" % fields[:2]


def test_get_on_a_duplicate_points_at_the_claimant(app, redis_client):
    claimant = "f" * 32
    put_result(
        redis_client, TID,
        '{"claimant_id":"%s","error":null,"finished_at":3,"result":null,"status":"duplicate"}' % claimant,
    )
    put_result(redis_client, claimant, '{"status":"success","result":42,"error":null,"finished_at":2}')
    with pytest.raises(DuplicateTask) as info:
        app.AsyncResult(TID).get(timeout=5)
    assert info.value.claimant_id == claimant
    assert info.value.claimant().get(timeout=5) == 42


def test_get_times_out_without_a_record(app):
    handle = app.send_task("plain")
    with pytest.raises(ResultTimeout):
        handle.get(timeout=0.05)
    assert not handle.ready()



def test_the_workers_tls_parameters_configure_the_client():
    app = nesko.Nesko(redis_url="rediss://127.0.0.1:6390/2?tls_ca_file=%2Fk%2Fca+1.pem"
                                "&tls_cert_file=/k/c.pem&tls_key_file=/k/c.key"
                                "&tls_verify=no&health_check_interval=5&password=a%20b")
    pool = app.redis.connection_pool
    assert pool.connection_class.__name__ == "SSLConnection"
    kw = pool.connection_kwargs
    assert (kw["ssl_ca_certs"], kw["ssl_certfile"], kw["ssl_keyfile"]) == (
        "/k/ca+1.pem", "/k/c.pem", "/k/c.key")
    assert kw["ssl_cert_reqs"] == "none" and kw["ssl_check_hostname"] is False
    assert kw["db"] == 2 and kw["health_check_interval"] == 5 and kw["password"] == "a b"
    assert not any(k.startswith("tls_") for k in kw)
    # Verifying, as by default, includes the host name.
    kw = nesko.Nesko(redis_url="rediss://h?tls_ca_file=/k/ca.pem").redis.connection_pool.connection_kwargs
    assert kw["ssl_cert_reqs"] == "required" and kw["ssl_check_hostname"] is True
    for url, error in [("redis://h?tls_ca_file=/k/ca.pem", "need a rediss:// URL"),
                       ("rediss://h?tls_verify=False", "invalid value 'False' for tls_verify")]:
        with pytest.raises(ValueError, match=re.escape(error)):
            nesko.Nesko(redis_url=url).redis
    # A URL without them reaches redis-py as it is.
    plain = nesko.Nesko(redis_url="rediss://h:1/3?ssl_cert_reqs=none").redis.connection_pool
    assert plain.connection_kwargs["ssl_cert_reqs"] == "none" and plain.connection_kwargs["db"] == 3
