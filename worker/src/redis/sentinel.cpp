/*
 * Builds the commands that discover a Redis primary through Sentinel, checks the replies to them,
 * and derives the endpoints to dial for a sentinel and for the primary it names. The free
 * functions keep no state. SentinelRoster holds the sentinel order and the last named and
 * connected primaries under one mutex. answered reorders the sentinels. named and connected both
 * go through note, which tells the listener about each change of address once, however many
 * connections report it.
 */
#include "redis/sentinel.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "redis/errors.h"

namespace nesko::redis {

Command primary_query(const Sentinels& sentinels) {
  return Command("SENTINEL", "GET-MASTER-ADDR-BY-NAME", sentinels.master_name);
}

Result<SentinelAddress> primary_from_reply(const Reply& reply, std::string_view master_name) {
  // A nil reply gets codes::unknown_master rather than codes::unexpected_reply, so that case can
  // be told apart from a malformed answer.
  if (reply.is_nil()) {
    std::string why = "does not know master \"";
    why += master_name;
    why += '"';
    return Error(std::move(why), codes::unknown_master);
  }
  if (reply.is_error()) return reply.to_error();
  // The answer must be exactly two strings, host and then port, and the host must not be empty.
  if (!reply.is_array() || reply.size() != 2 || !reply[0].is_string() || !reply[1].is_string() ||
      reply[0].text().empty()) {
    return Error("unexpected answer to SENTINEL GET-MASTER-ADDR-BY-NAME: " + reply.describe(),
                 codes::unexpected_reply);
  }
  const std::string_view port_text = reply[1].text();
  unsigned port = 0;
  auto res = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The port text must be all digits and lie between 1 and 65535. For example, "6379" passes,
  // while "6379 ", "0" and "70000" are refused.
  if (res.ec != std::errc() || res.ptr != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    return Error("unexpected port in answer to SENTINEL GET-MASTER-ADDR-BY-NAME: " + reply.describe(),
                 codes::unexpected_reply);
  }
  return SentinelAddress{std::string(reply[0].text()), static_cast<std::uint16_t>(port)};
}

Command role_query() { return Command("ROLE"); }

Status require_primary_role(const Reply& reply) {
  if (reply.is_error()) {
    if (reply.error_code() == "NOPERM") return {};
    return reply.to_error().wrap("ROLE failed");
  }
  // The role name is the first element and may come as a bulk string or as a status. "master"
  // passes; any other role, such as "slave", is a connection error.
  if (!reply.is_array() || reply.size() == 0 || !(reply[0].is_string() || reply[0].is_status())) {
    return Error("unexpected answer to ROLE: " + reply.describe(), codes::unexpected_reply);
  }
  if (reply[0].text() == "master") return {};
  return Error("the node the sentinel named is no primary (ROLE says " + reply[0].describe() + ")",
               codes::connection);
}

Endpoint sentinel_endpoint(const Endpoint& endpoint, const SentinelAddress& sentinel) {
  Endpoint out;
  // Only the transport, address and credentials come from the sentinel settings, and the TLS files
  // come from the URL. db stays 0, socket_path stays empty and sentinel stays unset.
  out.transport = endpoint.sentinel->tls ? Endpoint::Transport::tls : Endpoint::Transport::tcp;
  out.host = sentinel.host;
  out.port = sentinel.port;
  out.username = endpoint.sentinel->username;
  out.password = endpoint.sentinel->password;
  out.tls_verify = endpoint.tls_verify;
  out.tls_ca_file = endpoint.tls_ca_file;
  out.tls_cert_file = endpoint.tls_cert_file;
  out.tls_key_file = endpoint.tls_key_file;
  return out;
}

Endpoint primary_endpoint(const Endpoint& endpoint, const SentinelAddress& primary) {
  // Copies the whole endpoint, so transport, credentials, database, TLS files and the sentinel
  // settings carry over; only the address changes.
  Endpoint out = endpoint;
  out.host = primary.host;
  out.port = primary.port;
  return out;
}

std::string format_address(const SentinelAddress& address) {
  const bool v6 = address.host.find(':') != std::string::npos;
  std::string out;
  if (v6) out += '[';
  out += address.host;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(address.port);
  return out;
}

SentinelRoster::SentinelRoster(std::vector<SentinelAddress> nodes) : nodes_(std::move(nodes)) {}

void SentinelRoster::set_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::vector<SentinelAddress> SentinelRoster::order() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so a caller can walk the list while other threads reorder the roster.
  return nodes_;
}

void SentinelRoster::answered(const SentinelAddress& sentinel) {
  std::lock_guard lock(mutex_);
  auto it = std::find(nodes_.begin(), nodes_.end(), sentinel);
  // Rotating [begin, it+1) moves only the sentinel that answered to the front and keeps the others
  // in order: [A, B, C, D] with C answering becomes [C, A, B, D]. An address not in the roster
  // changes nothing.
  if (it != nodes_.end()) std::rotate(nodes_.begin(), it, it + 1);
}

void SentinelRoster::named(const SentinelAddress& primary) { note(named_, Event::primary_changed, primary); }

void SentinelRoster::connected(const SentinelAddress& primary) { note(connected_, Event::reconnected, primary); }

void SentinelRoster::note(std::string& last, Event event, const SentinelAddress& primary) {
  std::string now = format_address(primary);
  std::string before;
  Listener listener;
  {
    std::lock_guard lock(mutex_);
    // A repeat of the last address reports nothing. The first address, seen while last is still
    // empty, is stored but not reported.
    if (last == now) return;
    before = std::exchange(last, now);
    if (before.empty()) return;
    // The listener is copied under the lock and called after the lock is released, so a listener
    // that calls back into the roster does not deadlock on the non-recursive mutex.
    listener = listener_;
  }
  if (listener) listener(event, before, now);
}

}  // namespace nesko::redis
