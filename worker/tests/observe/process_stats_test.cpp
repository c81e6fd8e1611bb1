#include <unistd.h>

#include <gtest/gtest.h>

#include "observe/process_stats.h"

namespace nesko::observe {
namespace {

TEST(ProcessStats, ParsesAStatLineWhoseNameHoldsSpacesAndParentheses) {
  // Fields from 3 on: state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority nice threads itreal
  // starttime vsize rss ...
  const std::string stat =
      "4242 (nesko (x) y) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 7 9 20 0 12 0 "
      "50000 674414592 8256 18446744073709551615 1 1 0 0 0 0 0 0 0\n";
  auto got = parse_proc_stat(stat, 100, 4096, 1'700'000'000);
  ASSERT_TRUE(got);
  EXPECT_DOUBLE_EQ(got->cpu_seconds, 4.0) << "utime + stime, not the children's";
  EXPECT_DOUBLE_EQ(got->start_time_seconds, 1'700'000'500.0);
  EXPECT_EQ(got->virtual_bytes, 674414592u);
  EXPECT_EQ(got->resident_bytes, 8256u * 4096);
}

TEST(ProcessStats, RefusesWhatIsNotAStatLine) {
  for (const char* bad : {"", "4242 nesko S 1", "4242 (nesko) S 1 2 3", "4242 (n) S 1 4242 4242 0 -1 0 0 0 0 0 x 1 0 0 "
                          "20 0 1 0 5 6 7"}) {
    EXPECT_FALSE(parse_proc_stat(bad, 100, 4096, 0)) << bad;
  }
  EXPECT_FALSE(parse_proc_stat("1 (n) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5 6 7", 0, 4096, 0)) << "no tick rate";
}

TEST(ProcessStats, ReadsThisProcess) {
  const ProcessStats p = read_process_stats();
  EXPECT_GT(p.resident_bytes, 0u);
  EXPECT_GT(p.virtual_bytes, p.resident_bytes);
  EXPECT_GT(p.open_fds, 2u);  // at least the standard streams
  EXPECT_GT(p.start_time_seconds, 1.6e9);
}

}  // namespace
}  // namespace nesko::observe
