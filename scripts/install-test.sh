#!/usr/bin/env bash
# Builds the Debian package and tests it as an administrator would use it:
# lintian, apt-get install, the installed unit checked by systemd-analyze,
# the installed worker run the way its unit runs it (instance file, user,
# sandbox) on a throwaway redis-server with tasks enqueued through the
# installed nesko client, then apt-get purge and a check that nothing of the
# package is left.
#
# Needs root. Refuses to run where nesko-worker is already installed or
# /etc/nesko-worker exists, so it never touches a real deployment; on any
# outcome it stops what it started and purges what it installed.
#
# Usage: scripts/install-test.sh [BUILD_DIR]   (default build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
started=$SECONDS

fail() {
  echo "install-test: FAIL: $*" >&2
  exit 1
}
step() { echo "install-test: $*"; }

[[ $(id -u) -eq 0 ]] || fail "run as root: it installs and purges the nesko-worker package"
if dpkg-query -W -f='${Status}' nesko-worker 2>/dev/null | grep -q 'install ok\|config-files'; then
  fail "nesko-worker is already installed here; this test installs and purges it, so it stops"
fi
[[ ! -e /etc/nesko-worker ]] || fail "/etc/nesko-worker exists; this test would remove it, so it stops"

user_existed=0
getent passwd nesko-worker >/dev/null && user_existed=1

tmp=$(mktemp -d /tmp/nesko-install-test.XXXXXX)
# The application lives where the sandboxed worker can read it: the sandbox
# replaces /tmp and /var/tmp (PrivateTmp) and hides /home and /root.
appdir=$(mktemp -d /run/nesko-install-test-app.XXXXXX)
chmod 0755 "$appdir"
installed=0
worker_pid=
redis_pid=
notify_pid=

cleanup() {
  local status=$?
  set +e
  if [[ -n $worker_pid ]] && kill -0 "$worker_pid" 2>/dev/null; then
    kill -KILL "$worker_pid" 2>/dev/null
    wait "$worker_pid" 2>/dev/null
  fi
  if [[ -n $notify_pid ]] && kill -0 "$notify_pid" 2>/dev/null; then
    kill -TERM "$notify_pid" 2>/dev/null
    wait "$notify_pid" 2>/dev/null
  fi
  if [[ -n $redis_pid ]] && kill -0 "$redis_pid" 2>/dev/null; then
    kill -TERM "$redis_pid" 2>/dev/null
    wait "$redis_pid" 2>/dev/null
  fi
  if ((installed)) && dpkg-query -W nesko-worker >/dev/null 2>&1; then
    echo "install-test: purging nesko-worker after the failure" >&2
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq nesko-worker >/dev/null 2>&1
  fi
  if ((!user_existed)) && getent passwd nesko-worker >/dev/null; then
    deluser --system --quiet nesko-worker >/dev/null 2>&1
    getent group nesko-worker >/dev/null && delgroup --system --quiet nesko-worker >/dev/null 2>&1
  fi
  rm -rf "$tmp" "$appdir"
  if ((status == 0)); then
    echo "install-test: passed in $((SECONDS - started)) s"
  else
    echo "install-test: failed after $((SECONDS - started)) s" >&2
  fi
}
trap cleanup EXIT

# ---------------------------------------------------------------- build

if ! scripts/package.sh "$@" 2>&1 | tee "$tmp/package.log"; then
  fail "scripts/package.sh failed (its output is above)"
fi
deb=$(tail -n 1 "$tmp/package.log")
[[ -f $deb ]] || fail "scripts/package.sh printed no package path"
step "package $deb"
version=$(sed -n 's/^__version__ = "\(.*\)"/\1/p' python/nesko/_version.py)

export DEBIAN_FRONTEND=noninteractive
APT_OPTS=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)
# lintian and redis-server came with scripts/package.sh's set-up.

# What the archive holds, before anything is installed.
dpkg-deb -c "$deb" >"$tmp/contents"
for path in ./usr/bin/nesko-worker ./usr/bin/nesko ./usr/lib/python3/dist-packages/nesko/__init__.py \
            ./usr/lib/python3/dist-packages/nesko/_exec.py ./usr/lib/python3/dist-packages/nesko/cli/__init__.py \
            ./lib/systemd/system/nesko-worker@.service ./etc/nesko-worker/example.env.sample \
            ./usr/share/doc/nesko-worker/copyright ./usr/share/doc/nesko-worker/changelog.Debian.gz; do
  grep -q " $path\$" "$tmp/contents" || fail "the package has no $path"
done
if grep -E '__pycache__|\.pyc$|/tests?/|/test_[^/]*\.py$' "$tmp/contents"; then
  fail "the package holds byte code or tests (above)"
fi
depends=$(dpkg-deb -f "$deb" Depends)
for d in python3.11 python3-redis adduser libc6 libssl3 libjemalloc2; do
  [[ $depends == *"$d"* ]] || fail "Depends lacks $d: $depends"
done
[[ $(dpkg-deb -f "$deb" Version) == "$version"-* ]] || fail "package version $(dpkg-deb -f "$deb" Version), python/nesko says $version"

# ---------------------------------------------------------------- lintian

step "lintian"
# Lintian runs as root with a warning; --fail-on error makes only errors fatal.
if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$tmp/lintian" 2>&1; then
  cat "$tmp/lintian" >&2
  fail "lintian reports errors"
fi
sed 's/^/  lintian | /' "$tmp/lintian"
grep -q '^E:' "$tmp/lintian" && fail "lintian reports errors"

# ---------------------------------------------------------------- install

step "apt-get install $deb"
installed=1
apt-get "${APT_OPTS[@]}" install -y -qq "$deb" >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log" >&2; fail "apt-get install failed"; }
dpkg-query -W -f='${Status}' nesko-worker | grep -q 'install ok installed' || fail "nesko-worker is not installed after apt-get"

out=$(/usr/bin/nesko-worker --version) || fail "nesko-worker --version failed"
echo "  $out"
[[ $out == "nesko-worker $version "* ]] || fail "--version says '$out', expected version $version"

getent passwd nesko-worker >/dev/null || fail "postinst created no nesko-worker user"
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd nesko-worker)
((uid < 1000)) || fail "nesko-worker is not a system user (uid $uid)"
[[ ! -d $home ]] || fail "nesko-worker has a home directory ($home)"
[[ $shell == */nologin || $shell == /bin/false ]] || fail "nesko-worker has a login shell ($shell)"
id -nG nesko-worker | grep -qw nesko-worker || fail "nesko-worker is not in group nesko-worker"
[[ $(dpkg-query -W -f='${Conffiles}' nesko-worker) == *"/etc/nesko-worker/example.env.sample"* ]] ||
  fail "the example settings are not a conffile"

# Debian's python3 imports the installed package, byte-compiled by postinst.
cd "$appdir"
where=$(env -u PYTHONPATH -u VIRTUAL_ENV /usr/bin/python3 -c 'import nesko, nesko._exec; print(nesko.__file__, nesko.__version__)') ||
  fail "python3 cannot import the installed nesko"
[[ $where == "/usr/lib/python3/dist-packages/nesko/__init__.py $version" ]] || fail "python3 imports nesko as: $where"
ls /usr/lib/python3/dist-packages/nesko/__pycache__/*.pyc >/dev/null 2>&1 || fail "postinst did not byte-compile nesko"
env -u PYTHONPATH /usr/bin/nesko --help >/dev/null || fail "the nesko command does not run"
cd "$repo"

# ---------------------------------------------------------------- the unit

unit=/lib/systemd/system/nesko-worker@.service
step "systemd-analyze verify"
# Offline (no running systemd needed, as in a container): loads the template
# as an instance, checks every key and that ExecStart's binary exists.
# Unknown or bad keys are only logged, so any output fails the test.
if ! systemd-analyze verify --man=no "$unit" >"$tmp/verify" 2>&1 || [[ -s $tmp/verify ]]; then
  cat "$tmp/verify" >&2
  fail "systemd-analyze verify rejects the unit"
fi
echo "  verify: no complaint"
systemd-analyze security --offline=yes --man=no --no-pager "$unit" 2>/dev/null | sed -n 's/^\(→ Overall.*\)/  security | \1/p'
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
for kv in Type=notify NotifyAccess=main WatchdogSec=30s KillMode=mixed Restart=on-failure User=nesko-worker \
          NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes; do
  [[ $(unit_value "${kv%%=*}") == "${kv#*=}" ]] || fail "the unit does not set $kv"
done
stop=$(unit_value TimeoutStopSec)
stop=${stop%s}
drain=$(/usr/bin/nesko-worker --help | sed -n 's/.*--drain-timeout.*\[default: \([0-9]*\)\].*/\1/p' | head -n 1)
[[ -n $drain ]] || drain=30
((stop > drain + 6)) || fail "TimeoutStopSec=$stop is not above the default drain ($drain s) plus fetch stop and redis timeout"

# ---------------------------------------------------------------- redis

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$tmp" \
  --requirepass install-test-secret >"$tmp/redis.log" 2>&1 &
redis_pid=$!
url="redis://:install-test-secret@127.0.0.1:$port/0"
for _ in $(seq 100); do
  redis-cli -p "$port" -a install-test-secret --no-auth-warning ping 2>/dev/null | grep -q PONG && break
  kill -0 "$redis_pid" 2>/dev/null || fail "redis-server exited: $(cat "$tmp/redis.log")"
  sleep 0.05
done
redis-cli -p "$port" -a install-test-secret --no-auth-warning ping 2>/dev/null | grep -q PONG || fail "redis-server did not answer"

# ---------------------------------------------------------------- the worker

# An instance file as an administrator writes it, with the wrong mode;
# postinst (run again, as on an upgrade) must restrict it.
cp examples/demo_app.py "$appdir/"
cat >/etc/nesko-worker/installtest.env <<EOF
# install-test instance
NESKO_APP=demo_app:app
NESKO_REDIS_URL=$url
NESKO_ARGS=-Q demo -c 8 --procs 2 --stats-interval 1 --drain-timeout 20
EOF
chmod 0644 /etc/nesko-worker/installtest.env
/var/lib/dpkg/info/nesko-worker.postinst configure "$(dpkg-query -W -f='${Version}' nesko-worker)" ||
  fail "postinst configure failed on an upgrade"
[[ $(stat -c '%a %U:%G' /etc/nesko-worker/installtest.env) == "640 root:nesko-worker" ]] ||
  fail "postinst left the instance file as $(stat -c '%a %U:%G' /etc/nesko-worker/installtest.env), not 640 root:nesko-worker"

# The command line systemd builds from ExecStart and the instance file:
# ${VAR} is one argument, $VAR splits at whitespace.
read -r -a exec_words <<<"$(unit_value ExecStart)"
[[ $(unit_value EnvironmentFile) == "/etc/nesko-worker/%i.env" ]] || fail "unexpected EnvironmentFile= $(unit_value EnvironmentFile)"
declare -A inst=()
while IFS= read -r line; do
  [[ $line =~ ^([A-Za-z_][A-Za-z0-9_]*)=(.*)$ ]] && inst[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
done </etc/nesko-worker/installtest.env
argv=()
for w in "${exec_words[@]}"; do
  if [[ $w =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
    argv+=("${inst[${BASH_REMATCH[1]}]-}")
  elif [[ $w =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
    read -r -a split <<<"${inst[${BASH_REMATCH[1]}]-}"
    argv+=("${split[@]}")
  elif [[ $w == *'$'* ]]; then
    fail "ExecStart word $w is not expanded by this test"
  else
    argv+=("$w")
  fi
done
[[ ${argv[0]} == /usr/bin/nesko-worker ]] || fail "ExecStart runs ${argv[0]}, not /usr/bin/nesko-worker"
envs=()
for k in "${!inst[@]}"; do envs+=("$k=${inst[$k]}"); done
step "worker: ${argv[*]}"

# The unit's sandbox, rebuilt with a mount namespace: everything read-only
# (ProtectSystem=strict), /home, /root and /run/user empty (ProtectHome), a
# fresh /tmp and /var/tmp (PrivateTmp), no new privileges, the nesko-worker
# user. The repository is hidden too, so nothing is imported from it.
# Working directory: the application's (a WorkingDirectory= drop-in).
sandbox='set -e
for m in $(findmnt -rno TARGET); do
  case $m in /|/usr|/usr/*|/etc|/etc/*|/var|/var/*|/opt|/opt/*|/srv|/srv/*|/boot|/boot/*|/run|/run/*)
    mount -o remount,bind,ro "$m" 2>/dev/null || mount --bind -o ro "$m" "$m" 2>/dev/null || true ;;
  esac
done
touch /usr/.nesko-ro-probe 2>/dev/null && { echo "sandbox: / is still writable" >&2; exit 97; }
for d in /home /root /run/user; do [ -d "$d" ] && mount -t tmpfs -o mode=0755 tmpfs "$d"; done
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=1777 tmpfs /var/tmp
mount -t tmpfs -o mode=0755 tmpfs "$1"
shift
cd "$1"
shift
exec setpriv --reuid=nesko-worker --regid=nesko-worker --init-groups --no-new-privs -- env -i WATCHDOG_PID=$$ "$@"'
# systemd's side of Type=notify: a datagram socket that records each
# message with the sender's pid (NotifyAccess=main accepts only the main
# process's), and the variables systemd sets, WATCHDOG_PID included.
notify_name=nesko-install-test-$$-$RANDOM
/usr/bin/python3 - "$notify_name" "$tmp/notify.log" <<'PY' &
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
s.bind("\0" + sys.argv[1])
out = open(sys.argv[2], "a", buffering=1)
out.write("listening\n")
while True:
    msg, anc, _, _ = s.recvmsg(4096, socket.CMSG_SPACE(12))
    pid = "?"
    for level, kind, data in anc:
        if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
            pid = struct.unpack("iII", data[:12])[0]
    for line in msg.decode(errors="replace").splitlines():
        out.write("%s %s\n" % (pid, line))
PY
notify_pid=$!
for _ in $(seq 100); do grep -q listening "$tmp/notify.log" 2>/dev/null && break; sleep 0.05; done
grep -q listening "$tmp/notify.log" || fail "the notify listener did not start"
envs+=("NOTIFY_SOCKET=@$notify_name" "WATCHDOG_USEC=4000000")

if ! unshare --mount --propagation private true 2>/dev/null; then
  fail "cannot create a mount namespace (unshare --mount) to run the worker in the unit's sandbox"
fi
unshare --mount --propagation private sh -c "$sandbox" sandbox "$repo" "$appdir" \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 NO_COLOR=1 "${envs[@]}" \
  "${argv[@]}" >"$tmp/worker.log" 2>&1 &
worker_pid=$!

# Tasks through the installed client: Debian's python3, no PYTHONPATH, the
# application imported from its directory.
cat >"$appdir/enqueue_check.py" <<'EOF'
import os, sys, time
import redis
import nesko
import demo_app

assert nesko.__file__ == "/usr/lib/python3/dist-packages/nesko/__init__.py", nesko.__file__
url = os.environ["NESKO_REDIS_URL"]
r = redis.Redis.from_url(url)
handles = {
    "add": demo_app.add.delay(20, 22),
    "checksum": demo_app.checksum.delay("nesko", rounds=10),
    "greeting": demo_app.fetch_greeting.delay("install"),
    "primes": demo_app.count_primes.delay(1000),
    "flaky": demo_app.flaky.delay("k1"),
}
many = demo_app.app.send_many([demo_app.add.s(i, i) for i in range(200)])
got = {name: h.get(timeout=60) for name, h in handles.items()}
assert got["add"] == 42, got
assert got["greeting"] == "hello, install", got
assert got["primes"]["primes"] == 168, got
assert got["flaky"] == {"key": "k1", "attempts": 3}, got
assert len(got["checksum"]) == 16, got
sums = [h.get(timeout=60) for h in many]
assert sums == [2 * i for i in range(200)], sums[:10]
# The outcomes are result records in Redis, not only answers in memory.
for h in list(handles.values()) + many:
    assert r.exists("nesko:result:" + h.id), h.id
print("tasks ok:", {k: v for k, v in got.items() if k != "primes"}, "primes pid", got["primes"]["pid"])
EOF
step "enqueueing through the installed client"
cd "$appdir"
if ! env -u PYTHONPATH -u VIRTUAL_ENV NESKO_REDIS_URL="$url" timeout 120 /usr/bin/python3 enqueue_check.py >"$tmp/client.log" 2>&1; then
  cat "$tmp/client.log" >&2
  echo "--- worker log" >&2
  cat "$tmp/worker.log" >&2
  fail "the tasks did not complete through the installed worker"
fi
cd "$repo"
sed 's/^/  client | /' "$tmp/client.log"
kill -0 "$worker_pid" 2>/dev/null || { cat "$tmp/worker.log" >&2; fail "the worker exited early"; }

# READY=1 and watchdog pings (every half WATCHDOG_USEC), from the main
# process only.
for _ in $(seq 100); do
  grep -q "^$worker_pid WATCHDOG=1\$" "$tmp/notify.log" && break
  sleep 0.1
done
grep -v '^listening$' "$tmp/notify.log" | sed 's/^[0-9?]* \(STATUS=\).*/\1.../' | sort | uniq -c | sed 's/^ */  notify | /' || true
grep -q "^$worker_pid READY=1\$" "$tmp/notify.log" || fail "the worker (pid $worker_pid) sent no READY=1: systemctl start would time out"
grep -q "^$worker_pid WATCHDOG=1\$" "$tmp/notify.log" || fail "the worker sent no WATCHDOG=1 within 10 s: WatchdogSec= would kill it"
if grep -v -E "^(listening|$worker_pid .*)\$" "$tmp/notify.log"; then
  fail "notifications from other processes than the main one (above): NotifyAccess=main drops them"
fi

# Every process of the instance runs as nesko-worker.
for p in $worker_pid $(pgrep -P "$worker_pid"); do
  [[ $(ps -o user= -p "$p") == nesko-worker ]] || fail "process $p of the worker runs as $(ps -o user= -p "$p")"
done

step "SIGTERM"
kill -TERM "$worker_pid"
status=0
for _ in $(seq 400); do
  kill -0 "$worker_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$worker_pid" 2>/dev/null; then
  cat "$tmp/worker.log" >&2
  fail "the worker did not exit within 40 s of SIGTERM"
fi
wait "$worker_pid" || status=$?
worker_main=$worker_pid
worker_pid=
if ((status != 0)); then
  cat "$tmp/worker.log" >&2
  fail "the worker exited with status $status after SIGTERM, expected 0"
fi
grep -E ' (WARN|ERROR) ' "$tmp/worker.log" | sed 's/^/  worker warning | /' || true
if grep -q 'falling back to stdio mode' "$tmp/worker.log"; then
  fail "the cpu pool could not create its socket in the sandbox's /tmp"
fi
grep -q 'install-test-secret' "$tmp/worker.log" && fail "the worker log shows the Redis password"
grep -q 'drained cleanly' "$tmp/worker.log" || { cat "$tmp/worker.log" >&2; fail "no 'drained cleanly' in the worker log"; }
grep -q "^$worker_main STOPPING=1\$" "$tmp/notify.log" || fail "the worker sent no STOPPING=1 at the drain"
grep -q "^$worker_main EXTEND_TIMEOUT_USEC=[1-9]" "$tmp/notify.log" ||
  fail "the worker asked for no EXTEND_TIMEOUT_USEC at the drain: a --drain-timeout above TimeoutStopSec would be cut off"
step "worker drained and exited 0"

# ---------------------------------------------------------------- purge

dpkg -L nesko-worker >"$tmp/files"
step "apt-get purge nesko-worker"
apt-get "${APT_OPTS[@]}" purge -y -qq nesko-worker >"$tmp/purge.log" 2>&1 || { cat "$tmp/purge.log" >&2; fail "apt-get purge failed"; }
grep -i 'warning' "$tmp/purge.log" && fail "dpkg warned during purge (above)"
installed=0
dpkg-query -W -f='${Status}' nesko-worker 2>/dev/null | grep -q 'installed\|config-files' && fail "nesko-worker is still known to dpkg"
left=()
while IFS= read -r path; do
  [[ $path == /. || -z $path ]] && continue
  [[ -e $path || -L $path ]] || continue
  # A directory another package shares stays, as do the /usr-merge links
  # (/lib -> usr/lib).
  if [[ -d $path ]] && { [[ -L $path ]] || dpkg-query -S "$path" >/dev/null 2>&1; }; then continue; fi
  left+=("$path")
done <"$tmp/files"
((${#left[@]} == 0)) || fail "left behind after purge: ${left[*]}"
[[ ! -e /etc/nesko-worker ]] || fail "/etc/nesko-worker is left after purge: $(ls -la /etc/nesko-worker)"
[[ ! -e /usr/lib/python3/dist-packages/nesko ]] || fail "/usr/lib/python3/dist-packages/nesko is left (byte code?)"
getent passwd nesko-worker >/dev/null || fail "purge removed the nesko-worker account (it should stay)"
step "nothing of the package is left (the nesko-worker account stays by design)"
