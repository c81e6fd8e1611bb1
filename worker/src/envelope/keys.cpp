/*
 * Builds Redis key names by putting a fixed prefix directly before the given part, builds this
 * process's consumer name, and reads the millisecond part of a stream entry id. node_name() calls
 * uname once per process and keeps the result in a function-local static. consumer_name() passes
 * that name and getpid() through consumer_name_for().
 */
#include "envelope/keys.h"

#include <charconv>

#include <sys/utsname.h>
#include <unistd.h>

#include "base/result.h"
#include "json/utf8.h"

namespace nesko::envelope {
namespace {

std::string join(std::string_view prefix, std::string_view name) {
  std::string key;
  // Reserving the exact final length means the two appends never reallocate.
  key.reserve(prefix.size() + name.size());
  key.append(prefix).append(name);
  return key;
}

}  // namespace

std::string queue_key(std::string_view queue) { return join("nesko:q:", queue); }
std::string delayed_key(std::string_view queue) { return join("nesko:delayed:", queue); }
std::string dlq_key(std::string_view queue) { return join("nesko:dlq:", queue); }
std::string result_key(std::string_view id) { return join("nesko:result:", id); }
std::string idemp_key(std::string_view hex) { return join("nesko:idemp:", hex); }

std::string consumer_name_for(std::string_view nodename, pid_t pid) {
  // When there is no NUL, find returns npos and substr(0, npos) keeps the whole view.
  nodename = nodename.substr(0, nodename.find('\0'));
  std::string name = json::to_valid_utf8(nodename);
  name.push_back(':');
  name.append(std::to_string(pid));
  return name;
}

const std::string& node_name() {
  static const std::string name = [] {
    struct utsname u {};
    // uname(2) can only fail for a bad buffer address.
    if (uname(&u) != 0) fatal("uname failed");
    // nodename is a fixed-size array, so the view spans the whole buffer before it is cut at the
    // first NUL.
    std::string_view raw(u.nodename, sizeof u.nodename);
    return json::to_valid_utf8(raw.substr(0, raw.find('\0')));
  }();
  return name;
}

std::string consumer_name() { return consumer_name_for(node_name(), getpid()); }

std::optional<std::uint64_t> entry_id_ms(std::string_view id) {
  std::string_view ms = id.substr(0, id.find('-'));
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), v);
  // The whole prefix must parse. "1700000000000-3" gives 1700000000000, and an id with no '-' is
  // parsed whole. "", "12x-1" (p stops early) and a value above the uint64 range all give nullopt.
  if (ec != std::errc{} || p != ms.data() + ms.size() || ms.empty()) return std::nullopt;
  return v;
}

}  // namespace nesko::envelope
