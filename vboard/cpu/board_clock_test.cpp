// Counting instructions and board time.
#include "cpu/cpu_test_rig.hpp"

namespace vboard {
namespace {

using namespace cpu_test_rig;

// ---------------------------------------------------------------------------------------------
// Board time

TEST_F(CpuTest, EachInstructionIsOneCoreCycle) {
  // The immediate 0xffa is 250 rotated right by 30 bits, which is 1000. One mov and 1000 passes of
  // two instructions make 2001; the final branch is the stop address and is not counted.
  load({0xe3a00ffa, 0xe2500001, 0x1afffffd, kIdle});  // mov r0,#1000; 1: subs r0,r0,#1; bne 1b; b .
  ASSERT_EQ(cpu.run(kPicosPerSecond, kCode + 12), StopReason::ReachedAddress);
  EXPECT_EQ(cpu.instructions(), 1u + 2 * 1000);
  EXPECT_EQ(cpu.now(), cycles_to_picos(2001, kCoreHz));
}

TEST_F(CpuTest, ClockChangeAppliesFromTheInstructionWhereItHappens) {
  std::uint64_t hz = 100'000'000;
  cpu.set_core_clock([&](bool) { return hz; });
  load({0xe3a00ffa, 0xe2500001, 0x1afffffd, kIdle});
  cpu.run(cycles_to_picos(1001, 100'000'000));  // stops at a block boundary at or after 1001 instructions
  // The run can pass 1001 by part of a loop pass, so the split is read back: the remaining 2001 -
  // first instructions are charged 2500 ps each.
  const std::uint64_t first = cpu.instructions();
  const Picos at_change = cpu.now();
  hz = 400'000'000;
  cpu.clock_changed();
  ASSERT_EQ(cpu.run(kPicosPerSecond, kCode + 12), StopReason::ReachedAddress);
  EXPECT_EQ(cpu.now(), at_change + cycles_to_picos(2001 - first, 400'000'000));
}

TEST_F(CpuTest, BusModeFromControlRegisterSelectsTheCoreClock) {
  cpu.set_core_clock([](bool async) -> std::uint64_t { return async ? 400'000'000 : 100'000'000; });
  load({0xe3a00ffa, 0xe2500001, 0x1afffffd, kIdle});
  // A host write of CP15 does not refresh the clock itself; clock_changed() does, before the first
  // instruction, so all 2001 run at 400 MHz.
  cpu.set_cp15(1, 0, 0, cpu.cp15(1) | kControlBusModeMask);
  cpu.clock_changed();
  ASSERT_EQ(cpu.run(kPicosPerSecond, kCode + 12), StopReason::ReachedAddress);
  EXPECT_EQ(cpu.now(), cycles_to_picos(2001, 400'000'000));
}

TEST_F(CpuTest, StallAddsTimeWithoutInstructions) {
  load({kIdle});
  // Only the base time moves, hence 7 microseconds at a count of zero.
  cpu.stall(7 * kPicosPerMicro);
  EXPECT_EQ(cpu.now(), 7 * kPicosPerMicro);
  EXPECT_EQ(cpu.instructions(), 0u);
}

}  // namespace
}  // namespace vboard
