#include "redis/redact.h"

#include <algorithm>

#include "redis/url.h"

namespace nesko::redis {

namespace {

bool is_secret_param(std::string_view name) {
  return name == "password" || name == "username" || name == "sentinel_password" || name == "sentinel_username";
}

// Whether a query (after its "?") has a secret parameter with a value.
bool names_secret_param(std::string_view query) {
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (const std::size_t eq = param.find('='); eq != std::string_view::npos && is_secret_param(param.substr(0, eq))) {
      return true;
    }
    if (amp == std::string_view::npos) return false;
    query = query.substr(amp + 1);
  }
}

std::string redact_query(std::string_view query) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t amp = query.find('&', start);
    std::string_view param = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    std::string_view name = param.substr(0, param.find('='));
    if (is_secret_param(name)) {
      out.append(name);
      out.append("=***");
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

// `whole_parses`: the URL (of which this is a part) is known to parse.
std::string redact_one(std::string_view url, bool whole_parses);

}  // namespace

std::string redact_url(std::string_view url) {
  // The ";" form ("sentinel://:pw@h1;sentinel://:pw@h2?master_name=m") has
  // user information in every part: each is redacted on its own. One that
  // does not parse is masked up to its last "@" as a whole, below.
  const std::string_view scheme = url.substr(0, std::min(url.size(), std::size_t{11}));
  if (url.find(';') != std::string_view::npos && scheme.size() == 11 &&
      std::equal(scheme.begin(), scheme.end(), "sentinel://",
                 [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; }) &&
      parse_url(url)) {
    std::string out;
    for (;;) {
      const std::size_t semi = url.find(';');
      out += redact_one(url.substr(0, semi), true);
      if (semi == std::string_view::npos) return out;
      out += ';';
      url = url.substr(semi + 1);
    }
  }
  return redact_one(url, false);
}

namespace {

std::string redact_one(std::string_view url, bool whole_parses) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  std::string_view scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  std::size_t cut = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, cut);
  std::string_view tail = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);

  std::string out(scheme);
  out += "://";
  // A password holding an unencoded "/", "?" or "#" ends the authority
  // early: its "@" lands in the path, query or fragment, and the URL does
  // not parse. Such a URL is masked up to its last "@" (a log line may lose
  // some of the host part, never the password).
  if (std::size_t last = rest.rfind('@'); last != std::string_view::npos && cut != std::string_view::npos &&
                                          last > cut && !whole_parses && !parse_url(url)) {
    // That "@" may be inside a secret query value ("?password=a@b" after a
    // bad port): then nothing but the scheme is shown.
    const std::string_view before = rest.substr(0, last);
    if (const std::size_t q = before.find('?'); q != std::string_view::npos && names_secret_param(before.substr(q + 1))) {
      out += "***";
      return out;
    }
    // What follows that "@" holds no "@": it is redacted the usual way (its
    // query may still name a password).
    std::string after = redact_one(out + std::string(rest.substr(last + 1)), false);
    after.insert(out.size(), "***@");
    return after;
  }
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out += "***@";
    out.append(authority.substr(at + 1));
  } else {
    out.append(authority);
  }

  std::size_t q = tail.find('?');
  if (q == std::string_view::npos) {
    out.append(tail);
    return out;
  }
  std::string_view path = tail.substr(0, q);
  std::string_view query = tail.substr(q + 1);
  std::string_view fragment;
  if (std::size_t hash = query.find('#'); hash != std::string_view::npos) {
    fragment = query.substr(hash);
    query = query.substr(0, hash);
  }
  out.append(path);
  out += '?';
  out += redact_query(query);
  out.append(fragment);
  return out;
}

}  // namespace

}  // namespace nesko::redis
