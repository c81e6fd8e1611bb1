"""A throwaway redis-server: loopback only, on a free port, without
persistence, its files in a directory of the caller's choosing.

Used by both pytest suites and by the benchmark harness, so that every one of
them runs Redis the same way.

NESKO_TEST_REDIS_AUTH chooses how clients authenticate, so that a whole
suite can run against a server that wants credentials: unset or empty (none),
"password" (requirepass: AUTH with a password) or "acl" (an ACL user with a
password; the default user is off). The password is made fresh for each run
(SECRET): a suite checks that it never reaches a log line.
"""
import os
import secrets
import socket
import subprocess
import time

HOST = "127.0.0.1"
AUTH_MODES = ("", "password", "acl")
AUTH_MODE = os.environ.get("NESKO_TEST_REDIS_AUTH", "")
if AUTH_MODE not in AUTH_MODES:
    raise RuntimeError(f"NESKO_TEST_REDIS_AUTH must be one of {AUTH_MODES}, not {AUTH_MODE!r}")
SECRET = "pw-" + secrets.token_hex(12)
ACL_USER = "nesko-test"


def free_port():
    """A TCP port nothing listens on at the moment of the call."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def stop_process(proc, grace=5.0):
    """SIGTERM to a server process, and SIGKILL when it is still there after
    `grace` seconds; returns once it has exited."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.kill()
    proc.wait()


def answers_within(client, proc, timeout):
    """True once `client` gets an answer to PING from the server `proc` runs
    (after it loaded its data), False when `timeout` seconds pass or the
    process ends first."""
    import redis

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            if client.ping():
                return True
        except redis.RedisError:
            time.sleep(0.02)
    return False


class RedisServer:
    """redis-server started in `workdir`, with `args` appended to its
    command line; ready (answering PING) once the constructor returns.

    A free port can be taken by someone else between free_port() and the
    server's bind, so a server that does not come up is retried on another
    port a few times before giving up with RuntimeError.
    """

    host = HOST

    def __init__(self, workdir, *args, attempts=5, start_timeout=10.0, auth=None):
        self.workdir = workdir
        self.auth = AUTH_MODE if auth is None else auth
        auth_args = []
        if self.auth == "password":
            auth_args = ["--requirepass", SECRET]
        elif self.auth == "acl":
            # One word per argument: redis-server joins them into one config line.
            auth_args = ["--user", ACL_USER, "on", ">" + SECRET, "~*", "&*", "+@all", "--user", "default", "off"]
        for _ in range(attempts):
            self.port = free_port()
            self.proc = subprocess.Popen(
                ["redis-server", "--port", str(self.port), "--bind", HOST, "--save", "",
                 "--appendonly", "no", "--dir", str(workdir), *auth_args, *args],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._answers_within(start_timeout):
                return
            self.stop()
        raise RuntimeError("could not start redis-server on a free loopback port")

    def _userinfo(self):
        if self.auth == "password":
            return f":{SECRET}@"
        if self.auth == "acl":
            return f"{ACL_USER}:{SECRET}@"
        return ""

    @property
    def url(self):
        return f"redis://{self._userinfo()}{HOST}:{self.port}/0"

    @property
    def redacted_url(self):
        """The URL as the worker writes it in log lines."""
        return f"redis://{'***@' if self._userinfo() else ''}{HOST}:{self.port}/0"

    @property
    def pid(self):
        return self.proc.pid

    def connect(self, **options):
        """A new client of this server; `options` go to redis.Redis."""
        import redis

        if self.auth == "password":
            options.setdefault("password", SECRET)
        elif self.auth == "acl":
            options.setdefault("username", ACL_USER)
            options.setdefault("password", SECRET)
        return redis.Redis(host=HOST, port=self.port, **options)

    def _answers_within(self, timeout):
        client = self.connect(socket_timeout=1)
        try:
            return answers_within(client, self.proc, timeout)
        finally:
            client.close()

    def stop(self, grace=5.0):
        """SIGTERM, and SIGKILL when the server is still there after `grace` seconds."""
        stop_process(self.proc, grace)
