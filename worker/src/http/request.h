// One HTTP/1.x request head, read from what a client has sent so far. Only
// small GET and HEAD requests are served (metrics and health probes), so
// the head is bounded and a request body is refused.
// Thread rule: plain values and pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nesko::http {

inline constexpr std::size_t kMaxHeadBytes = 8192;
inline constexpr std::size_t kMaxTargetBytes = 2048;

struct Request {
  std::string method;
  std::string path;  // the target without its query
  bool keep_alive = true;
};

// Why a request cannot be served: the status to answer with (400, 414,
// 431, 505) and a one-line reason; the connection is closed after it.
struct Refusal {
  int status = 400;
  std::string reason;
};

struct HeadParse {
  std::optional<Request> request;  // a complete head
  std::optional<Refusal> refusal;  // a head that cannot be served
  std::size_t consumed = 0;        // bytes of the head, with its blank line
  // Neither: more bytes are needed.
};

HeadParse parse_head(std::string_view received);

// The reason phrase of a status this server sends.
const char* reason_phrase(int status);

}  // namespace nesko::http
