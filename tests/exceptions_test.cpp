// Processor exceptions in the running system: an undefined instruction, a software interrupt,
// data aborts (misaligned, and the no-access space from 0x5B100000 on) and a prefetch abort,
// each raised on a board booted to "the end", with the MMU on and the LEDs blinking. Each must
// reach its halt handler in the exception's mode with the faulting code's registers, print its
// one line and stop the system for good.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "harness/harness.hpp"
#include "sim/format.hpp"

namespace vboard {
namespace {

constexpr std::uint32_t kSnippet = 0x32000000;  // heap, never allocated at start-up
constexpr Picos kHandlerLimit = 10 * kPicosPerMilli;
constexpr Picos kMessageTime = 20 * kPicosPerMilli;  // 40 characters at 115200 baud take 3.5 ms
constexpr Picos kWatch = 200 * kPicosPerMilli;       // about nine periods of the LED blinking

constexpr int kCoreRegs[13] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,
                               UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,
                               UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12};
constexpr std::uint32_t kFlagsNZCV = 0xF0000000;

// r0-r12 = 0x10 + n and all four condition flags set, then an instruction that is undefined on
// the ARM920T (the architecture's permanently undefined space).
const std::vector<std::uint32_t> kUndefinedWithKnownRegisters = {
    0xE3A00010, 0xE3A01011, 0xE3A02012, 0xE3A03013, 0xE3A04014, 0xE3A05015, 0xE3A06016,
    0xE3A07017, 0xE3A08018, 0xE3A09019, 0xE3A0A01A, 0xE3A0B01B, 0xE3A0C01C,
    0xE328F20F,  // msr cpsr_f, #0xF0000000
    0xE7F000F0,  // undefined
};
constexpr std::uint32_t kUndefinedAt = kSnippet + 14 * 4;

struct Fault {
  const char* name;
  std::vector<std::uint32_t> snippet;  // guest code run from kSnippet; empty: `routine` is run
  const char* routine;
  std::vector<std::uint32_t> args;
  const char* handler;
  std::uint32_t mode;
  const char* mode_name;
  const char* message;
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

const Fault kFaults[] = {
    {"UndefinedInstruction",
     kUndefinedWithKnownRegisters,
     nullptr,
     {},
     "HaltUndef",
     kModeUndefined,
     "Undefined",
     "Undefined instruction exception!!!\r\n"},
    {"SoftwareInterrupt", {0xEF000000 /* swi 0 */}, nullptr, {}, "HaltSwi", kModeSvc, "SVC", "SWI exception!!!\r\n"},
    {"MisalignedHalfWordLoad",
     {},
     "inportw",
     {kSnippet + 1},
     "HaltDabort",
     kModeAbort,
     "Abort",
     "Dabort exception!!!\r\n"},
    {"LoadFromNoAccessSpace",
     {},
     "inportw",
     {0x5B100000},
     "HaltDabort",
     kModeAbort,
     "Abort",
     "Dabort exception!!!\r\n"},
    {"JumpToNoAccessSpace",
     {0xE3A05206 /* mov r5, #0x60000000 */, 0xE12FFF15 /* bx r5 */},
     nullptr,
     {},
     "HaltPabort",
     kModeAbort,
     "Abort",
     "Pabort exception!!!\r\n"},
};

std::vector<TimelineEvent> led_changes_after(const Harness& board, Picos after) {
  std::vector<TimelineEvent> changes;
  for (const TimelineEvent& event : board.timeline())
    if (event.time > after && event.what.rfind("LEDs", 0) == 0) changes.push_back(event);
  return changes;
}

class ExceptionHalts : public ::testing::TestWithParam<Fault> {};

TEST_P(ExceptionHalts, ReachTheirHandlerPrintTheirLineAndStopTheSystem) {
  const Fault& fault = GetParam();
  Harness board = firmware_board(firmware_config(BootMode::Nor));
  ASSERT_TRUE(board.run_until_console("the end \r\n", 2 * kPicosPerSecond));
  const Picos booted = board.now();
  board.run_for(100 * kPicosPerMilli);
  ASSERT_GE(led_changes_after(board, booted).size(), 2u) << "the LEDs do not blink before the fault";
  Cpu& cpu = board.board().cpu();
  ASSERT_EQ(cpu.cpsr() & 0x1Fu, kModeSvc) << "the core is not in Main's idle loop: CPSR " << hex(cpu.cpsr());
  const std::uint32_t interrupted_cpsr = cpu.cpsr();

  // The faulting code starts from the idle loop as a call with a return address it never uses.
  std::uint32_t entry = kSnippet;
  if (fault.snippet.empty()) {
    entry = board.symbol(fault.routine);
  } else {
    ASSERT_TRUE(board.board().write_memory(kSnippet, fault.snippet.data(), 4 * fault.snippet.size()));
  }
  for (std::size_t i = 0; i < fault.args.size(); ++i) cpu.set_reg(kCoreRegs[i], fault.args[i]);
  cpu.set_reg(UC_ARM_REG_LR, Harness::kCallMarker);
  cpu.set_reg(UC_ARM_REG_PC, entry);
  const Picos faulted = board.now();
  const std::size_t console_before = board.console().size();

  ASSERT_EQ(cpu.run(board.now() + kHandlerLimit, board.symbol(fault.handler)), StopReason::ReachedAddress)
      << fault.handler << " not reached: PC " << hex(cpu.pc()) << ", board error \"" << board.error() << "\"";
  EXPECT_EQ(cpu.cpsr() & 0x1Fu, fault.mode)
      << fault.handler << " runs in CPSR " << hex(cpu.cpsr()) << ", not in " << fault.mode_name << " mode";
  EXPECT_TRUE(cpu.cpsr() & kCpsrIrqDisable) << fault.handler << " runs with IRQ enabled";
  const std::uint32_t spsr = cpu.reg(UC_ARM_REG_SPSR);
  EXPECT_EQ(spsr & 0x1Fu, kModeSvc) << "SPSR " << hex(spsr) << " in " << fault.handler << ": not the idle loop's mode";
  if (fault.mode == kModeUndefined) {
    for (std::uint32_t n = 0; n < 13; ++n)
      EXPECT_EQ(cpu.reg(kCoreRegs[n]), 0x10 + n) << "r" << n << " at " << fault.handler << "'s entry";
    EXPECT_EQ(cpu.cpsr() & kFlagsNZCV, kFlagsNZCV) << "condition flags at " << fault.handler << "'s entry";
    EXPECT_EQ(spsr, (interrupted_cpsr & ~kFlagsNZCV) | kFlagsNZCV) << "SPSR at " << fault.handler << "'s entry";
    EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), kUndefinedAt + 4) << "Undefined mode LR at " << fault.handler << "'s entry";
    EXPECT_EQ(cpu.reg(UC_ARM_REG_SP), 0x33FF5C00u) << "Undefined mode SP at " << fault.handler << "'s entry";
  }

  board.run_for(kMessageTime);
  EXPECT_EQ(board.console().substr(console_before), fault.message) << "console after the fault";
  board.run_for(kWatch);
  EXPECT_EQ(board.console().substr(console_before), fault.message) << "console " << format_time(kWatch) << " later";
  const std::vector<TimelineEvent> changes = led_changes_after(board, faulted);
  EXPECT_TRUE(changes.empty()) << changes.size() << " LED changes after the " << fault.name << " at "
                               << format_time(faulted) << ", the first \"" << changes.front().what << "\" at "
                               << format_time(changes.front().time);
  EXPECT_EQ(cpu.cpsr() & 0x1Fu, fault.mode) << "the core left " << fault.handler << "'s mode";
  EXPECT_EQ(board.error(), "");
}

INSTANTIATE_TEST_SUITE_P(AfterStartUp, ExceptionHalts, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboard
