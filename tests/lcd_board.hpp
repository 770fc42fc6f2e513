// What the LCD tests share: the screen as LCD_BUFFER holds it and as the panel shows it, the line
// walk that the drawing routines follow (the oracle for lines too long to list pixel by pixel),
// the start-up pattern, and a board booted to "the end" whose interrupts can be held off.
#pragma once
#include <gtest/gtest.h>

#include <compare>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "console_board.hpp"
#include "harness/harness.hpp"
#include "sim/format.hpp"

namespace vboard::lcd {

constexpr int kWidth = 320, kHeight = 240;
constexpr std::uint32_t kBufferBytes = kWidth * kHeight * 2;

// RGB 5:6:5.
constexpr std::uint16_t kBlack = 0x0000, kBlue = 0x001F, kGreen = 0x07E0, kRed = 0xF800, kYellow = 0xFFE0,
                        kMagenta = 0xF81F, kCyan = 0x07FF, kWhite = 0xFFFF;

struct Pixel {
  int x, y;
  auto operator<=>(const Pixel&) const = default;
};

inline std::string text(Pixel p) { return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")"; }

inline bool on_screen(Pixel p) { return p.x >= 0 && p.x < kWidth && p.y >= 0 && p.y < kHeight; }

// The frame buffer's whole screen, row by row from the top: 5:6:5 pixels.
struct Buffer {
  std::vector<std::uint16_t> pixels = std::vector<std::uint16_t>(std::size_t{kWidth} * kHeight);
  std::uint16_t& operator[](Pixel p) { return pixels[std::size_t(p.y) * kWidth + std::size_t(p.x)]; }
  std::uint16_t operator[](Pixel p) const { return pixels[std::size_t(p.y) * kWidth + std::size_t(p.x)]; }
};
inline std::uint16_t pixel_at(const Buffer& buffer, Pixel p) { return buffer[p]; }
// What the panel shows is the board's Picture (0x00RRGGBB).
inline std::uint32_t pixel_at(const Picture& picture, Pixel p) {
  return picture.at(static_cast<unsigned>(p.x), static_cast<unsigned>(p.y));
}
inline Picture black_panel() { return Picture(kWidth, kHeight); }

using vboard::hex;

// LCD_BUFFER as the firmware left it in SDRAM.
inline Buffer read_buffer(Harness& board) {
  const std::vector<std::uint8_t> bytes = board.read_bytes(board.symbol("LCD_BUFFER"), kBufferBytes);
  Buffer buffer;
  for (std::size_t i = 0; i < buffer.pixels.size() && 2 * i + 1 < bytes.size(); ++i)
    buffer.pixels[i] = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return buffer;
}

inline Picture read_panel(const Harness& board) {
  Picture picture = board.panel();
  EXPECT_EQ(picture.width, unsigned{kWidth}) << "panel picture width";
  EXPECT_EQ(picture.height, unsigned{kHeight}) << "panel picture height";
  return picture.well_formed() && picture.width == unsigned{kWidth} && picture.height == unsigned{kHeight}
             ? picture
             : black_panel();
}

// A 5:6:5 pixel as an 8-bit-per-component colour: each component's top bits repeated below it,
// so that full intensity is 0xFF.
inline std::uint32_t panel_colour(std::uint16_t pixel) {
  const std::uint32_t r = pixel >> 11, g = (pixel >> 5) & 0x3F, b = pixel & 0x1F;
  return (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2);
}

inline Picture as_panel(const Buffer& buffer) {
  Picture picture = black_panel();
  for (std::size_t i = 0; i < buffer.pixels.size(); ++i) picture.rgb[i] = panel_colour(buffer.pixels[i]);
  return picture;
}

// "n pixels differ, first: (x, y) is 0x.. instead of 0x..; ...", or empty when none does.
template <typename Screen>
std::string differences(const Screen& actual, const Screen& expected, int digits) {
  std::size_t count = 0;
  std::string first;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (pixel_at(actual, {x, y}) == pixel_at(expected, {x, y})) continue;
      if (++count <= 6)
        first += "; " + text({x, y}) + " is " + hex(pixel_at(actual, {x, y}), digits) + " instead of " +
                 hex(pixel_at(expected, {x, y}), digits);
    }
  }
  return count == 0 ? "" : std::to_string(count) + " pixels differ" + first;
}

// The points the line walk visits from (x1, y1) to (x2, y2), before clipping: the major axis is
// x when |dx| >= |dy|; the error term starts at minor - major / 2; after each point, when it is
// above 0 the minor coordinate steps and the major delta is taken off; then the major coordinate
// steps and the minor delta is added.
inline std::vector<Pixel> line_walk(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2) {
  const std::int64_t a = std::llabs(x2 - x1), b = std::llabs(y2 - y1);
  const std::int64_t step_x = x2 >= x1 ? 1 : -1, step_y = y2 >= y1 ? 1 : -1;
  const bool x_major = a >= b;
  const std::int64_t major_delta = x_major ? a : b, minor_delta = x_major ? b : a;
  std::int64_t x = x1, y = y1, e = minor_delta - major_delta / 2;
  std::vector<Pixel> points;
  for (std::int64_t n = 0; n <= major_delta; ++n) {
    points.push_back({static_cast<int>(x), static_cast<int>(y)});
    if (e > 0) {
      (x_major ? y : x) += x_major ? step_y : step_x;
      e -= major_delta;
    }
    (x_major ? x : y) += x_major ? step_x : step_y;
    e += minor_delta;
  }
  return points;
}

// The start-up pattern: black, six colour bars over columns 24-296 whose shared boundary rows
// take the lower bar's colour, two black diagonals corner to corner of (12, 12)-(308, 228) and
// a black column 160 over the bars.
inline Buffer startup_pattern() {
  constexpr std::uint16_t kBars[] = {kBlue, kGreen, kRed, kYellow, kMagenta, kCyan};
  Buffer buffer;
  for (int bar = 0; bar < 6; ++bar)
    for (int y = 24 + 32 * bar; y <= 24 + 32 * (bar + 1); ++y)
      for (int x = 24; x <= 296; ++x) buffer[{x, y}] = kBars[bar];
  for (const auto& line : {line_walk(12, 12, 308, 228), line_walk(12, 228, 308, 12), line_walk(160, 24, 160, 216)})
    for (const Pixel p : line) buffer[p] = kBlack;
  return buffer;
}

// A board booted to "the end" for a suite, with the timer-0 interrupt (which writes GPBDAT and
// IntCnt, just before LCD_BUFFER) held off around a step when a test compares memory.
// Every guest mistake, and every use of what the board does not model, that the board reports
// while a test runs fails it.
class BootedBoard : public console::BootedOnce {
 protected:
  void SetUp() override {
    mistakes_before_ = board().board().diagnostics().mistakes().size();
    not_modelled_before_ = board().board().diagnostics().not_modelled().size();
  }
  void TearDown() override {
    const Diagnostics& diagnostics = board().board().diagnostics();
    for (std::size_t i = mistakes_before_; i < diagnostics.mistakes().size(); ++i)
      ADD_FAILURE() << "guest mistake: " << diagnostics.mistakes()[i];
    for (std::size_t i = not_modelled_before_; i < diagnostics.not_modelled().size(); ++i)
      ADD_FAILURE() << "not modelled: " << diagnostics.not_modelled()[i];
    console::BootedOnce::TearDown();
  }

  // Calls a routine that must return within `limit`. When it does not (the harness reports
  // why), the test stops there instead of going on over a board left inside the routine.
  static std::uint32_t call_or_stop(const std::string& routine, const std::vector<std::uint32_t>& args,
                                    Picos limit = 200 * kPicosPerMilli) {
    const auto failures = [] {
      return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    };
    const int failures_before = failures();
    const std::uint32_t r0 = board().call(routine, args, limit);
    if (failures() > failures_before) throw std::runtime_error(routine + " did not return; the test stops here");
    return r0;
  }

  template <typename Step>
  static void without_interrupts(Step step) {
    const std::uint32_t saved_cpsr = board().call("SET_IF");
    step();
    board().call("WR_IF", {saved_cpsr});
  }

 private:
  std::size_t mistakes_before_ = 0, not_modelled_before_ = 0;
};

}  // namespace vboard::lcd
