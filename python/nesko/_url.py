"""The enqueue client's Redis connection from the URL the worker reads.

The worker knows TLS query parameters of its own (tls_ca_file, tls_verify,
tls_cert_file, tls_key_file); redis-py calls them differently and refuses
names it does not know. They are translated here, read as the worker reads
them, so one URL serves the application and its workers. URLs are shown
redacted as the worker redacts them in its log lines."""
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


def _redact_query(query):
    out = []
    for param in query.split("&"):
        name = param.partition("=")[0]
        out.append(name + "=***" if name in ("password", "username") else param)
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


def redact_url(url: str) -> str:
    """The URL as it may be shown: the user information before "@" becomes
    "***@" and query parameters named password or username "name=***" (the
    worker writes URLs in its log lines the same way). A URL whose password
    holds an unencoded "/", "?" or "#" cannot be read; it is masked up to its
    last "@"."""
    parts = _split(url)
    if parts is None:
        return url
    scheme, authority, tail = parts
    last = tail.rfind("@")
    if last >= 0 and _unreadable(scheme, authority, tail):
        shown = redact_url(scheme + "://" + tail[last + 1:])
        return shown[:len(scheme) + 3] + "***@" + shown[len(scheme) + 3:]
    at = authority.rfind("@")
    out = scheme + "://" + ("***@" + authority[at + 1:] if at >= 0 else authority)
    path, q, query = tail.partition("?")
    if not q:
        return out + tail
    query, hash_, fragment = query.partition("#")
    return out + path + "?" + _redact_query(query) + hash_ + fragment


def url_passwords(url: str) -> list:
    """The passwords a URL carries (as written and percent-decoded), longest
    first, to scrub them from messages that might echo them."""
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
        if name == "password":
            found.append(value)
    return sorted({v for s in found if s for v in (s, unquote(s))}, key=len, reverse=True)
