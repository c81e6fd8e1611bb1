"""The `nesko` operator command: queue status, dead letters and their
replay, result records, purging a queue.

A thin layer of argument parsing and printing over `nesko._records`, which
reads and writes the keys and records. Exit statuses: 0 done; 1 not (all)
done (entries skipped or missing, a refusal, no such record); 2 usage
errors; 3 Redis could not be reached or refused a command.
"""

import argparse
import importlib
import os
import sys

from .. import _records as records
from .._clock import RedisClock
from .._url import _init_parameters, redact_url, redis_from_url, url_passwords

EXIT_OK, EXIT_NOT_DONE, EXIT_USAGE, EXIT_REDIS = 0, 1, 2, 3

# The application's own default, for a command given neither URL nor app.
DEFAULT_REDIS_URL = "redis://localhost:6379/0"


class UsageError(Exception):
    """A mistake on the command line found after parsing."""


class Context:
    """What a subcommand works with: the Redis client (connected on first
    use), the URL as it may be shown, and the Redis clock."""

    def __init__(self, url, timeout):
        self.url = url
        self.shown_url = redact_url(url)
        self._timeout = timeout
        self._client = None
        self._clock = RedisClock()

    @property
    def client(self):
        if self._client is None:
            try:
                client = redis_from_url(self.url)
            except (ValueError, TypeError) as e:
                raise UsageError("bad Redis URL %s: %s" % (self.shown_url, e)) from None
            pool = client.connection_pool
            # A Sentinel-managed connection takes **kwargs and hands them
            # on; the names its base classes take are the ones it accepts.
            accepted = _init_parameters(pool.connection_class) | {"connection_pool"}
            # The worker ignores query parameters it does not know; redis-py
            # hands them to the connection, which refuses them.
            for name in [k for k in pool.connection_kwargs if k not in accepted]:
                del pool.connection_kwargs[name]
            # A server that does not answer must not hang an operator's shell
            # (a Unix socket connection has no separate connect time-out).
            for name in ("socket_timeout", "socket_connect_timeout"):
                if name in accepted:
                    pool.connection_kwargs.setdefault(name, self._timeout)
            self._client = client
        return self._client

    def now_ms(self) -> int:
        """Now on the Redis server's clock, the one all record times use."""
        return self._clock.now_ms(self.client)

    def scrub(self, text) -> str:
        text = str(text).replace(self.url, self.shown_url)
        for secret in url_passwords(self.url):
            text = text.replace(secret, "***")
        return text


def checked_by(check):
    """An argparse type from one of the record module's checks: its
    ValueError becomes argparse's usage error."""
    def parse(text):
        try:
            return check(text)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e)) from None
    return parse


queue_name = checked_by(records.check_queue_name)


def queue_list(text):
    """argparse type of -Q: comma-separated queue names."""
    return [queue_name(name) for name in text.split(",")]


def _load_app(target):
    # As the worker does: "module:attr", the attribute "app" when none is
    # named, the working directory first on the import path.
    module_name, _, attr = target.partition(":")
    if not module_name:
        raise UsageError("-A needs module:attr, got %r" % target)
    if os.getcwd() not in sys.path:
        sys.path.insert(0, os.getcwd())
    try:
        obj = importlib.import_module(module_name)
        for part in (attr or "app").split("."):
            obj = getattr(obj, part)
    except Exception as e:
        raise UsageError("cannot load the application %s: %s: %s" % (target, type(e).__name__, e)) from None
    url = getattr(obj, "redis_url", None)
    if not isinstance(url, str):
        raise UsageError("the application %s has no redis_url" % target)
    return url


def resolve_url(args, environ=None) -> str:
    """The Redis URL with the worker's precedence: --redis-url, then
    NESKO_REDIS_URL, then the application's redis_url (-A), then the
    application default."""
    environ = os.environ if environ is None else environ
    if args.redis_url is not None:
        return args.redis_url
    if "NESKO_REDIS_URL" in environ:
        if not environ["NESKO_REDIS_URL"]:
            raise UsageError("NESKO_REDIS_URL is set but empty")
        return environ["NESKO_REDIS_URL"]
    if args.app is not None:
        return _load_app(args.app)
    return DEFAULT_REDIS_URL


def connection_options(parser, suppress=True):
    # The same options are accepted before and after the subcommand; in a
    # subcommand they default to "not given" so that they do not undo one
    # given before it.
    default = argparse.SUPPRESS if suppress else None
    group = parser.add_argument_group("connection")
    group.add_argument("--redis-url", metavar="URL", default=default,
                       help="the Redis server (default: $NESKO_REDIS_URL, else the redis_url of -A's "
                            "application, else %s); every form the worker accepts" % DEFAULT_REDIS_URL)
    group.add_argument("-A", "--app", metavar="MODULE:ATTR", default=default,
                       help="read the Redis URL from this application, as the worker does")
    group.add_argument("--timeout", metavar="SECONDS", type=float, default=default,
                       help="connection and reply time-out of every Redis call (default 10)")


def build_parser():
    from . import dashboard, dlq, purge, result, status

    parser = argparse.ArgumentParser(
        prog="nesko",
        description="Inspect nesko queues, dead letters and results, and replay dead letters.",
        epilog="Exit status: 0 done, 1 not (all) done, 2 usage error, 3 Redis unreachable or "
               "refusing. See docs/CONFIGURATION.md, section \"The nesko command\".")
    connection_options(parser, suppress=False)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def add(name, **kwargs):
        p = sub.add_parser(name, **kwargs)
        connection_options(p, suppress=True)
        return p

    for module in (status, dlq, result, purge, dashboard):
        module.register(add)
    return parser


def main(argv=None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    import redis

    ctx = None
    try:
        ctx = Context(resolve_url(args), 10.0 if args.timeout is None else args.timeout)
        return args.run(ctx, args)
    except UsageError as e:
        message = ctx.scrub(e) if ctx else str(e)
        print("nesko: %s" % message, file=sys.stderr)
        return EXIT_USAGE
    except (redis.ConnectionError, redis.TimeoutError) as e:
        print("nesko: cannot reach Redis at %s: %s" % (ctx.shown_url, ctx.scrub(e) or type(e).__name__),
              file=sys.stderr)
        return EXIT_REDIS
    except redis.RedisError as e:
        print("nesko: Redis at %s refused: %s" % (ctx.shown_url, ctx.scrub(e) or type(e).__name__),
              file=sys.stderr)
        return EXIT_REDIS
    except BrokenPipeError:
        # Output piped into a command that stopped reading (head, less):
        # nothing more to say, and nothing left to flush at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_OK
    except KeyboardInterrupt:
        return 130


def run():
    """Console-script entry point."""
    sys.exit(main())
