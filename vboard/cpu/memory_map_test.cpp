// The memory map: unassigned space, memory reached through the MMU, RAM access the board
// changes, and the budget of translated code.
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

TEST_F(CpuTest, UnassignedAccessIsABoardErrorNamingAddressSizeAndPc) {
  load(kIoProgram);
  EXPECT_EQ(cpu.run(kPicosPerMilli), StopReason::BoardError);
  EXPECT_NE(diag.error().find("unassigned read of 4 bytes at 0x5B000000"), std::string::npos) << diag.error();
  EXPECT_NE(diag.error().find("PC 0x00001014"), std::string::npos) << diag.error();
}

TEST_F(CpuTest, JumpIntoUnassignedSpaceIsABoardError) {
  load({0xe3a05206, 0xe12fff15});  // mov r5,#0x60000000; bx r5 (MMU off)
  EXPECT_EQ(cpu.run(kPicosPerMilli), StopReason::BoardError);
  EXPECT_NE(diag.error().find("jump into nowhere: instruction fetch at 0x60000000"), std::string::npos) << diag.error();
}

// A kernel runs at 0xC0000000, where the physical space has nothing: the MMU decides.
TEST_F(CpuTest, CodeRunsAtAnyVirtualAddressTheMmuMapsOntoMemory) {
  load({0xe3a05103, 0xe2855a01, 0xe2855010, 0xe12fff15});  // r5 = 0xC0001010; bx r5
  poke(kCode + 0x10, 0xe3a00005);                          // mov r0,#5
  poke(kCode + 0x14, kIdle);
  enable_mmu();
  poke(kTable + 4 * 0xC00, 0x00000000 | 0xC12);  // 0xC0000000 -> boot RAM
  cpu.run(kPicosPerMilli);
  EXPECT_FALSE(diag.stopped()) << diag.error();
  EXPECT_EQ(r(0), 5u);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0xC0001014u);
}

TEST_F(CpuTest, FetchThroughTheMmuFromOutsideMemoryIsABoardError) {
  struct Case {
    std::uint32_t section;
    const char* error;
  };
  for (const Case c :
       {Case{0x600, "jump into nowhere: instruction fetch at 0xC0000000 (physical 0x60000000)"},
        Case{0x480, "instruction fetch at 0xC0000000 (physical 0x48000000) from the registers of FAKE"}}) {
    SCOPED_TRACE(c.error);
    diag.clear();
    load({0xe3a05103, 0xe12fff15});  // mov r5,#0xC0000000; bx r5
    enable_mmu();
    poke(kTable + 4 * 0xC00, (c.section << 20) | 0xC12);
    cpu.set_cp15(8, 7, 0, 0);
    EXPECT_EQ(cpu.run(scheduler.now() + kPicosPerMilli), StopReason::BoardError);
    EXPECT_EQ(diag.error().rfind(c.error, 0), 0u) << diag.error();
    EXPECT_TRUE(device.writes.empty());
  }
}

// A user program's data at 0x30008000 lies, by its virtual address, in read-only memory: the
// physical address the MMU gives decides whether a store goes through.
TEST_F(CpuTest, DataThroughTheMmuIsCheckedAtItsPhysicalAddress) {
  struct Case {
    std::uint32_t section;  // where virtual 0x30000000 goes
    const char* error;      // nullptr: the store lands
  };
  for (const Case c :
       {Case{0x000, nullptr}, Case{0x300, "SDRAM write of 4 bytes at 0x30008000 (physical 0x30008000) (read-only)"}}) {
    SCOPED_TRACE(c.section);
    diag.clear();
    // mov r1,#0x30000000; add r1,r1,#0x8000; mov r0,#0x5A; str r0,[r1]; ldr r2,[r1]; b .
    load({0xe3a01203, 0xe2811902, 0xe3a0005a, 0xe5810000, 0xe5912000, kIdle});
    cpu.set_ram_access(kSdram, RamAccess::ReadExecute, "(read-only)");
    enable_mmu();
    poke(kTable + 4 * 0x300, (c.section << 20) | 0xC12);
    cpu.set_cp15(8, 7, 0, 0);
    cpu.run(scheduler.now() + kPicosPerMilli);
    if (c.error == nullptr) {
      EXPECT_FALSE(diag.stopped()) << diag.error();
      EXPECT_EQ(peek(kData), 0x5Au) << "the store should reach boot RAM at physical 0x8000";
      EXPECT_EQ(r(2), 0x5Au);
    } else {
      EXPECT_EQ(diag.error().rfind(c.error, 0), 0u) << diag.error();
      EXPECT_EQ(sdram[0x8000], 0u);
    }
  }
}

TEST_F(CpuTest, RefusedRamAccessIsABoardErrorWithTheReason) {
  load({0xe3a01203, 0xe5910000, kIdle});  // mov r1,#0x30000000; ldr r0,[r1]; b .
  cpu.set_ram_access(kSdram, RamAccess::None, "before the memory controller is programmed");
  EXPECT_EQ(cpu.run(kPicosPerMilli), StopReason::BoardError);
  EXPECT_NE(diag.error().find("SDRAM read of 4 bytes at 0x30000000 before the memory controller is programmed"),
            std::string::npos)
      << diag.error();
  EXPECT_NE(diag.error().find("PC 0x00001004"), std::string::npos) << diag.error();
}

TEST_F(CpuTest, RamAccessGrantedDuringARunAppliesBeforeTheNextAccess) {
  load({0xe3a01203, 0xe5910000, kIdle});
  sdram[0] = 0x42;
  cpu.set_ram_access(kSdram, RamAccess::None, "before the memory controller is programmed");
  scheduler.at(0, [&] { cpu.set_ram_access(kSdram, RamAccess::Full, ""); });
  cpu.run(kPicosPerMilli);
  EXPECT_FALSE(diag.stopped()) << diag.error();
  EXPECT_EQ(r(0), 0x42u);
}

TEST_F(CpuTest, FetchOnlyRamRunsCodeButRefusesData) {
  // b . at SDRAM start, reached from boot RAM; then a load from it.
  std::memcpy(sdram.data(), &kIdle, 4);
  load({0xe3a01203, 0xe5910000});  // mov r1,#0x30000000; ldr r0,[r1]
  cpu.set_ram_access(kSdram, RamAccess::FetchOnly, "while SDRAM is in self-refresh");
  EXPECT_EQ(cpu.run(kPicosPerMilli), StopReason::BoardError);
  EXPECT_NE(diag.error().find("read of 4 bytes at 0x30000000 while SDRAM is in self-refresh"), std::string::npos);
}

// Memory full of "b next" is one block per instruction too, each taken: translated code is
// discarded whenever it takes the code buffer's budget, and the run goes on as before, stop
// address included.
TEST_F(CpuTest, TranslatedCodeIsDiscardedWhenItsBudgetIsSpent) {
  constexpr std::uint32_t kStart = kSdram + 0xF0000;  // 64 KB before the end of SDRAM
  constexpr std::uint32_t kBranchToNext = 0xEAFFFFFF;
  for (std::size_t at = kStart - kSdram; at < sdram.size(); at += 4) std::memcpy(&sdram[at], &kBranchToNext, 4);
  cpu.set_code_buffer_limit(64 * 1024);
  cpu.reset(kStart);
  ASSERT_EQ(cpu.run(kPicosPerSecond, kStart + 0x8000), StopReason::ReachedAddress) << diag.error();
  EXPECT_EQ(cpu.instructions(), 0x2000u);
  EXPECT_GE(cpu.translations_discarded(), 8u);
  EXPECT_EQ(cpu.run(kPicosPerSecond), StopReason::BoardError);
  EXPECT_NE(diag.error().find("jump into nowhere: instruction fetch at 0x30100000"), std::string::npos) << diag.error();
  EXPECT_EQ(cpu.instructions(), 0x4000u);
  EXPECT_GE(cpu.translations_discarded(), 16u);
}

}  // namespace
}  // namespace vboard
