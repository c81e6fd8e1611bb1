/*
 * Tests parse_head, which reads one HTTP/1.x request head from the start of a byte buffer and
 * gives exactly one of three outcomes. It returns a request plus the count of bytes consumed, or a
 * refusal with a status and reason, or neither when the head is not complete yet. Served cases pin
 * the method, the path without its query, keep-alive and the consumed length. Refusal cases pin
 * the status each malformed or oversized head earns.
 */
#include <gtest/gtest.h>

#include "http/request.h"

namespace nesko::http {
namespace {

TEST(ParseHead, ServedRequests) {
  struct Case {
    const char* bytes;
    const char* method;
    const char* path;
    bool keep_alive;
  };
  // HTTP/1.0 stays open only with Connection: Keep-Alive. HTTP/1.1 stays open unless a Connection
  // token is close, matched case-insensitively within a list.
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/metrics", true},
      {"GET /livez?verbose=1 HTTP/1.1\r\n\r\n", "GET", "/livez", true},
      {"HEAD /readyz HTTP/1.0\r\n\r\n", "HEAD", "/readyz", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", true},
      {"GET / HTTP/1.1\r\nconnection: TE, close\r\n\r\n", "GET", "/", false},
      {"GET / HTTP/1.1\r\nContent-Length: 0\r\nAccept:  */*  \r\n\r\n", "GET", "/", true},
      {"POST /metrics HTTP/1.1\r\n\r\n", "POST", "/metrics", true},  // the server answers 405
  };
  for (const auto& c : cases) {
    const std::string bytes = c.bytes;
    // Bytes of a second request follow each head, so consumed must stop right after the blank line
    // and leave the pipelined bytes for the next parse.
    HeadParse p = parse_head(bytes + "GET /next");  // a pipelined request's start stays unread
    ASSERT_TRUE(p.request) << c.bytes;
    EXPECT_FALSE(p.refusal);
    EXPECT_EQ(p.request->method, c.method) << c.bytes;
    EXPECT_EQ(p.request->path, c.path) << c.bytes;
    EXPECT_EQ(p.request->keep_alive, c.keep_alive) << c.bytes;
    EXPECT_EQ(p.consumed, bytes.size()) << c.bytes;
  }
}

TEST(ParseHead, IncompleteHeadsWaitForMore) {
  // The last input ends one byte short of the blank line, so it must still wait rather than be
  // refused.
  for (const char* partial : {"", "GET / HTTP/1.1", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\nHost: x\r\n\r"}) {
    HeadParse p = parse_head(partial);
    EXPECT_FALSE(p.request || p.refusal) << partial;
  }
}

TEST(ParseHead, Refusals) {
  struct Case {
    std::string bytes;
    int status;
  };
  // Most malformed heads earn 400. A declared body (Content-Length 5 or chunked) is refused, while
  // Content-Length 0 is served above. A target of kMaxTargetBytes plus the slash earns 414. A head
  // past kMaxHeadBytes earns 431 even before any terminator arrives.
  const Case cases[] = {
      {"GET /\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1 x\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET metrics HTTP/1.1\r\n\r\n", 400},
      {"GET /a\x01 HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTQ/1.1\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"GET /" + std::string(kMaxTargetBytes, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a'), 431},  // no end in sight
  };
  for (const auto& c : cases) {
    HeadParse p = parse_head(c.bytes);
    ASSERT_TRUE(p.refusal) << c.bytes.substr(0, 60);
    EXPECT_FALSE(p.request);
    EXPECT_EQ(p.refusal->status, c.status) << c.bytes.substr(0, 60);
    EXPECT_FALSE(p.refusal->reason.empty());
  }
}

}  // namespace
}  // namespace nesko::http
