// Where and how to reach Redis, parsed from a URL.
//
// Accepted forms:
//   redis://[user[:password]@]host[:port][/db][?params]
//   rediss://[user[:password]@]host[:port][/db][?params]     (TLS)
//   unix://[user[:password]@]/path/to/socket[?params]
//   redis+unix://[user[:password]@]/path/to/socket[?params]
//   redis+sentinel://[user[:password]@]host1[:port],host2[:port]/MASTER[/db][?params]
//   rediss+sentinel://...                                      (TLS to the data nodes)
//   sentinel://[user[:password]@]host1[:port];sentinel://host2[:port][/db]?master_name=MASTER
//
// The sentinel forms name Sentinel processes (port 26379 by default) that
// are asked for the current primary of MASTER; user and password are the
// data nodes' (in the ";" form from the first part that has them).
//
// The port defaults to 6379, the database to 0; a host may be an IPv6
// address in brackets. User name and password are percent-decoded. A password
// (even an empty one after ":") makes every connect send AUTH, with the user
// name when one is given (an ACL user); a user name without a password sends
// no AUTH. A database other than 0 makes every connect send SELECT.
//
// Query parameters (values percent-decoded):
//   db=N                  database number (not together with a "/db" path)
//   username=U, password=P  as in the user information, which they override
//   tls_ca_file=PATH      rediss only: trust the CA certificates in this PEM
//                         file instead of the system's default trust store
//   tls_verify=false      rediss only: do not verify the server's certificate
//                         or host name ("true" is the default)
//   tls_cert_file=PATH, tls_key_file=PATH
//                         rediss only, both or neither: the client certificate
//                         (PEM chain) and its key, for a server that requires
//                         one (tls-auth-clients)
//   sentinel_username=U, sentinel_password=P
//                         sentinel forms: credentials of the sentinels
//                         themselves (none by default)
//   sentinel_tls=true     sentinel forms: TLS to the sentinels too, under the
//                         same tls_* settings ("false" is the default)
//   master_name=MASTER    the ";" form: the primary's name at the sentinels
// Other parameters are ignored, so that URLs shared with other Redis clients
// keep working. A fragment ("#...") is ignored.
// Thread rule: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nesko::redis {

struct SentinelAddress {
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 26379;

  friend bool operator==(const SentinelAddress&, const SentinelAddress&) = default;
};

// Where to ask for the primary, for an endpoint reached through Sentinel.
struct Sentinels {
  std::vector<SentinelAddress> nodes;  // asked in this order; never empty
  std::string master_name;             // never empty
  std::string username;
  std::optional<std::string> password;
  bool tls = false;

  friend bool operator==(const Sentinels&, const Sentinels&) = default;
};

struct Endpoint {
  enum class Transport : std::uint8_t { tcp, tls, unix_socket };

  Transport transport = Transport::tcp;
  std::string host;         // tcp and tls; IPv6 without brackets
  std::uint16_t port = 6379;  // tcp and tls
  std::string socket_path;  // unix_socket
  std::string username;     // empty: the default user
  std::optional<std::string> password;
  std::int64_t db = 0;
  bool tls_verify = true;
  std::string tls_ca_file;  // empty: the system's default trust store
  std::string tls_cert_file;  // empty: no client certificate
  std::string tls_key_file;
  // Set: host and port are not known until the sentinels name the primary
  // (empty and 0 as parsed); transport is tcp or tls.
  std::optional<Sentinels> sentinel;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Parses a Redis URL; the error says what is wrong (code codes::bad_url).
// The error text never contains the password.
Result<Endpoint> parse_url(std::string_view url);

}  // namespace nesko::redis
