"""rediss:// against a real redis-server speaking TLS, with certificates made
for the test by the openssl command: the server's certificate and host name
are verified by default, and the documented opt-out works."""
import signal
import subprocess
import time

import pytest

from support.redis_server import free_port

APP = "basic_app:app"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def _ca(d, name):
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
             "-keyout", f"{name}.key", "-out", f"{name}.pem", cwd=d)


def _leaf(d, name, ca, cn, san):
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={cn}", "-keyout", f"{name}.key",
             "-out", f"{name}.csr", cwd=d)
    (d / f"{name}.ext").write_text(f"subjectAltName={san}\n")
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
             "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem", cwd=d)


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    _ca(d, "trusted-ca")
    _ca(d, "other-ca")
    _leaf(d, "good", "trusted-ca", "localhost", "DNS:localhost,IP:127.0.0.1")
    _leaf(d, "stranger", "other-ca", "localhost", "DNS:localhost,IP:127.0.0.1")
    _leaf(d, "misnamed", "trusted-ca", "db.example.invalid", "DNS:db.example.invalid")
    _leaf(d, "client", "trusted-ca", "nesko-worker", "DNS:nesko-worker")
    return d


class TlsRedis:
    """redis-server listening for TLS only, with `cert` as its certificate."""

    def __init__(self, workdir, certs, cert, auth_clients="no"):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["redis-server", "--port", "0", "--tls-port", str(self.port), "--bind", "127.0.0.1",
             "--save", "", "--appendonly", "no", "--dir", str(workdir),
             "--tls-cert-file", str(certs / f"{cert}.pem"), "--tls-key-file", str(certs / f"{cert}.key"),
             "--tls-ca-cert-file", str(certs / "trusted-ca.pem"), "--tls-auth-clients", auth_clients],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with __import__("socket").create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("TLS redis-server did not start")

    def url(self, host="localhost", **params):
        query = "&".join(f"{k}={v}" for k, v in params.items())
        return f"rediss://{host}:{self.port}/0" + (f"?{query}" if query else "")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


@pytest.fixture
def tls_server(tmp_path, certs):
    servers = []

    def start(cert, auth_clients="no"):
        d = tmp_path / f"tls{len(servers)}"
        d.mkdir()
        servers.append(TlsRedis(d, certs, cert, auth_clients))
        return servers[-1]

    yield start
    for s in servers:
        s.stop()


def _runs_and_drains(w):
    w.wait_for("stats: pid=")
    w.signal(signal.SIGTERM)
    assert w.wait() == 0, w.out


@pytest.mark.parametrize("host", ["localhost", "127.0.0.1"])
def test_a_server_the_trusted_ca_signed_for_its_name_is_accepted(worker, tls_server, certs, host):
    server = tls_server("good")
    w = worker("-A", APP, "--redis-url", server.url(host, tls_ca_file=certs / "trusted-ca.pem"))
    _runs_and_drains(w)


@pytest.mark.parametrize("cert, why", [
    ("stranger", "certificate verify failed: unable to get local issuer certificate"),
    ("misnamed", "certificate verify failed: hostname mismatch"),
])
def test_an_unverifiable_server_is_refused_with_a_clear_error(worker, tls_server, certs, cert, why):
    server = tls_server(cert)
    w = worker("-A", APP, "--redis-url", server.url(tls_ca_file=certs / "trusted-ca.pem"),
               "--redis-timeout", "3")
    assert w.wait() == 1, w.out
    line = w.wait_for("ERROR nesko_worker: cannot connect to redis at ")
    assert "TLS handshake failed: " + why in line, line


def test_the_system_trust_store_does_not_trust_a_private_ca(worker, tls_server):
    server = tls_server("good")
    w = worker("-A", APP, "--redis-url", server.url(), "--redis-timeout", "3")
    assert w.wait() == 1, w.out
    assert "TLS handshake failed: certificate verify failed" in w.wait_for("cannot connect to redis at ")


def test_verification_can_be_turned_off(worker, tls_server):
    # The documented opt-out: any certificate, any name.
    server = tls_server("misnamed")
    w = worker("-A", APP, "--redis-url", server.url(tls_verify="false"))
    _runs_and_drains(w)


def test_a_client_certificate_for_a_server_that_requires_one(worker, tls_server, certs):
    server = tls_server("good", auth_clients="yes")
    without = worker("-A", APP, "--redis-url", server.url(tls_ca_file=certs / "trusted-ca.pem"),
                     "--redis-timeout", "3")
    assert without.wait() == 1, without.out
    w = worker("-A", APP, "--redis-url", server.url(tls_ca_file=certs / "trusted-ca.pem",
                                                   tls_cert_file=certs / "client.pem",
                                                   tls_key_file=certs / "client.key"))
    _runs_and_drains(w)
