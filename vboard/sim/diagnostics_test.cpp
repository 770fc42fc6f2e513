// Guest mistakes are counted by kind and only the first few of each kept.
#include "sim/diagnostics.hpp"

#include <gtest/gtest.h>

#include "sim/scheduler.hpp"

namespace vboard {
namespace {

// The numbers in a message are folded into one mark, so 256 different values still make a single
// kind; the UART0 message makes the second.
TEST(Diagnostics, MistakesAreCountedByKindAndTheFirstFewKept) {
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  std::vector<std::string> sunk;
  diagnostics.set_mistake_sink([&](const std::string& line) { sunk.push_back(line); });
  for (unsigned i = 0; i < 100000; ++i)
    diagnostics.guest_mistake("NAND", "address cycle 0x" + std::to_string(i % 256) + " while busy");
  diagnostics.guest_mistake("UART0", "read at unknown offset +0x2C");
  EXPECT_EQ(diagnostics.mistake_count(), 100001u);
  ASSERT_EQ(diagnostics.mistake_kinds().size(), 2u) << "the values do not make new kinds";
  EXPECT_EQ(diagnostics.mistake_kinds()[0].count, 100000u);
  // Three NAND messages and the single UART0 one.
  EXPECT_EQ(diagnostics.mistakes().size(), Diagnostics::kKeptPerKind + 1);
  EXPECT_EQ(sunk, diagnostics.mistakes());
  ASSERT_EQ(diagnostics.summary().size(), 1u);
  // With no PC source set, the place in the message is the time alone. Searching back from
  // position 0 makes this a test of how the line begins.
  EXPECT_NE(diagnostics.summary()[0].rfind("NAND: address cycle 0x0 while busy (at ", 0), std::string::npos)
      << diagnostics.summary()[0];
  EXPECT_NE(diagnostics.summary()[0].find("(and 99997 more like it)"), std::string::npos) << diagnostics.summary()[0];
}

TEST(Diagnostics, KindsBeyondTheLimitShareOne) {
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  // Each name is distinct: 0 gives "blocka", 26 gives "blockaa".
  for (std::size_t i = 0; i < Diagnostics::kMaxKinds + 100; ++i)
    diagnostics.guest_mistake("block" + std::string(i / 26 + 1, static_cast<char>('a' + i % 26)), "mistake");
  // The first 512 names get a kind each, and the other 100 share the 513th.
  EXPECT_EQ(diagnostics.mistake_kinds().size(), Diagnostics::kMaxKinds + 1);
  EXPECT_EQ(diagnostics.mistake_kinds().back().count, 100u);
}

}  // namespace
}  // namespace vboard
