/*
 * Unit tests for the base helpers: error chaining with the Result and Status wrappers, saturating
 * arithmetic and bounded durations, reading a process state letter and resident memory from /proc,
 * and the fatal-exception path. Death tests check that misuse and fatal paths end the process with
 * a recognizable message.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "base/host.h"
#include "base/result.h"
#include "base/saturating.h"

namespace nesko {
namespace {

// wrap keeps the inner error's code and joins the texts outer first; text() returns only the outer
// message, and the inner error is left as it was.
TEST(Error, ChainsJoinWithColons) {
  Error inner("connection refused", "IO");
  Error outer = inner.wrap("cannot open fetch connection");
  EXPECT_EQ(outer.display(), "cannot open fetch connection: connection refused");
  EXPECT_EQ(outer.text(), "cannot open fetch connection");
  EXPECT_EQ(outer.code(), "IO");
  EXPECT_EQ(inner.display(), "connection refused");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 5;
  Result<int> bad = Error("nope");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "nope");
  Status fine;
  EXPECT_TRUE(fine.ok());
}

TEST(ResultDeathTest, ValueOfAnErrorStopsLoudly) {
  Result<int> bad = Error("nope");
  EXPECT_DEATH((void)bad.value(), "Result::value\\(\\) on an error");
}

TEST(Saturating, NeverWraps) {
  EXPECT_EQ(sat_mul(kU64Max, 2), kU64Max);
  EXPECT_EQ(sat_add(kU64Max, 1), kU64Max);
  EXPECT_EQ(sat_mul(3, 4), 12u);
}

TEST(Saturating, OptionDurationsStayPositiveAndAddableToNow) {
  using std::chrono::milliseconds;
  EXPECT_EQ(bounded_ms(2), milliseconds(2));
  EXPECT_EQ(bounded_seconds(5), milliseconds(5000));
  // kU64Max / 1000 + 1 is the smallest second count whose product with 1000 overflows 64 bits; all
  // three inputs clamp to kMaxDurationMs in both helpers.
  for (std::uint64_t huge : {kU64Max, kU64Max / 1000 + 1, std::uint64_t{1} << 63}) {
    EXPECT_EQ(bounded_ms(huge), milliseconds(kMaxDurationMs)) << huge;
    EXPECT_EQ(bounded_seconds(huge), milliseconds(kMaxDurationMs)) << huge;
  }
  // The clamp leaves room to add the result to steady_clock::now() without the time point wrapping
  // into the past.
  const auto later = std::chrono::steady_clock::now() + bounded_ms(kU64Max);
  EXPECT_GT(later, std::chrono::steady_clock::now());
}

TEST(ProcState, ReadsTheLetterAfterTheCommandName) {
  // This thread is running while it reads its own state.
  EXPECT_EQ(proc_state("/proc/thread-self/stat"), 'R');
  EXPECT_EQ(proc_state("/proc/self/no-such-file"), std::nullopt);
}

TEST(FatalException, NamesWhatEndedAndTheException) {
  EXPECT_DEATH(fatal_exception("task t", std::make_exception_ptr(std::runtime_error("boom"))),
               "nesko-worker: fatal: task t ended with an exception: boom");
}

TEST(RssMb, ReadsVmRssInKilobytes) {
  EXPECT_EQ(rss_mb_from_status("Name:\tx\nVmRSS:\t   20480 kB\nVmSwap: 0 kB\n"), 20u);
  // 2047 kB is just under 2 MiB and gives 1, so kilobytes are divided by 1024 and rounded down; an
  // unparsable or absent VmRSS gives 0, and so does rss_mb(-5).
  EXPECT_EQ(rss_mb_from_status("VmRSS:\t 2047 kB\n"), 1u);
  EXPECT_EQ(rss_mb_from_status("VmRSS: junk kB\n"), 0u);
  EXPECT_EQ(rss_mb_from_status("Name: x\n"), 0u);
  EXPECT_GT(rss_mb(), 0u);
  EXPECT_EQ(rss_mb(-5), 0u);
}

}  // namespace
}  // namespace nesko
