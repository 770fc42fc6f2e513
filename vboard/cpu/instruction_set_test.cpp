// The host-side decoding of the CPU layer: condition checks and the instructions that write state
// it holds. (Which instructions the ARM920T lacks is the engine's model: third_party/unicorn.)
#include "cpu/instruction_set.hpp"

#include <gtest/gtest.h>

namespace vboard {
namespace {

TEST(InstructionSet, ConditionFieldFollowsTheFlags) {
  // The CPSR keeps these flags in its top four bits, the same place where an instruction word
  // keeps its condition.
  constexpr std::uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;
  struct Case {
    std::uint32_t condition, flags;
    bool passes;
  };
  // Conditions that join two flags have the rows that are easiest to get wrong. 0x8 needs C set
  // and Z clear, so C passes and C with Z fails; 0xC needs Z clear and N equal to V, so N with V
  // passes and Z alone fails. Condition 0xF has no row here.
  const Case cases[] = {
      {0x0, Z, true},     {0x0, 0, false}, {0x1, 0, true},     {0x2, C, true},  {0x3, C, false},     {0x4, N, true},
      {0x5, N, false},    {0x6, V, true},  {0x7, V, false},    {0x8, C, true},  {0x8, C | Z, false}, {0x9, Z, true},
      {0xA, N | V, true}, {0xB, N, true},  {0xC, N | V, true}, {0xC, Z, false}, {0xD, Z, true},      {0xE, 0, true},
  };
  // The shift puts the condition in bits 31 to 28 and leaves the rest of the word zero, so the
  // result rests on that field and the flags alone.
  for (const Case& c : cases)
    EXPECT_EQ(condition_passes(c.condition << 28, c.flags), c.passes) << "condition " << c.condition;
}

// Both predicates run on every row, so a word that one of them must find also checks that the
// other does not claim it.
TEST(InstructionSet, WritersOfHeldCoreStateAreFound) {
  struct Case {
    const char* assembly;
    std::uint32_t word;
    // The header lets may_write_cpsr_control err towards yes, but a false here is exact: a looser
    // decoder fails these rows.
    bool cpsr_control, mmu_register;
  };
  // Near neighbours differ in one field. MSR carries its field mask in bits 19 to 16: 0xe121f000
  // has mask 1 (control) and counts, 0xe128f000 has mask 8 (flags) and does not. Bit 20 parts SUBS
  // from SUB and MRC from MCR, bit 22 parts LDM with ^ from LDM without, and bit 4 parts MCR from
  // CDP.
  const Case cases[] = {
      {"msr cpsr_c,#0xd3", 0xe321f0d3, true, false},
      {"msr cpsr_c,r0", 0xe121f000, true, false},
      {"msr cpsr_fc,r0", 0xe129f000, true, false},
      {"msr cpsr_f,r0 (flags only)", 0xe128f000, false, false},
      {"msr cpsr_f,#0xf0000000 (flags only)", 0xe328f20f, false, false},
      {"msr spsr_cxsf,r0", 0xe16ff000, false, false},
      {"mrs r0,cpsr", 0xe10f0000, false, false},
      {"subs pc,lr,#4", 0xe25ef004, true, false},
      {"movs pc,lr", 0xe1b0f00e, true, false},
      {"ldmfd sp!,{r0-r3,pc}^", 0xe8fd800f, true, false},
      {"ldmfd sp!,{r0-r3,pc}", 0xe8bd800f, false, false},
      {"stmfd sp,{r0-r3,pc}^ (user bank store)", 0xe94d800f, false, false},
      {"mov pc,lr", 0xe1a0f00e, false, false},
      {"bx lr", 0xe12fff1e, false, false},
      {"sub pc,lr,#4", 0xe24ef004, false, false},
      {"mcr p15,0,r0,c1,c0,0", 0xee010f10, false, true},
      {"mcr p15,0,r0,c2,c0,0", 0xee020f10, false, true},
      {"mcr p15,0,r0,c3,c0,0", 0xee030f10, false, true},
      {"mrc p15,0,r0,c1,c0,0", 0xee110f10, false, false},
      {"mcr p15,0,r0,c7,c0,4 (wait for interrupt)", 0xee070f90, false, false},
      {"mcr p15,0,r0,c8,c7,0", 0xee080f17, false, false},
      {"mcr p14,0,r0,c1,c0,0", 0xee010e10, false, false},
      {"cdp p15,0,c1,c0,c0,0", 0xee010f00, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_write_cpsr_control(c.word), c.cpsr_control) << c.assembly;
    EXPECT_EQ(writes_mmu_register(c.word), c.mmu_register) << c.assembly;
  }
}

// This is narrower than may_write_cpsr_control: the MSR that switches mode is a yes there and a no
// here, since it does not write the PC. The CMP row has S set and 15 in its destination field, yet
// it returns from nothing.
TEST(InstructionSet, ExceptionReturnsAreFound) {
  const struct {
    const char* assembly;
    std::uint32_t word;
    bool is_return;
  } cases[] = {
      {"subs pc,lr,#4", 0xe25ef004, true},
      {"movs pc,lr", 0xe1b0f00e, true},
      {"ldmfd sp!,{r0-r3,pc}^", 0xe8fd800f, true},
      {"ldmia sp,{r0-pc}^", 0xe8dd7fff | 0x8000, true},
      {"ldmfd sp!,{r0-r3,pc} (no ^)", 0xe8bd800f, false},
      {"msr cpsr_c,#0xd3 (a mode switch)", 0xe321f0d3, false},
      {"sub pc,lr,#4 (no S)", 0xe24ef004, false},
      {"cmp pc,r0 (writes no register)", 0xe15f0000 | 0xF000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_exception_return(c.word), c.is_return) << c.assembly;
}

// What a skipped polling pass may hold: only instructions whose whole effect is on core registers
// and flags, which the pass after the skip rewrites the same way.
TEST(InstructionSet, InstructionsThatChangeOnlyRegistersAreTold) {
  // ADD with a register shift (0xe0810312) and UMULL (0xe0810392) differ only in bit 7, and LDRH
  // and STRH are told apart by bit 20.
  const struct {
    const char* assembly;
    std::uint32_t word;
    // LoopSkipper skips passes of a followed loop only if each of its instructions gets true. A
    // wrong true would lose a store's effect, while a wrong false only costs speed.
    bool only_registers;
  } cases[] = {
      {"ldr r1,[r0,#4]", 0xe5901004, true},
      {"ldrb r2,[r3,#32]", 0xe5d32020, true},
      {"ldrh r1,[r0,#8]", 0xe1d010b8, true},
      {"ldrsb r1,[r0]", 0xe1d010d0, true},
      {"ldr r1,[r0,r2,lsl #2]", 0xe7901102, true},
      {"ldmia r0,{r1-r3}", 0xe890000e, true},
      {"ldmfd sp!,{r4,pc}", 0xe8bd8010, true},
      {"tst r1,#2", 0xe3110002, true},
      {"and r2,r2,#0x3f00", 0xe2022c3f, true},
      {"cmp r2,r1", 0xe1520001, true},
      {"add r0,r1,r2,lsl r3", 0xe0810312, true},
      {"mul r0,r1,r2", 0xe0000291, true},
      {"umull r0,r1,r2,r3", 0xe0810392, true},
      {"mrs r3,cpsr", 0xe10f3000, true},
      {"b .", 0xeafffffe, true},
      {"bl .+8", 0xeb000000, true},
      {"bx lr", 0xe12fff1e, true},
      {"str r1,[r3]", 0xe5831000, false},
      {"strb r1,[r3,#32]", 0xe5c31020, false},
      {"strh r1,[r0]", 0xe1c010b0, false},
      {"stmfd sp!,{r4,lr}", 0xe92d4010, false},
      {"swp r0,r1,[r2]", 0xe1020091, false},
      {"ldm sp,{r0-r3}^ (User bank)", 0xe8dd000f, false},
      {"msr cpsr_c,r2", 0xe121f002, false},
      {"msr cpsr_f,#0xf0000000", 0xe328f20f, false},
      {"movs pc,lr", 0xe1b0f00e, false},
      {"mcr p15,0,r0,c1,c0,0", 0xee010f10, false},
      {"mrc p15,0,r0,c1,c0,0", 0xee110f10, false},
      {"cdple p14 (the SDRAM fill pattern)", 0xdeadbeef, false},
      {"swi 0", 0xef000000, false},
      {"udf", 0xe7f000f0, false},
      {"condition 1111", 0xf5901004, false},
  };
  for (const auto& c : cases) EXPECT_EQ(changes_only_registers(c.word), c.only_registers) << c.assembly;
}

}  // namespace
}  // namespace vboard
