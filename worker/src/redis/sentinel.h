// Finding the primary through Redis Sentinel, without I/O: what to ask a
// sentinel, how to read its answer and the primary's ROLE, the endpoints to
// dial, and the roster of sentinels the connections of a process share.
// Thread rule: the free functions are pure (any thread); SentinelRoster is
// thread-safe (one lock, held for one operation; the listener is called
// outside it).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "redis/command.h"
#include "redis/reply.h"
#include "redis/url.h"

namespace nesko::redis {

// SENTINEL GET-MASTER-ADDR-BY-NAME for the endpoint's master.
Command primary_query(const Sentinels& sentinels);

// The primary's address in a sentinel's answer to primary_query(). Errors:
// the sentinel does not know the master (code codes::unknown_master), an
// error reply, or an answer of another shape.
Result<SentinelAddress> primary_from_reply(const Reply& reply, std::string_view master_name);

// The check that a node named as primary is one: ROLE answers "master".
Command role_query();
// Errors: another role (the node is a replica: a failover is under way or
// the sentinel is behind), or an answer of another shape. A server that
// refuses ROLE to this user (NOPERM) passes: a replica then shows itself
// by refusing the first write, which also starts a new discovery.
Status require_primary_role(const Reply& reply);

// The endpoint of one sentinel: its address, the sentinel credentials, TLS
// when the URL asks for it (with the URL's TLS settings), database 0.
Endpoint sentinel_endpoint(const Endpoint& endpoint, const SentinelAddress& sentinel);
// The endpoint of the primary a sentinel named: the URL's endpoint at its address.
Endpoint primary_endpoint(const Endpoint& endpoint, const SentinelAddress& primary);

// "host:port", an IPv6 host in brackets.
std::string format_address(const SentinelAddress& address);

// The sentinels in the order they are asked, and the primary last named,
// shared by every connection of a process so that a failover is reported
// once, not once per connection.
class SentinelRoster {
 public:
  enum class Event : unsigned char {
    primary_changed,  // a sentinel named another primary than the last one
    reconnected,      // a connection is open on the primary named after a change
  };
  // (event, previous primary, new primary), as "host:port".
  using Listener = std::function<void(Event, std::string_view, std::string_view)>;

  explicit SentinelRoster(std::vector<SentinelAddress> nodes);

  // Set before any connection uses the roster.
  void set_listener(Listener listener);

  // The order in which to ask: the one that answered last comes first.
  std::vector<SentinelAddress> order() const;
  // `sentinel` named the primary: it is asked first from now on.
  void answered(const SentinelAddress& sentinel);
  // A sentinel named `primary`; primary_changed when it differs from the
  // one named before (not for the first).
  void named(const SentinelAddress& primary);
  // A connection is open on `primary`, checked by its role; reconnected
  // the first time after a change.
  void connected(const SentinelAddress& primary);

 private:
  // `last` (guarded by mutex_) becomes `primary`; the listener hears `event`
  // when it held another one before.
  void note(std::string& last, Event event, const SentinelAddress& primary);

  mutable std::mutex mutex_;
  std::vector<SentinelAddress> nodes_;
  std::string named_;      // the primary last named; empty before the first
  std::string connected_;  // the primary a connection was last opened on
  Listener listener_;
};

}  // namespace nesko::redis
