// response_id on response lines nested deeper than any JSON the worker
// accepts. The id search used to follow any nesting, and the JSON reader
// recurses once per level, so one line of about 80 KB ("{\"a\":" then '['
// repeated) overflowed an 8 MB stack and killed the worker, not just the
// child that sent it. Seen while writing the cpu_lines fuzz target
// (worker/fuzz), whose inputs are too short to reach that depth.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cpu/protocol.h"
#include "json/parse.h"
#include "json/value.h"

namespace nesko::cpu {
namespace {

// Far deeper than the stack of any runtime thread could follow.
constexpr std::size_t kDeep = 4'000'000;

TEST(ResponseIdDepth, DeepNestingBeforeAnyIdEndsTheSearch) {
  const std::string line = "{\"a\":" + std::string(kDeep, '[');
  EXPECT_EQ(response_id(line), std::nullopt);
  std::string objects = "{";
  for (std::size_t i = 0; i < kDeep / 5; ++i) objects += "\"b\":{";
  EXPECT_EQ(response_id(objects), std::nullopt);
}

TEST(ResponseIdDepth, IdBeforeTheDeepPartIsStillFound) {
  // The child writes "id" first; the rest of the line is not read.
  EXPECT_EQ(response_id("{\"id\":\"r-1\",\"result\":" + std::string(kDeep, '[')), "r-1");
}

TEST(ResponseIdDepth, IdAfterNestingAsDeepAsTheParserAcceptsIsFound) {
  // The deepest value json::parse accepts sits at depth kMaxDepth; an id
  // after it is still found: the search stops only where parsing would.
  const std::size_t arrays = json::kMaxDepth - 1;  // below the top object
  const std::string line = "{\"result\":" + std::string(arrays, '[') + "1" + std::string(arrays, ']') +
                           ",\"id\":\"r-2\"}";
  ASSERT_TRUE(json::parse(line).ok());
  const std::string one_deeper = "{\"result\":" + std::string(arrays + 1, '[') + "1" +
                                 std::string(arrays + 1, ']') + ",\"id\":\"r-2\"}";
  ASSERT_FALSE(json::parse(one_deeper).ok());
  EXPECT_EQ(response_id(line), "r-2");
}

}  // namespace
}  // namespace nesko::cpu
