/*
 * Turns the JSON text returned by the shim into an AppConfig. Each helper looks up one member of
 * an object and checks its JSON type, so every failure is an Error that names the member.
 * parse_app_config reads the top-level members in a fixed order and stops at the first one that
 * fails. Each task record goes through parse_task, and its error is wrapped with the task's name.
 */
#include "pyrt/app_config.h"

#include <utility>

#include "json/number.h"
#include "json/parse.h"

namespace nesko {

namespace {

using json::Object;
using json::Value;

// The returned pointer points into `o`, so it stays valid only while the parsed document lives.
Result<const Value*> member(const Object& o, std::string_view key) {
  const Value* v = o.find(key);
  if (v == nullptr) return Error("missing member \"" + std::string(key) + "\"");
  return v;
}

Error wrong_type(std::string_view key, std::string_view what) {
  return Error("member \"" + std::string(key) + "\" is not " + std::string(what));
}

Result<std::string> string_member(const Object& o, std::string_view key) {
  Result<const Value*> v = member(o, key);
  if (!v) return v.error();
  if (const std::string* s = (*v)->if_string()) return *s;
  return wrong_type(key, "a string");
}

// JSON numbers are held as text. Anything number_to_u64 rejects falls through to the same
// wrong-type error as a value that is not a number at all.
Result<std::uint64_t> u64_member(const Object& o, std::string_view key) {
  Result<const Value*> v = member(o, key);
  if (!v) return v.error();
  if (const std::string* t = (*v)->if_number()) {
    if (auto n = json::number_to_u64(*t)) return *n;
  }
  return wrong_type(key, "an unsigned 64-bit integer");
}

Result<bool> bool_member(const Object& o, std::string_view key) {
  Result<const Value*> v = member(o, key);
  if (!v) return v.error();
  if (const bool* b = (*v)->if_bool()) return *b;
  return wrong_type(key, "a boolean");
}

Result<const Object*> object_member(const Object& o, std::string_view key) {
  Result<const Value*> v = member(o, key);
  if (!v) return v.error();
  if (const Object* obj = (*v)->if_object()) return obj;
  return wrong_type(key, "an object");
}

// Reads kind, is_async and timeout_ms in that order and returns the first failure, so a record
// with two bad members reports only the earlier one.
Result<TaskSpec> parse_task(const Value& v) {
  const Object* o = v.if_object();
  if (o == nullptr) return Error("task record is not an object");
  TaskSpec t;
  Result<std::string> kind = string_member(*o, "kind");
  if (!kind) return kind.error();
  t.kind = std::move(kind).value();
  Result<bool> is_async = bool_member(*o, "is_async");
  if (!is_async) return is_async.error();
  t.is_async = *is_async;
  Result<std::uint64_t> timeout = u64_member(*o, "timeout_ms");
  if (!timeout) return timeout.error();
  t.timeout_ms = *timeout;
  return t;
}

}  // namespace

// A JSON syntax error is returned as the parser gave it. The member order below (redis_url,
// default_queue, result_ttl, idemp_ttl, queue_ttl, tasks) decides which error is reported when
// several members are wrong.
Result<AppConfig> parse_app_config(std::string_view text) {
  Result<Value> parsed = json::parse(text);
  if (!parsed) return parsed.error();
  const Object* root = parsed->if_object();
  if (root == nullptr) return Error("configuration is not a JSON object");

  AppConfig c;
  Result<std::string> url = string_member(*root, "redis_url");
  if (!url) return url.error();
  c.redis_url = std::move(url).value();
  Result<std::string> queue = string_member(*root, "default_queue");
  if (!queue) return queue.error();
  c.default_queue = std::move(queue).value();
  Result<std::uint64_t> result_ttl = u64_member(*root, "result_ttl");
  if (!result_ttl) return result_ttl.error();
  c.result_ttl = *result_ttl;
  Result<std::uint64_t> idemp_ttl = u64_member(*root, "idemp_ttl");
  if (!idemp_ttl) return idemp_ttl.error();
  c.idemp_ttl = *idemp_ttl;

  Result<const Object*> ttl = object_member(*root, "queue_ttl");
  if (!ttl) return ttl.error();
  // Each value only has to be a JSON number and is not range-checked here. An empty object gives
  // an empty map, and because std::map::emplace keeps an existing entry, the first value seen for
  // a name wins.
  for (const auto& [name, seconds] : **ttl) {
    const std::string* t = seconds.if_number();
    if (t == nullptr) return Error("queue_ttl of \"" + name + "\" is not a number");
    c.queue_ttl.emplace(name, json::number_to_double(*t));
  }

  Result<const Object*> tasks = object_member(*root, "tasks");
  if (!tasks) return tasks.error();
  for (const auto& [name, record] : **tasks) {
    Result<TaskSpec> t = parse_task(record);
    // The task's name is added as context, so a bad timeout in task "send" is reported under "task
    // \"send\"" with the member error as its cause.
    if (!t) return t.error().wrap("task \"" + name + "\"");
    c.tasks.emplace(name, std::move(t).value());
  }
  return c;
}

}  // namespace nesko
