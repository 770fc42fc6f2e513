// The start-up module's library routines, called on a board booted to "the end": Power_Down
// through its fixed entry at image offset 0x20 (idle and sleep), the FCLK:HCLK:PCLK ratio routines
// with their SDRAM refresh counts, and the GPF4-GPF7 blink test. While SDRAM is in self-refresh
// the board refuses every data access to it, so a routine that loads from SDRAM then, or an
// interrupt handler that uses its stack, stops the board with an error; the tests disable IRQ at
// the core (SET_IF) before Power_Down, as its caller must.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "routine_board.hpp"

namespace vboard {
namespace {

using namespace routines;
using Values = std::vector<std::uint32_t>;

constexpr std::uint32_t kPowerDownEntry = 0x30000020;  // image offset 0x20
constexpr std::uint32_t kSelfRefresh = 1u << 22;       // REFRESH
constexpr std::uint32_t kClkconIdle = 1u << 2, kClkconSleep = 1u << 3;
constexpr std::uint32_t kSdramSleepSignals = 0x7u << 17;  // MISCCR bits 19:17

std::uint8_t timer0_runs(Harness& board) { return board.read_bytes(board.symbol("IntCnt"), 1)[0]; }

// The accesses of `trace` to the registers given, in order.
std::vector<IoAccess> writes_among(const std::vector<IoAccess>& trace,
                                   std::initializer_list<RegisterAddress> registers) {
  std::vector<IoAccess> writes;
  for (const IoAccess& a : trace)
    for (const RegisterAddress r : registers)
      if (a.is_write && a.address == r) writes.push_back(a);
  return writes;
}

// Idle lasts until the next timer-0 request; SDRAM stays in self-refresh until the core runs again.
TEST(PowerDown, IdleReturnsWithRefreshExactlyAsBefore) {
  Harness board = booted_board();
  board.call("MMU_WaitForInterrupt", {}, 2 * kTimer0Period);  // to just after a timer-0 run
  board.call("SET_IF");
  const std::uint32_t refresh = board.read_register(REFRESH);
  const std::uint32_t clkcon = board.read_register(CLKCON);

  board.start_trace();
  board.call(kPowerDownEntry, {clkcon | kClkconIdle}, 2 * kTimer0Period);
  board.stop_trace();
  EXPECT_EQ(board.error(), "") << "an SDRAM access during self-refresh";
  EXPECT_EQ(board.read_register(REFRESH), refresh)
      << "REFRESH " << hex(board.read_register(REFRESH)) << ", " << hex(refresh) << " before";

  const std::vector<IoAccess> writes = writes_among(board.trace(), {REFRESH, CLKCON});
  ASSERT_EQ(writes.size(), 3u) << describe(writes);
  EXPECT_EQ(writes[0].address, REFRESH);
  EXPECT_EQ(writes[0].value, refresh | kSelfRefresh) << "self-refresh first: " << describe(writes[0]);
  EXPECT_EQ(writes[1].address, CLKCON);
  EXPECT_EQ(writes[1].value, clkcon | kClkconIdle) << describe(writes[1]);
  EXPECT_EQ(writes[2].address, REFRESH);
  EXPECT_EQ(writes[2].value, refresh) << "auto-refresh restored: " << describe(writes[2]);
  const Picos idle = writes[2].time - writes[1].time;
  EXPECT_GT(idle, kTimer0Period - 50 * kPicosPerMicro) << "idle for " << format_time(idle);
  EXPECT_LT(idle, kTimer0Period) << "idle for " << format_time(idle);

  const std::uint8_t runs = timer0_runs(board);
  board.call("CLR_IF");
  board.run_for(kTimer0Period);
  EXPECT_NE(timer0_runs(board), runs) << "the request that ended idle was not served after CLR_IF";
  EXPECT_EQ(board.error(), "");
}

TEST(PowerDown, SleepDoesNotReturnAndHoldsTheSdramSignals) {
  Harness board = booted_board();
  board.call("SET_IF");
  const std::uint32_t refresh = board.read_register(REFRESH);
  const std::uint32_t clkcon = board.read_register(CLKCON);
  const std::uint32_t misccr = board.read_register(MISCCR);

  board.start_trace();
  const Cpu::CallResult result = board.board().cpu().call(kPowerDownEntry, {clkcon | kClkconSleep},
                                                          Harness::kCallMarker, board.now() + 10 * kPicosPerMilli);
  EXPECT_FALSE(result.returned) << "Power_Down returned from a sleep request";
  EXPECT_TRUE(board.board().entered_sleep()) << "the chip did not go to sleep";
  EXPECT_EQ(board.error(), "") << "an SDRAM access during self-refresh";

  const std::vector<IoAccess> writes = writes_among(board.trace(), {REFRESH, MISCCR, CLKCON});
  ASSERT_EQ(writes.size(), 3u) << describe(writes);
  EXPECT_EQ(writes[0].address, REFRESH);
  EXPECT_EQ(writes[0].value, refresh | kSelfRefresh) << describe(writes[0]);
  EXPECT_EQ(writes[1].address, MISCCR);
  EXPECT_EQ(writes[1].value, misccr | kSdramSleepSignals)
      << "SDRAM signals held, other bits kept: " << describe(writes[1]);
  EXPECT_EQ(writes[2].address, CLKCON);
  EXPECT_EQ(writes[2].value, clkcon | kClkconSleep) << describe(writes[2]);
  EXPECT_EQ(board.read_register(MISCCR) & kSdramSleepSignals, kSdramSleepSignals)
      << "MISCCR " << hex(board.read_register(MISCCR));
}

// ---- Clock ratios ----------------------------------------------------------------------------

struct RatioCase {
  const char* routine;
  std::uint32_t clkdivn;
  std::uint32_t refresh_count;  // REFRESH bits 10:0
};

const RatioCase kRatios[] = {
    {"CLKDIV124", 3, 0x470},  // HCLK = FCLK / 2, PCLK = HCLK / 2
    {"CLKDIV144", 4, 0x630},  // HCLK = FCLK / 4, PCLK = HCLK
};

// Only CLKDIVN and the refresh count change: no PLL, CAMDIVN, bus mode or clock global.
TEST(PowerClockRatio, SetsClkdivnAndOnlyTheRefreshCount) {
  Harness board = booted_board();
  board.call("SET_IF");
  Cpu& cpu = board.board().cpu();
  for (const RatioCase& row : kRatios) {
    SCOPED_TRACE(row.routine);
    const std::uint32_t refresh = board.read_register(REFRESH);
    const std::uint32_t control = cpu.cp15(1);
    traced_call(board, row.routine);
    const std::vector<IoAccess> writes = writes_to(board);
    ASSERT_EQ(writes.size(), 2u) << describe(writes);
    EXPECT_EQ(writes[0].address, CLKDIVN);
    EXPECT_EQ(writes[0].value, row.clkdivn) << describe(writes[0]);
    EXPECT_EQ(writes[1].address, REFRESH);
    EXPECT_EQ(writes[1].value, (refresh & ~0x7FFu) | row.refresh_count)
        << "REFRESH " << hex(refresh) << ": " << describe(writes[1]);
    EXPECT_EQ(cpu.cp15(1), control) << "the bus mode changed";
    EXPECT_EQ(board.read32(board.symbol("HCLK")), 100'000'000u) << "the clock globals are the caller's to update";
  }
  board.run_for(kTimer0Period);
  EXPECT_EQ(board.error(), "");
}

// ---- Pin test --------------------------------------------------------------------------------

TEST(PowerLedTest, BlinksGpf4ToGpf7InAlternatingPairsForEver) {
  Harness board = booted_board();
  board.start_trace();
  const Cpu::CallResult result =
      board.board().cpu().call(board.symbol("Led_Test"), {}, Harness::kCallMarker, board.now() + 30 * kPicosPerMilli);
  EXPECT_FALSE(result.returned) << "Led_Test returned";
  EXPECT_EQ(result.reason, StopReason::TimeLimit);

  const std::vector<IoAccess> writes = writes_among(board.trace(), {GPFCON, GPFDAT});
  ASSERT_GE(writes.size(), 5u) << describe(writes);
  EXPECT_EQ(writes[0].address, GPFCON);
  EXPECT_EQ(writes[0].value, 0x5500u) << "GPF4-GPF7 outputs, GPF0-GPF3 inputs: " << describe(writes[0]);
  const Picos half_period = writes[2].time - writes[1].time;
  for (std::size_t i = 1; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].address, GPFDAT) << describe(writes[i]);
    EXPECT_EQ(writes[i].value, i % 2 == 1 ? 0x50u : 0xA0u) << describe(writes[i]);
    if (i < 2) continue;
    const Picos interval = writes[i].time - writes[i - 1].time;
    EXPECT_LT(interval > half_period ? interval - half_period : half_period - interval, kPicosPerMicro)
        << "the same delay between the writes: " << format_time(interval) << " after " << format_time(half_period);
  }
}

}  // namespace
}  // namespace vboard
