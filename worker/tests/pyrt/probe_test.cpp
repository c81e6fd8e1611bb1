// Runtime scenarios that each need a fresh process, run through pyrt_probe.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// status stays -1 when popen fails or the child did not exit normally; out holds standard output
// only.
struct ProbeRun {
  int status = -1;
  std::string out;
};

ProbeRun probe(const std::string& env, const std::string& args) {
  // env is put in front of the probe path as shell words, so "VAR=x" sets a variable for this one
  // command and "env -u VIRTUAL_ENV" runs it with that variable removed; stderr is discarded so
  // that only stdout is compared.
  const std::string cmd = env + " '" NESKO_PYRT_PROBE "' " + args + " 2>/dev/null";
  ProbeRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(InitErrors, EachStepReportsItsOwnMessageWithThePythonError) {
  struct Case {
    const char* env;
    const char* app;
    const char* expected;
  };
  // The first three cases expect an app spec with no attribute, or an empty one, to load the same
  // app; the last expects a NESKO_LOOP value with a leading space and upper case to be accepted.
  const Case cases[] = {
      {"", "pyrt_app:app", "ok tasks=27\n"},
      {"", "pyrt_app", "ok tasks=27\n"},
      {"", "pyrt_app:", "ok tasks=27\n"},
      {"", "no_such_module_here:app",
       "error: failed to load app no_such_module_here:app: ModuleNotFoundError: No module named "
       "'no_such_module_here'\n"},
      {"", "pyrt_app:missing",
       "error: failed to load app pyrt_app:missing: AttributeError: module 'pyrt_app' has no attribute 'missing'\n"},
      {"", "bad_config_app:app",
       "error: shim load_app returned unparseable config for app bad_config_app:app: member \"default_queue\" is not "
       "a string\n"},
      {"NESKO_LOOP=bogus", "pyrt_app:app",
       "error: start_loops failed: RuntimeError: NESKO_LOOP must be 'uvloop', 'asyncio' or unset, got 'bogus'\n"},
      {"NESKO_LOOP=' UVLOOP'", "pyrt_app:app", "ok tasks=27\n"},
  };
  for (const Case& c : cases) {
    const ProbeRun r = probe(c.env, std::string("init '") + c.app + "'");
    // The init probe exits 0 on load errors too; the outcome is told apart only by the text.
    EXPECT_EQ(r.status, 0) << c.app;
    EXPECT_EQ(r.out, c.expected) << c.env << " " << c.app;
  }
}

TEST(SyncPoolCeiling, FurtherReplacementsOnlyWarn) {
  const ProbeRun r = probe("NO_COLOR=1", "ceiling");
  ASSERT_EQ(r.status, 0);
  // One thread to start with (ceiling 4): three spawns succeed, two warn.
  std::size_t warnings = 0;
  // Starting the next search one past the previous match counts each occurrence once.
  for (std::size_t at = 0; (at = r.out.find("sync pool thread ceiling reached", at)) != std::string::npos; ++at) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << r.out;
  EXPECT_NE(r.out.find("max_threads=4"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nesko_worker::pyrt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("live=4\n"), std::string::npos) << r.out;
}

TEST(SysExecutable, IsTheVirtualEnvironmentsPythonWhenOneIsActive) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("pyrt-venv-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::string make = "'" NESKO_TEST_PYTHON "' -m venv --without-pip '" + dir.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;

  const ProbeRun r = probe("VIRTUAL_ENV='" + dir.string() + "'", "executable");
  const ProbeRun plain = probe("env -u VIRTUAL_ENV", "executable");
  // The directory is removed before the assertions, so a failing one leaves nothing behind.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "executable=" + (dir / "bin" / "python").string() + "\nprefix=" + dir.string() + "\n");
  ASSERT_EQ(plain.status, 0) << plain.out;
  // rfind at position 0 is a prefix check: only the executable line is compared, not the prefix
  // line.
  EXPECT_EQ(plain.out.rfind("executable=" NESKO_TEST_PYTHON "\n", 0), 0u) << plain.out;
}

}  // namespace
