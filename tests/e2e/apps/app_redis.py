"""The Redis client the test applications' tasks use: one per process and
URL, from NESKO_REDIS_URL (the URL the worker was given). Per process,
because cpu children are forked from a parent that may have made one
already; per URL, because each test has a server of its own."""
import os

import redis as redis_lib

_clients = {}


def client():
    key = (os.getpid(), os.environ["NESKO_REDIS_URL"])
    c = _clients.get(key)
    if c is None:
        c = _clients[key] = redis_lib.Redis.from_url(key[1])
    return c
