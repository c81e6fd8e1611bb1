/*
 * Embeds the interpreter and bridges it to the worker. init starts the interpreter, loads the shim
 * and the app under the GIL, and registers a completion callback whose capsule owns a shared_ptr
 * to RuntimeCore. It then parses the returned config without the GIL and spawns the submit thread.
 * That thread drains RuntimeCore's BatchQueue a batch at a time under the GIL and delivers
 * failures only after releasing it. PyRuntime's methods are thin forwards to RuntimeCore, and
 * heartbeat_probe reads per-loop samples from the shim.
 */
#include "pyrt/runtime.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "pyjson/error_text.h"
#include "pyjson/normalise.h"
#include "pyjson/py_ref.h"
#include "pyrt/core.h"
#include "pyrt/shim.h"
#include "rt/thread.h"

namespace nesko::pyrt {

using detail::RuntimeCore;
using pyjson::PyRef;
using pyjson::take_exception_text;

namespace {

// Caps how many submissions are converted while the GIL is held once; any surplus waits for the
// next pop, so the GIL is released at least every 128 submissions.
constexpr std::size_t kSubmitBatchMax = 128;
// PyCapsule_New and both PyCapsule_GetPointer calls must use this same name; with any other name
// GetPointer fails and returns null.
constexpr const char* kCapsuleName = "nesko_worker.completion";

// Set by the first init call before any work, and never reset, so a later call is refused even
// when the first one failed.
std::atomic<bool> g_initialised{false};

// ------------------------------------------------------------ interpreter

bool runnable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// The interpreter that belongs to the libpython we were built against.
std::string base_python() {
  // Empty when the compile-time path is not an executable file.
  const std::string pinned = NESKO_EMBEDDED_PYTHON;
  return runnable(pinned) ? pinned : std::string();
}

// An active virtual environment's own interpreter.
std::string venv_python() {
  // An unset or empty VIRTUAL_ENV gives empty; otherwise $VIRTUAL_ENV/bin/python, but only if it
  // can be executed.
  const char* venv = std::getenv("VIRTUAL_ENV");
  if (venv == nullptr || *venv == '\0') return {};
  const std::string path = std::string(venv) + "/bin/python";
  return runnable(path) ? path : std::string();
}

// When neither interpreter above exists (a relocated install), name the one
// the library's own build configuration places beside it.
void executable_from_sysconfig() {
  // An executable sys.executable is left as it is.
  PyObject* current = PySys_GetObject("executable");  // borrowed
  if (current != nullptr && runnable(pyjson::str_text(current))) return;
  PyRef sysconfig = PyRef::steal(PyImport_ImportModule("sysconfig"));
  // The two config vars are asked for only when sysconfig imported. For example, BINDIR
  // "/opt/py/bin" with VERSION "3.12" gives "/opt/py/bin/python3.12".
  PyRef bindir = sysconfig ? PyRef::steal(PyObject_CallMethod(sysconfig.get(), "get_config_var", "s", "BINDIR")) : PyRef();
  PyRef version = sysconfig ? PyRef::steal(PyObject_CallMethod(sysconfig.get(), "get_config_var", "s", "VERSION")) : PyRef();
  // Any failure here clears the exception and leaves sys.executable unchanged.
  if (!bindir || !version) {
    PyErr_Clear();
    return;
  }
  const std::string path = pyjson::str_text(bindir.get()) + "/python" + pyjson::str_text(version.get());
  if (!runnable(path)) return;
  PyRef value = detail::py_str(path);
  if (!value || PySys_SetObject("executable", value.get()) != 0) PyErr_Clear();
}

// Starts the interpreter unless the host already did, and leaves the GIL
// released.
Status start_interpreter() {
  // When the host already started Python, none of the configuration below is applied and the GIL
  // is left as the host has it.
  if (Py_IsInitialized()) return {};
  PyConfig config;
  // The normal configuration: PYTHONPATH and the rest of the environment
  // count, as users expect; the worker's own argv is not Python's business.
  PyConfig_InitPythonConfig(&config);
  config.install_signal_handlers = 0;
  config.parse_argv = 0;
  const std::string base = base_python();
  const std::string venv = venv_python();
  // The venv interpreter wins for executable, while program_name always stays the base one. With
  // VIRTUAL_ENV=/srv/env, executable is /srv/env/bin/python.
  const std::string& executable = venv.empty() ? base : venv;
  PyStatus st = PyStatus_Ok();
  // The program name anchors the search for the standard library; without it
  // Python would look for "python3" on PATH, which may be another build.
  if (!base.empty()) st = PyConfig_SetBytesString(&config, &config.program_name, base.c_str());
  // Each step runs only if the previous status is OK, so a failed setter skips initialisation and
  // ends in the error below.
  if (!PyStatus_Exception(st) && !executable.empty()) {
    st = PyConfig_SetBytesString(&config, &config.executable, executable.c_str());
  }
  // Even with install_signal_handlers = 0, the first import of the signal
  // module (asyncio imports it) puts Python's own handler on SIGINT when
  // SIGINT is at its default; SIGINT belongs to the worker. Import it now
  // and give SIGINT back what it had.
  struct sigaction sigint_before {};
  ::sigaction(SIGINT, nullptr, &sigint_before);
  // sigint_before was captured before initialisation; it is restored only after a successful
  // start, once the signal module has been imported.
  if (!PyStatus_Exception(st)) st = Py_InitializeFromConfig(&config);
  // Runs on every path, including after a failed setter.
  PyConfig_Clear(&config);
  if (!PyStatus_Exception(st)) {
    PyRef signal_module = PyRef::steal(PyImport_ImportModule("signal"));
    if (!signal_module) PyErr_Clear();
    ::sigaction(SIGINT, &sigint_before, nullptr);
  }
  if (PyStatus_Exception(st)) {
    return Error(std::string("failed to initialise the embedded interpreter: ") +
                 (st.err_msg != nullptr ? st.err_msg : "exit requested"));
  }
  // Only when neither the build-time nor the venv interpreter was found.
  if (executable.empty()) executable_from_sysconfig();
  // Releases the GIL that initialisation left with this thread; later threads take it through
  // PyGILState_Ensure.
  PyEval_SaveThread();
  return {};
}

// Holds the GIL for one scope. PyGILState_Ensure works whether or not the thread already has a
// thread state and may nest. Copying is deleted so each Ensure is released exactly once.
class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) {}
  ~Gil() { PyGILState_Release(state_); }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// ------------------------------------------------------------ completion callback

void release_capsule(PyObject* capsule) {
  // Python calls this when the capsule is freed. It deletes the heap shared_ptr made in
  // make_callback, dropping that reference to RuntimeCore.
  delete static_cast<std::shared_ptr<RuntimeCore>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// nesko_complete(token, outcome): runs on the asyncio loop thread that
// finished the task, with the GIL held.
PyObject* nesko_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "nesko_complete() takes exactly 2 positional arguments (%zd given)", nargs);
    return nullptr;
  }
  // `self` is the capsule bound by PyCMethod_New; a null result means the name did not match, with
  // the exception already set.
  auto* core = static_cast<std::shared_ptr<RuntimeCore>*>(PyCapsule_GetPointer(self, kCapsuleName));
  if (core == nullptr) return nullptr;
  const unsigned long long token = PyLong_AsUnsignedLongLong(args[0]);
  // -1 with an exception means the token is not an int or is out of range; returning null raises
  // that to the Python caller.
  if (token == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  (*core)->outcome_slots.complete(token, pyjson::outcome_from_py(args[1]));
  Py_RETURN_NONE;
}

// The definition has static storage because the function object keeps a pointer to it. The
// METH_FASTCALL signature is cast through a plain function pointer to fit PyCFunction.
PyMethodDef g_complete_def = {
    "nesko_complete",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(nesko_complete)),
    METH_FASTCALL,
    "nesko_complete(token, outcome): hands an async task's outcome to the worker.",
};

Result<PyRef> make_callback(const std::shared_ptr<RuntimeCore>& core) {
  // The holder belongs to the capsule once PyCapsule_New succeeds, and is deleted here otherwise.
  // If PyCMethod_New fails, dropping `capsule` runs release_capsule, which frees it.
  auto* holder = new std::shared_ptr<RuntimeCore>(core);
  PyRef capsule = PyRef::steal(PyCapsule_New(holder, kCapsuleName, release_capsule));
  if (!capsule) {
    delete holder;
    return Error(take_exception_text());
  }
  PyRef fn = PyRef::steal(PyCMethod_New(&g_complete_def, capsule.get(), nullptr, nullptr));
  if (!fn) return Error(take_exception_text());
  return fn;
}

// ------------------------------------------------------------ shim calls

// Calls shim.<name>(args...) looked up now; the error is the exception text.
Result<PyRef> call_shim(PyObject* shim, const char* name, std::initializer_list<PyObject*> args) {
  PyRef fn = PyRef::steal(PyObject_GetAttrString(shim, name));
  if (!fn) return Error(take_exception_text());
  // A null argument means the caller's conversion failed and left its exception set; that text
  // becomes the error.
  for (PyObject* a : args) {
    if (a == nullptr) return Error(take_exception_text());
  }
  PyRef out = PyRef::steal(PyObject_Vectorcall(fn.get(), std::data(args), args.size(), nullptr));
  if (!out) return Error(take_exception_text());
  return out;
}

// Steps 3 to 6 of init, with the GIL held. Returns load_app's text.
Result<std::string> load_everything(RuntimeCore& core, const std::shared_ptr<RuntimeCore>& shared,
                                    std::string_view app_spec, std::uint64_t loop_count) {
  // Order matters: the shim must exist before load_app, and the callback must be set before
  // start_loops so that loops started afterwards have it.
  Result<PyRef> shim = load_shim(embedded_shim_source());
  if (!shim) return shim.error().wrap("failed to load embedded shim");
  // release() hands the strong reference to core.shim, which never gives it back.
  core.shim = shim->release();

  PyRef location = detail::py_str(std::string(app_spec));
  PyRef extra = PyRef::steal(PyUnicode_FromString("[]"));
  Result<PyRef> config = call_shim(core.shim, "load_app", {location.get(), extra.get()});
  if (!config) return config.error().wrap("failed to load app " + std::string(app_spec));
  // Only the text is kept; init parses it after the GIL is dropped.
  std::string config_text = pyjson::str_text(config->get());

  // The capsule keeps its own shared_ptr, so RuntimeCore outlives PyRuntime for as long as Python
  // holds the callback.
  Result<PyRef> cb = make_callback(shared);
  if (!cb) return cb.error().wrap("failed to build completion callback");
  if (Result<PyRef> r = call_shim(core.shim, "set_callback", {cb->get()}); !r) {
    return r.error().wrap("set_callback failed");
  }

  PyRef n = PyRef::steal(PyLong_FromUnsignedLongLong(loop_count));
  if (Result<PyRef> r = call_shim(core.shim, "start_loops", {n.get()}); !r) {
    return r.error().wrap("start_loops failed");
  }

  // Read once here, so that later readers on the async runtime need no GIL.
  PyObject* exe = PySys_GetObject("executable");  // borrowed
  // A missing, non-str or empty value leaves sys_executable unset.
  if (exe != nullptr && PyUnicode_Check(exe)) {
    std::string text = pyjson::str_text(exe);
    if (!text.empty()) core.sys_executable = std::move(text);
  }
  return config_text;
}

// ------------------------------------------------------------ nesko-async-submit

void submit_batch(RuntimeCore& core, std::vector<AsyncSubmission>& batch,
                  std::vector<std::pair<std::uint64_t, Outcome>>& failures) {
  // Looked up once per batch. When the lookup fails, every submission in the batch fails with the
  // same text.
  PyRef submit = PyRef::steal(PyObject_GetAttrString(core.shim, "submit_async"));
  if (!submit) {
    const std::string error = take_exception_text();
    for (const AsyncSubmission& s : batch) {
      failures.emplace_back(s.token, Outcome::worker_failure("WorkerShimError", "submit_async failed: " + error, true));
    }
    return;
  }
  // An optional attribute: without it, rejections are not counted, though they still fail.
  PyRef queue_full = PyRef::steal(PyObject_GetAttrString(core.shim, "AsyncQueueFull"));
  if (!queue_full) PyErr_Clear();

  for (const AsyncSubmission& s : batch) {
    Result<PyRef> args = detail::arguments_to_py(s.args, false);
    // kwargs is converted only when args succeeded; otherwise args' error is carried over, so the
    // single check below covers both.
    Result<PyRef> kwargs = args ? detail::arguments_to_py(s.kwargs, true) : Result<PyRef>(args.error());
    if (!kwargs) {
      failures.emplace_back(s.token, detail::arguments_not_serializable(kwargs.error().display()));
      continue;
    }
    PyRef token = PyRef::steal(PyLong_FromUnsignedLongLong(s.token));
    PyRef name = detail::py_str(s.task);
    PyRef hard = PyRef::steal(PyFloat_FromDouble(s.timeout_s));
    PyRef soft = s.soft_timeout_s ? PyRef::steal(PyFloat_FromDouble(*s.soft_timeout_s)) : PyRef::borrow(Py_None);
    PyRef meta = detail::meta_to_py(s.meta);
    PyRef out;
    // When a conversion failed, `out` stays empty and that conversion's pending exception is the
    // one reported below.
    if (token && name && hard && soft && meta) {
      PyObject* argv[] = {token.get(), name.get(), args->get(), kwargs->get(), hard.get(), soft.get(), meta.get()};
      out = PyRef::steal(PyObject_Vectorcall(submit.get(), argv, 7, nullptr));
    }
    if (!out) {
      // PyErr_GivenExceptionMatches also matches subclasses. The submission fails either way; only
      // the counter differs.
      if (queue_full && PyErr_GivenExceptionMatches(PyErr_Occurred(), queue_full.get())) {
        core.async_rejected.fetch_add(1, std::memory_order_relaxed);
      }
      failures.emplace_back(
          s.token, Outcome::worker_failure("WorkerShimError", "submit_async failed: " + take_exception_text(), true));
    }
  }
}

void submit_thread_main(const std::shared_ptr<RuntimeCore>& core) {
  // Attached for life; the GIL is held only per batch.
  const PyGILState_STATE outer = PyGILState_Ensure();
  PyThreadState* const saved = PyEval_SaveThread();
  std::vector<AsyncSubmission> batch;
  std::vector<std::pair<std::uint64_t, Outcome>> failures;
  // Ends only once the destructor has closed the queue and it is empty.
  while (core->submissions.pop_batch(batch, kSubmitBatchMax)) {
    {
      Gil gil;
      submit_batch(*core, batch, failures);
    }
    // The batch is cleared and failures delivered after the Gil scope ends, so waiters are woken
    // without the GIL held.
    batch.clear();
    for (auto& [token, outcome] : failures) core->outcome_slots.complete(token, std::move(outcome));
    failures.clear();
  }
  // Mirrors the Ensure and SaveThread calls made at thread start.
  PyEval_RestoreThread(saved);
  PyGILState_Release(outer);
}

// ------------------------------------------------------------ heartbeat

Error shape_error(const char* what) {
  // Setting a real TypeError and taking it back makes shape errors read like other exception
  // texts.
  PyErr_SetString(PyExc_TypeError, what);
  return Error(take_exception_text());
}

Result<std::vector<LoopSample>> read_heartbeat() {
  // Imports the shim by name through sys.modules, so the probe needs no RuntimeCore.
  PyRef name = PyRef::steal(PyUnicode_FromString(kShimModuleName));
  if (!name) return Error(take_exception_text());
  PyRef module = PyRef::steal(PyImport_Import(name.get()));
  if (!module) return Error(take_exception_text());
  Result<PyRef> value = call_shim(module.get(), "heartbeat", {});
  if (!value) return value.error();
  // A str is a sequence and would otherwise be read one character at a time.
  if (PyUnicode_Check(value->get())) return shape_error("heartbeat() returned a str, not a list of samples");
  PyRef seq = PyRef::steal(PySequence_Fast(value->get(), "heartbeat() did not return a sequence"));
  if (!seq) return Error(take_exception_text());
  std::vector<LoopSample> samples;
  // For example, [(5, 2, 40)] gives one LoopSample with lag_ms 5, outstanding 2 and completed 40.
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (PyUnicode_Check(item)) return shape_error("a heartbeat sample is a str, not a 3-tuple");
    PyRef fields = PyRef::steal(PySequence_Fast(item, "a heartbeat sample is not a sequence"));
    if (!fields) return Error(take_exception_text());
    if (PySequence_Fast_GET_SIZE(fields.get()) != 3) return shape_error("a heartbeat sample does not have 3 fields");
    std::uint64_t v[3];
    for (Py_ssize_t k = 0; k < 3; ++k) {
      v[k] = PyLong_AsUnsignedLongLong(PySequence_Fast_GET_ITEM(fields.get(), k));
      // A negative or non-int field ends the probe with that exception's text.
      if (v[k] == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return Error(take_exception_text());
    }
    samples.push_back(LoopSample{v[0], v[1], v[2]});
  }
  return samples;
}

}  // namespace

// ------------------------------------------------------------ PyRuntime

Result<std::unique_ptr<PyRuntime>> PyRuntime::init(std::string_view app_spec, std::uint64_t loop_count) {
  if (g_initialised.exchange(true)) {
    return Error(
        "PyRuntime::init was called twice in this process. The embedded shim is one Python module shared process "
        "wide, so a second runtime empties the first one's asyncio loop list and submission queues and takes over "
        "its completion callback: every task the first runtime still has in flight is then dropped silently, with "
        "no error raised anywhere. Build exactly one PyRuntime per process.");
  }
  // The interpreter is left with the GIL released; the Gil below takes it back.
  if (Status st = start_interpreter(); !st) return st.error();

  auto core = std::make_shared<RuntimeCore>();
  // The lambda limits the Gil's scope, so config parsing runs without the GIL.
  Result<std::string> config_text = [&] {
    Gil gil;
    return load_everything(*core, core, app_spec, loop_count);
  }();
  if (!config_text) return config_text.error();

  Result<AppConfig> config = parse_app_config(*config_text);
  if (!config) return config.error().wrap("shim load_app returned unparseable config for app " + std::string(app_spec));

  // The thread captures its own shared_ptr, so the core stays alive after PyRuntime is destroyed.
  if (!rt::spawn_detached("nesko-async-submit", [core] { submit_thread_main(core); })) {
    fatal("failed to spawn nesko-async-submit thread");
  }
  return std::unique_ptr<PyRuntime>(new PyRuntime(std::move(core), std::move(config).value()));
}

PyRuntime::PyRuntime(std::shared_ptr<RuntimeCore> core, AppConfig config)
    : core_(std::move(core)), config_(std::move(config)) {}

// Only closes the queue; the interpreter and its loops keep running.
PyRuntime::~PyRuntime() { core_->submissions.close(); }

PendingCompletion PyRuntime::expect_completion() {
  // Tokens start at 1 and only increase; relaxed ordering is enough because only uniqueness is
  // needed.
  const std::uint64_t token = core_->next_token.fetch_add(1, std::memory_order_relaxed);
  auto [tx, rx] = rt::make_oneshot<Outcome>();
  // The slot is filed before the caller can queue the submission, so any completion for this token
  // finds it unless it was forgotten first.
  core_->outcome_slots.insert(token, std::move(tx));
  return PendingCompletion{token, std::move(rx)};
}

bool PyRuntime::queue_submit(AsyncSubmission submission) { return core_->submissions.push(std::move(submission)); }

void PyRuntime::complete(std::uint64_t token, Outcome outcome) { core_->outcome_slots.complete(token, std::move(outcome)); }

void PyRuntime::forget(std::uint64_t token) { core_->outcome_slots.forget(token); }

std::size_t PyRuntime::pending_outcomes() const { return core_->outcome_slots.size(); }

std::uint64_t PyRuntime::async_rejected() const { return core_->async_rejected.load(std::memory_order_relaxed); }

const std::optional<std::string>& PyRuntime::sys_executable() const { return core_->sys_executable; }

Result<std::vector<LoopSample>> heartbeat_probe() {
  // Keeps PyGILState_Ensure from running before any interpreter exists.
  if (!Py_IsInitialized()) return Error("the embedded interpreter is not running");
  Gil gil;
  return read_heartbeat();
}

}  // namespace nesko::pyrt
