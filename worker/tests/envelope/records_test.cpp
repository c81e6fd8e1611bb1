// Result and dead-letter records, keys and the consumer name.
#include <gtest/gtest.h>

#include <string>
#include <sys/utsname.h>
#include <unistd.h>

#include "envelope/keys.h"
#include "envelope/records.h"
#include "json/parse.h"

namespace nesko::envelope {
namespace {

// Shared error with a non-empty origin, reused below by the failure and dead-letter cases.
const ErrorJson kLost{"WorkerLost", "worker died", "", "worker"};

// Members come out as type, message, traceback, then origin, and quotes and newlines in the text
// are escaped.
TEST(ErrorJsonText, OriginIsLeftOutOnlyWhenEmpty) {
  EXPECT_EQ(error_json(kLost), R"({"type":"WorkerLost","message":"worker died","traceback":"","origin":"worker"})");
  EXPECT_EQ(error_json({"ValueError", "bad \"x\"", "Traceback:\n  line 1\n", ""}),
            R"({"type":"ValueError","message":"bad \"x\"","traceback":"Traceback:\n  line 1\n"})");
}

TEST(ResultRecords, MembersInTheirFixedOrders) {
  // The expected text shows the result's keys coming out sorted and its numbers keeping their
  // original spelling, such as 1.50 and a 30-digit integer.
  Result<json::Value> value = json::parse(R"({"b":[1.50,null],"a":123456789012345678901234567890})");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(success_record(*value, 1700000000123),
            R"({"status":"success","result":{"a":123456789012345678901234567890,"b":[1.50,null]},)"
            R"("error":null,"finished_at":1700000000123})");
  // A default-constructed value is written as null.
  EXPECT_EQ(success_record(json::Value(), 0), R"({"status":"success","result":null,"error":null,"finished_at":0})");

  EXPECT_EQ(failure_record(kLost, 5),
            R"({"status":"failure","result":null,"error":{"type":"WorkerLost","message":"worker died",)"
            R"("traceback":"","origin":"worker"},"finished_at":5})");
  EXPECT_EQ(failure_record({"E", "m", "tb", ""}, 5),
            R"({"status":"failure","result":null,"error":{"type":"E","message":"m","traceback":"tb"},)"
            R"("finished_at":5})");

  // The message here states expiry at 10, pickup at 12, hence 2ms late.
  const ErrorJson expired{"Expired", "task expired at 10 (picked up at 12, 2ms late) and was discarded without running",
                          "", "worker"};
  // Unlike failure_record, the expired record and its error object list their members
  // alphabetically.
  EXPECT_EQ(expired_record(expired, 12),
            R"({"error":{"message":"task expired at 10 (picked up at 12, 2ms late) and was discarded without )"
            R"(running","origin":"worker","traceback":"","type":"Expired"},"finished_at":12,"result":null,)"
            R"("status":"expired"})");

  // The largest 64-bit value, 18446744073709551615, is written exactly, with no rounding through
  // floating point.
  EXPECT_EQ(duplicate_record("0123456789abcdef0123456789abcdef", 18446744073709551615u),
            R"({"claimant_id":"0123456789abcdef0123456789abcdef","error":null,)"
            R"("finished_at":18446744073709551615,"result":null,"status":"duplicate"})");
  // An empty claimant id is written as null rather than as an empty string.
  EXPECT_EQ(duplicate_record("", 7), R"({"claimant_id":null,"error":null,"finished_at":7,"result":null,"status":"duplicate"})");
}

TEST(DeadLetters, ReasonTexts) {
  const std::pair<DlqReason, std::string_view> cases[] = {
      {DlqReason::malformed, "malformed"},        {DlqReason::unregistered, "unregistered"},
      {DlqReason::expired, "expired"},            {DlqReason::redelivery_limit, "redelivery_limit"},
      {DlqReason::not_retryable, "not_retryable"}, {DlqReason::max_retries, "max_retries"},
  };
  for (const auto& [reason, text] : cases) EXPECT_EQ(reason_text(reason), text);
}

TEST(DeadLetters, FieldsInOrderWithEmptyErrorWhenNoneIsGiven) {
  const DeadLetter without = dead_letter("{raw", DlqReason::malformed, std::nullopt);
  // The six views alternate field name and value: e with the raw text, then reason, then error.
  const auto f = dead_letter_fields(without);
  const std::array<std::string_view, 6> want = {"e", "{raw", "reason", "malformed", "error", ""};
  EXPECT_EQ(f, want);

  const DeadLetter with = dead_letter("{}", DlqReason::not_retryable, kLost);
  const auto g = dead_letter_fields(with);
  EXPECT_EQ(g[3], "not_retryable");
  // A supplied error fills the error field with the same text error_json gives.
  EXPECT_EQ(g[5], error_json(kLost));
}

TEST(Keys, PrefixAndNameVerbatim) {
  // Each key is "nesko:", the key kind, a colon, then the name unchanged.
  EXPECT_EQ(queue_key("default"), "nesko:q:default");
  EXPECT_EQ(delayed_key("a.b-c_1"), "nesko:delayed:a.b-c_1");
  EXPECT_EQ(dlq_key("emails"), "nesko:dlq:emails");
  EXPECT_EQ(result_key("0123456789abcdef0123456789abcdef"), "nesko:result:0123456789abcdef0123456789abcdef");
  EXPECT_EQ(idemp_key("ffffffffffffffffffffffffffffffff"), "nesko:idemp:ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(kGroupName, "nesko");
}

TEST(ConsumerName, NodeNameColonPid) {
  EXPECT_EQ(consumer_name_for("web-7", 4242), "web-7:4242");
  // The view spans 11 bytes, but the name is cut at the first NUL, leaving "web-7".
  EXPECT_EQ(consumer_name_for(std::string_view("web-7\0\0junk", 11), 1), "web-7:1");
  // Each ill-formed byte, including the truncated tail \xE2\x82, becomes one U+FFFD.
  EXPECT_EQ(consumer_name_for("w\xFF" "b\xE2\x82", 9), "w\xEF\xBF\xBD" "b\xEF\xBF\xBD:9");
  // An empty node name still yields the colon and pid.
  EXPECT_EQ(consumer_name_for("", 3), ":3");

  // The real consumer name must match the uname node name and this process's pid.
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(consumer_name(), std::string(u.nodename) + ":" + std::to_string(getpid()));
}

}  // namespace
}  // namespace nesko::envelope
