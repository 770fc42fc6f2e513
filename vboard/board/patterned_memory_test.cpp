/*
 * Checks the memory's contents along each way of filling it: the shared pattern tile, the one-pass
 * fill and plain zero pages. The offsets sit at the ends of the range and on both sides of a tile
 * boundary, where a wrong mapping would show.
 */
#include "board/patterned_memory.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>

namespace vboard {
namespace {

std::uint32_t word_at(const PatternedMemory& m, std::size_t offset) {
  std::uint32_t word;
  std::memcpy(&word, m.data() + offset, 4);
  return word;
}

TEST(PatternedMemory, EveryWordHoldsThePatternUntilWrittenAndWritesStayWhereTheyAre) {
  PatternedMemory memory(3 * PatternedMemory::kTile, 0xDEADBEEF);
  for (std::size_t offset :
       {std::size_t{0}, PatternedMemory::kTile - 4, PatternedMemory::kTile, 3 * PatternedMemory::kTile - 4})
    EXPECT_EQ(word_at(memory, offset), 0xDEADBEEFu) << offset;
  const std::uint32_t written = 0x12345678;
  // The tiles share one file, so a mapping that was not private would show this word in the next
  // tile and at offset 8 there.
  std::memcpy(memory.data() + 8, &written, 4);  // the first tile's copy only
  EXPECT_EQ(word_at(memory, 8), written);
  EXPECT_EQ(word_at(memory, 4), 0xDEADBEEFu);
  EXPECT_EQ(word_at(memory, PatternedMemory::kTile + 8), 0xDEADBEEFu);
  EXPECT_EQ(word_at(PatternedMemory(PatternedMemory::kTile, 0xDEADBEEF), 8), 0xDEADBEEFu);  // a new memory
}

TEST(PatternedMemory, UnderAFileSizeLimitThePatternIsWrittenInstead) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // 4096 is below the 2 MB tile, so map_pattern_tiles returns false before it creates a file, and
  // the constructor fills the range itself. Only the soft limit is lowered, so it can be raised
  // again.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  PatternedMemory memory(2 * PatternedMemory::kTile, 0xA5A5F00D);
  // Restored before the checks, since the limit holds for the whole process.
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(word_at(memory, 0), 0xA5A5F00Du);
  EXPECT_EQ(word_at(memory, 2 * PatternedMemory::kTile - 4), 0xA5A5F00Du);
}

TEST(PatternedMemory, WithoutAPatternReadsZeros) {
  PatternedMemory memory(PatternedMemory::kTile, std::nullopt);
  EXPECT_EQ(word_at(memory, 0), 0u);
  EXPECT_EQ(word_at(memory, PatternedMemory::kTile - 4), 0u);
}

}  // namespace
}  // namespace vboard
