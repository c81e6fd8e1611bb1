// Helpers shared by the runtime bridge tests.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "json/parse.h"
#include "json/write.h"
#include "pyjson/outcome.h"

namespace nesko::pyrt::testing {

// Runs `aw` to completion on an io_context served by `threads` threads.
template <class T>
T run_io(boost::asio::awaitable<T> aw, int threads = 2) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  return fut.get();
}

inline json::Value js(const std::string& text) {
  Result<json::Value> v = json::parse(text);
  if (!v) fatal("test JSON does not parse");
  return std::move(v).value();
}

// "success <json>", "retry <countdown|none> <error>" or
// "failure <retryable|final> <error>"; the error as
// type|message|traceback|origin with a non-empty traceback shown as "tb".
inline std::string describe(const Outcome& o) {
  auto err = [](const envelope::ErrorJson& e) {
    return e.type + "|" + e.message + "|" + (e.traceback.empty() ? "" : "tb") + "|" + e.origin;
  };
  if (const auto* s = o.if_success()) return "success " + json::to_string(s->value);
  if (const auto* r = o.if_retry()) {
    char buf[64] = "none";
    if (r->countdown) std::snprintf(buf, sizeof buf, "%g", *r->countdown);
    return std::string("retry ") + buf + " " + err(r->error);
  }
  const auto* f = o.if_failure();
  return std::string("failure ") + (f->retryable ? "retryable " : "final ") + err(f->error);
}

}  // namespace nesko::pyrt::testing
