// The LCD panel's power switch is wired to GPG4: it follows the pin's level in any function that
// drives it (Linux drives it as a plain output).
#include <gtest/gtest.h>

#include "board/board.hpp"

namespace vboard {
namespace {

constexpr std::uint32_t kGpgcon = 0x56000060, kGpgdat = 0x56000064;

std::string last_panel_event(const Board& board) {
  std::string last;
  for (const TimelineEvent& e : board.timeline())
    if (e.what.rfind("LCD panel power", 0) == 0) last = e.what;
  return last;
}

TEST(PanelPower, FollowsGpg4AsAPlainOutput) {
  BoardConfig config;
  config.image.assign(4, 0);
  Board board(config);
  ASSERT_TRUE(board.write_register(kGpgcon, 1u << 8));  // GPG4 output
  ASSERT_TRUE(board.write_register(kGpgdat, 1u << 4));
  EXPECT_EQ(last_panel_event(board), "LCD panel power on");
  ASSERT_TRUE(board.write_register(kGpgdat, 0));
  EXPECT_EQ(last_panel_event(board), "LCD panel power off");
  ASSERT_TRUE(board.write_register(kGpgdat, 1u << 4));
  ASSERT_TRUE(board.write_register(kGpgcon, 0));  // input: nothing drives the switch
  EXPECT_EQ(last_panel_event(board), "LCD panel power off");
}

}  // namespace
}  // namespace vboard
