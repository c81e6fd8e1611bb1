// The node name consumer names and stats lines carry, and the UTF-8 repair
// it goes through.
#include <gtest/gtest.h>

#include "envelope/keys.h"
#include "json/utf8.h"

namespace nesko::envelope {
namespace {

TEST(ValidUtf8, ReplacesEachIllFormedSubpart) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"web-7", "web-7"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                 // truncated sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong NUL
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_valid_utf8(c.in), c.want);
}

TEST(NodeName, IsNonEmptyValidText) {
  EXPECT_FALSE(node_name().empty());
  EXPECT_EQ(json::to_valid_utf8(node_name()), node_name());
}

}  // namespace
}  // namespace nesko::envelope
