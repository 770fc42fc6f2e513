/*
 * Drives a ClockPower through its bus registers and checks the frequencies, the reported stalls
 * and the callbacks. The fixture counts each callback and owns the scheduler, so a test decides
 * when a lock ends by advancing board time. Most expected values follow from the 12 MHz crystal
 * and the PLL and divider settings written.
 */
#include "soc/clock_power.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vboard {
namespace {

using CP = ClockPower;
// Must equal the default crystal_hz of ClockPower, which the fixture does not override.
constexpr std::uint64_t kFin = 12'000'000;
constexpr std::uint64_t MHz = 1'000'000;

class ClockPowerTest : public testing::Test {
 protected:
  ClockPowerTest() {
    clocks.on_clock_change = [this] { ++clock_changes; };
    clocks.on_core_stall = [this](Picos t) { stalls.push_back(t); };
    clocks.on_idle = [this] { ++idles; };
    clocks.on_sleep = [this] { ++sleeps; };
  }
  // Writes a PLL register and lets its lock time pass.
  void set_and_lock(std::uint32_t offset, std::uint32_t value) {
    clocks.write(offset, 4, value);
    // 10 ms outlasts the longest lock: 65535 cycles of 12 MHz are about 5.46 ms.
    scheduler.advance_to(scheduler.now() + 10 * kPicosPerMilli);
  }

  // Declared first, so it is destroyed last: the ClockPower destructor still cancels events on it.
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  ClockPower clocks{scheduler, diagnostics};
  int clock_changes = 0, idles = 0, sleeps = 0;
  std::vector<Picos> stalls;
};

TEST_F(ClockPowerTest, AfterResetEveryClockIsTheCrystal) {
  const struct {
    std::uint32_t offset, value;
  } expected[] = {{CP::LOCKTIME, 0xFFFFFFFF}, {CP::MPLLCON, 0x96030}, {CP::UPLLCON, 0x4D030}, {CP::CLKCON, 0xFFFFF0},
                  {CP::CLKSLOW, 0x4},         {CP::CLKDIVN, 0},       {CP::CAMDIVN, 0}};
  for (const auto& e : expected)
    EXPECT_EQ(clocks.read(e.offset, 4), e.value) << "register at +0x" << std::hex << e.offset;
  // The reset MPLLCON 0x96030 would give 2 * 158 * 12 MHz / 5 = 758.4 MHz if it were in use.
  EXPECT_EQ(clocks.fclk_hz(), kFin) << "the reset MPLLCON value drove FCLK before software set it";
  EXPECT_EQ(clocks.hclk_hz(), kFin);
  EXPECT_EQ(clocks.pclk_hz(), kFin);
  EXPECT_EQ(clocks.uclk_hz(), kFin);
}

TEST_F(ClockPowerTest, StartUpSequenceStallsForTheLockTimeThenRunsAt400MHz) {
  // U_LTIME is 0xFF and M_LTIME 0xFFFF, so the UPLL locks long before the MPLL and the two steps
  // can be seen apart.
  clocks.write(CP::LOCKTIME, 4, 0x00FFFFFF);
  // PDIVN 1 and HDIVN 2: HCLK is FCLK / 4 and PCLK half of that. Dividers act at once, without a
  // lock.
  clocks.write(CP::CLKDIVN, 4, 5);
  EXPECT_EQ(clocks.hclk_hz(), kFin / 4);
  EXPECT_EQ(clocks.pclk_hz(), kFin / 8);
  // MDIV 56, PDIV 2, SDIV 2: 64 * 12 MHz / (4 * 4) = 48 MHz.
  clocks.write(CP::UPLLCON, 4, 0x38022);
  clocks.write(CP::MPLLCON, 4, 0x5C011);

  const Picos lock = cycles_to_picos(0xFFFF, kFin);
  EXPECT_EQ(stalls, std::vector<Picos>{lock}) << "the MPLL lock did not stall the core for M_LTIME crystal cycles";
  EXPECT_EQ(clocks.uclk_hz(), kFin) << "UCLK changed before the UPLL locked";
  // Both PLL writes happened at board time 0, so a lock time is also the absolute time at which
  // the lock ends.
  scheduler.advance_to(cycles_to_picos(0xFF, kFin));
  EXPECT_EQ(clocks.uclk_hz(), 48 * MHz) << "UCLK not 48 MHz after U_LTIME";
  EXPECT_EQ(clocks.fclk_hz(), kFin) << "FCLK changed before the MPLL locked";
  scheduler.advance_to(lock);
  EXPECT_EQ(clocks.fclk_hz(), 400 * MHz);
  EXPECT_EQ(clocks.hclk_hz(), 100 * MHz);
  EXPECT_EQ(clocks.pclk_hz(), 50 * MHz);
  EXPECT_EQ(clocks.core_hz(true), 400 * MHz);
  EXPECT_EQ(clocks.core_hz(false), 100 * MHz) << "fast bus mode must run the core at HCLK";

  // Writing the same MPLLCON again relocks: another stall, same clocks.
  const int changes = clock_changes;
  set_and_lock(CP::MPLLCON, 0x5C011);
  EXPECT_EQ(stalls.size(), 2u);
  EXPECT_EQ(clock_changes, changes) << "on_clock_change without any clock changing";
}

TEST_F(ClockPowerTest, PllFormulas) {
  // The first row has MDIV 92, PDIV 4, SDIV 1: 2 * 100 * 12 MHz / (6 * 2) = 200 MHz.
  const struct {
    std::uint32_t mpllcon;
    std::uint64_t fclk;
  } cases[] = {
      {0x5C041, 200 * MHz}, {0x43011, 300 * MHz},   {0x5C011, 400 * MHz},
      {0x66011, 440 * MHz}, {0x5C051, 171'428'571},  // MDIV 92, PDIV 5, SDIV 1: 2 * 100 * 12 MHz / 14, rounded down
  };
  for (const auto& c : cases) {
    set_and_lock(CP::MPLLCON, c.mpllcon);
    EXPECT_EQ(clocks.fclk_hz(), c.fclk) << "MPLLCON 0x" << std::hex << c.mpllcon;
  }
  set_and_lock(CP::UPLLCON, 0x38022);
  EXPECT_EQ(clocks.uclk_hz(), 48 * MHz);
  set_and_lock(CP::UPLLCON, 0x78023);  // MDIV 120, PDIV 2, SDIV 3: 128 * 12 MHz / 32
  EXPECT_EQ(clocks.uclk_hz(), 48 * MHz);
}

TEST_F(ClockPowerTest, DividersGiveHclkPclkUclk) {
  set_and_lock(CP::MPLLCON, 0x5C011);
  set_and_lock(CP::UPLLCON, 0x38022);
  // CLKDIVN 0x7 is HDIVN 3 with PDIVN, and CAMDIVN 0x100 (HCLK3_HALF) turns its divisor 3 into 6.
  // The same 0x100 with CLKDIVN 0x5 changes nothing, since HDIVN 2 answers to HCLK4_HALF, 0x200.
  // The last row, 0xD, adds DIVN_UPLL and halves UCLK.
  const struct {
    std::uint32_t clkdivn, camdivn;
    std::uint64_t hclk, pclk, uclk;
  } cases[] = {
      {0x0, 0x000, 400 * MHz, 400 * MHz, 48 * MHz},   {0x1, 0x000, 400 * MHz, 200 * MHz, 48 * MHz},
      {0x3, 0x000, 200 * MHz, 100 * MHz, 48 * MHz},   {0x4, 0x000, 100 * MHz, 100 * MHz, 48 * MHz},
      {0x5, 0x000, 100 * MHz, 50 * MHz, 48 * MHz},    {0x7, 0x000, 133'333'333, 66'666'666, 48 * MHz},
      {0x7, 0x100, 66'666'666, 33'333'333, 48 * MHz}, {0x5, 0x200, 50 * MHz, 25 * MHz, 48 * MHz},
      {0x5, 0x100, 100 * MHz, 50 * MHz, 48 * MHz},    {0xD, 0x000, 100 * MHz, 50 * MHz, 24 * MHz},
  };
  for (const auto& c : cases) {
    clocks.write(CP::CLKDIVN, 4, c.clkdivn);
    clocks.write(CP::CAMDIVN, 4, c.camdivn);
    SCOPED_TRACE(testing::Message() << "CLKDIVN 0x" << std::hex << c.clkdivn << ", CAMDIVN 0x" << c.camdivn);
    EXPECT_EQ(clocks.fclk_hz(), 400 * MHz);
    EXPECT_EQ(clocks.hclk_hz(), c.hclk);
    EXPECT_EQ(clocks.pclk_hz(), c.pclk);
    EXPECT_EQ(clocks.uclk_hz(), c.uclk);
  }
  // Leaves the last row's 0xD first, so that UCLK returning to 48 MHz is not counted as a change
  // below.
  clocks.write(CP::CLKDIVN, 4, 5);
  const int changes = clock_changes;
  clocks.write(CP::CAMDIVN, 4, 1u << 12);  // DVS_EN: the core runs at HCLK
  EXPECT_EQ(clocks.core_hz(true), 100 * MHz);
  // One call is expected although the four frequencies stay the same: the core moved to HCLK.
  EXPECT_EQ(clock_changes, changes + 1) << "DVS_EN changed the core clock without on_clock_change";
}

TEST_F(ClockPowerTest, SlowModeRunsFromTheCrystal) {
  set_and_lock(CP::MPLLCON, 0x5C011);
  clocks.write(CP::CLKDIVN, 4, 3);
  const struct {
    std::uint32_t clkslow;
    std::uint64_t fclk;
  } cases[] = {{0x10, kFin}, {0x14, kFin / 8}, {0x17, kFin / 14}, {0x04, 400 * MHz}};
  for (const auto& c : cases) {
    clocks.write(CP::CLKSLOW, 4, c.clkslow);
    EXPECT_EQ(clocks.fclk_hz(), c.fclk) << "CLKSLOW 0x" << std::hex << c.clkslow;
    EXPECT_EQ(clocks.pclk_hz(), c.fclk / 4) << "CLKSLOW 0x" << std::hex << c.clkslow;
  }
  clocks.write(CP::CLKSLOW, 4, 0x30);  // slow mode, MPLL off
  // Drops the stall recorded by the first MPLLCON write, made outside slow mode.
  stalls.clear();
  set_and_lock(CP::MPLLCON, 0x43011);
  EXPECT_TRUE(stalls.empty()) << "an MPLLCON write in slow mode stalled the core, which runs from the crystal";
  EXPECT_TRUE(diagnostics.mistakes().empty());
  EXPECT_TRUE(diagnostics.not_modelled().empty());
  clocks.write(CP::CLKSLOW, 4, 0x20);  // MPLL off while FCLK comes from it
  ASSERT_EQ(diagnostics.not_modelled().size(), 1u);
  EXPECT_NE(diagnostics.not_modelled()[0].find("MPLL turned off"), std::string::npos);
  // The MPLL relocked during slow mode, and its new 300 MHz appears once SLOW_BIT is cleared.
  EXPECT_EQ(clocks.fclk_hz(), 300 * MHz);
}

TEST_F(ClockPowerTest, IdleAndSleepBitsSignalTheBoard) {
  clocks.write(CP::CLKCON, 4, 0xFFFFF0);
  EXPECT_EQ(idles + sleeps, 0) << "clock-gate write entered a power mode";
  clocks.write(CP::CLKCON, 4, 0xFFFFF4);
  EXPECT_EQ(idles, 1);
  EXPECT_EQ(clocks.read(CP::CLKCON, 4), 0xFFFFF4u) << "IDLE reads back as written: the chip never clears it";
  // Written without the IDLE bit, so the idle count must stay at 1.
  clocks.write(CP::CLKCON, 4, 0xFFFFF8);
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(idles, 1);
}

TEST_F(ClockPowerTest, ResetCancelsALockInProgress) {
  clocks.write(CP::MPLLCON, 4, 0x5C011);
  clocks.reset();
  // One second is far beyond the lock time, so a lock left pending would have completed.
  scheduler.advance_to(kPicosPerSecond);
  EXPECT_EQ(clocks.fclk_hz(), kFin) << "a lock started before reset completed after it";
  // One past the last register, then a 2-byte write to a 4-byte register: each must be reported as
  // a mistake, and the write must leave CLKDIVN at 0.
  clocks.read(0x1C, 4);
  clocks.write(CP::CLKDIVN, 2, 5);
  EXPECT_EQ(clocks.read(CP::CLKDIVN, 4), 0u);
  EXPECT_EQ(diagnostics.mistakes().size(), 2u);
}

}  // namespace
}  // namespace vboard
