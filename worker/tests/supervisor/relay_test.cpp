#include <gtest/gtest.h>

#include "supervisor/relay.h"

namespace nesko::supervisor {
namespace {

using std::chrono::seconds;

std::vector<Supervision::Slot> slots_of(std::initializer_list<std::optional<pid_t>> pids) {
  std::vector<Supervision::Slot> out;
  for (auto pid : pids) out.push_back(Supervision::Slot{pid, {}, {}});
  return out;
}

notify::Message says(const char* text) { return notify::parse_message(text); }

TEST(ReadinessBook, ReadyOnlyWhenEverySlotsProcessSaidSo) {
  const Clock::time_point t0{};
  ReadinessBook book;
  auto slots = slots_of({10, 11});
  EXPECT_EQ(book.ready_count(slots), 0u);
  book.heard(10, says("READY=1\nSTATUS=processing"), slots, t0);
  EXPECT_EQ(book.ready_count(slots), 1u);
  book.heard(99, says("READY=1"), slots, t0);  // not one of ours
  book.heard(11, says("STATUS=starting"), slots, t0);
  EXPECT_EQ(book.ready_count(slots), 1u);
  book.heard(11, says("READY=1"), slots, t0);
  EXPECT_EQ(book.ready_count(slots), 2u);

  // A restarted slot runs a new process, which has to say it again.
  slots = slots_of({10, 12});
  book.keep_only(slots);
  EXPECT_EQ(book.ready_count(slots), 1u);
  book.heard(11, says("READY=1"), slots, t0);  // the old pid, gone from the slots
  EXPECT_EQ(book.ready_count(slots), 1u);
  EXPECT_EQ(book.ready_count(slots_of({10, std::nullopt})), 1u);
}

TEST(ReadinessBook, AliveWhileEveryReadyProcessPingsWithinTheInterval) {
  const Clock::time_point t0{};
  const auto interval = seconds(10);
  ReadinessBook book;
  const auto slots = slots_of({10, 11, 12});
  book.heard(10, says("READY=1"), slots, t0);
  book.heard(11, says("READY=1"), slots, t0);
  // 12 never said READY=1: still starting, not judged.
  EXPECT_TRUE(book.all_alive(slots, t0 + seconds(10), interval));
  book.heard(10, says("WATCHDOG=1"), slots, t0 + seconds(8));
  EXPECT_FALSE(book.all_alive(slots, t0 + seconds(11), interval)) << "11 silent since its READY=1";
  book.heard(11, says("WATCHDOG=1"), slots, t0 + seconds(11));
  EXPECT_TRUE(book.all_alive(slots, t0 + seconds(18), interval));
  EXPECT_FALSE(book.all_alive(slots, t0 + seconds(19), interval)) << "10 silent since 8 s";
  // A repeated READY=1 is no ping.
  book.heard(10, says("READY=1"), slots, t0 + seconds(19));
  EXPECT_FALSE(book.all_alive(slots, t0 + seconds(19), interval));
  // A process that has gone is not judged.
  EXPECT_TRUE(book.all_alive(slots_of({std::nullopt, 11, 12}), t0 + seconds(19), interval));
}

TEST(RelayStatus, ReadyCountOrDraining) {
  EXPECT_EQ(relay_status(1, 2, 2, false), "1 of 2 worker processes ready");
  EXPECT_EQ(relay_status(2, 1, 2, true), "draining: 1 of 2 worker processes still running");
}

}  // namespace
}  // namespace nesko::supervisor
