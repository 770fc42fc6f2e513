// Interrupt and exception dispatch through the vectors, the trampolines and RamVectorTable, before
// the MMU is on (under NOR and NAND boot) and after it; the timer-0 interrupt's return to the
// interrupted code; and the interrupt-controller set-up of Isr_Init and time_ISRInit from states
// the start-up never leaves, so that a routine relying on reset values shows.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "register_record.hpp"

namespace vboard {
namespace {

using namespace record;

constexpr Picos kBootLimit = 2 * kPicosPerSecond;
constexpr Picos kStepLimit = 10 * kPicosPerMilli;
constexpr Picos kTimer0Wait = 50 * kPicosPerMilli;  // more than two periods of the timer
constexpr std::uint32_t kSnippet = 0x32000000;      // heap, never allocated at start-up
constexpr std::uint32_t kImageBase = 0x30000000;
constexpr std::uint32_t kRamVecIrq = 0x33FFFF18, kRamVecTimer0 = 0x33FFFF20 + 4 * INT_TIMER0;
constexpr std::uint32_t kStackTopIrq = 0x33FF7000;
constexpr std::uint32_t kTimer0 = 1u << INT_TIMER0;
constexpr std::uint32_t kInterruptsOff = kCpsrIrqDisable | kCpsrFiqDisable;
constexpr std::uint32_t kUndefined = 0xE7F000F0;  // permanently undefined on ARM
constexpr std::uint32_t kIdle = 0xEAFFFFFE;       // b .

// r0-r12, SP and LR of a mode, in that order.
constexpr int kModeRegs[15] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                               UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                               UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
const char* const kModeRegNames[15] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                       "r8", "r9", "r10", "r11", "r12", "sp", "lr"};

std::vector<std::uint32_t> mode_registers(Cpu& cpu) {
  std::vector<std::uint32_t> values;
  for (const int r : kModeRegs) values.push_back(cpu.reg(r));
  return values;
}

// Runs the core until it is about to execute `address`.
::testing::AssertionResult run_to(Harness& board, std::uint32_t address, const std::string& what,
                                  Picos limit = kStepLimit) {
  Cpu& cpu = board.board().cpu();
  const StopReason stop = cpu.run(board.now() + limit, address);
  if (stop == StopReason::ReachedAddress) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " (" << hex(address) << ") not reached within " << format_time(limit)
                                       << ": PC " << hex(cpu.pc()) << ", CPSR " << hex(cpu.cpsr()) << ", board error \""
                                       << board.error() << "\"";
}

// ---------------------------------------------------------------------------------------------
// Dispatch before and after the MMU is on

struct DispatchCase {
  const char* name;
  BootMode boot;
  bool mmu_on;  // after start-up; else stopped at MMU_Init's entry
};

void PrintTo(const DispatchCase& c, std::ostream* out) { *out << c.name; }

const DispatchCase kDispatchCases[] = {
    {"NorBootBeforeTheMmu", BootMode::Nor, false},
    {"NandBootBeforeTheMmu", BootMode::Nand, false},
    {"NorBootWithTheMmuOn", BootMode::Nor, true},
};

class Dispatch : public ::testing::TestWithParam<DispatchCase> {
 protected:
  // A board in the case's state, in SVC mode with IRQ enabled and every source masked but what
  // the start-up unmasked.
  Harness board_at_case() {
    const DispatchCase& c = GetParam();
    Harness board = firmware_board(firmware_config(c.boot));
    if (c.mmu_on) {
      board.run_until_console("the end \r\n", kBootLimit);
    } else {
      EXPECT_TRUE(board.board().cpu().run(kBootLimit, board.symbol("MMU_Init")) == StopReason::ReachedAddress)
          << "MMU_Init not reached: " << board.error();
      EXPECT_FALSE(board.board().cpu().cp15(1) & kControlMmu) << "the MMU is on at MMU_Init's entry";
    }
    return board;
  }
};

// The vectors are the image's own at virtual address 0 in every case (boot memory, or SDRAM
// through the MMU), so each exception takes the same path: vector, trampoline there, handler
// from RamVectorTable at its link address.
TEST_P(Dispatch, TimerInterruptTakesTheSamePathAndReturns) {
  Harness board = board_at_case();
  Cpu& cpu = board.board().cpu();
  if (!GetParam().mmu_on) {
    // time_ISRInit's installation and unmasking, which the start-up only does later.
    board.write32(kRamVecTimer0, board.symbol("Timer0_ISR"));
    board.write_register(INTMSK, board.read_register(INTMSK) & ~kTimer0);
  }
  ASSERT_EQ(cpu.cpsr() & 0x1Fu, kModeSvc);
  ASSERT_FALSE(cpu.cpsr() & kCpsrIrqDisable) << "IRQ disabled in CPSR " << hex(cpu.cpsr());
  const std::uint32_t interrupted = cpu.pc();
  const std::vector<std::uint32_t> registers = mode_registers(cpu);
  const std::uint32_t status = cpu.cpsr();
  board.board().interrupt_requests().request(INT_TIMER0);

  const struct {
    const char* what;
    std::uint32_t address;
  } kPath[] = {
      {"the IRQ vector", 0x18},
      {"Forward_Irq at virtual 0", board.symbol("Forward_Irq") - kImageBase},
      {"IsrIRQ, from RamVec_Irq", board.symbol("IsrIRQ")},
      {"Timer0_ISR, from RamVec_Int[10]", board.symbol("Timer0_ISR")},
  };
  for (const auto& step : kPath) {
    ASSERT_TRUE(run_to(board, step.address, step.what));
    EXPECT_EQ(cpu.cpsr() & 0x1Fu, kModeIrq) << step.what << ": CPSR " << hex(cpu.cpsr());
  }
  EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), interrupted + 4) << "IRQ link register at Timer0_ISR";
  EXPECT_EQ(cpu.reg(UC_ARM_REG_SP), kStackTopIrq) << "IRQ stack pointer at Timer0_ISR";
  EXPECT_EQ(cpu.reg(UC_ARM_REG_SPSR), status) << "SPSR at Timer0_ISR";

  ASSERT_TRUE(run_to(board, interrupted, "the interrupted instruction"));
  EXPECT_EQ(cpu.cpsr(), status);
  EXPECT_EQ(mode_registers(cpu), registers) << "the interrupted code's registers changed";
  EXPECT_FALSE(board.read_register(SRCPND) & kTimer0) << "the request is still pending";
}

TEST_P(Dispatch, UndefinedInstructionTakesTheSamePathToItsHaltHandler) {
  Harness board = board_at_case();
  Cpu& cpu = board.board().cpu();
  const std::uint32_t code[] = {kUndefined, kIdle};
  ASSERT_TRUE(board.board().write_memory(kSnippet, code, sizeof code));
  cpu.set_reg(UC_ARM_REG_PC, kSnippet);
  const std::uint32_t status = cpu.cpsr();

  const struct {
    const char* what;
    std::uint32_t address;
  } kPath[] = {
      {"the undefined-instruction vector", 0x04},
      {"Forward_Undef at virtual 0", board.symbol("Forward_Undef") - kImageBase},
      {"HaltUndef, from RamVec_Undef", board.symbol("HaltUndef")},
  };
  for (const auto& step : kPath) {
    ASSERT_TRUE(run_to(board, step.address, step.what));
    EXPECT_EQ(cpu.cpsr() & 0x1Fu, kModeUndefined) << step.what << ": CPSR " << hex(cpu.cpsr());
  }
  EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), kSnippet + 4) << "Undefined mode link register at HaltUndef";
  EXPECT_EQ(cpu.reg(UC_ARM_REG_SPSR), status) << "SPSR at HaltUndef";
}

INSTANTIATE_TEST_SUITE_P(BootCases, Dispatch, ::testing::ValuesIn(kDispatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The timer-0 interrupt in the running system

// Interrupted code with every register and flag its own: the handler's run leaves all of them.
TEST(Timer0Interrupt, ReturnsToTheInterruptedInstructionWithEveryRegisterIntact) {
  Harness board = firmware_board(firmware_config(BootMode::Nor));
  ASSERT_TRUE(board.run_until_console("the end \r\n", kBootLimit));
  Cpu& cpu = board.board().cpu();
  ASSERT_TRUE(board.board().write_memory(kSnippet, &kIdle, sizeof kIdle));
  cpu.set_reg(UC_ARM_REG_PC, kSnippet);
  for (std::size_t n = 0; n < 15; ++n) cpu.set_reg(kModeRegs[n], 0x10101010u * static_cast<std::uint32_t>(n + 1));
  const std::uint32_t status = kModeSvc | 0xF0000000u;  // N, Z, C, V set; IRQ and FIQ enabled
  cpu.set_reg(UC_ARM_REG_CPSR, status);
  const std::vector<std::uint32_t> registers = mode_registers(cpu);

  ASSERT_TRUE(run_to(board, board.symbol("Timer0_ISR"), "Timer0_ISR", kTimer0Wait));
  EXPECT_EQ(cpu.cpsr() & 0x1Fu, kModeIrq);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_SPSR), status);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), kSnippet + 4);
  for (std::size_t n = 0; n < 13; ++n)
    EXPECT_EQ(cpu.reg(kModeRegs[n]), registers[n]) << kModeRegNames[n] << " at Timer0_ISR's entry";

  ASSERT_TRUE(run_to(board, kSnippet, "the interrupted instruction"));
  EXPECT_EQ(cpu.cpsr(), status) << "CPSR after the return";
  const std::vector<std::uint32_t> after = mode_registers(cpu);
  for (std::size_t n = 0; n < 15; ++n)
    EXPECT_EQ(after[n], registers[n]) << kModeRegNames[n] << " of SVC mode after the handler's run";
  const std::uint32_t irq_sp = [&] {
    cpu.set_reg(UC_ARM_REG_CPSR, (status & ~0x1Fu) | kModeIrq | kInterruptsOff);
    const std::uint32_t sp = cpu.reg(UC_ARM_REG_SP);
    cpu.set_reg(UC_ARM_REG_CPSR, status);
    return sp;
  }();
  EXPECT_EQ(irq_sp, kStackTopIrq) << "the IRQ stack is not back at its top";
  EXPECT_EQ(board.error(), "");
}

// ---------------------------------------------------------------------------------------------
// Interrupt-controller set-up from states the start-up does not leave

// A booted board with the core's IRQ and FIQ disabled, so that the states set up here raise no
// interrupt before the routine under test has run.
Harness quiet_booted_board() {
  Harness board = firmware_board(firmware_config(BootMode::Nor));
  board.run_until_console("the end \r\n", kBootLimit);
  Cpu& cpu = board.board().cpu();
  cpu.set_reg(UC_ARM_REG_CPSR, cpu.cpsr() | kInterruptsOff);
  return board;
}

TEST(IsrInit, MasksEverySourceAndMakesEachAnIrqWhateverTheControllerHeld) {
  Harness board = quiet_booted_board();
  board.write_register(INTMOD, 0xFFFFFFFF);
  board.write_register(INTMSK, 0);
  const std::uint32_t irq_slot = board.read32(kRamVecIrq);
  board.call("Isr_Init");
  EXPECT_EQ(board.read_register(INTMSK), 0xFFFFFFFFu) << "INTMSK after Isr_Init";
  EXPECT_EQ(board.read_register(INTMOD), 0u) << "INTMOD after Isr_Init";
  EXPECT_EQ(board.read32(kRamVecIrq), irq_slot) << "RamVec_Irq changed";
  const struct {
    const char* slot;
    const char* handler;
  } kSlots[] = {{"RamVec_Undef", "HaltUndef"},
                {"RamVec_Swi", "HaltSwi"},
                {"RamVec_PrefetchAbort", "HaltPabort"},
                {"RamVec_DataAbort", "HaltDabort"}};
  for (const auto& s : kSlots) EXPECT_EQ(board.read32(board.symbol(s.slot)), board.symbol(s.handler)) << s.slot;
}

// Sources nothing requests, unmasked beside timer 0's masked bit: time_ISRInit changes that bit only.
TEST(TimeIsrInit, UnmasksTimer0AndLeavesEveryOtherSourceAsItWas) {
  Harness board = quiet_booted_board();
  constexpr std::uint32_t kOthersUnmasked = (1u << INT_ADC) | 0x3Fu;  // ADC, EINT0-EINT3, EINT4_7, EINT8_23
  const std::uint32_t before = 0xFFFFFFFFu & ~kOthersUnmasked;
  board.write_register(INTMSK, before);
  RegisterRecord record(board);
  board.call("time_ISRInit");
  const std::vector<Access> writes = record.writes(INTMSK);
  ASSERT_EQ(writes.size(), 1u) << "INTMSK written " << writes.size() << " times";
  EXPECT_EQ(writes[0].io.value, before & ~kTimer0) << describe(writes[0]);
  EXPECT_EQ(board.read_register(INTMSK), before & ~kTimer0) << "INTMSK after time_ISRInit";
}

}  // namespace
}  // namespace vboard
