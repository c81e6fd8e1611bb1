"""A throwaway Redis Sentinel topology: one primary, one replica and N
sentinels, all redis-server processes on free loopback ports, each with its
own directory and config file under a directory of the caller's choosing,
without persistence.

Credentials follow NESKO_TEST_REDIS_AUTH as for RedisServer (see
redis_server.py): with "password" the data nodes have requirepass (and
masterauth, for whichever of them is a replica); with "acl" they have the
ACL user (masteruser/masterauth) and the default user is off. The sentinels
get `sentinel auth-pass` (and `auth-user`) for the data nodes. The sentinels
themselves want no password unless `sentinel_password` is given.

    with SentinelTopology(tmp_path) as topo:
        client = redis_from_url(topo.url())
        old = topo.primary()
        new = topo.failover()

Every wait polls real state (ROLE, INFO replication, SENTINEL replies) with
generous time-outs. Typical times: start about 7 s (the sentinels find each
other through hello messages every 2 s); failover() about 15 s, most of it
the sentinels waiting before they turn the old primary, which still says it
is one, into a replica; kill_primary() about 3-10 s; restart_node() about 5 s.
"""
import os
import signal
import subprocess
import time

from .redis_server import ACL_USER, AUTH_MODE, HOST, SECRET, free_port, stop_process


def wait_until(cond, timeout, what, interval=0.05):
    """cond()'s first truthy value, polled until `timeout` seconds pass;
    Redis errors count as "not yet". TimeoutError names `what` and the last
    error seen."""
    import redis

    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = cond()
            if value:
                return value
        except (redis.RedisError, OSError) as e:
            last_error = e
        if time.monotonic() >= deadline:
            detail = " (last error: %s: %s)" % (type(last_error).__name__, last_error) if last_error else ""
            raise TimeoutError("timed out after %.0f s waiting for %s%s" % (timeout, what, detail))
        time.sleep(interval)


def _text(value):
    return value.decode() if isinstance(value, bytes) else value


class _Process:
    """One redis-server (data node or sentinel) with its directory and
    config file. The config is written once per port; a data node restarted
    later reads the file as Redis last rewrote it."""

    def __init__(self, directory, sentinel):
        self.dir = directory
        self.sentinel = sentinel
        self.conf = directory / ("sentinel.conf" if sentinel else "redis.conf")
        self.port = None
        self.proc = None

    def launch(self):
        args = ["redis-server", str(self.conf)] + (["--sentinel"] if self.sentinel else [])
        self.proc = subprocess.Popen(args, cwd=str(self.dir), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    @property
    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, grace=5.0):
        if self.proc is not None:
            stop_process(self.proc, grace)

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


class SentinelTopology:
    def __init__(self, workdir, master_name="mymaster", down_after_ms=1000, failover_timeout_ms=5000,
                 sentinels=3, auth=None, sentinel_password=None, attempts=5, start_timeout=15.0,
                 settle_timeout=60.0):
        self.workdir = workdir
        self.master_name = master_name
        self.down_after_ms = down_after_ms
        self.failover_timeout_ms = failover_timeout_ms
        self.sentinel_count = sentinels
        self.quorum = min(2, sentinels)
        self.auth = AUTH_MODE if auth is None else auth
        self.sentinel_password = sentinel_password
        self.attempts = attempts
        self.start_timeout = start_timeout
        self.settle_timeout = settle_timeout
        self.nodes = {}  # port -> _Process of a data node
        self.sentinels = []  # _Process, in start order
        self._primary_port = None

    # -- Credentials and URLs ---------------------------------------------

    def _credentials(self):
        if self.auth == "password":
            return {"password": SECRET}
        if self.auth == "acl":
            return {"username": ACL_USER, "password": SECRET}
        return {}

    @property
    def userinfo(self):
        """The data nodes' credentials as a URL's user information ("" or "...@")."""
        if self.auth == "password":
            return ":%s@" % SECRET
        if self.auth == "acl":
            return "%s:%s@" % (ACL_USER, SECRET)
        return ""

    @property
    def sentinel_ports(self):
        return [s.port for s in self.sentinels]

    def url(self, scheme="redis+sentinel", db=None, extra=""):
        """The redis+sentinel:// URL of this topology, with the data nodes'
        credentials of the auth mode in the user information (as
        RedisServer.url has them). `extra` is the query, without "?"."""
        hosts = ",".join("%s:%d" % (HOST, port) for port in self.sentinel_ports)
        url = "%s://%s%s/%s" % (scheme, self.userinfo, hosts, self.master_name)
        if db is not None:
            url += "/%d" % db
        return url + ("?" + extra if extra else "")

    # -- Clients -----------------------------------------------------------

    def client(self, port=None, **options):
        """A direct client of a data node (default: the current primary as
        the sentinels report it)."""
        import redis

        if port is None:
            port = self.primary()[1]
        for name, value in self._credentials().items():
            options.setdefault(name, value)
        options.setdefault("socket_timeout", 5)
        return redis.Redis(host=HOST, port=port, **options)

    def sentinel_client(self, i, **options):
        import redis

        if self.sentinel_password is not None:
            options.setdefault("password", self.sentinel_password)
        options.setdefault("socket_timeout", 5)
        return redis.Redis(host=HOST, port=self.sentinels[i].port, **options)

    def _ask(self, port, *command):
        client = self.client(port, socket_connect_timeout=2)
        try:
            return client.execute_command(*command)
        finally:
            client.close()

    def _ask_sentinel(self, i, *command):
        client = self.sentinel_client(i, socket_connect_timeout=2)
        try:
            return client.execute_command(*command)
        finally:
            client.close()

    def _live_sentinels(self):
        return [i for i, s in enumerate(self.sentinels) if s.alive]

    def primary(self):
        """(host, port) of the primary as a running sentinel reports it now."""
        for i in self._live_sentinels():
            try:
                ip, port = self._ask_sentinel(i, "SENTINEL", "GET-MASTER-ADDR-BY-NAME", self.master_name)
                return _text(ip), int(port)
            except Exception:  # noqa: BLE001 - try the next sentinel
                continue
        raise RuntimeError("no running sentinel reports a primary for %s" % self.master_name)

    def role(self, port):
        """ROLE of a data node: ("master",) or ("slave", master_port, state)."""
        reply = self._ask(port, "ROLE")
        if _text(reply[0]) == "master":
            return ("master",)
        return (_text(reply[0]), int(reply[2]), _text(reply[3]))

    def link_up(self, port):
        client = self.client(port, socket_connect_timeout=2)
        try:
            info = client.info("replication")
        finally:
            client.close()
        return info.get("role") == "slave" and info.get("master_link_status") == "up"

    # -- Starting and stopping ---------------------------------------------

    def _data_conf(self, node, replica_of=None):
        lines = ["port %d" % node.port, "bind %s" % HOST, 'save ""', "appendonly no",
                 'dir "%s"' % node.dir, 'logfile "%s"' % (node.dir / "redis.log"),
                 "replica-announce-ip %s" % HOST]
        if self.auth == "password":
            lines += ["requirepass %s" % SECRET, "masterauth %s" % SECRET]
        elif self.auth == "acl":
            lines += ["user %s on >%s ~* &* +@all" % (ACL_USER, SECRET), "user default off",
                      "masteruser %s" % ACL_USER, "masterauth %s" % SECRET]
        if replica_of is not None:
            lines.append("replicaof %s %d" % (HOST, replica_of))
        return "\n".join(lines) + "\n"

    def _sentinel_conf(self, node):
        name = self.master_name
        lines = ["port %d" % node.port, "bind %s" % HOST, 'dir "%s"' % node.dir,
                 'logfile "%s"' % (node.dir / "sentinel.log"),
                 "sentinel resolve-hostnames no", "sentinel announce-ip %s" % HOST,
                 "sentinel monitor %s %s %d %d" % (name, HOST, self._primary_port, self.quorum),
                 "sentinel down-after-milliseconds %s %d" % (name, self.down_after_ms),
                 "sentinel failover-timeout %s %d" % (name, self.failover_timeout_ms),
                 "sentinel parallel-syncs %s 1" % name]
        if self.auth in ("password", "acl"):
            lines.append("sentinel auth-pass %s %s" % (name, SECRET))
        if self.auth == "acl":
            lines.append("sentinel auth-user %s %s" % (name, ACL_USER))
        if self.sentinel_password is not None:
            lines += ["requirepass %s" % self.sentinel_password,
                      "sentinel sentinel-pass %s" % self.sentinel_password]
        return "\n".join(lines) + "\n"

    def _answers(self, node):
        client = (self.sentinel_client(self.sentinels.index(node), socket_connect_timeout=1)
                  if node.sentinel else self.client(node.port, socket_timeout=1, socket_connect_timeout=1))
        deadline = time.monotonic() + self.start_timeout
        try:
            while time.monotonic() < deadline and node.alive:
                try:
                    if client.ping():
                        return True
                except Exception:  # noqa: BLE001 - not up yet
                    time.sleep(0.05)
            return False
        finally:
            client.close()

    def _start_new(self, node, conf):
        """Start `node` on a free port, another one each time the server
        does not come up (someone took the port first)."""
        for _ in range(self.attempts):
            node.port = free_port()
            node.conf.write_text(conf(node))
            node.launch()
            if self._answers(node):
                return
            node.stop()
        raise RuntimeError("could not start redis-server%s on a free loopback port (see %s)"
                           % (" --sentinel" if node.sentinel else "", node.dir))

    def start(self):
        """Start the primary, the replica, then the sentinels; return once
        every sentinel reports the primary, knows the replica and the other
        sentinels, and the replica's link is up."""
        self.workdir.mkdir(parents=True, exist_ok=True)
        try:
            primary = _Process(self._new_dir("node-1"), sentinel=False)
            self._start_new(primary, self._data_conf)
            self.nodes[primary.port] = primary
            self._primary_port = primary.port
            replica = _Process(self._new_dir("node-2"), sentinel=False)
            self._start_new(replica, lambda n: self._data_conf(n, replica_of=primary.port))
            self.nodes[replica.port] = replica
            wait_until(lambda: self.link_up(replica.port), self.settle_timeout, "the replica's link to the primary")
            for i in range(self.sentinel_count):
                node = _Process(self._new_dir("sentinel-%d" % (i + 1)), sentinel=True)
                self.sentinels.append(node)
                self._start_new(node, self._sentinel_conf)
            self._wait_settled(primary.port, [replica.port], link_status=True)
        except BaseException:
            self.stop()
            raise
        return self

    def _new_dir(self, name):
        path = self.workdir / name
        path.mkdir(parents=True, exist_ok=False)
        return path

    def stop(self):
        for node in self.sentinels + list(self.nodes.values()):
            node.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- Waiting for the sentinels' view -----------------------------------

    def _sentinel_view_is(self, i, primary_port, replica_ports, link_status):
        client = self.sentinel_client(i, socket_connect_timeout=2)
        try:
            master = client.sentinel_master(self.master_name)
            replicas = {int(r["port"]): r for r in client.sentinel_slaves(self.master_name)}
        finally:
            client.close()
        if int(master["port"]) != primary_port or not master["is_master"] or master["is_sdown"]:
            return False
        if int(master["num-other-sentinels"]) < len(self._live_sentinels()) - 1:
            return False
        for port in replica_ports:
            r = replicas.get(port)
            if r is None or r["is_sdown"] or r["is_disconnected"]:
                return False
            if link_status and r.get("master-link-status") != "ok":
                return False
        return True

    def _wait_settled(self, primary_port, replica_ports, link_status=False, timeout=None):
        """Wait until every running sentinel reports `primary_port` as the
        primary and sees the replicas up, the primary answers ROLE master and
        each replica ROLE slave of it with its link up."""
        timeout = self.settle_timeout if timeout is None else timeout

        def settled():
            if self.role(primary_port) != ("master",):
                return False
            for port in replica_ports:
                if self.role(port)[:2] != ("slave", primary_port) or not self.link_up(port):
                    return False
            return all(self._sentinel_view_is(i, primary_port, replica_ports, link_status)
                       for i in self._live_sentinels())

        wait_until(settled, timeout, "the sentinels to settle on primary %s:%d" % (HOST, primary_port))
        self._primary_port = primary_port

    def _other_running_nodes(self, port):
        return [p for p, node in self.nodes.items() if p != port and node.alive]

    # -- Failures -----------------------------------------------------------

    def failover(self, timeout=60):
        """SENTINEL FAILOVER on a running sentinel; returns the new primary
        once every running sentinel reports it, it answers ROLE master and
        the old primary ROLE slave of it with its link up."""
        import redis

        old = self.primary()[1]
        first = self._live_sentinels()[0]

        def started():
            try:
                self._ask_sentinel(first, "SENTINEL", "FAILOVER", self.master_name)
                return True
            except redis.ResponseError as e:
                # NOGOODSLAVE until the sentinel has fresh news of the
                # replica; INPROG while an earlier failover winds down.
                if "NOGOODSLAVE" in str(e) or "INPROG" in str(e):
                    return False
                raise

        deadline = time.monotonic() + timeout
        wait_until(started, timeout, "a sentinel to accept SENTINEL FAILOVER", interval=0.25)
        new = wait_until(lambda: self._reported_primary_other_than(old), max(1.0, deadline - time.monotonic()),
                         "the sentinels to report a new primary")
        replicas = self._other_running_nodes(new)
        self._wait_settled(new, replicas, timeout=max(1.0, deadline - time.monotonic()))
        return HOST, new

    def _reported_primary_other_than(self, old):
        ports = set()
        for i in self._live_sentinels():
            ip, port = self._ask_sentinel(i, "SENTINEL", "GET-MASTER-ADDR-BY-NAME", self.master_name)
            ports.add(int(port))
        if len(ports) == 1 and old not in ports:
            return ports.pop()
        return None

    def kill_primary(self, timeout=60):
        """SIGKILL the primary; returns the new primary once the sentinels
        promoted the replica and it answers ROLE master. The killed node
        stays down (restart_node brings it back)."""
        old = self.primary()[1]
        self.nodes[old].kill()
        deadline = time.monotonic() + timeout
        new = wait_until(lambda: self._reported_primary_other_than(old), timeout,
                         "the sentinels to promote a replica")
        self._wait_settled(new, self._other_running_nodes(new), timeout=max(1.0, deadline - time.monotonic()))
        return HOST, new

    def restart_node(self, port, timeout=60):
        """Start a stopped data node again from its own config file, told to
        replicate the current primary; returns once its link is up and the
        sentinels see it as a replica."""
        node = self.nodes[port]
        if node.alive:
            raise RuntimeError("data node %d is running" % port)
        primary = self.primary()[1]
        node.launch()
        if not self._answers(node):
            raise RuntimeError("data node %d did not come back (see %s)" % (port, node.dir))
        # The file may still name it a primary: it was one when it was killed.
        self._ask(port, "REPLICAOF", HOST, str(primary))
        self._wait_settled(primary, self._other_running_nodes(primary), timeout=timeout)

    def stop_sentinel(self, i):
        """Stop sentinel i (its port stays in the URL)."""
        self.sentinels[i].stop()
