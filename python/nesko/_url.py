"""The enqueue client's Redis connection from the URL the worker reads.

The worker knows TLS query parameters of its own (tls_ca_file, tls_verify,
tls_cert_file, tls_key_file); redis-py calls them differently and refuses
names it does not know. They are translated here, read as the worker reads
them, so one URL serves the application and its workers. URLs are shown
redacted as the worker redacts them in its log lines.

Two more forms name Redis Sentinel instead of the server:
"redis+sentinel://[user[:password]@]host[:port],host[:port]/MASTER[/DB][?params]"
("rediss+sentinel://" for TLS to the data nodes), and sentinel://-parts joined
by ";" ("sentinel://h1:26379;sentinel://h2:26379?master_name=mymaster"). The
client asks the sentinels for the current primary on every new connection
(redis-py's Sentinel), so it follows a failover."""
import re
from urllib.parse import unquote, urlsplit, urlunsplit

_TLS_FILES = {
    "tls_ca_file": "ssl_ca_certs",
    "tls_cert_file": "ssl_certfile",
    "tls_key_file": "ssl_keyfile",
}
_TRUE, _FALSE = ("true", "1", "yes"), ("false", "0", "no")


def redis_from_url(url):
    import redis

    if _sentinel_kind(url):
        return _sentinel_client(url)
    # The worker reads "redis+unix://" as "unix://"; redis-py knows only the latter.
    scheme, sep, rest = url.partition("://")
    if sep and scheme.lower() == "redis+unix":
        url = "unix://" + rest
    parts = urlsplit(url)
    kept, options, verify, ours = [], {}, True, False
    for item in parts.query.split("&") if parts.query else []:
        name, _, raw = item.partition("=")
        if name in _TLS_FILES or name == "tls_verify":
            ours = True
        if name in _TLS_FILES:
            # Percent-decoded only: a "+" in a path stays a "+", as for the worker.
            options[_TLS_FILES[name]] = unquote(raw)
        elif name == "tls_verify":
            value = unquote(raw)
            if value not in _TRUE + _FALSE:
                raise ValueError("invalid value %r for tls_verify (expected true or false)" % value)
            verify = value in _TRUE
        else:
            kept.append(item)  # as written: redis-py decodes it
    if not ours:
        return redis.Redis.from_url(url)
    if parts.scheme != "rediss":
        raise ValueError("tls_ca_file, tls_verify, tls_cert_file and tls_key_file need a "
                         "rediss:// URL")
    if verify:
        # The worker checks the host name whenever it verifies the server.
        options["ssl_cert_reqs"] = "required"
        options["ssl_check_hostname"] = True
    else:
        options["ssl_cert_reqs"] = "none"
        options["ssl_check_hostname"] = False
    return redis.Redis.from_url(urlunsplit(parts._replace(query="&".join(kept))), **options)


# -- Redis Sentinel ------------------------------------------------------------

_SENTINEL_PORT = 26379
# The sentinels answer at once or not at all: a short time-out lets the
# client move on to the next one when one of them is down or unreachable.
_SENTINEL_TIMEOUT_S = 1.0
# Query parameters that hold credentials: masked by redact_url.
_SECRET_PARAMS = ("password", "username", "sentinel_password", "sentinel_username")
_PASSWORD_PARAMS = ("password", "sentinel_password")
_SECRET_PARAM_IN = re.compile(r"[?&](?:sentinel_)?(?:password|username)=")


def _sentinel_kind(url):
    """"hosts" (redis+sentinel:// and rediss+sentinel://), "parts"
    (sentinel://...;sentinel://...) or None for every other URL."""
    scheme = url.partition("://")[0].lower() if "://" in url else ""
    if scheme in ("redis+sentinel", "rediss+sentinel"):
        return "hosts"
    if scheme == "sentinel":
        return "parts"
    return None


def _address(text):
    """(host, port) of "host[:port]" or "[v6]:port"; None when it is not one."""
    if text.startswith("["):
        host, close, after = text[1:].partition("]")
        if not close or not host or (after and not after.startswith(":")):
            return None
        port = after[1:] if after else None
    else:
        if text.count(":") > 1:
            return None
        host, colon, port = text.partition(":")
        port = port if colon else None
        if not host or any(c in host for c in "@/?#[]"):
            return None
    if port is None:
        return host, _SENTINEL_PORT
    if not (port.isdigit() and 0 < int(port) < 65536):
        return None
    return host, int(port)


def _query_items(query):
    for item in query.split("&") if query else []:
        if item:
            name, _, raw = item.partition("=")
            yield name, unquote(raw)


def _userinfo(authority):
    """(user, password) of the user information before the last "@";
    None for what is not given (a password may be empty)."""
    if "@" not in authority:
        return None, None
    info = authority[:authority.rfind("@")]
    user, colon, password = info.partition(":")
    return unquote(user) or None, unquote(password) if colon else None


def _flag(name, value):
    if value not in _TRUE + _FALSE:
        raise ValueError("invalid value %r for %s (expected true or false)" % (value, name))
    return value in _TRUE


def _parse_sentinel(url):
    """What a sentinel URL names: a dict of sentinels [(host, port)],
    master, db, username, password, tls (to the data nodes) and params
    (the query, decoded, the last of a repeated name winning). Error
    messages quote nothing of the URL: a password may be anywhere in a URL
    that cannot be read."""
    kind = _sentinel_kind(url)
    scheme = url.partition("://")[0].lower()
    sentinels, user, password, path_db, master, params = [], None, None, None, None, {}
    parts = url.split(";") if kind == "parts" else [url]
    for part in parts:
        # As the worker reads them: every part of the ";" form is a
        # sentinel:// URL, and an "@" after a "/", "?" or "#" is what a
        # password with one of those unencoded leaves behind.
        if kind == "parts" and not part.lower().startswith("sentinel://"):
            raise ValueError('every ";" separated part of a sentinel:// URL must start with sentinel://')
        body = part.partition("://")[2]
        if "@" in body and any(c in body[:body.rfind("@")] for c in "/?#"):
            raise ValueError('redis sentinel url has an "@" after a "/", "?" or "#" (percent-encode '
                             'them, and "@", in a password)')
    if kind == "hosts":
        _, authority, tail = _split(url)
        path, _, query = tail.partition("#")[0].partition("?")
        user, password = _userinfo(authority)
        hosts = authority[authority.rfind("@") + 1:]
        entries = hosts.split(",") if hosts else []
        segments = path[1:].split("/") if path else []
        if len(segments) > 2 or (len(segments) == 2 and segments[1] and not segments[1].isdigit()):
            raise ValueError("redis sentinel url path must be /MASTER_NAME or /MASTER_NAME/DB")
        if segments:
            master = unquote(segments[0])
        if len(segments) == 2 and segments[1]:
            path_db = int(segments[1])
        params.update(_query_items(query))
    else:
        entries = []
        for part in parts:
            _, authority, tail = _split(part)
            path, _, query = tail.partition("#")[0].partition("?")
            if user is None and password is None:
                user, password = _userinfo(authority)
            host = authority[authority.rfind("@") + 1:]
            if host:
                entries.append(host)
            if path not in ("", "/"):
                if not path[1:].isdigit():
                    raise ValueError("the path of a sentinel:// part can only be a database number "
                                     "(name the master with master_name=)")
                if path_db is not None and path_db != int(path[1:]):
                    raise ValueError("redis sentinel url names two different databases")
                path_db = int(path[1:])
            params.update(_query_items(query))
    if not entries:
        raise ValueError("redis sentinel url names no sentinel")
    for entry in entries:
        address = _address(entry)
        if address is None:
            raise ValueError("redis sentinel url has an invalid sentinel address "
                             "(expected host[:port] or [v6 address][:port])")
        sentinels.append(address)
    if kind == "parts" or master:
        master = params.get("master_name", master)
    if not master:
        raise ValueError("redis sentinel url names no master name")
    db = path_db or 0
    if "db" in params:
        if path_db is not None:
            raise ValueError("database given both in the path and as the db parameter")
        if not params["db"].isdigit():
            raise ValueError("invalid value for db in the redis sentinel url (expected a number)")
        db = int(params["db"])
    if ("tls_cert_file" in params) != ("tls_key_file" in params):
        raise ValueError("tls_cert_file and tls_key_file go together")
    return {
        "sentinels": sentinels, "master": master, "db": db,
        "username": params.get("username", user), "password": params.get("password", password),
        "tls": scheme == "rediss+sentinel", "params": params,
    }


def _sentinel_client(url):
    """A redis.Redis for the primary the sentinels name, asking them again
    whenever it opens a connection (and after a READONLY reply)."""
    import redis
    from redis.connection import URL_QUERY_ARGUMENT_PARSERS, Connection, SSLConnection
    from redis.sentinel import Sentinel, SentinelManagedConnection, SentinelManagedSSLConnection

    found = _parse_sentinel(url)
    params = found["params"]
    sentinel_tls = _flag("sentinel_tls", params["sentinel_tls"]) if "sentinel_tls" in params else False
    tls_options = {_TLS_FILES[name]: value for name, value in params.items() if name in _TLS_FILES}
    if tls_options or "tls_verify" in params:
        if not (found["tls"] or sentinel_tls):
            raise ValueError("tls_ca_file, tls_verify, tls_cert_file and tls_key_file need a "
                             "rediss+sentinel:// URL or sentinel_tls=true")
        verify = _flag("tls_verify", params["tls_verify"]) if "tls_verify" in params else True
        tls_options["ssl_cert_reqs"] = "required" if verify else "none"
        tls_options["ssl_check_hostname"] = verify

    data = {"db": found["db"]}
    for name in ("username", "password"):
        if found[name] is not None:
            data[name] = found[name]
    data_class = SentinelManagedSSLConnection if found["tls"] else SentinelManagedConnection
    if found["tls"]:
        data.update(tls_options)
    # redis-py's own parameters are read as its from_url reads them; other
    # names the connection does not take are ignored, as the worker ignores
    # parameters it does not know.
    taken = {"db", "username", "password", "master_name", "sentinel_tls", "tls_verify",
             "sentinel_password", "sentinel_username", "retry_on_error", *_TLS_FILES}
    accepted = _init_parameters(SSLConnection if found["tls"] else Connection)
    for name, value in params.items():
        if name in taken:
            continue
        if name in URL_QUERY_ARGUMENT_PARSERS:
            try:
                data[name] = URL_QUERY_ARGUMENT_PARSERS[name](value)
            except (TypeError, ValueError):
                raise ValueError("invalid value for %s in the redis sentinel url" % name) from None
        elif name in accepted:
            data[name] = value

    to_sentinels = {"socket_timeout": _SENTINEL_TIMEOUT_S, "socket_connect_timeout": _SENTINEL_TIMEOUT_S}
    for name in ("username", "password"):
        if "sentinel_" + name in params:
            to_sentinels[name] = params["sentinel_" + name]
    if sentinel_tls:
        to_sentinels["ssl"] = True
        to_sentinels.update(tls_options)
    manager = Sentinel(found["sentinels"], sentinel_kwargs=to_sentinels)
    return manager.master_for(found["master"], redis_class=redis.Redis, connection_class=data_class,
                              **data)


def _init_parameters(cls):
    """The keyword names a connection class takes, through the classes it
    hands **kwargs on to."""
    import inspect

    names = set()
    for klass in cls.__mro__:
        init = klass.__dict__.get("__init__")
        if init is None:
            continue
        params = inspect.signature(init).parameters.values()
        names.update(p.name for p in params if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY))
        if not any(p.kind is p.VAR_KEYWORD for p in params):
            break
    names.discard("self")
    return names


def _redact_query(query):
    out = []
    for param in query.split("&"):
        name = param.partition("=")[0]
        out.append(name + "=***" if name in _SECRET_PARAMS else param)
    return "&".join(out)


def _split(url):
    """(scheme, authority, rest) as the worker cuts a URL: the authority
    ends at the first "/", "?" or "#"; None when there is no "://"."""
    scheme, sep, rest = url.partition("://")
    if not sep:
        return None
    cut = min((i for i in (rest.find(c) for c in "/?#") if i >= 0), default=len(rest))
    return scheme, rest[:cut], rest[cut:]


def _unreadable(scheme, authority, tail):
    """Whether the worker would refuse this URL for its shape: a host part
    it cannot read, a path that is no database number, or a query parameter
    named with an "@" (what a password holding an unencoded "/", "?" or "#"
    leaves behind)."""
    host = authority[authority.rfind("@") + 1:]
    rest = tail.partition("#")[0]
    path, _, query = rest.partition("?")
    if any("@" in item.partition("=")[0] for item in query.split("&")):
        return True
    if scheme.lower() in ("unix", "redis+unix"):
        return host != ""
    if host.startswith("["):
        host = host.partition("]")[2]
        port = host[1:] if host.startswith(":") else None
        if host and port is None:
            return True
    else:
        name, colon, port = host.rpartition(":") if ":" in host else (host, "", None)
        if not name:
            return True
    if port is not None and not (port.isdigit() and 0 < int(port) < 65536):
        return True
    return path not in ("", "/") and not path[1:].isdigit()


def _redact_readable(scheme, authority, tail):
    at = authority.rfind("@")
    out = scheme + "://" + ("***@" + authority[at + 1:] if at >= 0 else authority)
    path, q, query = tail.partition("?")
    if not q:
        return out + tail
    query, hash_, fragment = query.partition("#")
    return out + path + "?" + _redact_query(query) + hash_ + fragment


def _parses(url):
    try:
        _parse_sentinel(url)
        return True
    except ValueError:
        return False


def _part_readable(part):
    """Whether one sentinel:// part of a URL that parses reads as one:
    [userinfo@][host[:port]], an optional database, no "@" after a "/", "?"
    or "#"."""
    _, authority, tail = _split(part)
    host = authority[authority.rfind("@") + 1:]
    path = tail.partition("#")[0].partition("?")[0]
    return ((not host or _address(host) is not None) and (path in ("", "/") or path[1:].isdigit())
            and "@" not in tail)


def _redact_one(url, readable):
    scheme, authority, tail = _split(url)
    last = tail.rfind("@")
    if last < 0 or readable(url):
        return _redact_readable(scheme, authority, tail)
    # A password with an unencoded "/", "?" or "#" (or ";") broke the URL
    # up: masked up to its last "@", and wholly when that "@" may be in a
    # credential of the query.
    head = scheme + "://"
    if _SECRET_PARAM_IN.search(authority + tail[:last]):
        return head + "***"
    shown = _redact_one(head + tail[last + 1:], readable)
    return head + "***@" + shown[len(head):]


def redact_url(url: str) -> str:
    """The URL as it may be shown: the user information before "@" becomes
    "***@" and query parameters named password, username, sentinel_password
    or sentinel_username "name=***" (the worker writes URLs in its log lines
    the same way). A URL whose password holds an unencoded "/", "?" or "#"
    cannot be read; it is masked up to its last "@", or all but its scheme
    when that "@" may be in a password or user name of the query.

    Sentinel URLs: each ";"-separated part of a sentinel:// URL that parses
    is redacted on its own; other sentinel URLs as a whole. One that does
    not parse is masked up to its last "@", or all but its scheme
    ("sentinel://***") when that "@" may be in a password of the query."""
    kind = _sentinel_kind(url)
    if kind:
        if kind == "parts" and ";" in url and _parses(url):
            return ";".join(_redact_one(part, _part_readable) for part in url.split(";"))
        return _redact_one(url, _parses)
    parts = _split(url)
    if parts is None:
        return url
    scheme, authority, tail = parts
    last = tail.rfind("@")
    if last >= 0 and _unreadable(scheme, authority, tail):
        if _SECRET_PARAM_IN.search(tail[:last]):
            # That "@" may be in a credential of the query ("?password=a@b").
            return scheme + "://***"
        shown = redact_url(scheme + "://" + tail[last + 1:])
        return shown[:len(scheme) + 3] + "***@" + shown[len(scheme) + 3:]
    return _redact_readable(scheme, authority, tail)


def _pieces(secret):
    return [secret] + [piece for piece in re.split(r"[/?#;,@&]", secret) if len(piece) >= 3]


def url_passwords(url: str) -> list:
    """The passwords a URL carries (as written and percent-decoded), longest
    first, to scrub them from messages that might echo them."""
    kind = _sentinel_kind(url)
    if kind:
        found = []
        whole = _parses(url)
        for unit in url.split(";") if whole and kind == "parts" else [url]:
            if whole:
                authority = _split(unit)[1]
                info = authority[:authority.rfind("@")] if "@" in authority else ""
                found.append(info.partition(":")[2])
            else:
                # All between the first ":" and the last "@" (or the end).
                body = unit.partition("://")[2]
                body = body[:body.rfind("@")] if "@" in body else body
                found.extend(_pieces(body.partition(":")[2]))
            found.extend(re.findall(r"[?&](?:sentinel_)?password=([^&#]*)", unit))
        return sorted({v for s in found if s for v in (s, unquote(s))}, key=len, reverse=True)
    parts = _split(url)
    if parts is None:
        return []
    scheme, authority, tail = parts
    found = []
    info = authority[:authority.rfind("@")] if "@" in authority else ""
    if ":" in info:
        found.append(info.split(":", 1)[1])
    last = tail.rfind("@")
    if last >= 0 and _unreadable(scheme, authority, tail):
        # The password runs on past the authority: it and each piece of it
        # a message may quote on its own.
        secret = (authority + tail[:last]).partition(":")[2]
        found.append(secret)
        found.extend(piece for piece in re.split(r"[/?#]", secret) if len(piece) >= 3)
    query = tail.partition("?")[2].partition("#")[0]
    for param in query.split("&") if query else []:
        name, _, value = param.partition("=")
        if name in _PASSWORD_PARAMS:
            found.append(value)
    return sorted({v for s in found if s for v in (s, unquote(s))}, key=len, reverse=True)
