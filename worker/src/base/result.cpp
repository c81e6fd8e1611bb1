/*
 * Builds and renders Error chains, and ends the process through fatal, which fatal_exception also
 * reaches after turning the exception into text.
 */
#include "base/result.h"

#include <cstdio>

namespace nesko {

Error::Error(std::string text, std::string code) : code_(std::move(code)) {
  chain_.push_back(std::move(text));
}

Error Error::wrap(std::string context) const& {
  // The const overload copies and defers to the rvalue overload, so the prepend logic lives in one
  // place.
  Error e = *this;
  return std::move(e).wrap(std::move(context));
}

Error Error::wrap(std::string context) && {
  chain_.insert(chain_.begin(), std::move(context));
  return std::move(*this);
}

std::string Error::display() const {
  std::string out;
  for (const auto& t : chain_) {
    // The separator goes only between texts: {"flush failed", "timeout"} gives "flush failed:
    // timeout".
    if (!out.empty()) out += ": ";
    out += t;
  }
  return out;
}

void fatal_exception(const char* what_ended, std::exception_ptr e) noexcept {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  const std::string text = std::string(what_ended) + " ended with an exception: " + what;
  fatal(text.c_str());
}

void fatal(const char* what) noexcept {
  std::fputs("nesko-worker: fatal: ", stderr);
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace nesko
