// Fuzz target: the RESP2 reply reader (redis::ReplyReader).
//
// The input is a byte stream as a server might send it. Properties:
// - Cutting the stream anywhere does not change what is read: fed whole, one
//   byte at a time, cut once at each position (at 16 derived positions past
//   64 bytes) and in pseudo-random chunks, the reader yields the same replies and then the
//   same error (or none). Socket reads cut replies at arbitrary places, so a
//   reply that depended on where a read ended would be misread in production.
// - The replies are the ones the bytes encode: writing them back as RESP and
//   reading that gives the same replies (nesting, element order,
//   binary-safe strings), and every reply hiredis's reader (the reference)
//   reads from the same bytes is read the same.
// - Limits only cut: a reader with small limits ends replies and fails
//   where the unlimited one does, however the stream is cut, and each reply
//   it keeps is the unlimited one cut down (string heads, first elements,
//   the sizes the server sent).
// - A reader that failed keeps failing (the connection is dropped then).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hiredis/hiredis.h>

#include "check.h"
#include "redis/reply.h"
#include "redis/reply_reader.h"

namespace {

using nesko::redis::ReadLimits;
using nesko::redis::Reply;
using nesko::redis::ReplyReader;

struct Reading {
  std::vector<Reply> replies;
  std::optional<std::string> error;  // the error that ended the stream
  bool operator==(const Reading&) const = default;
};

// Feeds `data` in pieces ending at `cuts` (ascending positions), taking
// every complete reply after each piece, as the connection does.
Reading read_in_pieces(std::string_view data, const std::vector<std::size_t>& cuts,
                       const ReadLimits& limits = {}) {
  ReplyReader reader(limits);
  Reading out;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : data.size();
    if (nesko::Status st = reader.feed(data.substr(at, end - at)); !st) {
      out.error = st.error().display();
      return out;
    }
    at = end;
    for (;;) {
      Reply reply;
      nesko::Result<bool> got = reader.next(reply);
      if (!got) {
        out.error = got.error().display();
        // Failed stays failed.
        Reply again;
        FUZZ_CHECK(!reader.next(again).ok(), "a failed reader read again");
        return out;
      }
      if (!*got) break;
      out.replies.push_back(std::move(reply));
    }
  }
  return out;
}

void encode(const Reply& r, std::string& out) {
  switch (r.kind()) {
    case Reply::Kind::nil: out += "$-1\r\n"; return;
    case Reply::Kind::status: out += '+'; out += r.text(); out += "\r\n"; return;
    case Reply::Kind::error: out += '-'; out += r.text(); out += "\r\n"; return;
    case Reply::Kind::integer: out += ':'; out += std::to_string(r.integer()); out += "\r\n"; return;
    case Reply::Kind::string:
      out += '$';
      out += std::to_string(r.text().size());
      out += "\r\n";
      out += r.text();
      out += "\r\n";
      return;
    case Reply::Kind::array:
      out += '*';
      out += std::to_string(r.size());
      out += "\r\n";
      for (const Reply& e : r.elements()) encode(e, out);
      return;
  }
}

std::string describe(const Reading& r) {
  std::string s;
  for (const Reply& reply : r.replies) s += reply.describe(2000) + " ";
  s += r.error ? "error: " + *r.error : "no error";
  return nesko::fuzz::printable(s, 2000);
}

void expect_same(const Reading& whole, const Reading& cut, const char* how) {
  if (whole == cut) return;
  nesko::fuzz::fail("cutting the stream changes what is read", __FILE__, __LINE__,
                    std::string(how) + "\n  whole: " + describe(whole) + "\n  cut:   " + describe(cut));
}

// hiredis's own reading of the stream: the replies before its first error.
Reply from_hiredis(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING: return Reply::make_string(std::string(r->str, r->len));
    case REDIS_REPLY_STATUS: return Reply::make_status(std::string(r->str, r->len));
    case REDIS_REPLY_ERROR: return Reply::make_error(std::string(r->str, r->len));
    case REDIS_REPLY_INTEGER: return Reply::make_integer(r->integer);
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> elements;
      for (std::size_t i = 0; i < r->elements; ++i) elements.push_back(from_hiredis(r->element[i]));
      return Reply::make_array(std::move(elements));
    }
    default: return Reply();
  }
}

// Whether some array header in `data` claims more elements than `data` has
// bytes: hiredis allocates for the claim up front, and such an array cannot
// complete within the input anyway.
bool claims_more_than_its_bytes(std::string_view data) {
  for (std::size_t at = data.find('*'); at != std::string_view::npos; at = data.find('*', at + 1)) {
    std::size_t count = 0;
    for (std::size_t i = at + 1; i < data.size() && data[i] >= '0' && data[i] <= '9'; ++i) {
      count = count * 10 + static_cast<std::size_t>(data[i] - '0');
      if (count > data.size()) return true;
    }
  }
  return false;
}

std::vector<Reply> read_with_hiredis(std::string_view data) {
  std::vector<Reply> out;
  if (claims_more_than_its_bytes(data)) return out;
  redisReader* reader = redisReaderCreate();
  if (redisReaderFeed(reader, data.data(), data.size()) == REDIS_OK) {
    for (;;) {
      void* obj = nullptr;
      if (redisReaderGetReply(reader, &obj) != REDIS_OK || obj == nullptr) break;
      out.push_back(from_hiredis(static_cast<redisReply*>(obj)));
      freeReplyObject(obj);
    }
  }
  redisReaderFree(reader);
  return out;
}

// Whether `kept` is `full` cut down by a reader's limits.
bool cut_down_from(const Reply& kept, const Reply& full) {
  if (kept.kind() != full.kind() || kept.integer() != full.integer()) return false;
  if (kept.full_size() != full.full_size()) return false;
  if (kept.is_array()) {
    if (kept.size() > full.size() || (!kept.cut() && kept.size() != full.size())) return false;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (!cut_down_from(kept[i], full[i])) return false;
    }
    return true;
  }
  if (kept.cut()) return full.text().substr(0, kept.text().size()) == kept.text();
  return kept.text() == full.text();
}

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const Reading whole = read_in_pieces(data, {});

  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < size; ++i) cuts.push_back(i);
  expect_same(whole, read_in_pieces(data, cuts), "fed one byte at a time");

  // Cut once: at every position of a short stream, at 16 positions derived
  // from the input of a longer one (each cut costs a whole read).
  std::uint64_t state = size;
  for (unsigned char c : data) state = state * 1099511628211ull ^ c;
  constexpr std::size_t kEveryCutMax = 64;
  for (std::size_t k = 1; size > 1 && k < std::min<std::size_t>(size, kEveryCutMax + 1); ++k) {
    const std::size_t at = size <= kEveryCutMax ? k : 1 + splitmix(state) % (size - 1);
    if (size > kEveryCutMax && k > 16) break;
    expect_same(whole, read_in_pieces(data, {at}), ("cut once at " + std::to_string(at)).c_str());
  }

  // Chunks of 1 to 64 bytes, the pattern derived from the input itself.
  for (int round = 0; round < 4; ++round) {
    cuts.clear();
    for (std::size_t at = 1 + splitmix(state) % 64; at < size; at += 1 + splitmix(state) % 64) cuts.push_back(at);
    expect_same(whole, read_in_pieces(data, cuts), "fed in random chunks");
  }

  // Every reply the reference reads, ours reads the same. Ours may refuse
  // sooner (it checks integers and lengths strictly) or later (it allows
  // deeper nesting), never differently.
  const std::vector<Reply> reference = read_with_hiredis(data);
  for (std::size_t i = 0; i < std::min(reference.size(), whole.replies.size()); ++i) {
    FUZZ_CHECK(reference[i] == whole.replies[i],
               "reply " + std::to_string(i) + " differs from hiredis's: " +
                   nesko::fuzz::printable(reference[i].describe(2000)) + "\n  ours: " + describe(whole));
  }
  FUZZ_CHECK(whole.error || whole.replies.size() >= reference.size(),
             "hiredis read more replies without an error: " + describe(whole));

  // Small limits, derived from the input: the same replies cut down, ending
  // and failing at the same places, however the stream is cut.
  ReadLimits limits;
  limits.max_string = state % 9;
  limits.max_array_bytes = sizeof(Reply) * (state / 9 % 4) + state / 36 % 12;
  const Reading limited = read_in_pieces(data, {}, limits);
  FUZZ_CHECK(limited.replies.size() == whole.replies.size() && limited.error.has_value() == whole.error.has_value(),
             "limits changed where replies end: " + describe(limited) + "\n  unlimited: " + describe(whole));
  for (std::size_t i = 0; i < limited.replies.size(); ++i) {
    FUZZ_CHECK(cut_down_from(limited.replies[i], whole.replies[i]),
               "a limited reply is not the unlimited one cut down: " +
                   nesko::fuzz::printable(limited.replies[i].describe(2000)) + "\n  unlimited: " +
                   nesko::fuzz::printable(whole.replies[i].describe(2000)));
  }
  cuts.clear();
  for (std::size_t at = 1 + splitmix(state) % 16; at < size; at += 1 + splitmix(state) % 16) cuts.push_back(at);
  expect_same(limited, read_in_pieces(data, cuts, limits), "limited, fed in random chunks");

  // What was read re-reads the same once written back as RESP.
  std::string again;
  for (const Reply& r : whole.replies) encode(r, again);
  const Reading reread = read_in_pieces(again, {});
  FUZZ_CHECK(!reread.error && reread.replies == whole.replies,
             "re-encoded: " + nesko::fuzz::printable(again) + "\n  read back: " + describe(reread) +
                 "\n  first read: " + describe(whole));
  return 0;
}
