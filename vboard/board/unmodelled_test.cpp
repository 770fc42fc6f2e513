// --unmodelled warn: the blocks the board does not model read 0, ignore writes and are reported
// once each; without it an access to them is a board error.
#include <gtest/gtest.h>

#include <cstring>

#include "board/board.hpp"

namespace vboard {
namespace {

// ldr r1,=0x4F000004 (camera interface); ldr r0,[r1]; str r0,[r1]; ldr r0,[r1];
// ldr r2,=0x59000000 (SPI); strb r0,[r2]; ldrb r3,[r2]; b .
constexpr std::uint32_t kProgram[] = {0xe59f1018, 0xe5910000, 0xe5810000, 0xe5910000, 0xe59f200c,
                                      0xe5c20000, 0xe5d23000, 0xeafffffe, 0x4F000004, 0x59000000};

BoardConfig config_with_program(bool warn) {
  BoardConfig config;
  config.image.resize(sizeof kProgram);
  std::memcpy(config.image.data(), kProgram, sizeof kProgram);
  config.unmodelled_warn = warn;
  return config;
}

TEST(UnmodelledBlocks, WarnReadsZeroIgnoresWritesAndReportsEachBlockOnce) {
  Board board(config_with_program(true));
  board.run_until(kPicosPerMilli);
  ASSERT_FALSE(board.diagnostics().stopped()) << board.diagnostics().error();
  const auto& mistakes = board.diagnostics().not_modelled();
  ASSERT_EQ(mistakes.size(), 2u);
  EXPECT_EQ(mistakes[0].rfind("CAMERA: 4-byte read at +0x4: not modelled", 0), 0u) << mistakes[0];
  EXPECT_EQ(mistakes[1].rfind("SPI: 1-byte write at +0x0: not modelled", 0), 0u) << mistakes[1];
}

TEST(UnmodelledBlocks, ErrorIsABoardErrorNamingTheBlock) {
  Board board(config_with_program(false));
  EXPECT_EQ(board.run_until(kPicosPerMilli), BoardStop::BoardError);
  EXPECT_NE(board.diagnostics().error().find("camera interface, not modelled"), std::string::npos)
      << board.diagnostics().error();
}

// ldr r1,=BASE; ldr r0,[r1]; b .
BoardConfig config_reading(std::uint32_t base, bool warn) {
  const std::uint32_t program[] = {0xe59f1004, 0xe5910000, 0xeafffffe, base};
  BoardConfig config;
  config.image.resize(sizeof program);
  std::memcpy(config.image.data(), program, sizeof program);
  config.unmodelled_warn = warn;
  return config;
}

// Every block the table gives no model, SPI included: a stand-in under warn, a board error naming
// the block otherwise.
TEST(UnmodelledBlocks, EveryBlockWithoutAModelIsAStandInOrABoardError) {
  for (const BoardBlock& block : board_blocks()) {
    if (block.modelled()) continue;
    Board warned(config_reading(block.base, true));
    warned.run_until(kPicosPerMilli);
    EXPECT_FALSE(warned.diagnostics().stopped()) << block.name << ": " << warned.diagnostics().error();
    const auto& reports = warned.diagnostics().not_modelled();
    ASSERT_EQ(reports.size(), 1u) << block.name;
    EXPECT_EQ(reports[0].rfind(std::string(block.name) + ": 4-byte read at +0x0: not modelled", 0), 0u) << reports[0];

    Board strict(config_reading(block.base, false));
    EXPECT_EQ(strict.run_until(kPicosPerMilli), BoardStop::BoardError) << block.name;
    EXPECT_NE(strict.diagnostics().error().find(std::string(block.description) + ", not modelled"), std::string::npos)
        << strict.diagnostics().error();
  }
}

}  // namespace
}  // namespace vboard
