"""Redis Sentinel URLs in the enqueue client: how they are read, refused and
redacted (no server needed), and an application that keeps enqueueing
through a failover of a real Sentinel topology."""

import json
import re
from urllib.parse import quote

import pytest

import nesko
from nesko._url import redact_url, redis_from_url, url_passwords
from support.redis_server import AUTH_MODE

S = 1.0  # the sentinels' connect and reply time-out
PLAIN = {"socket_timeout": S, "socket_connect_timeout": S}


def described(url):
    """What the client built from `url` asks of whom: the sentinels
    (host, port), the master name, the data nodes' connection class and
    keyword arguments, the sentinels' keyword arguments."""
    pool = redis_from_url(url).connection_pool
    manager = pool.sentinel_manager
    data = {k: v for k, v in pool.connection_kwargs.items() if k != "connection_pool"}
    sentinels = [(s.connection_pool.connection_kwargs["host"], s.connection_pool.connection_kwargs["port"])
                 for s in manager.sentinels]
    return {"sentinels": sentinels, "master": pool.service_name, "class": pool.connection_class.__name__,
            "data": data, "to_sentinels": manager.sentinel_kwargs}


@pytest.mark.parametrize("url, sentinels, master, data", [
    # Default port, IPv6 in brackets, the database from the path.
    ("redis+sentinel://h1,h2:26380,[::1]:5000,[fe80::1]/mymaster/2",
     [("h1", 26379), ("h2", 26380), ("::1", 5000), ("fe80::1", 26379)], "mymaster", {"db": 2}),
    ("REDIS+SENTINEL://h1/my%20master/", [("h1", 26379)], "my master", {"db": 0}),
    # User information is for the data nodes, percent-decoded; the query overrides it.
    ("redis+sentinel://bob:p%40ss@h1/m", [("h1", 26379)], "m", {"db": 0, "username": "bob", "password": "p@ss"}),
    ("redis+sentinel://:@h1/m", [("h1", 26379)], "m", {"db": 0, "password": ""}),
    ("redis+sentinel://bob@h1/m", [("h1", 26379)], "m", {"db": 0, "username": "bob"}),
    ("redis+sentinel://bob:x@h1/m?db=4&password=y%2Bz&username=al", [("h1", 26379)], "m",
     {"db": 4, "username": "al", "password": "y+z"}),
    # redis-py's own parameters are read as it reads them; others are ignored.
    ("redis+sentinel://h1/m?socket_timeout=2.5&health_check_interval=7&app_tag=x&retry_on_error=a",
     [("h1", 26379)], "m", {"db": 0, "socket_timeout": 2.5, "health_check_interval": 7}),
    # The ";" form: user information on any part (the first one that has
    # it), the query on any part, a database path.
    ("sentinel://h1:1;sentinel://u:pw@h2:2;sentinel://:other@h3:3/5?master_name=mm",
     [("h1", 1), ("h2", 2), ("h3", 3)], "mm", {"db": 5, "username": "u", "password": "pw"}),
    ("SENTINEL://[::1]:7?master_name=a;sentinel://h2/3", [("::1", 7), ("h2", 26379)], "a", {"db": 3}),
    ("sentinel://h1/3;sentinel://h2/3?master_name=m", [("h1", 26379), ("h2", 26379)], "m", {"db": 3}),
    ("sentinel://:a%3Bb@h1?master_name=m&db=6", [("h1", 26379)], "m", {"db": 6, "password": "a;b"}),
    # The query names the master in either form.
    ("redis+sentinel://h1/m?master_name=other", [("h1", 26379)], "other", {"db": 0}),
])
def test_sentinel_urls_are_read(url, sentinels, master, data):
    got = described(url)
    assert (got["sentinels"], got["master"], got["class"]) == (sentinels, master, "SentinelManagedConnection")
    assert got["data"] == data
    assert got["to_sentinels"] == PLAIN


@pytest.mark.parametrize("query, sentinel_extra", [
    ("sentinel_password=s%2Fp&sentinel_username=mon", {"password": "s/p", "username": "mon"}),
    ("sentinel_password=", {"password": ""}),
])
def test_sentinel_credentials_go_to_the_sentinels_only(query, sentinel_extra):
    got = described("redis+sentinel://u:pw@h1/m?" + query)
    assert got["to_sentinels"] == {**PLAIN, **sentinel_extra}
    assert got["data"] == {"db": 0, "username": "u", "password": "pw"}


VERIFY = {"ssl_cert_reqs": "required", "ssl_check_hostname": True}
NO_VERIFY = {"ssl_cert_reqs": "none", "ssl_check_hostname": False}
FILES = {"ssl_ca_certs": "/k/ca+1.pem", "ssl_certfile": "/k/c.pem", "ssl_keyfile": "/k/c.key"}


@pytest.mark.parametrize("url, data_class, data_tls, sentinel_tls", [
    ("rediss+sentinel://h1/m", "SentinelManagedSSLConnection", {}, None),
    ("rediss+sentinel://h1/m?tls_verify=no", "SentinelManagedSSLConnection", NO_VERIFY, None),
    ("rediss+sentinel://h1/m?tls_ca_file=%2Fk%2Fca+1.pem&tls_cert_file=/k/c.pem&tls_key_file=/k/c.key",
     "SentinelManagedSSLConnection", {**FILES, **VERIFY}, None),
    # TLS to the sentinels alone, or to both; the files serve both.
    ("redis+sentinel://h1/m?sentinel_tls=true&tls_ca_file=%2Fk%2Fca+1.pem", "SentinelManagedConnection", {},
     {"ssl_ca_certs": "/k/ca+1.pem", **VERIFY}),
    ("rediss+sentinel://h1/m?sentinel_tls=1&tls_verify=false", "SentinelManagedSSLConnection", NO_VERIFY,
     NO_VERIFY),
    ("rediss+sentinel://h1/m?sentinel_tls=false", "SentinelManagedSSLConnection", {}, None),
])
def test_tls_to_the_data_nodes_and_to_the_sentinels(url, data_class, data_tls, sentinel_tls):
    got = described(url)
    assert got["class"] == data_class
    assert got["data"] == {"db": 0, **data_tls}
    want = {**PLAIN} if sentinel_tls is None else {**PLAIN, "ssl": True, **sentinel_tls}
    assert got["to_sentinels"] == want
    # The sentinels' clients really are TLS ones when asked to be.
    kind = {s.connection_pool.connection_class.__name__
            for s in redis_from_url(url).connection_pool.sentinel_manager.sentinels}
    assert kind == {"SSLConnection" if sentinel_tls is not None else "Connection"}


AFTER = 'has an "@" after a "/", "?" or "#"'


@pytest.mark.parametrize("url, message", [
    ("redis+sentinel://:hunter2@/mymaster", "names no sentinel"),
    ("redis+sentinel:///mymaster?password=hunter2", "names no sentinel"),
    ("sentinel://:hunter2@?master_name=m", "names no sentinel"),
    ("redis+sentinel://:hunter2@h1,h2", "names no master name"),
    ("redis+sentinel://:hunter2@h1/", "names no master name"),
    ("redis+sentinel://h1/?master_name=", "names no master name"),
    ("sentinel://:hunter2@h1;sentinel://h2", "names no master name"),
    ("redis+sentinel://:hunter2@h1:0/m", "invalid sentinel address"),
    ("redis+sentinel://:hunter2@h1:65536/m", "invalid sentinel address"),
    ("redis+sentinel://:hunter2@h1:/m", "invalid sentinel address"),
    ("redis+sentinel://h1,,h2/m?password=hunter2", "invalid sentinel address"),
    ("redis+sentinel://::1/m", "invalid sentinel address"),
    ("redis+sentinel://[::1/m", "invalid sentinel address"),
    ("redis+sentinel://[::1]x/m", "invalid sentinel address"),
    # A password with an unencoded "/", "?", "#" or ";": nothing of it may show.
    ("redis+sentinel://:hun/ter2@h1/m", AFTER),
    ("redis+sentinel://u:1/hunter2@h1/0", AFTER),
    ("redis+sentinel://u:1?hunter2@h1/0", AFTER),
    ("redis+sentinel://h1/m?sentinel_password=hunter2@x", AFTER),
    ("sentinel://h1;sentinel://u:hunter2:x/y@h2?master_name=m", AFTER),
    ("sentinel://h1;sentinel://u:hunter2#x@h2?master_name=m", AFTER),
    ("sentinel://:hun;ter2@h1?master_name=m", 'every ";" separated part of a sentinel:// URL must start'),
    ("sentinel://h1?master_name=m;hunter2", 'every ";" separated part of a sentinel:// URL must start'),
    ("redis+sentinel://:hunter2@h1/m/x", "path must be /MASTER_NAME or /MASTER_NAME/DB"),
    ("redis+sentinel://:hunter2@h1/m/1/2", "path must be /MASTER_NAME or /MASTER_NAME/DB"),
    ("sentinel://:hunter2@h1/mymaster", "can only be a database number"),
    ("sentinel://h1/1;sentinel://:hunter2@h2/2?master_name=m", "names two different databases"),
    ("redis+sentinel://:hunter2@h1/m/1?db=1", "database given both in the path and as the db parameter"),
    ("sentinel://:hunter2@h1/1?master_name=m&db=1", "database given both in the path and as the db parameter"),
    ("rediss+sentinel://:hunter2@h1/m?tls_cert_file=/c.pem", "tls_cert_file and tls_key_file go together"),
    ("redis+sentinel://:hunter2@h1/m?db=x", "invalid value for db"),
    ("redis+sentinel://:hunter2@h1/m?socket_timeout=soon", "invalid value for socket_timeout"),
    ("redis+sentinel://:hunter2@h1/m?sentinel_tls=on", "invalid value 'on' for sentinel_tls"),
    ("rediss+sentinel://:hunter2@h1/m?tls_verify=False", "invalid value 'False' for tls_verify"),
    ("redis+sentinel://:hunter2@h1/m?tls_ca_file=/k/ca.pem", "need a rediss+sentinel:// URL or sentinel_tls=true"),
    ("sentinel://:hunter2@h1?master_name=m&tls_verify=no", "need a rediss+sentinel:// URL or sentinel_tls=true"),
])
def test_refused_sentinel_urls_say_why_and_show_no_password(url, message):
    with pytest.raises(ValueError) as info:
        redis_from_url(url)
    text = str(info.value)
    assert message in text
    for piece in ("hunter2", "hun", "ter2"):
        assert piece not in text


@pytest.mark.parametrize("url, want", [
    ("redis+sentinel://u:pw@h1:26379,h2:26380/mymaster/2", "redis+sentinel://***@h1:26379,h2:26380/mymaster/2"),
    ("rediss+sentinel://:pw@[::1]:5000,[::1]/m?sentinel_password=sp&sentinel_username=su&tls_verify=false",
     "rediss+sentinel://***@[::1]:5000,[::1]/m?sentinel_password=***&sentinel_username=***&tls_verify=false"),
    ("redis+sentinel://h1/m?password=a&username=b&db=1", "redis+sentinel://h1/m?password=***&username=***&db=1"),
    ("redis+sentinel://h1,h2/m#x", "redis+sentinel://h1,h2/m#x"),
    ("sentinel://u:pw@h1:26379;sentinel://:pw2@h2:26379/1?master_name=m&sentinel_password=sp",
     "sentinel://***@h1:26379;sentinel://***@h2:26379/1?master_name=m&sentinel_password=***"),
    ("sentinel://h1;sentinel://h2?master_name=m", "sentinel://h1;sentinel://h2?master_name=m"),
    # A URL that does not parse (a password holding "/", "?", "#" or ";",
    # no master name, ...): masked as a whole up to its last "@".
    ("redis+sentinel://:pa/ss@h1,h2/m/0", "redis+sentinel://***@h1,h2/m/0"),
    ("redis+sentinel://u:1/m@h1/m", "redis+sentinel://***@h1/m"),
    ("redis+sentinel://h1,h2/m#x@y", "redis+sentinel://***@y"),
    ("sentinel://h1:1;sentinel://:p?w@h2?master_name=m", "sentinel://***@h2?master_name=m"),
    ("sentinel://:x;sentinel://y@h:1?master_name=m", "sentinel://***@h:1?master_name=m"),
    ("sentinel://s1;sentinel://:pw2@s2", "sentinel://***@s2"),
    ("sentinel://:p;w@s1?master_name=m", "sentinel://***@s1?master_name=m"),
    # Broken for another reason with an "@" in a credential: all of it masked.
    ("redis+sentinel://h1:99999/m?sentinel_password=a@b", "redis+sentinel://***"),
    # Other URLs mask the sentinel credentials too.
    ("redis://h/0?sentinel_password=x&sentinel_username=y", "redis://h/0?sentinel_password=***&sentinel_username=***"),
])
def test_sentinel_urls_are_redacted(url, want):
    assert redact_url(url) == want


HOSTILE = ["S3cr" + c + "XyZ9" for c in "@/?#;,:%&"] + ["S3cr;sentinel://XyZ9", "S3cr/h1/m?password=XyZ9",
                                                        "S3cr,h:1@XyZ9", "S3cr%2FXyZ9"]
PLACES = {
    "comma form, user information": lambda p: "redis+sentinel://u:%s@h1:1,h2/m/0?db=1" % p,
    "comma form, no user": lambda p: "rediss+sentinel://:%s@[::1]:1/m" % p,
    "first part": lambda p: "sentinel://:%s@h1:1;sentinel://h2:2?master_name=m" % p,
    "middle part": lambda p: "sentinel://h1:1;sentinel://u:%s@h2:2/3;sentinel://h3?master_name=m" % p,
    "sentinel_password": lambda p: "redis+sentinel://h1/m?sentinel_password=%s&x=1" % quote(p, safe=""),
    "both passwords": lambda p: "sentinel://h1;sentinel://h2?master_name=m&sentinel_password=%s&password=%s"
                                % (quote(p, safe=""), quote(p, safe="")),
}


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("password", HOSTILE)
def test_no_piece_of_a_hostile_password_survives_redaction(place, password):
    url = PLACES[place](password)
    shown = redact_url(url)
    assert "S3cr" not in shown and "XyZ9" not in shown, shown
    # What the command scrubs from error texts covers all of the password.
    scrubbed = url
    for secret in url_passwords(url):
        scrubbed = scrubbed.replace(secret, "***")
    assert "S3cr" not in scrubbed and "XyZ9" not in scrubbed, scrubbed


@pytest.mark.parametrize("url, want", [
    ("redis+sentinel://u:pw@h1,h2/m?sentinel_password=s%2Fp&password=q",
     ["s%2Fp", "pw", "s/p", "q"]),
    ("sentinel://:a@h1;sentinel://:b@h2?master_name=m&sentinel_password=c", ["a", "b", "c"]),
    ("redis://h/0?sentinel_password=x", ["x"]),
])
def test_url_passwords_include_the_sentinel_passwords(url, want):
    assert sorted(url_passwords(url)) == sorted(want)


# -- Against a real Sentinel topology ----------------------------------------


def stream_ids(client, queue="default"):
    return [json.loads(fields[b"e"])["id"] for _, fields in client.xrange("nesko:q:" + queue)]


def test_the_application_follows_a_failover_and_a_killed_primary(sentinel_topology):
    topo = sentinel_topology
    url = topo.url(extra="sentinel_password=" + quote(topo.sentinel_password, safe=""))
    topo.client().flushall()
    app = nesko.Nesko(redis_url=url)
    first = app.send_task("mail.send", ["a@b"]).id
    old = topo.primary()
    assert stream_ids(topo.client(old[1])) == [first]

    new = topo.failover()
    assert new != old
    second = app.send_task("mail.send", ["c@d"]).id
    assert stream_ids(topo.client(new[1])) == [first, second]

    # Replication is asynchronous: the second entry must be on the replica
    # before its primary dies, or the promoted node never had it.
    assert topo.client(new[1]).execute_command("WAIT", 1, 5000) == 1

    # The primary dies and a sentinel is down: the same client finds the
    # promoted replica through the sentinels still running.
    topo.stop_sentinel(0)
    promoted = topo.kill_primary()
    assert promoted == old
    third = app.send_task("mail.send", ["e@f"]).id
    assert stream_ids(topo.client(promoted[1])) == [first, second, third]
    # The killed node comes back as a replica of the promoted one, with its data.
    topo.restart_node(new[1])
    assert topo.role(new[1])[:2] == ("slave", promoted[1])
    assert stream_ids(topo.client(new[1])) == [first, second, third]


@pytest.mark.parametrize("given, refusal", [
    # Every sentinel refuses the client: none of them names a primary.
    (None, "No master found for 'mymaster'"),
    ("wrong", "WRONGPASS"),
    ("right", None),
])
def test_the_sentinel_password_goes_to_the_sentinels(sentinel_topology, given, refusal):
    import redis

    topo = sentinel_topology
    extra = "" if given is None else "sentinel_password=" + quote(
        topo.sentinel_password if given == "right" else given, safe="")
    client = redis_from_url(topo.url(extra=extra))
    if refusal is None:
        assert client.ping() is True
    else:
        with pytest.raises(redis.RedisError, match=re.escape(refusal)):
            client.ping()


@pytest.mark.skipif(not AUTH_MODE, reason="the data nodes want no password")
def test_the_user_information_goes_to_the_data_nodes(sentinel_topology):
    import redis

    topo = sentinel_topology
    query = "sentinel_password=" + quote(topo.sentinel_password, safe="")
    bare = topo.url(extra=query).replace(topo.userinfo, "")
    with pytest.raises(redis.AuthenticationError):
        redis_from_url(bare).ping()
    assert redis_from_url(topo.url(db=3, extra=query)).set("k", "v")
    assert topo.client(db=3).get("k") == b"v"
