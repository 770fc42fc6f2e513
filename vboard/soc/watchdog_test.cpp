/*
 * Drives the watchdog through its registers on a simulated scheduler and compares counts,
 * interrupt times and reset times with values computed independently from PCLK. Time moves only
 * through advance_to(), so time-outs can be checked to the picosecond. The fixture's on_reset
 * records the time and resets the block, which leaves it running again with its reset values.
 */
#include "soc/watchdog.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "soc/test_doubles.hpp"

namespace vboard {
namespace {

using WD = Watchdog;
constexpr std::uint64_t kPclk = 50'000'000;

class WatchdogTest : public testing::Test {
 protected:
  WatchdogTest() {
    watchdog.on_reset = [this] {
      resets.push_back(scheduler.now());
      watchdog.reset();  // the board resets the chip, this block included
    };
  }
  // Time of the n-th tick after `start` for a watchdog tick of `cycles` PCLK cycles.
  static Picos tick_time(Picos start, std::uint64_t n, std::uint64_t cycles) {
    // Rounds up to the first picosecond at or after the tick. The product needs 128 bits: 0x8000
    // ticks of 2064 cycles times 10^12 is about 6.8e19, beyond 64 bits.
    return start + (static_cast<unsigned __int128>(n) * cycles * kPicosPerSecond + kPclk - 1) / kPclk;
  }
  std::uint32_t count() { return watchdog.read(WD::WTCNT, 4); }
  // What a stopwatch start does at PCLK 50 MHz: prescaler 49 (1 MHz), timer on, no interrupt or reset.
  void start_stopwatch(unsigned divider) {
    // Leaves the timer off while the reload and count are loaded, so the first tick starts at the
    // final write. Prescaler 49 divides 50 MHz by 50, giving 1 us, and the divider stretches that
    // to 16, 32, 64 or 128 us.
    watchdog.write(WD::WTCON, 4, (49u << 8) | (divider << 3));
    watchdog.write(WD::WTDAT, 4, 0xFFFF);
    watchdog.write(WD::WTCNT, 4, 0xFFFF);
    watchdog.write(WD::WTCON, 4, (49u << 8) | (divider << 3) | 0x20);
  }

  // Declared before the watchdog and so destroyed after it, since the watchdog's destructor
  // cancels its event here.
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  FixedClocks clocks;  // PCLK 50 MHz
  RecordedRequests interrupts{scheduler};
  Watchdog watchdog{scheduler, clocks, interrupts, diagnostics};
  std::vector<Picos> resets;
};

TEST_F(WatchdogTest, AfterResetItRunsAndResetsTheChip) {
  EXPECT_EQ(watchdog.read(WD::WTCON, 4), 0x8021u);
  EXPECT_EQ(watchdog.read(WD::WTDAT, 4), 0x8000u);
  EXPECT_EQ(count(), 0x8000u);
  // Prescaler 128, division 16: 129 * 16 PCLK cycles a tick; WTCNT 0x8000 reaches 0 after 0x8000 ticks.
  const Picos expected = tick_time(0, 0x8000, 129 * 16);
  scheduler.advance_to(expected - 1);
  // The message is evaluated only on failure, when resets has a front element.
  EXPECT_TRUE(resets.empty()) << "watchdog reset came early, at " << format_time(resets.front());
  scheduler.advance_to(expected);
  EXPECT_EQ(resets, std::vector<Picos>{expected});
  EXPECT_TRUE(interrupts.log.empty()) << "the reset-value WTCON has the interrupt off";
}

TEST_F(WatchdogTest, DisabledWatchdogNeverFires) {
  watchdog.write(WD::WTCON, 4, 0);
  // Far beyond the 1.35 s or so at which the reset values would have timed out.
  scheduler.advance_to(1000 * kPicosPerSecond);
  EXPECT_TRUE(resets.empty());
  EXPECT_EQ(count(), 0x8000u) << "a stopped watchdog counted";
}

TEST_F(WatchdogTest, StopwatchTicksAtItsDivider) {
  for (unsigned divider = 0; divider < 4; ++divider) {
    const Picos start = scheduler.now();
    start_stopwatch(divider);
    const Picos tick = (16u << divider) * kPicosPerMicro;
    // The extra half tick keeps the check away from a tick edge, where rounding could decide the
    // count.
    scheduler.advance_to(start + 1000 * tick + tick / 2);
    EXPECT_EQ(0xFFFFu - count(), 1000u) << "ticks counted with divider " << divider;
    // The write settles the 1000 elapsed ticks before the timer stops, so they stay in the count.
    watchdog.write(WD::WTCON, 4, 49u << 8);  // stop
    scheduler.advance_to(scheduler.now() + 100 * tick);
    EXPECT_EQ(0xFFFFu - count(), 1000u) << "the stopped watchdog went on counting";
  }
  EXPECT_TRUE(resets.empty());
  EXPECT_TRUE(interrupts.log.empty());
}

TEST_F(WatchdogTest, CounterReachesZeroStaysOneTickThenReloads) {
  start_stopwatch(0);
  // Prescaler 49 and division 16 make 800 PCLK cycles, or 16 us, a tick.
  const std::uint64_t cycles = 50 * 16;
  const struct {
    std::uint64_t tick;
    std::uint32_t count;
  } cases[] = {{0, 0xFFFF}, {1, 0xFFFE}, {0xFFFE, 1}, {0xFFFF, 0}, {0x10000, 0xFFFF}, {0x10001, 0xFFFE}};
  // The timer was enabled at this same board time, so tick 0 is here.
  const Picos start = scheduler.now();
  for (const auto& c : cases) {
    scheduler.advance_to(tick_time(start, c.tick, cycles));
    EXPECT_EQ(count(), c.count) << "WTCNT at tick " << c.tick;
  }
}

TEST_F(WatchdogTest, InterruptEveryWtdatPlusOneTicks) {
  watchdog.write(WD::WTCON, 4, 0);
  watchdog.write(WD::WTDAT, 4, 100);
  watchdog.write(WD::WTCNT, 4, 40);
  watchdog.write(WD::WTCON, 4, (49u << 8) | 0x24);  // 16 us ticks, interrupt on, reset off
  // 5 ms is 312.5 ticks. The count of 40 reaches 0 at tick 40, then each period takes 100 + 1
  // ticks, giving 141 and 242; the next would be 343.
  scheduler.advance_to(5 * kPicosPerMilli);
  const std::uint64_t cycles = 50 * 16;
  EXPECT_EQ(interrupts.times_of_sub(SUB_WDT),
            (std::vector<Picos>{tick_time(0, 40, cycles), tick_time(0, 141, cycles), tick_time(0, 242, cycles)}));
  EXPECT_TRUE(resets.empty());
}

TEST_F(WatchdogTest, KickingPostponesTheReset) {
  watchdog.write(WD::WTCON, 4, (49u << 8) | 0x21);  // 16 us ticks, reset on
  // 1000 ticks of 16 us make 16 ms. The write does not restart the tick, so a kick that lands
  // mid-tick can shorten this by up to one tick.
  watchdog.write(WD::WTCNT, 4, 1000);
  for (int kick = 0; kick < 10; ++kick) {
    scheduler.advance_to(scheduler.now() + 15 * kPicosPerMilli);
    watchdog.write(WD::WTCNT, 4, 1000);
  }
  EXPECT_TRUE(resets.empty()) << "a watchdog kicked every 15 ms of a 16 ms period reset the chip";
  const Picos last_kick = scheduler.now();
  scheduler.advance_to(last_kick + 20 * kPicosPerMilli);
  // Only one reset fits in the 20 ms, because the block then runs from its reset values, with over
  // a second to the next time-out.
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_GT(resets[0], last_kick + 15 * kPicosPerMilli);
  EXPECT_LE(resets[0], last_kick + 16 * kPicosPerMilli);
}

TEST_F(WatchdogTest, RateChangesKeepTheCount) {
  start_stopwatch(0);  // 16 us ticks
  scheduler.advance_to(100 * 16 * kPicosPerMicro);
  EXPECT_EQ(count(), 0xFFFFu - 100);
  // Division factor 128 while running: 128 us ticks from the current count.
  watchdog.write(WD::WTCON, 4, (49u << 8) | (3u << 3) | 0x20);
  // Ten ticks at the new rate take the total from 100 to 110; the count was not reloaded by the
  // WTCON write.
  scheduler.advance_to(scheduler.now() + 10 * 128 * kPicosPerMicro);
  EXPECT_EQ(count(), 0xFFFFu - 110);
  // PCLK halved: ticks twice as long.
  clocks.pclk = kPclk / 2;
  // Settles the ticks so far before taking the new PCLK; 50 * 128 cycles at 25 MHz then last 256
  // us.
  watchdog.clock_changed();
  scheduler.advance_to(scheduler.now() + 10 * 256 * kPicosPerMicro);
  EXPECT_EQ(count(), 0xFFFFu - 120);
}

TEST_F(WatchdogTest, BadAccessesAreReported) {
  watchdog.write(WD::WTCNT, 2, 5);
  watchdog.read(0x0C, 4);
  // Neither access changed the count: the 2-byte write of 5 was not stored, and offset 0x0C lies
  // past the last register. No board time has passed, so the reset value still shows.
  EXPECT_EQ(count(), 0x8000u);
  EXPECT_EQ(diagnostics.mistakes().size(), 2u);
}

}  // namespace
}  // namespace vboard
