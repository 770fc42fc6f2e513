/*
 * Checks the closed-form counter and tick arithmetic. A counter is stepped one tick at a time
 * beside the formulas, comparing value, zeros and reloads, and the next-event queries are then
 * checked against those counts. The clock tests pin the rounding at tick edges and the tick grid
 * after re-basing.
 */
#include "soc/down_counter.hpp"

#include <gtest/gtest.h>

namespace vboard {
namespace {

// The counting rule stepped one tick at a time, against which the closed forms are checked.
struct SteppedCounter {
  DownCounter rule;
  std::uint32_t value;
  std::uint64_t zeros = 0, reloads = 0;
  void tick() {
    if (value > 0) {
      --value;
    } else if (rule.auto_reload) {
      value = rule.reload;
      ++reloads;
    } else {
      // A one-shot counter resting at 0 must not count as reaching 0 again.
      return;
    }
    if (value == 0) ++zeros;
  }
};

TEST(DownCounter, ClosedFormsAgreeWithTickByTickCounting) {
  const DownCounter cases[] = {
      {0, 0, true}, {0, 3, true}, {1, 0, true}, {5, 2, true}, {3, 7, true}, {0, 4, false}, {4, 4, false}, {1, 9, false},
  };
  for (const DownCounter& c : cases) {
    SteppedCounter stepped{c, c.value};
    std::optional<std::uint64_t> expected_next_zero, expected_next_reload;
    // From 5 reloading 2, the count reaches 0 at ticks 5, 8, 11 and so on; 40 ticks span several
    // of even the longest period, 8 ticks.
    for (std::uint64_t ticks = 1; ticks <= 40; ++ticks) {
      const std::uint64_t zeros_before = stepped.zeros, reloads_before = stepped.reloads;
      stepped.tick();
      SCOPED_TRACE(testing::Message() << "counter from " << c.value << " reloading " << c.reload
                                      << (c.auto_reload ? " (auto-reload)" : " (one-shot)") << ", tick " << ticks);
      EXPECT_EQ(c.value_after(ticks), stepped.value);
      EXPECT_EQ(c.zeros_within(ticks), stepped.zeros);
      EXPECT_EQ(c.reloads_within(ticks), stepped.reloads);
      if (stepped.zeros > zeros_before && !expected_next_zero) expected_next_zero = ticks;
      if (stepped.reloads > reloads_before && !expected_next_reload) expected_next_reload = ticks;
    }
    // The first zero and reload after the base, and after an arbitrary later tick.
    EXPECT_EQ(c.next_zero_after(0), expected_next_zero) << "first zero of counter from " << c.value;
    EXPECT_EQ(c.next_reload_after(0), expected_next_reload) << "first reload of counter from " << c.value;
    for (std::uint64_t from = 0; from < 30; ++from) {
      const auto next = c.next_zero_after(from);
      if (!next) {
        EXPECT_EQ(c.zeros_within(from + 20), c.zeros_within(from)) << "counter from " << c.value;
        continue;
      }
      EXPECT_GT(*next, from);
      // With the next check this pins the answer exactly: no zero between from and the tick before
      // next, one at next.
      EXPECT_EQ(c.zeros_within(*next - 1), c.zeros_within(from)) << "a zero skipped after tick " << from;
      EXPECT_EQ(c.zeros_within(*next), c.zeros_within(from) + 1) << "no zero at tick " << *next;
    }
  }
}

TEST(TickClock, EventAtATicksTimeSeesThatTickComplete) {
  // Frequencies whose periods are not whole picoseconds.
  for (const std::uint64_t hz : {3ull, 50'000'000ull, 12'000'000ull, 66'666'666ull}) {
    TickClock clock;
    clock.restart(1'000, hz, 7);
    for (std::uint64_t tick = 1; tick < 50; ++tick) {
      // At 3 Hz tick 1 is cycle 7, about 2.33 s after the origin; rounding that time up makes
      // ticks_at(t) 1 and leaves ticks_at(t - 1) at 0.
      const Picos t = clock.time_of_tick(tick);
      EXPECT_EQ(clock.ticks_at(t), tick) << hz << " Hz, tick " << tick;
      EXPECT_EQ(clock.ticks_at(t - 1), tick - 1) << hz << " Hz, just before tick " << tick;
    }
  }
}

TEST(TickClock, RebasingKeepsTheTickGrid) {
  TickClock clock;
  clock.restart(0, 3, 2);
  const Picos tick_5 = clock.time_of_tick(5);
  // The base moves to cycle 6, so tick 2 is now cycle 6 + 2 * 2 = 10, the cycle that tick 5 had
  // before.
  clock.advance(3);
  EXPECT_EQ(clock.time_of_tick(2), tick_5) << "advancing by whole ticks moved the tick boundaries";
  // A new divider counts from the current input cycle.
  clock.restart_ticks(clock.time_of_tick(1), 5);
  // The new base is cycle 8 and tick_5 is cycle 10: 2 of the 5 cycles have passed, so no tick is
  // complete.
  EXPECT_EQ(clock.ticks_at(tick_5), 0u);
}

}  // namespace
}  // namespace vboard
