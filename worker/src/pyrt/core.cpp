/*
 * Holds the pyrt module's shared state helpers. OutcomeSlots maps tokens to one-shot senders;
 * every removal goes through take, which moves the sender out under the mutex, so sending and
 * closing happen after the lock is released. The remaining functions turn worker values into
 * Python objects for shim calls and must run with the GIL held.
 */
#include "pyrt/core.h"

#include <utility>

#include "pyjson/convert.h"
#include "pyjson/error_text.h"

namespace nesko::pyrt::detail {

using pyjson::PyRef;

// If the token is already filed, its old sender is replaced and destroyed, which closes that slot.
void OutcomeSlots::insert(std::uint64_t token, rt::OneShotSender<Outcome> slot) {
  std::lock_guard lock(mu_);
  slots_.insert_or_assign(token, std::move(slot));
}

// Returns nullopt for a token that was never filed or was already taken, so a second complete or
// forget for the same token does nothing.
std::optional<rt::OneShotSender<Outcome>> OutcomeSlots::take(std::uint64_t token) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(token);
  if (it == slots_.end()) return std::nullopt;
  std::optional<rt::OneShotSender<Outcome>> slot(std::move(it->second));
  slots_.erase(it);
  return slot;
}

// When the token is not filed, the outcome is dropped without notice.
void OutcomeSlots::complete(std::uint64_t token, Outcome outcome) {
  if (auto slot = take(token)) slot->send(std::move(outcome));
}

void OutcomeSlots::forget(std::uint64_t token) {
  // The slot closes when it is destroyed here, outside the lock.
  (void)take(token);
}

std::size_t OutcomeSlots::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

PyRef py_str(const std::string& s) {
  return PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// Builds the tuple (id, retries, max_retries, queue). If any element fails to convert, the result
// is empty and the failing call's exception is left set.
PyRef meta_to_py(const std::optional<TaskMeta>& meta) {
  if (!meta) return PyRef::borrow(Py_None);
  PyRef id = py_str(meta->id);
  PyRef retries = PyRef::steal(PyLong_FromUnsignedLong(meta->retries));
  PyRef max_retries = PyRef::steal(PyLong_FromUnsignedLong(meta->max_retries));
  PyRef queue = py_str(meta->queue);
  if (!id || !retries || !max_retries || !queue) return {};
  return PyRef::steal(PyTuple_Pack(4, id.get(), retries.get(), max_retries.get(), queue.get()));
}

// Null becomes a fresh empty dict for keywords or an empty list otherwise. If that allocation
// fails, the pending exception's text becomes the error.
Result<PyRef> arguments_to_py(const json::Value& value, bool keywords) {
  if (value.is_null()) {
    PyRef empty = PyRef::steal(keywords ? PyDict_New() : PyList_New(0));
    if (!empty) return Error(pyjson::take_exception_text());
    return empty;
  }
  return pyjson::json_to_py(value);
}

Outcome arguments_not_serializable(const std::string& error) {
  return Outcome::worker_failure("SerializationError", "task arguments are not JSON serializable: " + error, false);
}

}  // namespace nesko::pyrt::detail
