// The coprocessor shadow and its watchers.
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

// The layer holds the MMU's registers on the host side: a guest write must reach what it holds.
TEST_F(CpuTest, GuestWriteOfTheControlRegisterTakesEffectAtTheNextInstruction) {
  // mrc p15,0,r0,c1,c0,0; orr r0,r0,#0x2000 (V); mcr p15,0,r0,c1,c0,0; udf
  load({0xee110f10, 0xe3800a02, 0xee010f10, 0xe7f000f0});
  EXPECT_EQ(cpu.cp15(1) & kControlHighVectors, 0u);
  cpu.run(kPicosPerMilli);
  EXPECT_EQ(mode(), kModeUndefined);
  EXPECT_NE(diag.error().find("0xFFFF0004"), std::string::npos) << diag.error();
}

// ---------------------------------------------------------------------------------------------
// Coprocessor transfers

const std::vector<std::uint32_t> kCoprocessorProgram = {
    0xe3a00451,  // mov r0,#0x51000000
    0xee030f10,  // mcr p15,0,r0,c3,c0,0    domains written 0x51000000
    0xee131f10,  // mrc p15,0,r1,c3,c0,0    read back 0x51000000
    0xe3811001,  // orr r1,r1,#1
    0xee031f10,  // mcr p15,0,r1,c3,c0,0    written 0x51000001
    0xe3500000,  // cmp r0,#0
    0x0e032f10,  // mcreq p15,0,r2,c3,c0,0  condition fails: not executed
    0xee112f10,  // mrc p15,0,r2,c1,c0,0    control register
    kIdle,
};

std::string describe(const CoprocessorAccess& a) {
  char text[128];
  std::snprintf(text, sizeof text, "%s p%u,%u,c%u,c%u,%u 0x%08X at pc 0x%X, %s", a.is_write ? "mcr" : "mrc",
                a.coprocessor, a.opc1, a.crn, a.crm, a.opc2, a.value, a.pc, format_time(a.time).c_str());
  return text;
}

// Each transfer once, in order, with the value the instruction moved, its PC and the board time
// of its instruction; the same again when the translated code runs a second time.
TEST_F(CpuTest, CoprocessorTransfersAreRecordedAsTheyExecute) {
  std::vector<CoprocessorAccess> ops;
  cpu.watch_coprocessor([&](const CoprocessorAccess& a) { ops.push_back(a); });
  load(kCoprocessorProgram);
  const std::uint32_t control = cpu.cp15(1);
  for (int pass = 1; pass <= 2; ++pass) {
    ops.clear();
    cpu.reset(kCode);
    const Picos start = cpu.now();
    cpu.run(start + kPicosPerMilli);
    const struct {
      std::uint32_t pc;
      bool is_write;
      unsigned crn;
      std::uint32_t value;
    } kExpected[] = {{kCode + 4, true, 3, 0x51000000},
                     {kCode + 8, false, 3, 0x51000000},
                     {kCode + 16, true, 3, 0x51000001},
                     {kCode + 28, false, 1, control}};
    ASSERT_EQ(ops.size(), std::size(kExpected)) << "pass " << pass;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const auto& e = kExpected[i];
      EXPECT_TRUE(ops[i].pc == e.pc && ops[i].is_write == e.is_write && ops[i].coprocessor == 15 && ops[i].opc1 == 0 &&
                  ops[i].crn == e.crn && ops[i].crm == 0 && ops[i].opc2 == 0 && ops[i].value == e.value)
          << "pass " << pass << ", transfer " << i + 1 << ": " << describe(ops[i]);
      EXPECT_EQ(ops[i].time, start + cycles_to_picos((e.pc - kCode) / 4 + 1, kCoreHz)) << describe(ops[i]);
    }
  }
  EXPECT_EQ(cpu.cp15(3), 0x51000001u);
}

TEST_F(CpuTest, CoprocessorTransferTakenAsUndefinedIsNotRecorded) {
  std::vector<CoprocessorAccess> ops;
  cpu.watch_coprocessor([&](const CoprocessorAccess& a) { ops.push_back(a); });
  // mov r0,#0x10; msr cpsr_c,r0 (User mode); mrc p15,0,r1,c1,c0,0; b .
  load({0xe3a00010, 0xe121f000, 0xee111f10, kIdle});
  cpu.run(kPicosPerMilli);
  EXPECT_EQ(mode(), kModeUndefined) << "CP15 in User mode";
  EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), kCode + 12);
  EXPECT_TRUE(ops.empty()) << describe(ops.front());
}

}  // namespace
}  // namespace vboard
