/*
 * Starts one embedded interpreter for the whole test binary through a gtest global environment,
 * which is registered during static initialisation so that its SetUp runs before any test. It then
 * gives eval and exec one shared dictionary namespace seeded with the builtins, so names bound by
 * exec stay visible to later eval calls. Both report a raised exception as a non-fatal test
 * failure that includes its text.
 */
#include "python_env.h"

#include <gtest/gtest.h>

#include "pyjson/error_text.h"

namespace nesko::pyjson::testing {

namespace {

PyObject* g_namespace = nullptr;

class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // The interpreter installs no signal handlers of its own.
    config.install_signal_handlers = 0;
    config.parse_argv = 0;
    // The interpreter that matches the libpython under test, not whatever
    // "python3" is first on PATH.
    PyStatus st = PyConfig_SetBytesString(&config, &config.program_name, NESKO_TEST_PYTHON);
    // Initialisation is attempted only if setting the program name succeeded, so st carries
    // whichever step failed first.
    if (!PyStatus_Exception(st)) st = Py_InitializeFromConfig(&config);
    // The config is cleared whether or not initialisation succeeded.
    PyConfig_Clear(&config);
    ASSERT_FALSE(PyStatus_Exception(st)) << (st.err_msg ? st.err_msg : "");
    g_namespace = PyDict_New();
    // Without __builtins__ in the globals dictionary, code run there could not reach names such as
    // len or int.
    PyDict_SetItemString(g_namespace, "__builtins__", PyEval_GetBuiltins());
  }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

}  // namespace

PyRef eval(const std::string& expr) {
  PyRef r = PyRef::steal(PyRun_String(expr.c_str(), Py_eval_input, g_namespace, g_namespace));
  if (!r) ADD_FAILURE() << "eval(" << expr << ") raised " << take_exception_text();
  return r;
}

void exec(const std::string& code) {
  PyRef r = PyRef::steal(PyRun_String(code.c_str(), Py_file_input, g_namespace, g_namespace));
  // The result of running statements is only checked for null and then released.
  if (!r) ADD_FAILURE() << "exec raised " << take_exception_text();
}

}  // namespace nesko::pyjson::testing
