"""The enqueue client's Redis connection from the URL the worker reads.

The worker knows TLS query parameters of its own (tls_ca_file, tls_verify,
tls_cert_file, tls_key_file); redis-py calls them differently and refuses
names it does not know. They are translated here, read as the worker reads
them, so one URL serves the application and its workers."""
from urllib.parse import unquote, urlsplit, urlunsplit

_TLS_FILES = {
    "tls_ca_file": "ssl_ca_certs",
    "tls_cert_file": "ssl_certfile",
    "tls_key_file": "ssl_keyfile",
}
_TRUE, _FALSE = ("true", "1", "yes"), ("false", "0", "no")


def redis_from_url(url):
    import redis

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
