"""Child program of the worker's cpu pool: runs kind "cpu" tasks out of process.

    python -m nesko._exec --app module:attr
    python -m nesko._exec --app module:attr --fork-server --connect PATH --child-threads N

Stdio mode (no ``--fork-server``): the ready line and one response per request
go to stdout, the requests come from stdin, one at a time.

Fork-server mode: this process imports the application once and then only
forks. Each ``{"cmd":"fork"}`` line on stdin is answered on stdout with the new
child's pid (or an error). The forked child connects to the worker's Unix
socket at PATH, introduces itself and serves requests from that connection on
N threads, answering each by its id in whatever order they finish.

Every message is one compact JSON object on one line. Tasks run through the
worker's own shim (``load_app``, ``run_sync``), so hooks, the task context and
the soft time limit behave as in the worker's sync lane; arguments and results
are held to the worker's JSON rules, so what the worker would refuse is
refused here with the same outcome.
"""

import argparse
import json
import math
import os
import queue
import re
import select
import signal
import socket
import sys
import threading
import time
import traceback

from nesko import _shim

# The worker's JSON conversion refuses values nested deeper than this (the
# top value is at depth 0).
_MAX_DEPTH = 128
_TOO_DEEP = "value nested deeper than %d levels (circular reference?)" % _MAX_DEPTH
_ARGS_TOO_DEEP = "ValueError: JSON nesting deeper than %d levels" % _MAX_DEPTH
_INT_MIN = -(1 << 63)
_INT_MAX = (1 << 64) - 1

# Bytes of an offending line quoted in an error message.
_QUOTE_MAX = 512

_encode = json.JSONEncoder(
    ensure_ascii=False, allow_nan=False, check_circular=False, separators=(",", ":")
).encode

# A request line written by the worker starts with its id; this reads the id
# of a line that is otherwise broken, so the answer can still be routed.
_LEADING_ID = re.compile(rb'\A\s*\{\s*"id"\s*:\s*("(?:[^"\\]|\\.)*")')


def _log(text):
    try:
        sys.stderr.write("nesko._exec[%d]: %s\n" % (os.getpid(), text))
        sys.stderr.flush()
    except Exception:
        pass


def _exit_now(code):
    try:
        sys.stderr.flush()
    except Exception:
        pass
    os._exit(code)


# --------------------------------------------------------------------------
# Framing


class _BadConstant(ValueError):
    pass


def _reject_constant(name):
    # json accepts NaN and Infinity; the worker's strict parser does not.
    raise _BadConstant("%s is not valid JSON" % name)


_decode = json.JSONDecoder(parse_constant=_reject_constant).decode


def _line(obj):
    return (_encode(obj) + "\n").encode("utf-8")


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _quote(raw):
    return raw[:_QUOTE_MAX].rstrip(b"\r\n").decode("utf-8", "replace")


def _protect_stdio():
    """Take the protocol's channels out of the tasks' reach.

    Returns private close-on-exec copies of the original stdin and stdout.
    Afterwards fd 1 and sys.stdout lead to stderr and fd 0 reads /dev/null, so
    a task's print(), a C extension writing to fd 1, a subprocess inheriting
    the standard descriptors or a read of stdin never touch a protocol line.
    """
    for stream in (sys.stdout, sys.__stdout__):
        try:
            stream.flush()
        except Exception:
            pass
    proto_in = os.dup(0)
    proto_out = os.dup(1)
    os.dup2(2, 1)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    sys.stdout = sys.stderr
    return proto_in, proto_out


# --------------------------------------------------------------------------
# Outcomes


def _failure(type_name, message, retryable):
    return {
        "ok": False,
        "retryable": retryable,
        "error": {"type": type_name, "message": message, "traceback": "", "origin": "worker"},
    }


def _unparseable(detail, raw):
    message = "unparseable request line (%s): %s" % (detail, _quote(raw))
    _log(message)
    return _failure("WorkerShimError", message, True)


def _bad_arguments(detail):
    return _failure("SerializationError", "task arguments are not JSON serializable: " + detail, False)


def _utf8_ok(text):
    if text.isascii():
        return True
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _result_problem(value, depth=0):
    """Why the worker could not turn ``value`` into JSON, or None.

    Same checks, order and texts as the worker's own conversion of a sync
    task's result; Python's json would accept several of these values.
    """
    if depth > _MAX_DEPTH:
        return _TOO_DEEP
    if value is None or value is True or value is False:
        return None
    if isinstance(value, int):
        if _INT_MIN <= int.__int__(value) <= _INT_MAX:
            return None
        return "integer is outside the range JSON can represent"
    if isinstance(value, float):
        if math.isfinite(value):
            return None
        return "Out of range float values are not JSON compliant"
    if isinstance(value, str):
        return None if _utf8_ok(value) else "string is not valid UTF-8 (lone surrogate?)"
    if isinstance(value, dict):
        for key, item in dict.items(value):
            if not isinstance(key, str):
                return "dict keys must be str, got " + type(key).__name__
            if not _utf8_ok(key):
                return "dict key is not valid UTF-8"
            problem = _result_problem(item, depth + 1)
            if problem is not None:
                return problem
        return None
    if isinstance(value, (list, tuple)):
        for item in value:
            problem = _result_problem(item, depth + 1)
            if problem is not None:
                return problem
        return None
    return "Object of type %s is not JSON serializable" % type(value).__name__


def _clean_text(value):
    # The worker reads error texts with lone surrogates backslash-escaped.
    if not isinstance(value, str):
        value = "" if value is None else str(value)
    if _utf8_ok(value):
        return value
    return value.encode("utf-8", "backslashreplace").decode("utf-8")


def _response(rid, outcome):
    """The response line for one outcome dict of run_sync."""
    head = {} if rid is None else {"id": rid}
    try:
        if outcome.get("ok") is True:
            result = outcome.get("result")
            problem = _result_problem(result)
            if problem is None:
                head.update(ok=True, result=result)
                return _line(head)
            outcome = _failure(
                "SerializationError", "task result is not JSON serializable: " + problem, False
            )
        body = {"ok": False}
        error = outcome.get("error")
        if isinstance(error, dict):
            body["error"] = {
                key: _clean_text(error.get(key)) for key in ("type", "message", "traceback", "origin")
            }
        if outcome.get("retry") is True:
            body["retry"] = True
            countdown = outcome.get("countdown")
            # A countdown JSON cannot carry leaves the delay to the task's backoff.
            if isinstance(countdown, float) and not math.isfinite(countdown):
                countdown = None
            body["countdown"] = countdown
        if "retryable" in outcome:
            body["retryable"] = bool(outcome["retryable"])
        head.update(body)
        return _line(head)
    except Exception as exc:
        _log("could not encode a response: %s: %s" % (type(exc).__name__, exc))
        head = {} if rid is None else {"id": rid}
        head.update(_failure("WorkerShimError", "could not encode the task's outcome", True))
        return _line(head)


# --------------------------------------------------------------------------
# Requests


def _leading_id(raw):
    match = _LEADING_ID.match(raw)
    if match is None:
        return None
    try:
        rid = json.loads(match.group(1).decode("utf-8"))
    except ValueError:
        return None
    return rid if _utf8_ok(rid) else None


def _args_too_deep(value, depth=0):
    # Scalars count too: a value inside a container at the limit is too deep.
    if depth > _MAX_DEPTH:
        return True
    if type(value) is list:
        items = value
    elif type(value) is dict:
        items = value.values()
    else:
        return False
    for item in items:
        if (type(item) is list or type(item) is dict or depth == _MAX_DEPTH) and _args_too_deep(
            item, depth + 1
        ):
            return True
    return False


def _task_id(rid):
    head, dot, tail = rid.rpartition(".")
    return head if dot and head and tail.isdigit() else rid


def _run_request(raw):
    """Run one request line; returns (its id or None, the outcome dict)."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        return _leading_id(raw), _unparseable(str(exc), raw)
    try:
        request = _decode(text)
    except RecursionError:
        # Python's own nesting limit: far beyond what the worker accepts.
        return _leading_id(raw), _bad_arguments(_ARGS_TOO_DEEP)
    except (json.JSONDecodeError, _BadConstant) as exc:
        return _leading_id(raw), _unparseable(str(exc), raw)
    except ValueError as exc:
        # A number json cannot convert (an integer over Python's digit
        # limit); the worker's conversion refuses it with the same error.
        return _leading_id(raw), _bad_arguments("%s: %s" % (type(exc).__qualname__, exc))

    if not isinstance(request, dict):
        return None, _unparseable("not a JSON object", raw)
    rid = request.get("id")
    if not isinstance(rid, str) or not _utf8_ok(rid):
        return None, _unparseable('no string member "id"', raw)
    name = request.get("task")
    args = request.get("args")
    kwargs = request.get("kwargs")
    soft = request.get("soft_timeout_ms")
    hard = request.get("timeout_ms")
    args = [] if args is None else args
    kwargs = {} if kwargs is None else kwargs
    if not isinstance(name, str):
        return rid, _unparseable('no string member "task"', raw)
    if not isinstance(args, list) or not isinstance(kwargs, dict):
        return rid, _unparseable('"args" must be an array and "kwargs" an object', raw)
    if soft is not None and (isinstance(soft, bool) or not isinstance(soft, (int, float)) or soft < 0):
        return rid, _unparseable('"soft_timeout_ms" must be a non-negative number or null', raw)
    if hard is not None and (isinstance(hard, bool) or not isinstance(hard, (int, float)) or hard < 0):
        return rid, _unparseable('"timeout_ms" must be a non-negative number or null', raw)
    # Only a line with enough brackets can be nested that deep.
    if raw.count(b"[") + raw.count(b"{") > _MAX_DEPTH and (
        _args_too_deep(args) or _args_too_deep(kwargs)
    ):
        return rid, _bad_arguments(_ARGS_TOO_DEEP)

    # The request carries no retry count, retry limit or queue: the task
    # context has None for them.
    meta = (_task_id(rid), None, None, None)
    started = time.monotonic()
    outcome = _shim.run_sync(name, args, kwargs, soft, meta)
    # The worker kills a child at the hard limit, but its timer can run late
    # on a busy host: a task that finished past its limit is over it all the
    # same, and its late result must not win.
    if hard and (time.monotonic() - started) * 1000.0 > hard:
        return rid, _failure("TimeLimitExceeded", "hard timeout after %dms (finished late)" % hard, True)
    return rid, outcome


def _answer(raw):
    """(id or None, response line) for one request line."""
    try:
        rid, outcome = _run_request(raw)
    except Exception:
        # Nothing above should raise; an answer still keeps the worker in step.
        _log("request failed:\n" + traceback.format_exc())
        rid = _leading_id(raw)
        outcome = _failure("WorkerShimError", "shim failure", True)
    return rid, _response(rid, outcome)


# --------------------------------------------------------------------------
# Modes


def _load(app_spec, process_init):
    try:
        _shim.load_app(app_spec, process_init=process_init)
    except BaseException:
        _log("cannot load the application %r:\n%s" % (app_spec, traceback.format_exc()))
        _exit_now(1)


def _stdio_main(app_spec):
    proto_in, proto_out = _protect_stdio()
    _load(app_spec, process_init=True)
    requests = os.fdopen(proto_in, "rb")
    try:
        _write_all(proto_out, _line({"ready": True}))
        for raw in iter(requests.readline, b""):
            _write_all(proto_out, _answer(raw)[1])
    except OSError as exc:
        _log("protocol channel failed: %s" % (exc,))
        return 1
    return 0


def _exit_when_closed(sock):
    """Exit the process the moment the worker's end of `sock` closes.

    Watches for the hang-up only, never for data, so it wakes once: when the
    worker died or gave this child up, even in the middle of a task.
    """
    watcher = select.poll()
    watcher.register(sock.fileno(), select.POLLRDHUP)

    def watch():
        while True:
            try:
                if watcher.poll():
                    _exit_now(0)
            except InterruptedError:
                continue
            except OSError:
                _exit_now(1)

    threading.Thread(target=watch, name="nesko-cpu-watch", daemon=True).start()


def _serve_one_at_a_time(sock):
    """One task at a time, on this thread: no hand-off between threads for
    each request (a concurrency of 1 is the common case)."""
    _exit_when_closed(sock)
    reader = sock.makefile("rb")
    while True:
        try:
            raw = reader.readline()
            if not raw:
                return 0
            rid, data = _answer(raw)
            # Without an id the worker could not route the answer.
            if rid is not None:
                sock.sendall(data)
        except OSError as exc:
            _log("connection to the worker failed: %s" % (exc,))
            return 1


def _serve_connection(sock, threads):
    """Serve one worker connection until it ends; returns the exit status."""
    if threads == 1:
        try:
            sock.sendall(_line({"ready": True, "pid": os.getpid(), "concurrency": 1}))
        except OSError as exc:
            _log("connection to the worker failed: %s" % (exc,))
            return 1
        return _serve_one_at_a_time(sock)
    send_lock = threading.Lock()

    def send(data):
        try:
            with send_lock:
                sock.sendall(data)
        except OSError as exc:
            _log("connection to the worker failed: %s" % (exc,))
            _exit_now(1)

    pending = queue.SimpleQueue()

    def work():
        while True:
            rid, data = _answer(pending.get())
            # Without an id the worker could not route the answer.
            if rid is not None:
                send(data)

    send(_line({"ready": True, "pid": os.getpid(), "concurrency": threads}))
    for i in range(threads):
        threading.Thread(target=work, name="nesko-cpu-%d" % i, daemon=True).start()
    reader = sock.makefile("rb")
    while True:
        try:
            raw = reader.readline()
        except OSError as exc:
            _log("connection to the worker failed: %s" % (exc,))
            return 1
        if not raw:
            return 0
        pending.put(raw)


def _forked_child(control, proto_out, path, threads):
    """Body of a forked child; never returns."""
    code = 1
    try:
        # Tasks may run subprocesses and wait for them.
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        # The fork server's clean-up handler is not for this process: it
        # serves the worker until its connection ends.
        signal.signal(signal.SIGTERM, _ignore_signal)
        # Only the fork server holds the control channel, so the worker sees
        # its end-of-file as soon as that process dies.
        control.close()
        os.close(proto_out)
        _shim.run_process_init()
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
        except OSError as exc:
            _log("cannot connect to %s: %s" % (path, exc))
        else:
            # The worker ends a child by closing the connection or killing
            # it; either way nothing here may outlive it, mid-task or not.
            code = _serve_connection(sock, threads)
    except BaseException:
        _log("forked child failed:\n" + traceback.format_exc())
    _exit_now(code)


def _remove_socket_dir(path):
    """Remove the worker's socket and its private directory.

    Only what the worker made for this pool: "cpu.sock" in a "nesko-cpu-*"
    directory. The worker removes them itself when it ends normally; this is
    for a worker that was killed, which cannot.
    """
    folder, name = os.path.split(path)
    if name != "cpu.sock" or not os.path.basename(folder).startswith("nesko-cpu-"):
        return
    for remove, target in ((os.unlink, path), (os.rmdir, folder)):
        try:
            remove(target)
        except OSError:
            pass


def _clean_up_after_the_worker(path):
    """Outlive the worker just long enough to remove its socket directory.

    The worker starts this process with SIGKILL as its parent-death signal;
    it is replaced by SIGTERM, which removes the directory and exits at once
    when the worker is gone (a SIGTERM while it lives is a group signal, and
    ignored). End of input on the control channel does the same.
    """
    worker = os.getppid()

    def on_term(signum, frame):
        if os.getppid() != worker:
            _remove_socket_dir(path)
            _exit_now(0)

    signal.signal(signal.SIGTERM, on_term)
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        pr_set_pdeathsig = 1
        libc.prctl(pr_set_pdeathsig, signal.SIGTERM, 0, 0, 0)
    except Exception:
        _log("cannot change the parent-death signal; relying on end of input")
    # The worker may have died before the new signal was in place.
    if os.getppid() != worker:
        _remove_socket_dir(path)
        _exit_now(0)


def _fork_server_main(app_spec, path, threads):
    _clean_up_after_the_worker(path)
    proto_in, proto_out = _protect_stdio()
    # Process-init hooks belong to each forked child, not to this process.
    _load(app_spec, process_init=False)
    if threading.active_count() > 1:
        _log(
            "warning: %d threads are running after the application import; "
            "forked children get only the forking one" % threading.active_count()
        )
    # Finished children are reaped by the kernel: no zombies accumulate.
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    control = os.fdopen(proto_in, "rb")
    try:
        _write_all(proto_out, _line({"server": True}))
        for raw in iter(control.readline, b""):
            try:
                command = json.loads(raw)
            except ValueError:
                command = None
            if isinstance(command, dict) and command.get("cmd") == "fork":
                try:
                    pid = os.fork()
                except OSError as exc:
                    reply = {"error": "fork failed: %s" % (exc,)}
                else:
                    if pid == 0:
                        _forked_child(control, proto_out, path, threads)
                    reply = {"forked": pid}
            else:
                reply = {"error": "unknown command: %s" % _quote(raw)}
                _log(reply["error"])
            _write_all(proto_out, _line(reply))
    except OSError as exc:
        _log("control channel failed: %s" % (exc,))
        _remove_socket_dir(path)
        return 1
    # The worker closed the control channel: it is gone, or done with us.
    _remove_socket_dir(path)
    return 0


def _outlive_group_signals():
    """Let the worker decide when this process ends.

    A terminal's Ctrl-C (SIGINT) and a service manager's SIGTERM to the whole
    control group reach the cpu processes together with the worker, which
    then drains: its cpu tasks must be allowed to finish. The worker ends cpu
    processes itself (SIGKILL, or closing their connection), and they die
    with it. A no-op handler rather than SIG_IGN: handlers are reset by exec,
    so programs the tasks start keep the default dispositions.
    """

    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, _ignore_signal)


def _ignore_signal(signum, frame):
    pass


def main(argv=None):
    _outlive_group_signals()
    parser = argparse.ArgumentParser(prog="python -m nesko._exec")
    parser.add_argument("--app", required=True, help="the application, module:attr")
    parser.add_argument("--fork-server", action="store_true")
    parser.add_argument("--connect", help="the worker's socket (fork-server mode)")
    parser.add_argument("--child-threads", type=int, default=1)
    opts = parser.parse_args(argv)
    if opts.fork_server:
        if not opts.connect:
            parser.error("--fork-server needs --connect")
        return _fork_server_main(opts.app, opts.connect, max(1, opts.child_threads))
    return _stdio_main(opts.app)


if __name__ == "__main__":
    sys.exit(main())
