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

// One page written: only that one has a copy of its own, with or without a pattern, so a snapshot
// compares one page. With a pattern every page is read first, which must leave them shared (the
// zero pages a read of zeros maps are not told apart, and are compared harmlessly).
TEST(PatternedMemory, OnlyWrittenPagesAreTheirOwn) {
  for (const std::optional<std::uint32_t> pattern :
       {std::optional<std::uint32_t>{0xDEADBEEF}, std::optional<std::uint32_t>{}}) {
    PatternedMemory memory(2 * PatternedMemory::kTile, pattern);
    if (pattern) {
      std::uint32_t differing = 0;
      for (std::size_t offset = 0; offset < memory.size(); offset += PatternedMemory::kPage)
        differing += word_at(memory, offset) != *pattern;
      EXPECT_EQ(differing, 0u);
    }
    const std::size_t written_page = PatternedMemory::kTile / PatternedMemory::kPage + 3;
    memory.data()[written_page * PatternedMemory::kPage + 100] = 1;
    const std::vector<bool> own = memory.pages_of_their_own();
    ASSERT_EQ(own.size(), memory.size() / PatternedMemory::kPage);
    for (std::size_t page = 0; page < own.size(); ++page)
      EXPECT_EQ(own[page], page == written_page) << "page " << page << (pattern ? " with a pattern" : " of zeros");
  }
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
