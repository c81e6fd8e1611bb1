// The stats loop against a real redis-server.
#include "loops/stats_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "loops/harness.h"
#include "support/log_capture.h"

namespace nesko::loops {
namespace {

namespace asio = boost::asio;
using testing::Harness;
using testing::LogCapture;
using testing::LogTap;
using testing::matching;

TEST(StatsLoop, LogsAtOnceAndNothingAfterTheFinalLine) {
  Harness h;
  ASSERT_EQ(h.error(), "");
  h.args.stats_interval = 1;
  LogTap& log = LogTap::get();
  const std::size_t start = log.mark();
  std::future<void> done = asio::co_spawn(h.rt.executor(), run_stats_loop(*h.ctx), asio::use_future);
  ASSERT_TRUE(testing::eventually(
      [&] { return !matching(log.since(start), "INFO", "stats: pid=").empty(); }));
  log_final_stats_line(*h.ctx);
  const std::size_t after_final = log.mark();
  // The loop finds the final line logged at its next tick and ends there.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(matching(log.since(after_final), "INFO", "stats: pid=").empty());
}

}  // namespace
}  // namespace nesko::loops
