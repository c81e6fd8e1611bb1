// Errors as values.
//
// An Error is a chain of texts, outermost first: wrapping adds context in
// front, and display() joins the chain with ": ". An optional code lets a
// caller test what went wrong without matching text (a Redis error reply's
// first word, for example).
//
// Result<T> holds either a T or an Error. Nothing in the worker throws across
// a module boundary: fallible operations return a Result.
// Thread rule: plain values; any thread, one owner per value.
#pragma once

#include <exception>

#include <cstdlib>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nesko {

class Error {
 public:
  explicit Error(std::string text, std::string code = {});

  // A new error whose outermost text is `context` and whose cause is *this.
  [[nodiscard]] Error wrap(std::string context) const&;
  [[nodiscard]] Error wrap(std::string context) &&;

  // The outermost text alone.
  const std::string& text() const { return chain_.front(); }
  // Every text, outermost first, joined by ": ".
  std::string display() const;
  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& code() const { return code_; }

 private:
  std::vector<std::string> chain_;
  std::string code_;
};

// Stops the process loudly: a broken internal invariant, never an
// environmental failure.
[[noreturn]] void fatal(const char* what) noexcept;

// fatal() for an exception that escaped a long-lived task: "{what_ended}
// ended with an exception: {what()}".
[[noreturn]] void fatal_exception(const char* what_ended, std::exception_ptr e) noexcept;

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& {
    if (ok()) fatal("Result::error() on a value");
    return std::get<1>(v_);
  }
  Error&& error() && {
    if (ok()) fatal("Result::error() on a value");
    return std::get<1>(std::move(v_));
  }

 private:
  void check() const {
    if (!ok()) fatal("Result::value() on an error");
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), has_error_(true) {}  // NOLINT

  bool ok() const { return !has_error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    if (ok()) fatal("Result::error() on a value");
    return error_;
  }

 private:
  Error error_{""};
  bool has_error_ = false;
};

using Status = Result<void>;

}  // namespace nesko
