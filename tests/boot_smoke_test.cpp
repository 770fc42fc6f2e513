// The real firmware boots to "the end" in every boot case the board supports.
#include <gtest/gtest.h>

#include "harness/harness.hpp"

namespace vboard {
namespace {

struct BootCase {
  const char* name;
  BootMode boot;
  bool sdram_boot_from_nor;
};

class BootSmoke : public ::testing::TestWithParam<BootCase> {};

TEST_P(BootSmoke, ReachesTheEndWithTheBannerAndNoBoardError) {
  BoardConfig config = firmware_config(GetParam().boot);
  config.sdram_boot_from_nor = GetParam().sdram_boot_from_nor;
  Harness board = firmware_board(std::move(config));
  ASSERT_TRUE(board.run_until_console("the end \r\n", 2 * kPicosPerSecond));
  EXPECT_NE(board.console().find(" |CPU ID is 0x32440001"), std::string::npos) << board.console();
  EXPECT_EQ(board.error(), "");
  EXPECT_EQ(board.read32(board.symbol("FCLK")), 400'000'000u);
}

INSTANTIATE_TEST_SUITE_P(EveryBootCase, BootSmoke,
                         ::testing::Values(BootCase{"Nor", BootMode::Nor, false},
                                           BootCase{"SdramOnNandStrapping", BootMode::Sdram, false},
                                           BootCase{"SdramOnNorStrapping", BootMode::Sdram, true},
                                           BootCase{"Nand", BootMode::Nand, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboard
