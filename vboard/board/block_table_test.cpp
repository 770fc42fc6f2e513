// The board's table of blocks: every register slot of the chip has its row, the rows do not
// overlap, and the README lists the blocks as the table does.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "board/board.hpp"

namespace vboard {
namespace {

TEST(BlockTable, RowsAreInAddressOrderWithoutOverlapAndCoverEveryRegisterSlot) {
  const auto blocks = board_blocks();
  for (std::size_t i = 1; i < blocks.size(); ++i)
    EXPECT_GE(blocks[i].base, blocks[i - 1].base + blocks[i - 1].size)
        << blocks[i].name << " overlaps or precedes " << blocks[i - 1].name;
  for (std::uint32_t slot = 0x48000000; slot != 0x5C000000; slot += 0x01000000) {
    bool found = false;
    for (const BoardBlock& block : blocks) found |= block.base == slot;
    EXPECT_TRUE(found) << "no block at the register slot " << std::hex << slot;
  }
  for (const BoardBlock& block : blocks)
    if (block.modelled()) EXPECT_FALSE(block.map.empty()) << block.name << " is modelled without registers";
}

// The README, its line breaks as spaces.
std::string readme_text() {
  std::ifstream in(README_PATH);
  std::ostringstream text;
  text << in.rdbuf();
  std::string flat;
  for (char c : text.str()) {
    if (c == '\n') c = ' ';
    if (c == ' ' && !flat.empty() && flat.back() == ' ') continue;
    flat += c;
  }
  return flat;
}

TEST(BlockTable, ReadmeListsTheUnmodelledAndTheTracedBlocksAsTheTableDoes) {
  const std::string readme = readme_text();
  ASSERT_FALSE(readme.empty()) << README_PATH;
  EXPECT_NE(readme.find("stands in for the blocks the board does not model (" + unmodelled_block_list() + ")"),
            std::string::npos)
      << "the README's --unmodelled paragraph should list: " << unmodelled_block_list();
  std::string traced;
  for (const BoardBlock& block : board_blocks())
    if (block.modelled()) traced += (traced.empty() ? "`" : "`, `") + std::string(block.name);
  EXPECT_NE(readme.find("`--trace-blocks` keeps only the blocks named (" + traced + "`, in any case)"),
            std::string::npos)
      << "the README's --trace-blocks list should be: " << traced << "`";
}

}  // namespace
}  // namespace vboard
