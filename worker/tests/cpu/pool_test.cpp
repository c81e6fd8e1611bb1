// The pool's admission, without children: permits, the backlog the fetch
// loop reads, and a closed request channel.
#include "cpu/pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/runtime.h"

namespace nesko::cpu {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class Fn>
bool eventually(Fn done) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

asio::awaitable<bool> submit_one(CpuPool& pool, std::vector<rt::Permit>& held) {
  CpuRequest request{"e.1", "{}", 1000, {}};
  std::optional<rt::Permit> permit = co_await pool.submit(std::move(request));
  if (!permit) co_return false;
  held.push_back(std::move(*permit));
  co_return true;
}

TEST(CpuPoolAdmission, PermitsAreNTimesThreadsPlusPrefetchThenTheBacklogGrows) {
  testing::Runtime rt(2);
  stats::Stats stats;
  rt::Gate backlog;
  PoolConfig config;
  config.workers = 2;
  config.child_threads = 4;
  config.prefetch = 4;
  CpuPool pool(config, stats, backlog);  // never started: requests stay in the channel
  std::vector<rt::Permit> held;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(rt.run(submit_one(pool, held)));
  EXPECT_EQ(pool.backlog(), 0u);

  // The 17th waits for a permit, and is counted while it does.
  std::vector<rt::Permit> late;
  auto waiting = rt.start(submit_one(pool, late));
  ASSERT_TRUE(eventually([&] { return backlog.count() == 1; }));
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  // Closing the channel: the waiter gets its permit when one comes back,
  // finds the channel closed and fails.
  pool.close();
  held.pop_back();
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(pool.backlog(), 0u);
}

}  // namespace
}  // namespace nesko::cpu
