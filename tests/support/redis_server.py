"""A throwaway redis-server: loopback only, on a free port, without
persistence, its files in a directory of the caller's choosing.

Used by both pytest suites and by the benchmark harness, so that every one of
them runs Redis the same way.
"""
import socket
import subprocess
import time

HOST = "127.0.0.1"


def free_port():
    """A TCP port nothing listens on at the moment of the call."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class RedisServer:
    """redis-server started in `workdir`, with `args` appended to its
    command line; ready (answering PING) once the constructor returns.

    A free port can be taken by someone else between free_port() and the
    server's bind, so a server that does not come up is retried on another
    port a few times before giving up with RuntimeError.
    """

    host = HOST

    def __init__(self, workdir, *args, attempts=5, start_timeout=10.0):
        self.workdir = workdir
        for _ in range(attempts):
            self.port = free_port()
            self.proc = subprocess.Popen(
                ["redis-server", "--port", str(self.port), "--bind", HOST, "--save", "",
                 "--appendonly", "no", "--dir", str(workdir), *args],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._answers_within(start_timeout):
                return
            self.stop()
        raise RuntimeError("could not start redis-server on a free loopback port")

    @property
    def url(self):
        return f"redis://{HOST}:{self.port}/0"

    @property
    def pid(self):
        return self.proc.pid

    def connect(self, **options):
        """A new client of this server; `options` go to redis.Redis."""
        import redis

        return redis.Redis(host=HOST, port=self.port, **options)

    def _answers_within(self, timeout):
        import redis

        client = self.connect(socket_timeout=1)
        try:
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    if client.ping():
                        return True
                except (redis.ConnectionError, redis.TimeoutError):
                    time.sleep(0.02)
            return False
        finally:
            client.close()

    def stop(self, grace=5.0):
        """SIGTERM, and SIGKILL when the server is still there after `grace` seconds."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.wait()
