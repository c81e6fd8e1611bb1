/*
 * Parses an HTTP/1.x request head out of a growing receive buffer. parse_head is called with the
 * whole buffer each time more bytes arrive. It either asks for more (neither field set), returns a
 * refusal with its status, or returns the request plus the byte length of its head, so the caller
 * can drop those bytes and keep any that follow. The helpers compare names and list items without
 * regard to ASCII case and check the token grammar.
 */
#include "http/request.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace nesko::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // Casting to unsigned char keeps bytes above 0x7F within the range std::tolower accepts.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Tokens are made of the HTTP token characters: letters, digits and this punctuation; an empty
    // name is refused above.
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Whether a comma-separated header value lists `option`.
bool lists(std::string_view value, std::string_view option) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    // Each item is trimmed before the comparison, so "keep-alive, Close" lists "close".
    if (iequals(trim(value.substr(0, comma)), option)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

HeadParse refuse(int status, std::string reason) {
  HeadParse out;
  out.refusal = Refusal{status, std::move(reason)};
  return out;
}

}  // namespace

HeadParse parse_head(std::string_view received) {
  const std::size_t end = received.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // There is no blank line yet, but kMaxHeadBytes have already arrived; more bytes cannot help,
    // so the head is refused now.
    if (received.size() >= kMaxHeadBytes) return refuse(431, "request head too large");
    return {};
  }
  const std::size_t consumed = end + 4;
  // The limit includes the blank line: a CRLFCRLF starting at offset 8189 gives consumed 8193,
  // which is refused.
  if (consumed > kMaxHeadBytes) return refuse(431, "request head too large");
  std::string_view head = received.substr(0, end);

  const std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::string_view fields = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);

  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are required, so both "GET /" and "GET /a b HTTP/1.1" are refused.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return refuse(400, "malformed request line");
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method)) return refuse(400, "malformed method");
  if (target.size() > kMaxTargetBytes) return refuse(414, "request target too long");
  if (target.empty() || target.front() != '/') return refuse(400, "request target is not a path");
  if (std::any_of(target.begin(), target.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return refuse(400, "control byte in the request target");
  }
  bool keep_alive = false;
  // HTTP/1.1 defaults to keep-alive and HTTP/1.0 to close; a Connection header below may change
  // either.
  if (version == "HTTP/1.1") keep_alive = true;
  else if (version == "HTTP/1.0") keep_alive = false;
  else if (version.starts_with("HTTP/")) return refuse(505, "only HTTP/1.0 and HTTP/1.1 are served");
  else return refuse(400, "malformed HTTP version");

  while (!fields.empty()) {
    const std::size_t next = fields.find("\r\n");
    const std::string_view field = fields.substr(0, next);
    fields = next == std::string_view::npos ? std::string_view{} : fields.substr(next + 2);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) {
      return refuse(400, "malformed header field");
    }
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = trim(field.substr(colon + 1));
    if (iequals(name, "Connection")) {
      // close is tested first, so a value that lists both close and keep-alive closes the
      // connection.
      if (lists(value, "close")) keep_alive = false;
      else if (lists(value, "keep-alive")) keep_alive = true;
    } else if (iequals(name, "Transfer-Encoding") || (iequals(name, "Content-Length") && value != "0")) {
      return refuse(400, "request bodies are not accepted");
    }
  }

  HeadParse out;
  out.consumed = consumed;
  Request& r = out.request.emplace();
  r.method = std::string(method);
  // The query is dropped: "/metrics?x=1" gives "/metrics".
  r.path = std::string(target.substr(0, target.find('?')));
  r.keep_alive = keep_alive;
  return out;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

}  // namespace nesko::http
