// Guest mistakes and what the board does not model are counted by kind, apart, and only the
// first few of each kind kept.
#include "sim/diagnostics.hpp"

#include <gtest/gtest.h>

#include "sim/scheduler.hpp"

namespace vboard {
namespace {

// Feeds 100000 messages that differ only in their number and so share one key, then one of another
// kind. The kept lines are 3 + 1 = 4, and the summary speaks of 100000 - 3 = 99997 more.
TEST(Diagnostics, MistakesAreCountedByKindAndTheFirstFewKept) {
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  std::vector<std::string> sunk;
  diagnostics.set_notice_sink([&](Notice, const std::string& line) { sunk.push_back(line); });
  for (unsigned i = 0; i < 100000; ++i)
    diagnostics.guest_mistake("NAND", "address cycle 0x" + std::to_string(i % 256) + " while busy");
  diagnostics.guest_mistake("UART0", "read at unknown offset +0x2C");
  EXPECT_EQ(diagnostics.count(Notice::GuestMistake), 100001u);
  ASSERT_EQ(diagnostics.kinds().size(), 2u) << "the values do not make new kinds";
  EXPECT_EQ(diagnostics.kinds()[0].count, 100000u);
  EXPECT_EQ(diagnostics.mistakes().size(), Diagnostics::kKeptPerKind + 1);
  // The sink gets the same lines in the same order as the kept list, and nothing for notices that
  // were only counted.
  EXPECT_EQ(sunk, diagnostics.mistakes());
  ASSERT_EQ(diagnostics.summary(Notice::GuestMistake).size(), 1u);
  // rfind from position 0 can match only at the start, so this is a prefix test that leaves the
  // time after "(at " open.
  EXPECT_NE(diagnostics.summary(Notice::GuestMistake)[0].rfind("NAND: address cycle 0x0 while busy (at ", 0),
            std::string::npos)
      << diagnostics.summary(Notice::GuestMistake)[0];
  EXPECT_NE(diagnostics.summary(Notice::GuestMistake)[0].find("(and 99997 more like it)"), std::string::npos)
      << diagnostics.summary(Notice::GuestMistake)[0];
}

// The names differ in letter or length ("blocka" to "blockz", then "blockaa"), which makes 612
// kinds. The first 512 fill the table and the other 100 share one entry added after them, hence
// 513 kinds and a last count of 100.
TEST(Diagnostics, KindsBeyondTheLimitShareOne) {
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  for (std::size_t i = 0; i < Diagnostics::kMaxKinds + 100; ++i)
    diagnostics.guest_mistake("block" + std::string(i / 26 + 1, static_cast<char>('a' + i % 26)), "mistake");
  EXPECT_EQ(diagnostics.kinds().size(), Diagnostics::kMaxKinds + 1);
  EXPECT_EQ(diagnostics.kinds().back().count, 100u);
}

TEST(Diagnostics, WhatIsNotModelledIsCountedApartFromGuestMistakes) {
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  std::vector<std::pair<Notice, std::string>> sunk;
  diagnostics.set_notice_sink([&](Notice notice, const std::string& line) { sunk.emplace_back(notice, line); });
  for (int i = 0; i < 5; ++i) diagnostics.not_modelled("UART0", "UCON0: sending a break is not modelled");
  // The notice's index opens the key, so equal text still makes a second kind, whose first message
  // reaches the sink.
  diagnostics.guest_mistake("UART0", "UCON0: sending a break is not modelled");  // same text, other notice
  EXPECT_EQ(diagnostics.count(Notice::NotModelled), 5u);
  EXPECT_EQ(diagnostics.count(Notice::GuestMistake), 1u);
  EXPECT_EQ(diagnostics.not_modelled().size(), Diagnostics::kKeptPerKind);
  EXPECT_EQ(diagnostics.mistakes().size(), 1u);
  ASSERT_EQ(sunk.size(), Diagnostics::kKeptPerKind + 1);
  EXPECT_EQ(sunk.front().first, Notice::NotModelled);
  EXPECT_EQ(sunk.back().first, Notice::GuestMistake);
  EXPECT_EQ(diagnostics.summary(Notice::NotModelled).size(), 1u);
  // A single mistake is within the three kept, so there is nothing to sum up.
  EXPECT_TRUE(diagnostics.summary(Notice::GuestMistake).empty());
  EXPECT_STREQ(notice_label(Notice::NotModelled), "not modelled");
  EXPECT_STREQ(notice_label(Notice::GuestMistake), "guest mistake");
  diagnostics.clear();
  EXPECT_EQ(diagnostics.count(Notice::NotModelled), 0u);
  EXPECT_TRUE(diagnostics.not_modelled().empty());
}

}  // namespace
}  // namespace vboard
