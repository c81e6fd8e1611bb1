/*
 * Table tests for parse_url. Each accepted URL is compared whole against an Endpoint built from
 * defaults, so every field a URL does not mention must keep its default. Refused URLs must give an
 * exact message and be classed by is_bad_url. Refused URLs must also never echo credentials; the
 * cases check this by planting the word "secret" in them.
 */
#include "redis/url.h"

#include <gtest/gtest.h>

#include "redis/errors.h"

namespace nesko::redis {
namespace {

using T = Endpoint::Transport;

Endpoint tcp(std::string host, std::uint16_t port = 6379) {
  Endpoint ep;
  ep.host = std::move(host);
  ep.port = port;
  return ep;
}

TEST(ParseUrl, AcceptedForms) {
  struct Case {
    const char* url;
    Endpoint expected;
  };
  std::vector<Case> cases;
  cases.push_back({"redis://127.0.0.1", tcp("127.0.0.1")});
  cases.push_back({"redis://localhost:6380/", tcp("localhost", 6380)});
  // The scheme is matched without regard to case, and a numeric path is the database.
  cases.push_back({"REDIS://h:1/15", [] { auto e = tcp("h", 1); e.db = 15; return e; }()});
  // Brackets are stripped from an IPv6 host, and the port after "]" still applies.
  cases.push_back({"redis://[::1]:7000/2", [] { auto e = tcp("::1", 7000); e.db = 2; return e; }()});
  cases.push_back({"redis://:s3cret@h", [] { auto e = tcp("h"); e.password = "s3cret"; return e; }()});
  // Userinfo is percent-decoded after it is split off: %40, %3A and %2F become "@", ":" and "/".
  cases.push_back({"redis://alice:p%40ss%3Aw%2Frd@h:6390/1", [] {
                     auto e = tcp("h", 6390);
                     e.username = "alice";
                     e.password = "p@ss:w/rd";
                     e.db = 1;
                     return e;
                   }()});
  // Only the last "@" ends the user information.
  cases.push_back({"redis://u:a@b@h", [] {
                     // In "u:a@b@h" the userinfo runs to the last "@", so the first "@" stays in
                     // the password.
                     auto e = tcp("h");
                     e.username = "u";
                     e.password = "a@b";
                     return e;
                   }()});
  cases.push_back({"redis://bob@h", [] { auto e = tcp("h"); e.username = "bob"; return e; }()});
  // ":@" is accepted, giving an empty password and no username.
  cases.push_back({"redis://:@h", [] { auto e = tcp("h"); e.password = ""; return e; }()});
  // Query parameters set db, password and username, with %20 decoded to a space;
  // health_check_interval is ignored and the fragment is dropped.
  cases.push_back({"redis://h?db=3&password=x%20y&username=carol&health_check_interval=10#frag",
                   [] {
                     auto e = tcp("h");
                     e.db = 3;
                     e.password = "x y";
                     e.username = "carol";
                     return e;
                   }()});
  cases.push_back({"rediss://cache.example:6380?tls_ca_file=%2Fetc%2Fca.pem", [] {
                     auto e = tcp("cache.example", 6380);
                     e.transport = T::tls;
                     e.tls_ca_file = "/etc/ca.pem";
                     return e;
                   }()});
  cases.push_back({"rediss://h?tls_cert_file=%2Fk%2Fc.pem&tls_key_file=%2Fk%2Fc.key", [] {
                     auto e = tcp("h");
                     e.transport = T::tls;
                     e.tls_cert_file = "/k/c.pem";
                     e.tls_key_file = "/k/c.key";
                     return e;
                   }()});
  cases.push_back({"rediss://h?tls_verify=false", [] {
                     auto e = tcp("h");
                     e.transport = T::tls;
                     e.tls_verify = false;
                     return e;
                   }()});
  // Unix-socket results clear host and carry the decoded path in socket_path.
  auto unix_ep = [](std::string path, std::int64_t db) {
    Endpoint e;
    e.transport = T::unix_socket;
    e.host.clear();
    e.socket_path = std::move(path);
    e.db = db;
    return e;
  };
  cases.push_back({"unix:///run/redis/redis.sock?db=4", unix_ep("/run/redis/redis.sock", 4)});
  cases.push_back({"redis+unix:///tmp/r%20s.sock", unix_ep("/tmp/r s.sock", 0)});
  // Userinfo before the empty authority of a unix URL still sets the password.
  cases.push_back({"unix://:pw@/tmp/r.sock", [&] {
                     auto e = unix_ep("/tmp/r.sock", 0);
                     e.password = "pw";
                     return e;
                   }()});

  for (const auto& tc : cases) {
    // Labels each failure with its URL; the ASSERT stops a case before a failed result is
    // dereferenced.
    SCOPED_TRACE(tc.url);
    auto ep = parse_url(tc.url);
    ASSERT_TRUE(ep.ok()) << ep.error().display();
    EXPECT_EQ(*ep, tc.expected);
  }
}

// The message names the reserved characters and their encodings but quotes no piece of the
// userinfo, since where the password ends cannot be known.
constexpr const char* kReservedInUserinfo =
    "cannot tell the user information from the rest of the URL: a user name or password holding "
    "\"/\", \"?\", \"#\" or \"@\" must be percent-encoded (%2F, %3F, %23, %40)";

// Baseline for a sentinel URL: port 0, with the nodes and master name set.
Endpoint through_sentinels(std::vector<SentinelAddress> nodes, std::string master) {
  Endpoint ep;
  ep.port = 0;
  ep.sentinel.emplace();
  ep.sentinel->nodes = std::move(nodes);
  ep.sentinel->master_name = std::move(master);
  return ep;
}

TEST(ParseUrl, SentinelForms) {
  struct Case {
    const char* url;
    Endpoint expected;
  };
  std::vector<Case> cases;
  // A sentinel without a port gets 26379, and the path after the list names the master.
  cases.push_back({"redis+sentinel://s1:26379,s2:26380,s3/mymaster",
                   through_sentinels({{"s1", 26379}, {"s2", 26380}, {"s3", 26379}}, "mymaster")});
  cases.push_back({"Redis+Sentinel://u:p%40w@[::1]:5000,h/my%20master/3?sentinel_password=sp&sentinel_username=su",
                   [] {
                     // The userinfo and /3 go to the data connection, the sentinel_* parameters to
                     // the sentinels, and the master name is percent-decoded.
                     auto e = through_sentinels({{"::1", 5000}, {"h", 26379}}, "my master");
                     e.username = "u";
                     e.password = "p@w";
                     e.db = 3;
                     e.sentinel->username = "su";
                     e.sentinel->password = "sp";
                     return e;
                   }()});
  cases.push_back({"rediss+sentinel://:pw@h/m?db=2&sentinel_tls=true&tls_ca_file=%2Fca.pem", [] {
                     auto e = through_sentinels({{"h", 26379}}, "m");
                     e.transport = T::tls;
                     e.password = "pw";
                     e.db = 2;
                     e.sentinel->tls = true;
                     e.tls_ca_file = "/ca.pem";
                     return e;
                   }()});
  // TLS to the sentinels alone allows the TLS settings.
  cases.push_back({"redis+sentinel://h/m?sentinel_tls=1&tls_verify=false", [] {
                     // The primary stays on tcp; sentinel_tls=1 counts as true and alone allows
                     // tls_verify.
                     auto e = through_sentinels({{"h", 26379}}, "m");
                     e.sentinel->tls = true;
                     e.tls_verify = false;
                     return e;
                   }()});
  // The ";" form: the first user information wins, the query may be on any part.
  cases.push_back({"sentinel://:first@s1:26379/1;sentinel://:second@s2:26390/1?master_name=mymaster&sentinel_password=x",
                   [] {
                     // Both parts add a node and agree on db 1; master_name comes from the query,
                     // and the second part's password is dropped.
                     auto e = through_sentinels({{"s1", 26379}, {"s2", 26390}}, "mymaster");
                     e.password = "first";
                     e.db = 1;
                     e.sentinel->password = "x";
                     return e;
                   }()});
  cases.push_back({"SENTINEL://s1?master_name=m", through_sentinels({{"s1", 26379}}, "m")});
  // Sentinel parameters mean nothing to a plain URL.
  cases.push_back({"redis://h?sentinel_password=x&master_name=m", tcp("h")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = parse_url(c.url);
    ASSERT_TRUE(ep.ok()) << ep.error().display();
    EXPECT_EQ(*ep, c.expected);
  }
}

TEST(ParseUrl, RefusedFormsSayWhy) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"localhost:6379", "missing scheme (expected redis://, rediss://, unix://, redis+unix://, "
                         "redis+sentinel://, rediss+sentinel:// or sentinel://)"},
      {"http://h", "unsupported scheme \"http\" (expected redis://, rediss://, unix://, redis+unix://, "
                   "redis+sentinel://, rediss+sentinel:// or sentinel://)"},
      {"redis://", "missing host"},
      {"redis://:pw@:6379", "missing host"},
      {"redis://h:0", "invalid port \"0\" (expected 1 to 65535)"},
      {"redis://h:65536", "invalid port \"65536\" (expected 1 to 65535)"},
      {"redis://h:", "invalid port \"\" (expected 1 to 65535)"},
      {"redis://h:63x9", "invalid port \"63x9\" (expected 1 to 65535)"},
      {"redis://::1:6379", "an IPv6 host must be written in brackets, e.g. [::1]"},
      {"redis://[::1", "unclosed \"[\" in host"},
      {"redis://[::1]x", "unexpected text after \"]\" in host"},
      {"redis://h/abc", "invalid database number \"abc\" in the path"},
      {"redis://h/-1", "invalid database number \"-1\" in the path"},
      {"redis://h/1/2", "invalid database number \"1/2\" in the path"},
      {"redis://h/99999999999", "invalid database number \"99999999999\" in the path"},
      {"redis://h?db=x", "invalid database number \"x\" in the db parameter"},
      {"redis://h/1?db=2", "database given both in the path and as the db parameter"},
      {"redis://us%zer:pw@h", "invalid percent-encoding in user name"},
      {"redis://u:secret%4@h", "invalid percent-encoding in password"},
      {"redis://h?password=secret%g1", "invalid percent-encoding in password"},
      {"redis://h?tls_verify=false",
       "tls_ca_file, tls_verify, tls_cert_file and tls_key_file need a rediss:// URL"},
      {"redis://h?tls_cert_file=c.pem&tls_key_file=c.key",
       "tls_ca_file, tls_verify, tls_cert_file and tls_key_file need a rediss:// URL"},
      {"rediss://h?tls_cert_file=c.pem", "tls_cert_file and tls_key_file go together"},
      {"rediss://h?tls_key_file=c.key", "tls_cert_file and tls_key_file go together"},
      {"rediss://h?tls_key_file=&tls_cert_file=c.pem", "empty tls_key_file"},
      {"rediss://h?tls_verify=maybe", "invalid value \"maybe\" for tls_verify (expected true or false)"},
      {"rediss://h?tls_ca_file=", "empty tls_ca_file"},
      {"unix://localhost/tmp/r.sock", "a unix socket URL names no host (got \"localhost\"); write unix:///path/to/socket"},
      {"unix://", "missing socket path"},
      {"unix:///", "missing socket path"},
      // A password with an unencoded reserved character: no piece of it is quoted.
      {"redis://default:s3cr/etsecret@h:6379/0", kReservedInUserinfo},
      {"redis://u:1234/secret@h/0", kReservedInUserinfo},
      {"redis://:pa?secret@h", kReservedInUserinfo},
      {"redis://:pa#secret@h", kReservedInUserinfo},
      {"redis://u:1234?secret@h", kReservedInUserinfo},
      // Sentinel forms: no sentinel, no master, bad pieces.
      {"redis+sentinel:///mymaster", "redis sentinel url names no sentinel (or an empty one in its list)"},
      {"redis+sentinel://:secret@/mymaster", "redis sentinel url names no sentinel (or an empty one in its list)"},
      {"redis+sentinel://a,,b/m", "redis sentinel url names no sentinel (or an empty one in its list)"},
      {"redis+sentinel://a:26379,b:26379", "redis sentinel url names no master (write /MASTER_NAME after the sentinels)"},
      {"redis+sentinel://a/", "redis sentinel url names no master (write /MASTER_NAME after the sentinels)"},
      {"redis+sentinel://a:0/m", "invalid port \"0\" (expected 1 to 65535)"},
      {"redis+sentinel://a/m/x", "invalid database number \"x\" in the path"},
      {"redis+sentinel://a/m?tls_verify=false",
       "tls_ca_file, tls_verify, tls_cert_file and tls_key_file need a rediss:// URL"},
      {"redis+sentinel://a/m?sentinel_tls=maybe", "invalid value \"maybe\" for sentinel_tls (expected true or false)"},
      {"redis+sentinel://a/m?sentinel_password=secret%g", "invalid percent-encoding in password"},
      {"sentinel://a:26379;sentinel://b:26379", "redis sentinel url names no master (add ?master_name=NAME)"},
      {"sentinel://a;redis://b?master_name=m", "every \";\" separated part of a sentinel:// URL must start with sentinel://"},
      {"sentinel://a/1;sentinel://b/2?master_name=m", "two different databases in the paths of a sentinel:// URL"},
      {"sentinel://u:12/secret@a;sentinel://b?master_name=m", kReservedInUserinfo},
      {"sentinel://a;sentinel://u:pw?secret@b?master_name=m", kReservedInUserinfo},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto ep = parse_url(tc.url);
    ASSERT_FALSE(ep.ok());
    // The whole message must match, not a part of it.
    EXPECT_EQ(ep.error().display(), tc.error);
    EXPECT_TRUE(is_bad_url(ep.error())) << ep.error().display();
    // The message must never contain "secret", the word planted in credential-bearing cases.
    EXPECT_EQ(ep.error().display().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace nesko::redis
