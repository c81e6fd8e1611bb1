// Command encoding must be byte-for-byte what hiredis's own encoder writes.
#include "redis/command.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "redis/script.h"

namespace nesko::redis {
namespace {

// Builds the reference bytes by passing each word's pointer and length to hiredis's argv
// formatter, so CR, LF and NUL bytes inside a word keep their place; the formatted buffer is
// copied into a std::string before redisFreeCommand releases it.
std::string hiredis_encoding(const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& w : words) {
    argv.push_back(w.data());
    lens.push_back(w.size());
  }
  char* out = nullptr;
  // The returned count is the byte length of the encoding, and it is used below as the copy
  // length.
  int n = redisFormatCommandArgv(&out, static_cast<int>(words.size()), argv.data(), lens.data());
  EXPECT_GT(n, 0);
  std::string s(out, static_cast<std::size_t>(n));
  redisFreeCommand(out);
  return s;
}

TEST(Command, EncodesExactlyAsHiredis) {
  // The binary value holds CR, LF and a NUL, so an encoder that measured C strings or scanned for
  // line ends would get it wrong; the 70000-byte value makes the bulk length header five digits
  // wide.
  const std::string binary("a\r\n\0b", 5);
  const std::string big(70000, 'x');
  struct Case {
    Command command;
    std::vector<std::string> words;
  };
  // Each case pairs a Command built from typed arguments with the words hiredis should see:
  // integers become decimal text, so -5 keeps its sign and the uint64 maximum is written as its
  // full twenty digits.
  const Case cases[] = {
      {Command("PING"), {"PING"}},
      {Command("SET", "k", "v", "EX", 60), {"SET", "k", "v", "EX", "60"}},
      {Command("SET", "", binary), {"SET", "", binary}},
      {Command("ZADD", "z", std::int64_t{-5}, std::numeric_limits<std::uint64_t>::max()),
       {"ZADD", "z", "-5", "18446744073709551615"}},
      {Command("APPEND", "k", big), {"APPEND", "k", big}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tc.command.encoded(), hiredis_encoding(tc.words));
    // word_count is the number of words including the command name, e.g. 5 for SET k v EX 60.
    EXPECT_EQ(tc.command.word_count(), tc.words.size());
  }

  // Ten words and more change the header's width after it was first written.
  Command grown("DEL");
  std::vector<std::string> words{"DEL"};
  // Adding key0 to key11 one at a time takes the count from 2 to 13 words; the ninth key takes the
  // array header from *9 to *10, and every step along the way is checked.
  for (int i = 0; i < 12; ++i) {
    grown.arg("key" + std::to_string(i));
    words.push_back("key" + std::to_string(i));
    EXPECT_EQ(grown.encoded(), hiredis_encoding(words));
  }

  const std::vector<std::string_view> views{"XACK", "s", "g", "1-1"};
  // from_words takes string_views and must encode exactly as the same literal words do.
  EXPECT_EQ(Command::from_words(views).encoded(), hiredis_encoding({"XACK", "s", "g", "1-1"}));
}

TEST(Pipeline, IsTheCommandsInOrderAndReusable) {
  const Command set("SET", "k", "v");
  Pipeline p;
  p.add(set).add("XACK", "nesko:q:a", "nesko", "1-1", "1-2");
  EXPECT_EQ(p.size(), 2u);
  // A pipeline's encoding is each command's bytes joined in the order they were added; add returns
  // the pipeline, so calls chain.
  EXPECT_EQ(p.encoded(), std::string(set.encoded()) +
                             hiredis_encoding({"XACK", "nesko:q:a", "nesko", "1-1", "1-2"}));
  p.clear();
  EXPECT_TRUE(p.empty());
  // After clear, a new add starts from nothing, so none of the earlier commands' bytes remain.
  p.add("PING");
  EXPECT_EQ(p.encoded(), hiredis_encoding({"PING"}));
}

TEST(Script, DigestIsTheSha1OfTheExactText) {
  // Known answers: `printf 'return 1' | sha1sum`, and the empty string.
  EXPECT_EQ(Script("return 1").sha1(), "e0e1f9fabfc9d4800c877a703b823ac0578ff8db");
  // The empty input is hashed with sha1_hex directly, and Script's digest is taken over its exact
  // text.
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
}  // namespace nesko::redis
