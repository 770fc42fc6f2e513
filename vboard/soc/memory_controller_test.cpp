/*
 * Drives the memory controller through its register interface and checks reset values, the
 * pin-controlled boot width, the conditions for usable SDRAM, self-refresh and rejected accesses.
 * The fixture counts callback runs, so the tests check both the state and how often a change was
 * announced. Several tests replay one start-up table and then vary a single register or reset the
 * block.
 */
#include "soc/memory_controller.hpp"

#include <gtest/gtest.h>

#include "sim/scheduler.hpp"

namespace vboard {
namespace {

using MC = MemoryController;

// The values a start-up writes to BWSCON..MRSRB7 to bring up 32-bit SDRAM on bank 6.
constexpr std::uint32_t kSdramSetup[13] = {
    0x22121110, 0x00007FF4, 0x00002E50, 0x00002E50, 0x00002E50, 0x00002E50, 0x00002E50,
    0x00018005, 0x00018005, 0x009604F4, 0x00000032, 0x00000030, 0x00000030,
};
constexpr std::uint32_t kSelfRefresh = 1u << 22;

class MemoryControllerTest : public testing::Test {
 protected:
  MemoryControllerTest() {
    // The controller's own constructor runs before this callback is set, so its initial reset is
    // not counted.
    mc.on_sdram_state_change = [this] { ++state_changes; };
  }
  void program_sdram() {
    // Entry i goes to offset 4 * i, so entry 7 lands on BANKCON6 (0x1C) and entry 9 on REFRESH
    // (0x24). SDRAM becomes ready at entry 9, which is the single state change the start-up test
    // expects.
    for (std::uint32_t i = 0; i < 13; ++i) mc.write(4 * i, 4, kSdramSetup[i]);
  }

  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  MemoryController mc{diagnostics};
  int state_changes = 0;
};

TEST_F(MemoryControllerTest, ResetValuesAreTheChips) {
  const struct {
    std::uint32_t offset, value;
  } expected[] = {
      {MC::BWSCON, 0},         {MC::BANKCON0, 0x700},   {MC::BANKCON5, 0x700}, {MC::BANKCON6, 0x18008},
      {MC::BANKCON7, 0x18008}, {MC::REFRESH, 0xAC0000}, {MC::BANKSIZE, 0},
  };
  for (const auto& e : expected) EXPECT_EQ(mc.read(e.offset, 4), e.value) << "register at +0x" << std::hex << e.offset;
  EXPECT_FALSE(mc.sdram_ready()) << "SDRAM usable straight after reset, before any programming";
}

TEST_F(MemoryControllerTest, BootWidthFollowsTheOmPinsWhateverIsWritten) {
  for (unsigned om : {0u, 1u, 2u}) {
    mc.set_boot_width(om);
    mc.write(MC::BWSCON, 4, 0x22121110);
    EXPECT_EQ(mc.read(MC::BWSCON, 4), 0x22121110u | (om << 1)) << "OM code " << om;
    // 0x6 sets just the two pin-controlled bits, so whatever reads back there comes from the OM
    // code: code 1 gives 0x2.
    mc.write(MC::BWSCON, 4, 0x6);
    EXPECT_EQ(mc.read(MC::BWSCON, 4), om << 1) << "BWSCON bits 2:1 took a written value, OM code " << om;
    mc.reset();
    EXPECT_EQ(mc.read(MC::BWSCON, 4), om << 1) << "reset lost the OM strapping " << om;
  }
  EXPECT_TRUE(diagnostics.mistakes().empty());
  mc.set_boot_width(3);
  EXPECT_TRUE(diagnostics.stopped());
  EXPECT_NE(diagnostics.error().find("OM code 3"), std::string::npos) << diagnostics.error();
}

TEST_F(MemoryControllerTest, StartUpTableMakesSdramReadyAndReadsBack) {
  program_sdram();
  EXPECT_TRUE(mc.sdram_ready());
  EXPECT_EQ(state_changes, 1);
  for (std::uint32_t i = 0; i < 13; ++i) EXPECT_EQ(mc.read(4 * i, 4), kSdramSetup[i]) << "register " << i;
  mc.reset();
  EXPECT_FALSE(mc.sdram_ready()) << "SDRAM still usable after a reset of the memory controller";
  EXPECT_EQ(state_changes, 2);
}

TEST_F(MemoryControllerTest, SdramNeedsBothBank6TypeAndRefreshProgrammed) {
  // 0x1604F4 differs from 0x9604F4 in bit 23 alone, which turns refresh off. The last case writes
  // the reset values themselves: being written is what counts, not being different.
  const struct {
    const char* what;
    std::uint32_t bankcon6;  // 0: not written
    std::uint32_t refresh;   // 0: not written
    bool ready;
  } cases[] = {
      {"only BANKCON6 written", 0x18005, 0, false}, {"only REFRESH written", 0, 0x9604F4, false},
      {"bank 6 as ROM", 0x00700, 0x9604F4, false},  {"refresh off", 0x18005, 0x1604F4, false},
      {"both programmed", 0x18005, 0x9604F4, true}, {"reset values written back", 0x18008, 0xAC0000, true},
  };
  for (const auto& c : cases) {
    mc.reset();
    if (c.bankcon6) mc.write(MC::BANKCON6, 4, c.bankcon6);
    if (c.refresh) mc.write(MC::REFRESH, 4, c.refresh);
    EXPECT_EQ(mc.sdram_ready(), c.ready) << c.what;
  }
}

TEST_F(MemoryControllerTest, SelfRefreshAroundIdleRestoresRefresh) {
  program_sdram();
  state_changes = 0;
  const std::uint32_t saved = mc.read(MC::REFRESH, 4);
  // 0x9604F4 becomes 0xD604F4. Bit 23 stays set, so SDRAM remains ready and the one callback comes
  // from self-refresh alone.
  mc.write(MC::REFRESH, 4, saved | kSelfRefresh);
  EXPECT_TRUE(mc.sdram_self_refresh());
  EXPECT_EQ(state_changes, 1);
  mc.write(MC::REFRESH, 4, saved);
  EXPECT_FALSE(mc.sdram_self_refresh());
  EXPECT_EQ(state_changes, 2);
  EXPECT_EQ(mc.read(MC::REFRESH, 4), saved);
  EXPECT_TRUE(mc.sdram_ready());
}

TEST_F(MemoryControllerTest, BadAccessesAreReportedAndHaveNoEffect) {
  EXPECT_EQ(mc.read(0x34, 4), 0u);
  mc.write(MC::BANKCON1, 2, 0x1234);
  EXPECT_EQ(mc.read(MC::BANKCON1, 1), 0u);
  EXPECT_EQ(mc.read(MC::BANKCON1, 4), 0x700u) << "a half-word write changed BANKCON1";
  // One mistake for each bad access: the read past the last register at 0x30, the half-word write
  // and the byte read.
  ASSERT_EQ(diagnostics.mistakes().size(), 3u);
  EXPECT_NE(diagnostics.mistakes()[0].find("unknown offset +0x34"), std::string::npos) << diagnostics.mistakes()[0];
  EXPECT_NE(diagnostics.mistakes()[1].find("BANKCON1 (+0x08): 2-byte access"), std::string::npos)
      << diagnostics.mistakes()[1];
}

}  // namespace
}  // namespace vboard
