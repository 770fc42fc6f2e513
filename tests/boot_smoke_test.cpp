// The real firmware boots to "the end" in every boot case the board supports.
#include <gtest/gtest.h>

#include "board/image.hpp"
#include "harness/harness.hpp"

namespace vboard {
namespace {

struct BootCase {
  const char* name;
  BootMode boot;
  // Copied into the config in all four cases, but only the two Sdram cases differ in it; Nor and
  // Nand leave it false.
  bool sdram_boot_from_nor;
};

class BootSmoke : public ::testing::TestWithParam<BootCase> {};

TEST_P(BootSmoke, ReachesTheEndWithTheBannerAndNoBoardError) {
  BoardConfig config = firmware_config(GetParam().boot);
  config.sdram_boot_from_nor = GetParam().sdram_boot_from_nor;
  Harness board = firmware_board(std::move(config));
  // Asserted rather than expected, because the checks below read results that exist only once the
  // boot has got this far. The limit is two seconds of board time.
  ASSERT_TRUE(board.run_until_console("the end \r\n", 2 * kPicosPerSecond));
  EXPECT_NE(board.console().find(" |CPU ID is 0x32440001"), std::string::npos) << board.console();
  EXPECT_EQ(board.error(), "");
  // The symbol gives the address of the firmware's own variable, so this checks the clock rate the
  // firmware computed: 400 MHz.
  EXPECT_EQ(board.read32(board.symbol("FCLK")), 400'000'000u);
}

INSTANTIATE_TEST_SUITE_P(EveryBootCase, BootSmoke,
                         ::testing::Values(BootCase{"Nor", BootMode::Nor, false},
                                           BootCase{"SdramOnNandStrapping", BootMode::Sdram, false},
                                           BootCase{"SdramOnNorStrapping", BootMode::Sdram, true},
                                           BootCase{"Nand", BootMode::Nand, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BootImage, ElfLoadSegmentsGiveTheLoadImageOfTheBin) {
  ImageFile elf, bin;
  std::string error;
  ASSERT_TRUE(read_image_file(FIRMWARE_ELF, elf, error)) << error;
  ASSERT_TRUE(read_image_file(FIRMWARE_BIN, bin, error)) << error;
  EXPECT_EQ(elf.load_address, 0x30000000u);
  EXPECT_EQ(elf.bytes, bin.bytes);
}

// Same image and options: the same console, pin timeline and register trace, to the picosecond.
TEST(BootDeterminism, TwoRunsAreIdentical) {
  auto run = [] {
    Harness board = firmware_board(firmware_config(BootMode::Nand));
    board.run_until_console("the end", kPicosPerSecond);
    // Started only after the boot, so the record holds the register accesses of the following 200
    // ms and not those of the boot itself.
    board.start_trace();  // the timer interrupts that blink the LEDs
    board.run_for(200 * kPicosPerMilli);
    std::string record = board.console();
    for (const TimelineEvent& e : board.timeline()) record += std::to_string(e.time) + e.what + "\n";
    for (const IoAccess& a : board.trace())
      record += std::to_string(a.time) + " " + std::to_string(a.pc) + " " + std::to_string(a.address) + " " +
                std::to_string(a.value) + "\n";
    return record;
  };
  const std::string first = run();
  // Two empty records would also compare equal, so the first must be shown to hold real events.
  EXPECT_NE(first.find("LEDs lit: none"), std::string::npos);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both long records.
  EXPECT_TRUE(first == run()) << "a second run differed";
}

}  // namespace
}  // namespace vboard
