// Debugger points: breakpoints, single steps, watchpoints and instruction limits, and a debugged
// run's determinism.
#include "cpu/cpu_test_rig.hpp"

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/format.hpp"

namespace vboard {
namespace {

using namespace cpu_test_rig;

// ---------------------------------------------------------------------------------------------
// Debugger: breakpoints, single steps, watchpoints

// One step from the program's start: where the core is afterwards, and in which mode.
TEST_F(CpuTest, AnotherModesRegistersAreReadAndWrittenWithoutLeavingTheCurrentMode) {
  // msr cpsr_c,#0xd2 (IRQ mode); mov r0,sp; mov r1,lr; mrs r2,spsr
  load({0xe321f0d2, 0xe1a0000d, 0xe1a0100e, 0xe14f2000, kIdle});
  for (const std::uint32_t current : {kModeSvc, kModeUser}) {
    SCOPED_TRACE(current == kModeUser ? "from User mode" : "from SVC mode");
    cpu.set_reg(UC_ARM_REG_CPSR, current | kCpsrIrqDisable | kCpsrFiqDisable | (1u << 30));
    cpu.set_reg(UC_ARM_REG_SP, 0x100);
    cpu.set_reg(UC_ARM_REG_R8, 0x108);
    cpu.set_banked_register(kModeIrq, 13, 0x213);
    cpu.set_banked_register(kModeIrq, 14, 0x214);
    cpu.set_spsr(kModeIrq, 0x60000010);
    cpu.set_banked_register(kModeFiq, 8, 0x308);
    EXPECT_EQ(cpu.cpsr(), current | kCpsrIrqDisable | kCpsrFiqDisable | (1u << 30)) << "the mode and flags stay";
    EXPECT_EQ(cpu.reg(UC_ARM_REG_SP), 0x100u);
    EXPECT_EQ(cpu.reg(UC_ARM_REG_R8), 0x108u) << "FIQ's r8 is its own";
    EXPECT_EQ(cpu.banked_register(current, 13), 0x100u);
    EXPECT_EQ(cpu.banked_register(kModeIrq, 13), 0x213u);
    EXPECT_EQ(cpu.banked_register(kModeIrq, 8), 0x108u) << "IRQ mode shares r8 with User mode";
    EXPECT_EQ(cpu.banked_register(kModeFiq, 8), 0x308u);
    EXPECT_EQ(cpu.spsr(kModeIrq), 0x60000010u);
  }
  cpu.set_reg(UC_ARM_REG_CPSR, kCpsrReset);
  cpu.set_reg(UC_ARM_REG_PC, kCode);
  EXPECT_EQ(cpu.run(kPicosPerMilli), StopReason::TimeLimit);
  EXPECT_EQ(mode(), kModeIrq);
  EXPECT_EQ(r(0), 0x213u) << "the guest finds IRQ mode's SP";
  EXPECT_EQ(r(1), 0x214u);
  EXPECT_EQ(r(2), 0x60000010u);
}

TEST_F(CpuTest, SingleStepExecutesOneInstructionOrEntersAVector) {
  const struct {
    const char* what;
    std::vector<std::uint32_t> program;
    int steps;
    std::uint32_t pc;
    std::uint32_t mode;
    std::uint64_t instructions;
  } cases[] = {
      {"a plain instruction", {0xe3a00001, kIdle}, 1, kCode + 4, kModeSvc, 1},
      {"a branch to itself, with nothing to wake it", {kIdle}, 1, kCode, kModeSvc, 1},
      {"the same, three times", {kIdle}, 3, kCode, kModeSvc, 3},
      {"a software interrupt, into its vector", {0xef000000, kIdle}, 1, 0x08, kModeSvc, 1},
      {"an undefined instruction, into its vector", {0xe7f000f0, kIdle}, 1, 0x04, kModeUndefined, 1},
      // mov r0,#0x48000000; str r0,[r0] (raises the IRQ line); mov r1,#1
      {"a store that raises an enabled interrupt, into the IRQ vector",
       {0xe3a00312, 0xe5800000, 0xe3a01001},
       2,
       0x18,
       kModeIrq,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig f;
    f.device.on_write = [&] { f.cpu.set_interrupt_lines(true, false); };
    f.load(c.program);
    f.cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc);  // IRQ enabled
    f.cpu.set_single_step(true);
    for (int step = 0; step < c.steps; ++step) {
      ASSERT_EQ(f.cpu.run(kPicosPerSecond), StopReason::Debug) << "step " << step;
      EXPECT_EQ(f.cpu.debug_stop().kind, DebugStop::Step);
    }
    EXPECT_EQ(f.cpu.reg(UC_ARM_REG_PC), c.pc);
    EXPECT_EQ(f.mode(), c.mode);
    EXPECT_EQ(f.cpu.instructions(), c.instructions);
    EXPECT_EQ(f.r(1), 0u) << "nothing beyond the step ran";
  }
}

TEST_F(CpuTest, StepsThatHoldTheBoardTakeNoInterruptAndFireNoEvent) {
  // mov r0,#1; mov r1,#1; mov r2,#1; b .   IRQ enabled, the line high, an event due after 15 ns
  load({0xe3a00001, 0xe3a01001, 0xe3a02001, kIdle});
  cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc);
  bool fired = false;
  scheduler.at(15 * kPicosPerNano, [&] { fired = true; });
  cpu.set_interrupt_lines(true, false);
  cpu.set_single_step(true, true);
  for (int step = 0; step < 3; ++step) ASSERT_EQ(cpu.run(kPicosPerSecond), StopReason::Debug) << "step " << step;
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), kCode + 12) << "three instructions, no vector";
  EXPECT_EQ(mode(), kModeSvc);
  EXPECT_EQ(cpu.now(), 30 * kPicosPerNano);
  EXPECT_FALSE(fired) << "the event waits";
  // Not held: the interrupt is taken before the next instruction, once the event has fired.
  cpu.set_single_step(true, false);
  ASSERT_EQ(cpu.run(kPicosPerSecond), StopReason::Debug);
  EXPECT_TRUE(fired);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0x18u);
  EXPECT_EQ(mode(), kModeIrq);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), kCode + 16) << "taken where the held steps ended";
}

TEST_F(CpuTest, BreakpointStopsBeforeItsInstructionHoweverItIsReached) {
  // loop: add r0,r0,#1; add r1,r1,#1; b loop, IRQ enabled; the line rises at 10 us.
  load({0xe2800001, 0xe2811001, 0xeafffffc});
  poke(0x18, 0xe25ef004);  // subs pc,lr,#4
  cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc);
  scheduler.at(10 * kPicosPerMicro, [&] { cpu.set_interrupt_lines(true, false); });
  cpu.add_breakpoint(kCode + 4);  // reached by falling through
  ASSERT_EQ(cpu.run(kPicosPerMilli), StopReason::Debug);
  EXPECT_EQ(cpu.debug_stop().kind, DebugStop::Breakpoint);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), kCode + 4);
  EXPECT_EQ(r(0), 1u);
  EXPECT_EQ(r(1), 0u) << "the instruction at the breakpoint has not run";
  EXPECT_EQ(cpu.instructions(), 1u);
  // Resumed there, the instruction runs and the next pass stops again.
  ASSERT_EQ(cpu.run(kPicosPerMilli), StopReason::Debug);
  EXPECT_EQ(r(1), 1u);
  EXPECT_EQ(r(0), 2u);
  EXPECT_EQ(cpu.instructions(), 4u);
  cpu.remove_breakpoint(kCode + 4);
  cpu.add_breakpoint(0x18);  // reached by the interrupt entry
  ASSERT_EQ(cpu.run(kPicosPerMilli), StopReason::Debug);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0x18u);
  EXPECT_EQ(mode(), kModeIrq);
  EXPECT_GE(cpu.now(), 10 * kPicosPerMicro);
}

TEST_F(CpuTest, WatchpointStopsBeforeTheAccessAtTheAccessingInstruction) {
  // mov r1,#0x55; str r1,[r2]; ldr r3,[r2]; b .   with r2 = kData
  load({0xe3a01055, 0xe5821000, 0xe5923000, kIdle});
  cpu.set_reg(UC_ARM_REG_R2, kData);
  poke(kData, 0xAAAAAAAA);
  cpu.add_watchpoint(kData + 2, 1, WatchKind::Write);
  ASSERT_EQ(cpu.run(kPicosPerMilli), StopReason::Debug);
  EXPECT_EQ(cpu.debug_stop().kind, DebugStop::Watchpoint);
  EXPECT_EQ(cpu.debug_stop().data_address, kData + 2);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), kCode + 4) << "the store's own PC";
  EXPECT_EQ(peek(kData), 0xAAAAAAAAu) << "the store has not happened";
  EXPECT_EQ(cpu.instructions(), 1u);
  cpu.remove_watchpoint(kData + 2, 1, WatchKind::Write);
  cpu.add_watchpoint(kData, 4, WatchKind::Read);
  ASSERT_EQ(cpu.run(kPicosPerMilli), StopReason::Debug);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), kCode + 8);
  EXPECT_EQ(peek(kData), 0x55u);
  EXPECT_EQ(r(3), 0u) << "the load has not happened";
  // Resumed at the load, it runs: the watchpoint does not stop the instruction it stopped before.
  EXPECT_EQ(cpu.run(kPicosPerMilli), StopReason::TimeLimit);
  EXPECT_EQ(r(3), 0x55u);
}

TEST_F(CpuTest, WatchpointUnderAKernelMappingStopsBeforeTheStore) {
  // A kernel's section mapping: VA 0xC0000000 onto SDRAM, and nothing at SDRAM's physical
  // addresses (the store put back must not be looked up there). At VA 0xC0001000:
  // mov r1,#0x55; str r1,[r2]; ldr r3,[r2]; b .   with r2 = VA 0xC0008000
  const std::uint32_t program[] = {0xe3a01055, 0xe5821000, 0xe5923000, kIdle};
  std::memcpy(&sdram[0x1000], program, sizeof program);
  std::memset(&sdram[0x8000], 0xAA, 4);
  enable_mmu();
  poke(kTable + 4 * 0xC00, kSdram | 0xC12);
  poke(kTable + 4 * (kSdram >> 20), 0);
  cpu.set_reg(UC_ARM_REG_PC, 0xC0001000);
  cpu.set_reg(UC_ARM_REG_R2, 0xC0008000);
  cpu.add_watchpoint(0xC0008000, 4, WatchKind::Write);
  ASSERT_EQ(cpu.run(kPicosPerMilli), StopReason::Debug) << diag.error();
  EXPECT_EQ(cpu.debug_stop().kind, DebugStop::Watchpoint);
  EXPECT_EQ(cpu.debug_stop().data_address, 0xC0008000u);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0xC0001004u) << "the store's own PC";
  EXPECT_EQ(mode(), kModeSvc) << "no exception entered";
  EXPECT_EQ(sdram[0x8000], 0xAA) << "the store has not happened";
  // A debugger looks at every mode's registers meanwhile.
  for (const std::uint32_t other : {kModeUser, kModeFiq, kModeIrq, kModeAbort, kModeUndefined}) {
    cpu.banked_register(other, 13);
    if (other != kModeUser) cpu.spsr(other);
  }
  EXPECT_EQ(cpu.cpsr() & 0x1F, kModeSvc);
  // Resumed, the store happens; the read watchpoint then stops the load.
  cpu.remove_watchpoint(0xC0008000, 4, WatchKind::Write);
  cpu.add_watchpoint(0xC0008000, 4, WatchKind::Read);
  ASSERT_EQ(cpu.run(kPicosPerMilli), StopReason::Debug) << diag.error();
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0xC0001008u);
  EXPECT_EQ(sdram[0x8000], 0x55);
  EXPECT_EQ(cpu.run(kPicosPerMilli), StopReason::TimeLimit);
  EXPECT_EQ(r(3), 0x55u);
  EXPECT_EQ(mode(), kModeSvc);
}

// A kernel-style mapping with two virtual aliases of one physical section: VA 0xC0000000 and VA
// 0xD0000000 onto SDRAM. A watchpoint set through one sees an access through the other, where
// its bytes are; the stop reports the watched address GDB knows. At VA 0xC0001000:
// mov r1,#0x55; str r1,[r2]; ldr r3,[r2]; b .   with r2 = VA 0xD0008000
TEST_F(CpuTest, WatchpointThroughOneAliasStopsAnAccessThroughTheOther) {
  const struct {
    const char* what;
    std::uint32_t watched, length;
    WatchKind kind;
    std::optional<std::uint32_t> pc;  // nullopt: the run goes by
    std::uint32_t data_address;
  } cases[] = {
      {"the stored word", 0xC0008000, 4, WatchKind::Write, 0xC0001004, 0xC0008000},
      {"a byte inside it", 0xC0008002, 1, WatchKind::Write, 0xC0001004, 0xC0008002},
      {"the loaded word", 0xC0008000, 4, WatchKind::Read, 0xC0001008, 0xC0008000},
      {"the word after it", 0xC0008004, 4, WatchKind::Access, std::nullopt, 0},
      {"the same offset in another section", 0xC0108000, 4, WatchKind::Access, std::nullopt, 0},
  };
  const std::uint32_t program[] = {0xe3a01055, 0xe5821000, 0xe5923000, kIdle};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig f;
    std::memcpy(&f.sdram[0x1000], program, sizeof program);
    std::memset(&f.sdram[0x8000], 0xAA, 4);
    f.enable_mmu();
    f.poke(kTable + 4 * 0xC00, kSdram | 0xC12);
    f.poke(kTable + 4 * 0xC01, (kSdram + 0x100000) | 0xC12);
    f.poke(kTable + 4 * 0xD00, kSdram | 0xC12);
    f.cpu.set_reg(UC_ARM_REG_PC, 0xC0001000);
    f.cpu.set_reg(UC_ARM_REG_R2, 0xD0008000);
    f.cpu.add_watchpoint(c.watched, c.length, c.kind);
    if (!c.pc) {
      EXPECT_EQ(f.cpu.run(kPicosPerMilli), StopReason::TimeLimit) << f.diag.error();
      EXPECT_EQ(f.r(3), 0x55u);
      continue;
    }
    ASSERT_EQ(f.cpu.run(kPicosPerMilli), StopReason::Debug) << f.diag.error();
    EXPECT_EQ(f.cpu.debug_stop().kind, DebugStop::Watchpoint);
    EXPECT_EQ(f.cpu.debug_stop().data_address, c.data_address);
    EXPECT_EQ(f.cpu.reg(UC_ARM_REG_PC), *c.pc) << "the accessing instruction's own PC";
    EXPECT_EQ(f.mode(), kModeSvc) << "no exception entered";
    EXPECT_EQ(f.sdram[0x8000], c.kind == WatchKind::Write ? 0xAA : 0x55);
    // Resumed, the access happens and the run goes on.
    EXPECT_EQ(f.cpu.run(kPicosPerMilli), StopReason::TimeLimit);
    EXPECT_EQ(f.r(3), 0x55u);
  }
}

// The step hook stays between steps, idle: a run in between stops only at its breakpoints, the
// one set before the first step and the one set after it (both served by the step hook then),
// and the next step is one instruction again. Every point then goes in one operation.
TEST_F(CpuTest, StepsBetweenFreeRunsAndEveryPointRemovedAtOnce) {
  // loop: add r0,r0,#1; add r1,r1,#1; str r0,[r2]; b loop   with r2 = kData
  load({0xe2800001, 0xe2811001, 0xe5820000, 0xeafffffb});
  cpu.set_reg(UC_ARM_REG_R2, kData);
  cpu.add_breakpoint(kCode + 8);
  cpu.set_single_step(true);
  ASSERT_EQ(cpu.run(kPicosPerMilli), StopReason::Debug);
  EXPECT_EQ(cpu.instructions(), 1u);
  cpu.set_single_step(false);
  const struct {
    std::optional<std::uint32_t> add, remove;
    bool step;
    DebugStop::Kind kind;
    std::uint32_t pc;
    std::uint64_t instructions;
  } runs[] = {
      {std::nullopt, std::nullopt, false, DebugStop::Breakpoint, kCode + 8, 2},
      {kCode + 12, std::nullopt, false, DebugStop::Breakpoint, kCode + 12, 3},
      {std::nullopt, kCode + 8, true, DebugStop::Step, kCode, 4},
      {std::nullopt, std::nullopt, false, DebugStop::Breakpoint, kCode + 12, 7},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE("to " + std::to_string(r.instructions) + " instructions");
    if (r.add) cpu.add_breakpoint(*r.add);
    if (r.remove) cpu.remove_breakpoint(*r.remove);
    cpu.set_single_step(r.step);
    ASSERT_EQ(cpu.run(kPicosPerMilli), StopReason::Debug);
    EXPECT_EQ(cpu.debug_stop().kind, r.kind);
    EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), r.pc);
    EXPECT_EQ(cpu.instructions(), r.instructions);
  }
  cpu.add_watchpoint(kData, 4, WatchKind::Write);
  cpu.remove_all_debug_points();
  EXPECT_EQ(cpu.run(kPicosPerMilli), StopReason::TimeLimit) << "no point left, no step";
  EXPECT_GT(r(1), 1000u);
}

// The same run stopped at breakpoints (in the loop and on the IRQ vector), single-stepped and
// stopped by a watchpoint, then resumed each time: every register access at the same board time
// with the same PC and value as in the run without stops.
TEST(CpuDeterminism, DebuggerStopsLeaveTheTraceOfTheFreeRun) {
  auto run_once = [](bool debugged) {
    Rig f;
    std::vector<std::string> lines;
    f.cpu.on_io_access = [&](const IoAccess& a) {
      lines.push_back(format_time(a.time) + " " + std::to_string(a.pc) + " " + std::to_string(a.value));
    };
    // loop: str r0,[r1,#4]; add r0,r0,#1; str r0,[r2]; b loop  (r1 = device, r2 = RAM)
    f.load({0xe5810004, 0xe2800001, 0xe5820000, 0xeafffffb});
    f.poke(0x18, 0xe25ef004);  // subs pc,lr,#4
    f.cpu.set_reg(UC_ARM_REG_R1, kDevice);
    f.cpu.set_reg(UC_ARM_REG_R2, kData);
    f.cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc);
    f.pulse_irq(3 * kPicosPerMicro, 7 * kPicosPerMicro, kPicosPerMicro);
    constexpr Picos kEnd = 200 * kPicosPerMicro;
    if (debugged) {
      f.cpu.add_breakpoint(kCode + 4);
      for (int stop = 0; stop < 40; ++stop) EXPECT_EQ(f.cpu.run(kEnd), StopReason::Debug);
      f.cpu.remove_breakpoint(kCode + 4);
      f.cpu.set_single_step(true);
      for (int step = 0; step < 60; ++step) EXPECT_EQ(f.cpu.run(kEnd), StopReason::Debug);
      f.cpu.set_single_step(false);
      f.cpu.add_breakpoint(0x18);
      for (int stop = 0; stop < 5; ++stop) EXPECT_EQ(f.cpu.run(kEnd), StopReason::Debug);
      f.cpu.remove_breakpoint(0x18);
      f.cpu.add_watchpoint(kData, 4, WatchKind::Write);
      for (int stop = 0; stop < 20; ++stop) EXPECT_EQ(f.cpu.run(kEnd), StopReason::Debug);
      f.cpu.remove_watchpoint(kData, 4, WatchKind::Write);
    }
    EXPECT_EQ(f.cpu.run(kEnd), StopReason::TimeLimit);
    return lines;
  };
  const auto free_run = run_once(false);
  EXPECT_GT(free_run.size(), 1000u);
  EXPECT_EQ(run_once(true), free_run);
}

// The same run stopped at instruction counts (every count, or every third or seventh: within
// blocks, at their ends, just before and after interrupt entries), then resumed each time: each
// stop at its count, and every register access at the same board time with the same PC and value
// as in the run without stops. In the loop without register accesses the interrupts' events fall
// due within blocks, where the free run meets them only at the block's end.
TEST(CpuDeterminism, InstructionLimitStopsLeaveTheTraceOfTheFreeRun) {
  const struct {
    const char* loop;
    std::vector<std::uint32_t> program;
  } cases[] = {
      // loop: str r0,[r1,#4]; add r0,r0,#1; str r0,[r2]; b loop
      {"with register and memory stores", {0xe5810004, 0xe2800001, 0xe5820000, 0xeafffffb}},
      // loop: add r0,r0,#1; add r3,r3,#1 (five times); b loop
      {"of arithmetic alone", {0xe2800001, 0xe2833001, 0xe2833001, 0xe2833001, 0xe2833001, 0xe2833001, 0xeafffff8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loop);
    auto run_once = [&c](std::uint64_t every) {
      Rig f;
      std::vector<std::string> lines;
      f.cpu.on_io_access = [&](const IoAccess& a) {
        lines.push_back(format_time(a.time) + " " + std::to_string(a.pc) + " " + std::to_string(a.value));
      };
      f.load(c.program);
      f.poke(0x18, 0xe5810008);  // str r0,[r1,#8]: each interrupt entry in the trace
      f.poke(0x1C, 0xe25ef004);  // subs pc,lr,#4
      f.cpu.set_reg(UC_ARM_REG_R1, kDevice);
      f.cpu.set_reg(UC_ARM_REG_R2, kData);
      f.cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc);
      f.pulse_irq(3 * kPicosPerMicro, 7 * kPicosPerMicro, kPicosPerMicro);
      constexpr Picos kEnd = 200 * kPicosPerMicro;
      for (std::uint64_t limit = every; every != 0 && limit < 3000; limit += every) {
        EXPECT_EQ(f.cpu.run(kEnd, std::nullopt, limit), StopReason::TimeLimit);
        EXPECT_EQ(f.cpu.instructions(), limit) << "the run stops at its limit";
      }
      EXPECT_EQ(f.cpu.run(kEnd), StopReason::TimeLimit);
      lines.push_back(std::to_string(f.cpu.instructions()) + " instructions, r0 " + std::to_string(f.r(0)));
      return lines;
    };
    const auto free_run = run_once(0);
    EXPECT_GT(free_run.size(), 100u);
    for (const std::uint64_t every : {1, 3, 7}) EXPECT_EQ(run_once(every), free_run) << "stops every " << every;
  }
}

}  // namespace
}  // namespace vboard
