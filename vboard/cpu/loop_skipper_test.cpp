// Loops skipped in closed form: idle loops and runs of instructions whose condition fails (the
// polling loops have their equivalence table in poll_skip_test.cpp).
#include "cpu/cpu_test_rig.hpp"

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vboard {
namespace {

using namespace cpu_test_rig;

// The board's idle-loop check translates the loop's virtual address through the MMU the guest
// has just switched on.
TEST_F(CpuTest, IdleLoopAtAVirtualAddressIsFoundOnceTheGuestEnablesTheMmu) {
  load({
      0xe3a01901,  // mov r1,#0x4000         translation table
      0xee021f10,  // mcr p15,0,r1,c2,c0,0
      0xe3a01001,  // mov r1,#1              domain 0: client
      0xee031f10,  // mcr p15,0,r1,c3,c0,0
      0xee110f10,  // mrc p15,0,r0,c1,c0,0
      0xe3800001,  // orr r0,r0,#1           M
      0xee010f10,  // mcr p15,0,r0,c1,c0,0
      0xe3a05103,  // mov r5,#0xC0000000
      0xe2855a01,  // add r5,r5,#0x1000
      0xe2855030,  // add r5,r5,#0x30
      0xe12fff15,  // bx r5
  });
  poke(kCode + 0x30, kIdle);
  for (std::uint32_t s = 0; s < 4096; ++s) poke(kTable + 4 * s, (s << 20) | 0xC12);
  poke(kTable + 4 * 0xC00, 0x00000000 | 0xC12);  // 0xC0000000 -> boot RAM
  std::uint32_t pa = 0;
  EXPECT_TRUE(cpu.virtual_to_physical(0xC0001030, pa));  // MMU off: flat
  EXPECT_EQ(pa, 0xC0001030u);
  EXPECT_EQ(cpu.run(kPicosPerSecond), StopReason::TimeLimit) << diag.error();
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0xC0001030u);
  EXPECT_LT(cpu.instructions(), 100u) << "idle time was executed instead of skipped";
}

TEST_F(CpuTest, BranchToItselfJumpsBoardTimeToTheNextEvent) {
  load({kIdle});
  bool fired = false;
  scheduler.at(5 * kPicosPerSecond, [&] { fired = true; });
  EXPECT_EQ(cpu.run(6 * kPicosPerSecond), StopReason::TimeLimit);
  EXPECT_TRUE(fired);
  EXPECT_EQ(cpu.now(), 6 * kPicosPerSecond);
  EXPECT_LT(cpu.instructions(), 10u) << "idle time was executed instead of skipped";
}

// ---------------------------------------------------------------------------------------------
// Instructions whose condition fails

// Memory nobody wrote holds the board's fill pattern 0xDEADBEEF: cdple p14,10,c11,c13,c15,7, for a
// coprocessor the ARM920T does not have. While LE fails it is not executed (one cycle, nothing
// else); when LE passes it is undefined. The engine translates each one as a block of its own.
constexpr std::uint32_t kFill = 0xDEADBEEF;
constexpr std::uint32_t kFlagZ = 1u << 30;  // LE passes

struct SlideCase {
  const char* name;
  std::uint32_t cpsr;
  std::optional<Picos> irq_at;  // the IRQ line rises then
  std::optional<std::uint32_t> breakpoint;
  std::optional<std::uint32_t> stop_address;
  StopReason reason;
  std::uint32_t pc;  // where the run ends
  std::uint64_t instructions;
  std::uint32_t mode;
  std::uint32_t lr;  // of that mode, when entered
};

const SlideCase kSlideCases[] = {
    {"RunsToTheEndOfMemory", kCpsrReset, {}, {}, {}, StopReason::BoardError, kSdram + 0x100000, 0x40000, kModeSvc, 0},
    {"TakesAnIrqBeforeTheInstructionDueThen",
     kModeSvc,
     1 * kPicosPerMilli,
     {},
     {},
     StopReason::TimeLimit,
     0x18,
     100'000,
     kModeIrq,
     kSdram + 4 * 100'000 + 4},
    {"StopsAtABreakpoint", kCpsrReset, {}, kSdram + 0x800, {}, StopReason::Debug, kSdram + 0x800, 0x200, kModeSvc, 0},
    {"StopsAtTheStopAddress",
     kCpsrReset,
     {},
     {},
     kSdram + 0x1000,
     StopReason::ReachedAddress,
     kSdram + 0x1000,
     0x400,
     kModeSvc,
     0},
    {"IsUndefinedWhenTheConditionPasses",
     kCpsrReset | kFlagZ,
     {},
     {},
     {},
     StopReason::TimeLimit,
     0x04,
     1,
     kModeUndefined,
     kSdram + 4},
};

void PrintTo(const SlideCase& c, std::ostream* out) { *out << c.name; }

class FillPatternSlide : public ::testing::TestWithParam<SlideCase>, public Rig {};

TEST_P(FillPatternSlide, RunsAsTheArm920tWould) {
  const SlideCase& c = GetParam();
  for (std::size_t at = 0; at < sdram.size(); at += 4) std::memcpy(&sdram[at], &kFill, 4);
  cpu.reset(kSdram);
  cpu.set_reg(UC_ARM_REG_CPSR, c.cpsr);
  if (c.irq_at) scheduler.at(*c.irq_at, [this] { cpu.set_interrupt_lines(true, false); });
  if (c.breakpoint) cpu.add_breakpoint(*c.breakpoint);
  EXPECT_EQ(cpu.run(5 * kPicosPerMilli, c.stop_address), c.reason) << diag.error();
  EXPECT_EQ(cpu.pc(), c.pc);
  EXPECT_EQ(cpu.instructions(), c.instructions);
  EXPECT_EQ(mode(), c.mode);
  if (c.lr != 0) EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), c.lr);
  if (c.reason == StopReason::BoardError)
    EXPECT_NE(diag.error().find("jump into nowhere: instruction fetch at 0x30100000"), std::string::npos)
        << diag.error();
}

INSTANTIATE_TEST_SUITE_P(CpuTest, FillPatternSlide, ::testing::ValuesIn(kSlideCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 16 MB of it, four million one-instruction blocks, filled the engine's 1 GB code buffer, and
// the engine crashed (SIGSEGV) where it chains translated blocks.
TEST(FillPatternSlide, ThroughSixteenMegabytesEndsWhereMemoryEnds) {
  constexpr std::uint32_t kSize = 16u << 20;
  Scheduler scheduler;
  Diagnostics diag(scheduler);
  Cpu cpu(scheduler, diag);
  std::vector<std::uint8_t> ram(kSize);
  for (std::size_t at = 0; at < ram.size(); at += 4) std::memcpy(&ram[at], &kFill, 4);
  cpu.map_unassigned(0, kSdram, "");
  cpu.map_ram(kSdram, kSize, ram.data(), RamAccess::Full, "SDRAM");
  cpu.map_unassigned(kSdram + kSize, 0x100000000ull - (kSdram + kSize), "");
  cpu.set_core_clock([](bool) { return kCoreHz; });
  cpu.reset(kSdram);
  EXPECT_EQ(cpu.run(kPicosPerSecond), StopReason::BoardError);
  EXPECT_NE(diag.error().find("jump into nowhere: instruction fetch at 0x31000000"), std::string::npos) << diag.error();
  EXPECT_EQ(cpu.instructions(), kSize / 4);
  EXPECT_EQ(cpu.now(), kSize / 4 * (kPicosPerSecond / kCoreHz));
}

}  // namespace
}  // namespace vboard
