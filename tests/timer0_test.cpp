// The timer-0 interrupt that blinks the LEDs: Timer0Init's timer set-up, time_ISRInit's
// interrupt-controller set-up, and the handler's runs over six seconds of board time after the
// start-up (more than 256 runs, so that IntCnt wraps), on a NOR boot.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <memory>

#include "register_record.hpp"

namespace vboard {
namespace {

using namespace record;

constexpr Picos kBootLimit = 2 * kPicosPerSecond;
constexpr Picos kBlinking = 6 * kPicosPerSecond;
constexpr std::uint32_t kTimer0 = 1u << 10;
constexpr std::uint32_t kAllDark = 0x7FE, kAllLit = 0;
// Timer 0 counts PCLK / 16 / 4 = 781250 Hz and keeps the low 16 bits of 83332: 17797 ticks.
constexpr Picos kTick = cycles_to_picos(64, 50'000'000);
constexpr Picos kPeriod = 17797 * kTick;
// The handler's run lies a few instructions after the timer's request; how many depends on what
// the core was doing. Well below one timer tick, so that a count off by one shows.
constexpr Picos kLatencySpread = 250 * kPicosPerNano;

bool is_one_period(Picos interval) {
  return interval + kLatencySpread >= kPeriod && interval <= kPeriod + kLatencySpread;
}

// A NOR boot to "the end" and six seconds of blinking after it, with its register accesses
// recorded; the tests only read it.
class Blinking : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    board_ = std::make_unique<Harness>(firmware_board(firmware_config(BootMode::Nor)));
    record_ = std::make_unique<RegisterRecord>(*board_);
    board_->run_until_console("the end \r\n", kBootLimit);
    board_->run_for(kBlinking);
    unmasking_ = record_->size();
    for (std::size_t i = record_->find(INTMSK, true); i < record_->size(); i = record_->find(INTMSK, true, i + 1))
      if (!(at(i).io.value & kTimer0)) {
        unmasking_ = i;
        break;
      }
    for (std::size_t i = record_->find(GPBDAT, true, unmasking_); i < record_->size();
         i = record_->find(GPBDAT, true, i + 1))
      runs_.push_back(i);
  }
  static void TearDownTestSuite() {
    record_.reset();
    board_.reset();
  }

  static const Access& at(std::size_t i) { return (*record_)[i]; }

  static std::unique_ptr<Harness> board_;
  static std::unique_ptr<RegisterRecord> record_;
  static std::size_t unmasking_;          // time_ISRInit's INTMSK write
  static std::vector<std::size_t> runs_;  // each handler run's GPBDAT write
};
std::unique_ptr<Harness> Blinking::board_;
std::unique_ptr<RegisterRecord> Blinking::record_;
std::size_t Blinking::unmasking_ = 0;
std::vector<std::size_t> Blinking::runs_;

TEST_F(Blinking, Timer0InitLoadsTheTruncatedCountAndStartsAutoReload) {
  const std::size_t count = record_->find_write(TCNTB0, 83332);
  ASSERT_LT(count, record_->size()) << "TCNTB0 never written 83332";
  EXPECT_EQ(record_->writes(TCNTB0).back().io.value, 83332u) << "TCNTB0 written again after Timer0Init";
  EXPECT_EQ(board_->read_register(TCNTB0), 17796u) << "TCNTB0 keeps 16 bits";
  EXPECT_EQ(record_->writes(TCMPB0).size(), 1u) << "TCMPB0 written after the beep";

  // TCON: timer 0's bits 3:0 cleared before the count, then 0x2 (manual update), then 0x9 (start,
  // auto-reload); the dead zone and the other timers' bits as they were.
  std::size_t stop = count;
  while (stop > 0 && !(at(stop).io.address == TCON && at(stop).io.is_write)) --stop;
  ASSERT_TRUE(stop > 0 && at(stop - 1).io.address == TCON && !at(stop - 1).io.is_write)
      << "no TCON read-modify-write before the count";
  const std::uint32_t before = at(stop - 1).io.value;
  const std::size_t load = record_->find(TCON, true, count);
  const std::size_t start = record_->find(TCON, true, load + 1);
  ASSERT_LT(start, record_->size()) << "fewer than two TCON writes after the count";
  const struct {
    std::size_t index;
    std::uint32_t value;
  } kTcon[] = {{stop, before & ~0xFu}, {load, (before & ~0xFu) | 0x2}, {start, (before & ~0xFu) | 0x9}};
  for (const auto& t : kTcon)
    EXPECT_EQ(at(t.index).io.value, t.value) << describe(at(t.index)) << " (TCON read " << hex(before) << " first)";

  // Prescaler 0 = 15, MUX0 = 1/4; the other fields untouched.
  EXPECT_EQ(board_->read_register(TCFG0) & 0xFF, 0x0Fu) << "TCFG0 " << hex(board_->read_register(TCFG0));
  EXPECT_EQ(board_->read_register(TCFG1) & 0xF, 0x1u) << "TCFG1 " << hex(board_->read_register(TCFG1));
  EXPECT_EQ(board_->read_register(TCFG1) & 0xF0, 0x30u)
      << "timer 1's MUX1 changed: TCFG1 " << hex(board_->read_register(TCFG1));
}

TEST_F(Blinking, TimeIsrInitUnmasksTimer0Only) {
  ASSERT_LT(unmasking_, record_->size()) << "timer 0 never unmasked";
  const Access& unmask = at(unmasking_);
  EXPECT_EQ(unmask.io.value, 0xFFFFFFFFu & ~kTimer0) << describe(unmask);
  // PRIORITY, then INTMOD, each written 0 right before the unmasking.
  ASSERT_GE(unmasking_, 3u);
  EXPECT_TRUE(at(unmasking_ - 3).io.address == PRIORITY && at(unmasking_ - 3).io.is_write &&
              at(unmasking_ - 3).io.value == 0)
      << describe(at(unmasking_ - 3));
  EXPECT_TRUE(at(unmasking_ - 2).io.address == INTMOD && at(unmasking_ - 2).io.is_write &&
              at(unmasking_ - 2).io.value == 0)
      << describe(at(unmasking_ - 2));

  EXPECT_EQ(board_->read_register(INTMSK), 0xFFFFFFFFu & ~kTimer0) << "INTMSK after the blinking";
  EXPECT_EQ(board_->read_register(INTMOD), 0u) << "INTMOD after the blinking";
  EXPECT_EQ(board_->read_register(PRIORITY), 0u) << "PRIORITY after the blinking";
}

TEST_F(Blinking, FirstRunAtTheUnmaskingDarkensTheLeds) {
  ASSERT_GE(runs_.size(), 2u) << "fewer than two handler runs";
  const Access& first = at(runs_[0]);
  EXPECT_LT(first.io.time - at(unmasking_).io.time, kLatencySpread)
      << "the pending request was not served at the unmasking (" << describe(at(unmasking_)) << "), but "
      << describe(first);
  EXPECT_EQ(first.io.value, kAllDark) << describe(first);
  std::string lit;
  EXPECT_EQ(timeline_event(*board_, "LEDs lit: ", at(unmasking_).io.time, &lit), first.io.time);
  EXPECT_EQ(lit, "LEDs lit: none");
  // The core takes the interrupt right after the unmasking store, before time_ISRInit clears
  // IntCnt: the counter restarts after that first run, and the second run darkens them again.
  EXPECT_EQ(at(runs_[1]).io.value, kAllDark) << describe(at(runs_[1]));
}

TEST_F(Blinking, LedsAlternateEveryPeriodThroughTheCounterWrap) {
  ASSERT_GE(runs_.size(), 257u) << "IntCnt did not wrap: only " << runs_.size() << " handler runs";
  // From the second run on (the first one came before time_ISRInit cleared IntCnt).
  for (std::size_t r = 2; r < runs_.size(); ++r) {
    const Access& previous = at(runs_[r - 1]);
    const Access& run = at(runs_[r]);
    if (run.io.value == previous.io.value || (run.io.value != kAllDark && run.io.value != kAllLit)) {
      ADD_FAILURE() << "run " << r + 1 << ": " << describe(run) << " after " << describe(previous);
      break;
    }
    // From the second run on, the runs follow the timer's period (the first one, at the
    // unmasking, lies anywhere within a period).
    if (r >= 2 && !is_one_period(run.io.time - previous.io.time)) {
      ADD_FAILURE() << "run " << r + 1 << " came " << format_time(run.io.time - previous.io.time)
                    << " after the previous one, not " << format_time(kPeriod) << ": " << describe(run);
      break;
    }
  }
  EXPECT_EQ(std::size_t{board_->read_bytes(board_->symbol("IntCnt"), 1)[0]}, (runs_.size() - 1) % 256)
      << "IntCnt after " << runs_.size() << " runs, the first before the counter was cleared";

  // The LEDs: all dark and all lit in turn, one period each after the first change; the second
  // run leaves them dark, as the first did.
  std::vector<TimelineEvent> leds;
  for (const TimelineEvent& e : board_->timeline())
    if (e.time >= at(runs_[0]).io.time && e.what.rfind("LEDs lit: ", 0) == 0) leds.push_back(e);
  ASSERT_EQ(leds.size(), runs_.size() - 1) << "not one LED change per handler run after the second";
  for (std::size_t i = 0; i < leds.size(); ++i) {
    const char* expected = i % 2 == 0 ? "LEDs lit: none" : "LEDs lit: 1 2 3 4";
    if (leds[i].what != expected || (i >= 2 && !is_one_period(leds[i].time - leds[i - 1].time))) {
      ADD_FAILURE() << "\"" << leds[i].what << "\" at " << format_time(leds[i].time) << ", change " << i + 1
                    << " after the unmasking";
      break;
    }
  }
}

TEST_F(Blinking, EveryRunClearsEveryPendingSourceAndTheServedOne) {
  std::size_t runs_with_others_pending = 0;
  for (const std::size_t run : runs_) {
    // The handler's accesses before its GPBDAT write: SRCPND read and written, INTPND read and written.
    ASSERT_GE(run, 4u);
    const Access& srcpnd_read = at(run - 4);
    const Access& srcpnd_write = at(run - 3);
    const Access& intpnd_read = at(run - 2);
    const Access& intpnd_write = at(run - 1);
    ASSERT_TRUE(srcpnd_read.io.address == SRCPND && !srcpnd_read.io.is_write && srcpnd_write.io.address == SRCPND &&
                srcpnd_write.io.is_write && intpnd_read.io.address == INTPND && !intpnd_read.io.is_write &&
                intpnd_write.io.address == INTPND && intpnd_write.io.is_write)
        << "not the handler's pending-bit accesses before " << describe(at(run)) << ": " << describe(srcpnd_read)
        << "; " << describe(srcpnd_write) << "; " << describe(intpnd_read) << "; " << describe(intpnd_write);
    EXPECT_EQ(srcpnd_write.io.value, srcpnd_read.io.value | kTimer0) << describe(srcpnd_write);
    EXPECT_EQ(intpnd_read.io.value, kTimer0) << describe(intpnd_read);
    EXPECT_EQ(intpnd_write.io.value, intpnd_read.io.value) << describe(intpnd_write);
    if (srcpnd_read.io.value & ~kTimer0) ++runs_with_others_pending;
  }
  // Timers 1 (backlight) and 3 (delay) run on, masked: their requests are pending at the runs.
  EXPECT_GT(runs_with_others_pending, 0u);
}

// A source that nothing unmasks, requested between two runs, is cleared from SRCPND by the next.
TEST(Timer0Handler, ClearsAMaskedSourcePendingWhenItRuns) {
  constexpr std::uint32_t kAdc = 1u << INT_ADC;
  Harness board = firmware_board(firmware_config(BootMode::Nor));
  ASSERT_TRUE(board.run_until_console("the end \r\n", kBootLimit));
  RegisterRecord record(board);
  board.board().interrupt_requests().request(INT_ADC);
  EXPECT_TRUE(board.read_register(SRCPND) & kAdc) << "the ADC request did not reach SRCPND";
  EXPECT_EQ(board.read_register(INTPND), 0u) << "a masked source was arbitrated";

  board.run_for(kPeriod + kLatencySpread);
  const std::size_t srcpnd_write = record.find(SRCPND, true);
  ASSERT_LT(srcpnd_write, record.size()) << "no handler run within a period";
  EXPECT_TRUE(record[srcpnd_write].io.value & kAdc) << describe(record[srcpnd_write]);
  EXPECT_FALSE(board.read_register(SRCPND) & kAdc) << "SRCPND " << hex(board.read_register(SRCPND)) << " after the run";
  EXPECT_EQ(record.find(SRCPND, true, srcpnd_write + 1), record.size()) << "more than one run within a period";
  EXPECT_EQ(board.error(), "");
}

// One timer interrupt taken in Main's idle loop, instruction by instruction: the IRQ vector's
// branch, Forward_Irq, IsrIRQ and Timer0_ISR up to its return to the interrupted instruction, in
// SVC mode with IRQ enabled again. Each part is counted from its first instruction to the next
// part's first.
TEST(Timer0Handler, OneInterruptTakesThirtyTwoInstructions) {
  constexpr std::uint32_t kIrqVector = 0x18;
  // With the MMU on, the image's vector area is seen at address 0: the vector's relative branch
  // reaches Forward_Irq there, and Forward_Irq jumps on to IsrIRQ's link address.
  constexpr std::uint32_t kImageBase = 0x30000000;
  Harness board = firmware_board(firmware_config(BootMode::Nor));
  ASSERT_TRUE(board.run_until_console("the end \r\n", kBootLimit));
  Cpu& cpu = board.board().cpu();
  ASSERT_EQ(cpu.run(board.now() + kPeriod + kLatencySpread, kIrqVector), StopReason::ReachedAddress)
      << "no interrupt within a timer period: " << board.error();
  const std::uint32_t interrupted = cpu.reg(UC_ARM_REG_LR) - 4;

  const struct {
    const char* part;
    std::uint32_t next;  // where the part hands over
    std::uint64_t instructions;
  } kParts[] = {{"IRQ vector", board.symbol("Forward_Irq") - kImageBase, 1},
                {"Forward_Irq", board.symbol("IsrIRQ"), 6},
                {"IsrIRQ", board.symbol("Timer0_ISR"), 8},
                {"Timer0_ISR", interrupted, 17}};
  std::uint64_t total = 0;
  for (const auto& p : kParts) {
    const std::uint64_t before = cpu.instructions();
    ASSERT_EQ(cpu.run(board.now() + kPicosPerMilli, p.next), StopReason::ReachedAddress)
        << p.part << " did not hand over to " << hex(p.next) << "; PC " << hex(cpu.pc()) << " " << board.error();
    const std::uint64_t count = cpu.instructions() - before;
    EXPECT_EQ(count, p.instructions) << p.part;
    total += count;
  }
  EXPECT_EQ(cpu.cpsr() & (0x1Fu | kCpsrIrqDisable), std::uint32_t{kModeSvc})
      << "the handler returned with CPSR " << hex(cpu.cpsr());
  EXPECT_EQ(total, 32u);
  RecordProperty("timer_interrupt_instructions", std::to_string(total));
}

}  // namespace
}  // namespace vboard
