// Fuzz target: the Redis URL parser and its redaction (redis::parse_url,
// redis::redact_url).
//
// The input is a URL as an operator might give it (--redis-url,
// NESKO_REDIS_URL). Log lines show redact_url(url), never the URL itself.
// Properties:
// - No byte of the password reaches the redacted text. Where a URL parses
//   with a password, each byte that the password is made of is found by
//   changing it (to two different values; a hex digit of a %XX escape to
//   other hex digits): the password, and only the password, changes at the
//   matching place. The redacted text must not change with it. This covers
//   passwords in the user information and in "password=" parameters, raw or
//   percent-encoded, and is immune to a password that merely equals some
//   other part of the URL (the host, say). Sentinel URLs: the data nodes'
//   password of every ";" part, and a sentinel_password that parses is
//   shown as "***".
// - Redaction keeps everything but the credentials: the redacted text of a
//   URL that parses also parses, to the same endpoint apart from user name
//   and password, with no password other than "***".
// - Redaction is idempotent; any input is handled without a crash.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "redis/redact.h"
#include "redis/url.h"

namespace {

namespace redis = nesko::redis;
using nesko::fuzz::printable;

// Byte-by-byte probing parses the URL twice per byte: long inputs are only
// checked for the cheaper properties.
constexpr std::size_t kProbeMax = 512;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Bytes with a meaning to the URL grammar: changing them changes structure,
// not a value.
bool is_structural(char c) {
  return std::string_view(":/?#@&=%[]").find(c) != std::string_view::npos;
}

redis::Endpoint without_credentials(redis::Endpoint ep) {
  ep.username.clear();
  ep.password.reset();
  if (ep.sentinel) {
    ep.sentinel->username.clear();
    ep.sentinel->password.reset();
  }
  return ep;
}

std::string dump(const redis::Endpoint& ep) {
  return "host=" + printable(ep.host) + " port=" + std::to_string(ep.port) + " socket=" + printable(ep.socket_path) +
         " user=" + printable(ep.username) + " password=" + (ep.password ? printable(*ep.password) : "none") +
         " db=" + std::to_string(ep.db) + " tls_verify=" + std::to_string(ep.tls_verify) + " ca=" +
         printable(ep.tls_ca_file) + " cert=" + printable(ep.tls_cert_file) + " key=" + printable(ep.tls_key_file) +
         (ep.sentinel ? " sentinels=" + std::to_string(ep.sentinel->nodes.size()) + " master=" +
                            printable(ep.sentinel->master_name) + " sentinel_tls=" + std::to_string(ep.sentinel->tls)
                      : std::string());
}

// The byte the password holds in place of url[i] once url[i] is `c`, when
// url[i] is a hex digit of a %XX escape; otherwise `c` itself.
char decoded_with(std::string_view url, std::size_t i, char c) {
  if (i >= 1 && url[i - 1] == '%' && i + 1 < url.size() && is_hex(url[i + 1])) {
    return static_cast<char>(hex_value(c) * 16 + hex_value(url[i + 1]));
  }
  if (i >= 2 && url[i - 2] == '%' && is_hex(url[i - 1])) {
    return static_cast<char>(hex_value(url[i - 1]) * 16 + hex_value(c));
  }
  return c;
}

// With url[i] replaced by `c`: where the password changed, when it changed
// in exactly one byte, to the byte expected, and nothing else changed.
std::optional<std::size_t> password_byte_changed(std::string_view url, const redis::Endpoint& ep, std::size_t i,
                                                 char c, std::string& variant) {
  variant.assign(url);
  variant[i] = c;
  nesko::Result<redis::Endpoint> other = redis::parse_url(variant);
  if (!other || !other->password || other->password->size() != ep.password->size()) return std::nullopt;
  if (!(without_credentials(*other) == without_credentials(ep)) || other->username != ep.username) return std::nullopt;
  std::optional<std::size_t> at;
  for (std::size_t j = 0; j < ep.password->size(); ++j) {
    if ((*other->password)[j] == (*ep.password)[j]) continue;
    if (at) return std::nullopt;
    at = j;
  }
  if (!at || (*other->password)[*at] != decoded_with(url, i, c)) return std::nullopt;
  return at;
}

void check_password_never_shown(std::string_view url, const redis::Endpoint& ep, const std::string& redacted) {
  std::string variant;
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char b = url[i];
    if (is_structural(b)) continue;
    // Two replacements of the kind of byte this is: a hex digit stays a hex
    // digit (it may be part of a %XX escape), anything else becomes a
    // letter that is no hex digit.
    const char first = is_hex(b) ? (b == '1' ? '2' : '1') : (b == 'q' ? 'z' : 'q');
    const char second = is_hex(b) ? (b == '7' ? '8' : '7') : (b == 'x' ? 'y' : 'x');
    const auto at1 = password_byte_changed(url, ep, i, first, variant);
    if (!at1) continue;
    const std::string redacted1 = redis::redact_url(variant);
    const auto at2 = password_byte_changed(url, ep, i, second, variant);
    if (!at2 || *at2 != *at1) continue;
    // url[i] is password byte *at1.
    FUZZ_CHECK(redacted1 == redacted && redis::redact_url(variant) == redacted,
               "byte " + std::to_string(i) + " of " + printable(url) + " is password byte " + std::to_string(*at1) +
                   ", and changing it changes the redacted text " + printable(redacted) + " to " +
                   printable(redacted1 == redacted ? redis::redact_url(variant) : redacted1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(bytes), size);
  const std::string redacted = redis::redact_url(url);
  FUZZ_CHECK(redis::redact_url(redacted) == redacted, printable(url) + " redacts as " + printable(redacted));

  nesko::Result<redis::Endpoint> ep = redis::parse_url(url);
  if (!ep) {
    // A URL that does not parse may hold a password the parser could not
    // find: whatever precedes its last "@" is masked (all of it when that
    // "@" may be inside a secret query value).
    const std::size_t sep = url.find("://");
    const std::size_t last = sep == std::string_view::npos ? sep : url.rfind('@');
    if (last != std::string_view::npos && last > sep + 3) {
      const std::string masked = std::string(url.substr(0, sep)) + "://***";
      FUZZ_CHECK(redacted.starts_with(masked + "@") || redacted == masked,
                 printable(url) + " redacts as " + printable(redacted));
    }
    return 0;
  }

  nesko::Result<redis::Endpoint> shown = redis::parse_url(redacted);
  FUZZ_CHECK(shown.ok(), printable(url) + " redacts as " + printable(redacted) + ", which does not parse: " +
                             (shown ? std::string() : shown.error().display()));
  FUZZ_CHECK(without_credentials(*shown) == without_credentials(*ep),
             printable(url) + " redacts as " + printable(redacted) + "\n  parsed:   " + dump(*ep) +
                 "\n  redacted: " + dump(*shown));
  FUZZ_CHECK(!shown->password || *shown->password == "***",
             printable(url) + " redacts as " + printable(redacted) + " with password " + printable(*shown->password));
  const bool sentinel_secret = shown->sentinel && shown->sentinel->password && *shown->sentinel->password != "***";
  FUZZ_CHECK(!sentinel_secret, printable(url) + " redacts as " + printable(redacted) + " with a sentinel password");

  if (ep->password && size <= kProbeMax) check_password_never_shown(url, *ep, redacted);
  return 0;
}
