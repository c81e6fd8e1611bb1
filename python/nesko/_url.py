"""The enqueue client's Redis connection from the URL the worker reads.

The worker knows TLS query parameters of its own (tls_ca_file, tls_verify,
tls_cert_file, tls_key_file); redis-py calls them differently and refuses
names it does not know. They are translated here, so one URL serves the
application and its workers."""
from urllib.parse import parse_qsl, quote, urlencode, urlsplit, urlunsplit

_TLS_FILES = {
    "tls_ca_file": "ssl_ca_certs",
    "tls_cert_file": "ssl_certfile",
    "tls_key_file": "ssl_keyfile",
}


def redis_from_url(url):
    import redis

    parts = urlsplit(url)
    kept, options = [], {}
    for name, value in parse_qsl(parts.query, keep_blank_values=True):
        if name in _TLS_FILES:
            options[_TLS_FILES[name]] = value
        elif name == "tls_verify":
            if value.lower() == "false":
                options["ssl_cert_reqs"] = "none"
                options["ssl_check_hostname"] = False
        else:
            kept.append((name, value))
    if len(kept) == len(parse_qsl(parts.query, keep_blank_values=True)):
        return redis.Redis.from_url(url)  # nothing of ours: the URL as it is
    if parts.scheme != "rediss":
        raise ValueError("tls_ca_file, tls_verify, tls_cert_file and tls_key_file need a "
                         "rediss:// URL")
    query = urlencode(kept, quote_via=quote)  # a space stays %20, which redis-py decodes
    return redis.Redis.from_url(urlunsplit(parts._replace(query=query)), **options)
