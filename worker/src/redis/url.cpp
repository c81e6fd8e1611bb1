/*
 * Turns a Redis URL into an Endpoint. parse_url calls parse_url_parts, which dispatches on the
 * lower-cased scheme: the plain and unix forms are parsed inline, and the two sentinel forms go to
 * parse_sentinel_hosts_url and parse_sentinel_list_url. Each path cuts the text after "://" with
 * split_pieces, fills in user information, then host and port or a socket path, then a database
 * path, then query parameters through apply_query, and ends with check_tls_params. When parsing
 * fails, parse_url looks for reserved characters before an "@" and, if it finds any, returns a
 * hint in place of the error.
 */
#include "redis/url.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "redis/errors.h"

namespace nesko::redis {

namespace {

// Every parse error carries codes::bad_url, the code the header gives for all errors of parse_url.
Error bad(std::string why) { return Error(std::move(why), codes::bad_url); }

constexpr const char* kSchemes =
    "redis://, rediss://, unix://, redis+unix://, redis+sentinel://, rediss+sentinel:// or sentinel://";

constexpr const char* kReservedInUserinfo =
    "cannot tell the user information from the rest of the URL: a user name or password holding "
    "\"/\", \"?\", \"#\" or \"@\" must be percent-encoded (%2F, %3F, %23, %40)";

// Appends rather than `"\"" + std::string(s) + "\""`: g++ 12 at -O3 reports
// a false -Wrestrict inside that operator+ (GCC bug 105329).
std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `what` names the part in the error; the text itself is never repeated
// because it may be a password.
Result<std::string> percent_decode(std::string_view s, const char* what) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A digit position past the end counts as invalid, so a trailing "%" or "%4" is an error
    // instead of a read beyond the view.
    int hi = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return bad(std::string("invalid percent-encoding in ") + what);
    // For "%2F", hi is 2 and lo is 15, which gives byte 47, a "/". Then i skips the two digits, so
    // a decoded "%" from "%25" is not decoded again.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// For a signed type, from_chars accepts a leading "-", so a negative number parses and is then
// refused by db < 0. "+1", " 1" and "1x" fail, because from_chars rejects "+" and spaces or stops
// before the end.
Result<std::int64_t> parse_db(std::string_view s, const char* where) {
  std::int64_t db = -1;
  auto res = std::from_chars(s.data(), s.data() + s.size(), db);
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size() || db < 0 ||
      db > std::numeric_limits<std::int32_t>::max()) {
    return bad("invalid database number " + quoted(s) + " " + where);
  }
  return db;
}

// For an unsigned type, from_chars rejects "-", and a value too large for unsigned sets ec. Port 0
// is refused along with anything above 65535.
Result<std::uint16_t> parse_port(std::string_view s) {
  unsigned port = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), port);
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size() || port == 0 ||
      port > 65535) {
    return bad("invalid port " + quoted(s) + " (expected 1 to 65535)");
  }
  return static_cast<std::uint16_t>(port);
}

// Matching is exact and case-sensitive, so "True" and "YES" are errors.
Result<bool> parse_flag(std::string_view name, std::string_view v) {
  if (v == "true" || v == "1" || v == "yes") return true;
  if (v == "false" || v == "0" || v == "no") return false;
  return bad("invalid value " + quoted(v) + " for " + std::string(name) + " (expected true or false)");
}

// Lowers ASCII only; other bytes, non-ASCII ones included, are kept as they are, whatever the
// locale.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// The first ":" splits user from password, so a password may contain ":" but a user name only as
// %3A. Without ":" the password stays unset; "u:@h" gives a password that is set but empty.
Status parse_userinfo(std::string_view info, Endpoint& ep) {
  auto colon = info.find(':');
  auto user = percent_decode(info.substr(0, colon), "user name");
  if (!user) return std::move(user).error();
  ep.username = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = percent_decode(info.substr(colon + 1), "password");
    if (!password) return std::move(password).error();
    ep.password = std::move(*password);
  }
  return {};
}

Status parse_host_port(std::string_view hostport, Endpoint& ep) {
  std::string_view port_text;
  bool has_port = false;
  // In the bracketed form, "[::1]:6380" gives host "::1" and port text "6380". "[::1]" leaves
  // ep.port as the caller preset it: 6379 from Endpoint, or 26379 for sentinels.
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return bad("unclosed \"[\" in host");
    ep.host = std::string(hostport.substr(1, close - 1));
    auto after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("unexpected text after \"]\" in host");
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    auto colon = hostport.find(':');
    // Two colons without brackets mean an unbracketed IPv6 address, which would otherwise be split
    // at its first colon into a host and a bad port.
    if (colon != std::string_view::npos && hostport.find(':', colon + 1) != std::string_view::npos) {
      return bad("an IPv6 host must be written in brackets, e.g. [::1]");
    }
    ep.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = hostport.substr(colon + 1);
      has_port = true;
    }
  }
  // This also catches "[]", ":6379" and an empty authority.
  if (ep.host.empty()) return bad("missing host");
  if (has_port) {
    auto port = parse_port(port_text);
    if (!port) return std::move(port).error();
    ep.port = *port;
  }
  return {};
}

// What follows "scheme://": the authority (user information included), the
// path from its "/" and the query after "?"; a fragment is dropped.
struct UrlPieces {
  std::string_view userinfo;  // before the authority's last "@"
  bool has_userinfo = false;
  std::string_view hosts;     // the authority after it
  std::string_view path;      // "" or from the "/"
  std::string_view query;
};

// The cuts go in order: fragment, then query, then path. For "u:p@h:1/2?db=3#x" this gives query
// "db=3", path "/2" and authority "u:p@h:1", and the last "@" then splits off userinfo "u:p" and
// hosts "h:1". The "@" is looked for only in the authority.
UrlPieces split_pieces(std::string_view rest) {
  UrlPieces p;
  rest = rest.substr(0, rest.find('#'));
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    p.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  p.hosts = rest.substr(0, slash);
  p.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (auto at = p.hosts.rfind('@'); at != std::string_view::npos) {
    p.userinfo = p.hosts.substr(0, at);
    p.has_userinfo = true;
    p.hosts = p.hosts.substr(at + 1);
  }
  return p;
}

// The query's parameters onto `ep`; `tls_param` is set when one needs TLS.
Status apply_query(std::string_view query, Endpoint& ep, bool db_in_path, bool& tls_param) {
  // Items are split on "&" and then at their first "=". Empty items, as in "a&&b", are skipped. An
  // item without "=" gets an empty value, and a later duplicate overwrites an earlier one.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    // No parameter is named with an "@": this is a password holding an
    // unencoded "?" (redis://u:1234?rest@h would otherwise read as port 1234).
    if (name.find('@') != std::string_view::npos) return bad(kReservedInUserinfo);
    bool secret = name == "password" || name == "sentinel_password";
    auto value = percent_decode(raw, secret ? "password" : "query parameter");
    if (!value) return std::move(value).error();
    // Only a database already taken from the path is a conflict; two db parameters are not, and
    // the last one wins.
    if (name == "db") {
      if (db_in_path) return bad("database given both in the path and as the db parameter");
      auto db = parse_db(*value, "in the db parameter");
      if (!db) return std::move(db).error();
      ep.db = *db;
    } else if (name == "username") {
      ep.username = std::move(*value);
    } else if (name == "password") {
      ep.password = std::move(*value);
    } else if (name == "tls_ca_file") {
      if (value->empty()) return bad("empty tls_ca_file");
      ep.tls_ca_file = std::move(*value);
      tls_param = true;
    } else if (name == "tls_cert_file" || name == "tls_key_file") {
      if (value->empty()) return bad("empty " + std::string(name));
      (name == "tls_cert_file" ? ep.tls_cert_file : ep.tls_key_file) = std::move(*value);
      tls_param = true;
    } else if (name == "tls_verify") {
      auto flag = parse_flag(name, *value);
      if (!flag) return std::move(flag).error();
      ep.tls_verify = *flag;
      tls_param = true;
    } else if (ep.sentinel && name == "sentinel_username") {
      ep.sentinel->username = std::move(*value);
    } else if (ep.sentinel && name == "sentinel_password") {
      ep.sentinel->password = std::move(*value);
    } else if (ep.sentinel && name == "sentinel_tls") {
      auto flag = parse_flag(name, *value);
      if (!flag) return std::move(flag).error();
      ep.sentinel->tls = *flag;
    } else if (ep.sentinel && name == "master_name") {
      ep.sentinel->master_name = std::move(*value);
    }
  }
  return {};
}

// "host[:port],host[:port],..." (a host may be an IPv6 address in brackets).
Status parse_sentinel_hosts(std::string_view list, Sentinels& sentinels) {
  // Each comma-separated item is parsed into a fresh Endpoint whose port is preset to 26379, so an
  // item without a port keeps that value: "a,[::1]:26380" yields (a, 26379) and (::1, 26380). An
  // empty list, or a leading, trailing or doubled comma, is an error.
  for (;;) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    if (item.empty()) return bad("redis sentinel url names no sentinel (or an empty one in its list)");
    Endpoint node;
    node.port = 26379;
    if (auto st = parse_host_port(item, node); !st) return st;
    sentinels.nodes.push_back(SentinelAddress{std::move(node.host), node.port});
    if (comma == std::string_view::npos) return {};
    list = list.substr(comma + 1);
  }
}

Status check_tls_params(const Endpoint& ep, bool tls_param) {
  // TLS parameters are allowed when either the data nodes or the sentinels use TLS, because
  // sentinel_tls reuses the same tls_* settings.
  const bool any_tls = ep.transport == Endpoint::Transport::tls || (ep.sentinel && ep.sentinel->tls);
  if (tls_param && !any_tls) {
    return bad("tls_ca_file, tls_verify, tls_cert_file and tls_key_file need a rediss:// URL");
  }
  // Comparing the two emptiness flags catches the case where exactly one of cert and key is given.
  if (ep.tls_cert_file.empty() != ep.tls_key_file.empty()) {
    return bad("tls_cert_file and tls_key_file go together");
  }
  return {};
}

// One "sentinel://" part of the ";" form: its user information (kept when
// none came before), its sentinels, a database path and query parameters.
Status parse_sentinel_part(std::string_view part, Endpoint& ep, bool& db_in_path, bool& tls_param) {
  // Skips the scheme by its length. The caller has already checked, ignoring case, that the part
  // starts with it.
  const UrlPieces p = split_pieces(part.substr(std::string_view("sentinel://").size()));
  if (p.has_userinfo) {
    Endpoint creds;
    if (auto st = parse_userinfo(p.userinfo, creds); !st) return st;
    // Credentials in a later part are still decoded, so a bad encoding fails, but they are kept
    // only while ep has neither a user name nor a password.
    if (!ep.password && ep.username.empty()) {
      ep.username = std::move(creds.username);
      ep.password = std::move(creds.password);
    }
  }
  if (auto st = parse_sentinel_hosts(p.hosts, *ep.sentinel); !st) return st;
  // A path of just "/" means no database. Parts may repeat a database only with the same number:
  // /2 then /2 passes, and /2 then /3 fails.
  if (p.path.size() > 1) {
    auto db = parse_db(p.path.substr(1), "in the path");
    if (!db) return std::move(db).error();
    if (db_in_path && *db != ep.db) return bad("two different databases in the paths of a sentinel:// URL");
    ep.db = *db;
    db_in_path = true;
  }
  return apply_query(p.query, ep, db_in_path, tls_param);
}

// sentinel://[user[:password]@]host[:port][/db];sentinel://...?master_name=M
Result<Endpoint> parse_sentinel_list_url(std::string_view url) {
  Endpoint ep;
  // The port stays 0 until a sentinel names the primary; the sentinel ports are kept in the nodes.
  ep.port = 0;
  ep.sentinel.emplace();
  bool db_in_path = false;
  bool tls_param = false;
  for (;;) {
    auto semi = url.find(';');
    std::string_view part = url.substr(0, semi);
    if (lower(part.substr(0, std::min(part.size(), std::size_t{11}))) != "sentinel://") {
      return bad("every \";\" separated part of a sentinel:// URL must start with sentinel://");
    }
    if (auto st = parse_sentinel_part(part, ep, db_in_path, tls_param); !st) return st.error();
    if (semi == std::string_view::npos) break;
    url = url.substr(semi + 1);
  }
  // master_name can come only from a query parameter of any part, so it is checked once all parts
  // are read.
  if (ep.sentinel->master_name.empty()) {
    return bad("redis sentinel url names no master (add ?master_name=NAME)");
  }
  if (auto st = check_tls_params(ep, tls_param); !st) return st.error();
  return ep;
}

// redis+sentinel://[user[:password]@]h1[:p1],h2[:p2]/MASTER[/db][?params]
Result<Endpoint> parse_sentinel_hosts_url(Endpoint::Transport data, std::string_view rest) {
  Endpoint ep;
  ep.transport = data;
  ep.port = 0;
  ep.sentinel.emplace();
  const UrlPieces p = split_pieces(rest);
  if (p.has_userinfo) {
    if (auto st = parse_userinfo(p.userinfo, ep); !st) return st.error();
  }
  if (auto st = parse_sentinel_hosts(p.hosts, *ep.sentinel); !st) return st.error();
  // The path, without its leading "/", splits at the next "/". "/mymaster/2" gives master
  // "mymaster" and db 2, and "/mymaster/" gives no database. The master name is percent-decoded,
  // the database is not.
  const std::string_view path = p.path.empty() ? p.path : p.path.substr(1);
  auto db_slash = path.find('/');
  auto master = percent_decode(path.substr(0, db_slash), "master name");
  if (!master) return std::move(master).error();
  if (master->empty()) return bad("redis sentinel url names no master (write /MASTER_NAME after the sentinels)");
  ep.sentinel->master_name = std::move(*master);
  bool db_in_path = false;
  if (db_slash != std::string_view::npos && db_slash + 1 < path.size()) {
    auto db = parse_db(path.substr(db_slash + 1), "in the path");
    if (!db) return std::move(db).error();
    ep.db = *db;
    db_in_path = true;
  }
  bool tls_param = false;
  if (auto st = apply_query(p.query, ep, db_in_path, tls_param); !st) return st.error();
  if (auto st = check_tls_params(ep, tls_param); !st) return st.error();
  return ep;
}

// Declared here so that parse_url, defined outside the anonymous namespace, can call it before its
// definition below.
Result<Endpoint> parse_url_parts(std::string_view url);

}  // namespace

Result<Endpoint> parse_url(std::string_view url) {
  // A successful parse is returned unchanged; only a failure is checked for reserved characters.
  Result<Endpoint> parsed = parse_url_parts(url);
  if (parsed) return parsed;
  // A "/", "?" or "#" before the last "@" means the user information holds
  // an unencoded reserved character, so the pieces the errors quote may be
  // parts of the password: say what to do instead of quoting them. Each
  // part of the ";" form has user information of its own.
  const auto reserved_in_userinfo = [](std::string_view part) {
    const std::size_t sep = part.find("://");
    const std::string_view rest = sep == std::string_view::npos ? part : part.substr(sep + 3);
    const std::size_t last = rest.rfind('@');
    return last != std::string_view::npos && rest.substr(0, last).find_first_of("/?#") != std::string_view::npos;
  };
  const bool list_form = lower(url.substr(0, std::min(url.size(), std::size_t{11}))) == "sentinel://";
  std::string_view parts = url;
  for (;;) {
    // Only the ";" form is split into parts. For every other form semi stays npos, and the whole
    // URL is checked once.
    const std::size_t semi = list_form ? parts.find(';') : std::string_view::npos;
    if (reserved_in_userinfo(parts.substr(0, semi))) return bad(kReservedInUserinfo);
    if (semi == std::string_view::npos) break;
    parts = parts.substr(semi + 1);
  }
  return parsed;
}

namespace {

Result<Endpoint> parse_url_parts(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) {
    return bad(std::string("missing scheme (expected ") + kSchemes + ")");
  }
  Endpoint ep;
  std::string scheme = lower(url.substr(0, sep));
  if (scheme == "redis") {
    ep.transport = Endpoint::Transport::tcp;
  } else if (scheme == "rediss") {
    ep.transport = Endpoint::Transport::tls;
  } else if (scheme == "unix" || scheme == "redis+unix") {
    ep.transport = Endpoint::Transport::unix_socket;
  } else if (scheme == "redis+sentinel") {
    return parse_sentinel_hosts_url(Endpoint::Transport::tcp, url.substr(sep + 3));
  } else if (scheme == "rediss+sentinel") {
    return parse_sentinel_hosts_url(Endpoint::Transport::tls, url.substr(sep + 3));
  } else if (scheme == "sentinel") {
    // The ";" form is passed whole, scheme included, because every part repeats the scheme and is
    // checked for it.
    return parse_sentinel_list_url(url);
  } else {
    return bad("unsupported scheme " + quoted(scheme) + " (expected " + kSchemes + ")");
  }

  const UrlPieces p = split_pieces(url.substr(sep + 3));
  if (p.has_userinfo) {
    if (auto st = parse_userinfo(p.userinfo, ep); !st) return st.error();
  }
  const std::string_view authority = p.hosts;
  const std::string_view path = p.path;
  const std::string_view query = p.query;

  bool db_in_path = false;
  if (ep.transport == Endpoint::Transport::unix_socket) {
    if (!authority.empty()) {
      return bad("a unix socket URL names no host (got " + quoted(authority) +
                 "); write unix:///path/to/socket");
    }
    if (path.size() <= 1) return bad("missing socket path");
    auto decoded = percent_decode(path, "socket path");
    if (!decoded) return std::move(decoded).error();
    ep.socket_path = std::move(*decoded);
  } else {
    if (auto st = parse_host_port(authority, ep); !st) return st.error();
    // For tcp and tls the path holds only the database: no path or "/" leaves db at 0, and "/3"
    // gives 3.
    if (path.size() > 1) {
      auto db = parse_db(path.substr(1), "in the path");
      if (!db) return std::move(db).error();
      ep.db = *db;
      db_in_path = true;
    }
  }

  bool tls_param = false;
  // Query parameters are applied after the user information and path, so username and password
  // override them. db_in_path tells apply_query to refuse a second database.
  if (auto st = apply_query(query, ep, db_in_path, tls_param); !st) return st.error();
  if (auto st = check_tls_params(ep, tls_param); !st) return st.error();
  return ep;
}

}  // namespace

}  // namespace nesko::redis
