// The board's inputs as the chip sees them: each key on its pin and external interrupt, the pen
// through the panel's calibration, the options' and steps' texts.
#include "board/board_inputs.hpp"

#include <gtest/gtest.h>

#include "board/board.hpp"
#include "cli/input_options.hpp"

namespace vboard {
namespace {

constexpr std::uint32_t kGpio = 0x56000000, kInterrupts = 0x4A000000, kAdc = 0x58000000;

// One board serves all the keys, so each pass has to leave it as the next expects: key released,
// pins back in their EINT function, interrupts unmasked. The first setup is done before the loop,
// later ones at the end of each pass.
TEST(BoardKeys, EachPullsItsPinLowAndRaisesItsExternalInterrupt) {
  const struct {
    BoardKey key;
    std::uint32_t dat;  // the port's data register
    int pin;
    int eint;  // -1: GPF0's key, on EINT0 (its own source)
  } cases[] = {
      {BoardKey::Gpf0, 0x54, 0, -1}, {BoardKey::K1, 0x64, 0, 8},  {BoardKey::K2, 0x64, 3, 11},
      {BoardKey::K3, 0x64, 5, 13},   {BoardKey::K4, 0x64, 6, 14}, {BoardKey::K5, 0x64, 7, 15},
      {BoardKey::K6, 0x64, 11, 19},
  };
  BoardConfig config;
  config.image = {0xFE, 0xFF, 0xFF, 0xEA};  // b .
  Board board(config);
  // GPF0 and GPG0-15 in their EINT function, every line on the falling edge, none masked.
  board.write_register(kGpio + 0x50, 0xAAAA);
  // Each pin has a two-bit field, and binary 10 in it selects EINT, hence the repeated A.
  board.write_register(kGpio + 0x60, 0xAAAAAAAA);
  for (std::uint32_t extint : {0x88u, 0x8Cu, 0x90u}) board.write_register(kGpio + extint, 0x22222222);
  board.write_register(kGpio + 0xA4, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(wiring_of(c.key).name);
    // Pending bits are cleared by writing ones to them. Without this the request of the previous
    // key would still be set and the exact comparisons below would fail.
    board.write_register(kGpio + 0xA8, 0x00FFFFF0);  // EINTPEND cleared
    board.write_register(kInterrupts, ~0u);          // SRCPND cleared
    EXPECT_EQ(*board.peek_register(kGpio + c.dat) >> c.pin & 1, 1u) << "released: high through the pull-up";
    board.set_key(c.key, true);
    EXPECT_EQ(*board.peek_register(kGpio + c.dat) >> c.pin & 1, 0u) << "held: low";
    if (c.eint < 0) {
      // The whole register is compared, not one bit, so a key that also raised some other source
      // fails here.
      EXPECT_EQ(*board.peek_register(kInterrupts), 1u << INT_EINT0);
    } else {
      EXPECT_EQ(*board.peek_register(kGpio + 0xA8), 1u << c.eint) << "EINTPEND";
      // EINT8 to EINT23 share this one source; which line it was shows only in EINTPEND.
      EXPECT_EQ(*board.peek_register(kInterrupts), 1u << INT_EINT8_23);
    }
    // The reset puts the port registers back to their reset values while the key stays held, so
    // the pin must still read low.
    board.reset(ResetCause::PowerOn);
    EXPECT_EQ(*board.peek_register(kGpio + c.dat) >> c.pin & 1, 0u) << "still held after a reset";
    board.set_key(c.key, false);
    // The reset undid the EINT setup, so it is programmed again for the next key.
    board.write_register(kGpio + 0x50, 0xAAAA);
    board.write_register(kGpio + 0x60, 0xAAAAAAAA);
    for (std::uint32_t extint : {0x88u, 0x8Cu, 0x90u}) board.write_register(kGpio + extint, 0x22222222);
    board.write_register(kGpio + 0xA4, 0);
  }
}

// The cases take both corners, where the counts must be exactly 100 and 923, and two inner points
// that show the rounding down: x = 100 gives 82300 / 319 = 257, so 357.
TEST(TouchPanel, PixelsReadTheStatedCountsThroughTheAdc) {
  const struct {
    PanelPoint at;
    unsigned x, y;
  } cases[] = {{{0, 0}, 100, 100}, {{319, 239}, 923, 923}, {{160, 120}, 512, 513}, {{100, 50}, 357, 272}};
  BoardConfig config;
  config.image = {0xFE, 0xFF, 0xFF, 0xEA};
  Board board(config);
  board.write_register(kAdc + 0x04, 0xDC);  // auto X/Y
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.at.x) + "," + std::to_string(c.at.y));
    board.set_pen(c.at);
    // Enables the prescaler with the value 49 and starts a conversion.
    board.write_register(kAdc + 0x00, 1u << 14 | 49u << 6 | 1);
    // The conversion takes board time, so its result is there only after the board has run for a
    // while.
    board.run_until(board.now() + kPicosPerMilli);
    // The count is the low ten bits; the bits above it are status and are masked off.
    EXPECT_EQ(*board.peek_register(kAdc + 0x0C) & 0x3FF, c.x);
    EXPECT_EQ(*board.peek_register(kAdc + 0x10) & 0x3FF, c.y);
  }
}

TEST(InputOptions, TouchesBecomeThePensChangesInOrder) {
  std::vector<PenChange> changes;
  std::string error;
  // Four touches give five changes: the lift at 2 s gives way to the press at the same time, and a
  // touch without an end time adds no lift.
  ASSERT_TRUE(parse_touch_options({"10,20@1s-2s", "30,40@2s", "50,60@2500ms-3s", "70,80@4s"}, changes, error)) << error;
  const std::vector<std::pair<Picos, std::optional<PanelPoint>>> expected = {
      {kPicosPerSecond, PanelPoint{10, 20}},
      {2 * kPicosPerSecond, PanelPoint{30, 40}},  // the lift at 2 s and the press at 2 s: a move
      {2500 * kPicosPerMilli, PanelPoint{50, 60}},
      {3 * kPicosPerSecond, std::nullopt},
      {4 * kPicosPerSecond, PanelPoint{70, 80}},
  };
  // This must stop the test on a mismatch, since the loop indexes both lists by the same i.
  ASSERT_EQ(changes.size(), expected.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].time, expected[i].first) << i;
    EXPECT_EQ(changes[i].at, expected[i].second) << i;
  }
  std::vector<KeyChange> keys;
  ASSERT_TRUE(parse_key_option("k6:press@1s,release@1.5s", keys, error)) << error;
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].key, BoardKey::K6) << "key names in any case";
  EXPECT_TRUE(keys[0].held);
  EXPECT_FALSE(keys[1].held);
  ASSERT_TRUE(parse_key_option("press@120ms", keys, error));
  EXPECT_EQ(keys.back().key, BoardKey::Gpf0) << "without a name: GPF0's key, as before";
}

}  // namespace
}  // namespace vboard
