/*
 * Starts detached native threads that name themselves and then run a callable. spawn_detached puts
 * the name and body in a heap-allocated Start, and run takes ownership of it on the new thread.
 */
#include "rt/thread.h"

#include <pthread.h>

#include <memory>
#include <utility>

namespace nesko::rt {

namespace {

constexpr std::size_t kThreadNameMax = 15;

struct Start {
  std::string name;
  std::function<void()> body;
};

void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  pthread_setname_np(pthread_self(), start->name.c_str());
  std::function<void()> body = std::move(start->body);
  // Frees the name before body runs, so a long-lived thread keeps only its callable.
  start.reset();
  body();
  return nullptr;
}

}  // namespace

bool spawn_detached(std::string name, std::function<void()> body) {
  // Linux refuses a thread name longer than 15 bytes plus its terminator, so cutting it here keeps
  // pthread_setname_np from failing.
  if (name.size() > kThreadNameMax) name.resize(kThreadNameMax);
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run, start.get());
  pthread_attr_destroy(&attr);
  // On failure the unique_ptr still owns the Start and frees it.
  if (rc != 0) return false;
  start.release();  // the new thread owns it now
  return true;
}

}  // namespace nesko::rt
