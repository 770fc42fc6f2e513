// The drawing routines of the real firmware, called by symbol on a board booted to "the end":
// PutPixel, Lcd_ClearScr, Glib_Line, Glib_Rectangle, Glib_FilledRectangle and Paint_Bmp draw
// into a cleared LCD_BUFFER, and each case compares the set of changed pixels exactly. Every
// case also checks that the memory just before and after the buffer stayed as it was.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lcd_board.hpp"

namespace vboard {
namespace {

using lcd::Pixel;
using lcd::text;

using Drawing = std::map<Pixel, std::uint16_t>;  // the pixels that are no longer black

constexpr std::uint32_t kGuardBytes = 256;  // memory watched on each side of the buffer

std::uint32_t arg(int value) { return static_cast<std::uint32_t>(value); }

std::vector<Pixel> row(int y, int x_first, int x_last) {
  std::vector<Pixel> pixels;
  for (int x = x_first; x <= x_last; ++x) pixels.push_back({x, y});
  return pixels;
}

std::vector<Pixel> column(int x, int y_first, int y_last) {
  std::vector<Pixel> pixels;
  for (int y = y_first; y <= y_last; ++y) pixels.push_back({x, y});
  return pixels;
}

std::vector<Pixel> area(int x_first, int y_first, int x_last, int y_last) {
  std::vector<Pixel> pixels;
  for (int y = y_first; y <= y_last; ++y)
    for (const Pixel p : row(y, x_first, x_last)) pixels.push_back(p);
  return pixels;
}

std::vector<Pixel> outline(int x_first, int y_first, int x_last, int y_last) {
  std::vector<Pixel> pixels = row(y_first, x_first, x_last);
  for (const auto& side :
       {row(y_last, x_first, x_last), column(x_first, y_first, y_last), column(x_last, y_first, y_last)})
    pixels.insert(pixels.end(), side.begin(), side.end());
  return pixels;
}

// `points` with the off-screen ones dropped, each in `colour`.
Drawing on_screen(const std::vector<Pixel>& points, std::uint16_t colour) {
  Drawing drawing;
  for (const Pixel p : points)
    if (lcd::on_screen(p)) drawing[p] = colour;
  return drawing;
}

// "2 pixels missing: (3, 4) (5, 6); 1 pixel too many: ..." or empty when the drawings agree.
std::string compare(const Drawing& drawn, const Drawing& expected) {
  std::string missing, extra, wrong;
  std::size_t missing_count = 0, extra_count = 0, wrong_count = 0;
  const auto note = [](std::string& list, std::size_t& count, const std::string& item) {
    if (++count <= 6) list += " " + item;
  };
  for (const auto& [p, colour] : expected) {
    const auto found = drawn.find(p);
    if (found == drawn.end())
      note(missing, missing_count, text(p));
    else if (found->second != colour)
      note(wrong, wrong_count, text(p) + "=" + hex(found->second, 4));
  }
  for (const auto& [p, colour] : drawn)
    if (!expected.contains(p)) note(extra, extra_count, text(p) + "=" + hex(colour, 4));
  std::string report;
  if (missing_count) report += std::to_string(missing_count) + " pixels missing:" + missing + "; ";
  if (extra_count) report += std::to_string(extra_count) + " pixels drawn that should not be:" + extra + "; ";
  if (wrong_count) report += std::to_string(wrong_count) + " pixels in the wrong colour:" + wrong + "; ";
  return report;
}

class LcdDrawing : public lcd::BootedBoard {
 protected:
  // Clears LCD_BUFFER, runs `routine` with the timer interrupt held off, and returns what it
  // drew; a change in the memory around the buffer is a failure naming `what`.
  static Drawing draw(const std::string& routine, const std::vector<std::uint32_t>& args, const std::string& what) {
    const std::uint32_t buffer = board().symbol("LCD_BUFFER");
    std::vector<std::uint8_t> before_buffer, after_buffer;
    without_interrupts([&] {
      call_or_stop("Lcd_ClearScr", {0});
      before_buffer = board().read_bytes(buffer - kGuardBytes, kGuardBytes);
      after_buffer = board().read_bytes(buffer + lcd::kBufferBytes, kGuardBytes);
      call_or_stop(routine, args);
      EXPECT_EQ(board().read_bytes(buffer - kGuardBytes, kGuardBytes), before_buffer)
          << what << ": the " << kGuardBytes << " bytes before LCD_BUFFER changed";
      EXPECT_EQ(board().read_bytes(buffer + lcd::kBufferBytes, kGuardBytes), after_buffer)
          << what << ": the " << kGuardBytes << " bytes after LCD_BUFFER changed";
    });
    const lcd::Buffer screen = lcd::read_buffer(board());
    Drawing drawing;
    for (int y = 0; y < lcd::kHeight; ++y)
      for (int x = 0; x < lcd::kWidth; ++x)
        if (screen[{x, y}] != lcd::kBlack) drawing[{x, y}] = screen[{x, y}];
    return drawing;
  }

  // Copies `bytes` into a block of the firmware's heap, `offset` bytes into it; their address.
  static std::uint32_t place(const std::vector<std::uint8_t>& bytes, std::uint32_t offset = 0) {
    const std::uint32_t block = board().call("malloc", {static_cast<std::uint32_t>(bytes.size() + offset)});
    EXPECT_NE(block, 0u) << "the firmware's heap has no room for a picture of " << bytes.size() << " bytes";
    board().board().write_memory(block + offset, bytes.data(), bytes.size());
    return block + offset;
  }
};

struct PixelCase {
  int x, y;
  bool stored;
};

TEST_F(LcdDrawing, PutPixelStoresOnlyOnTheScreen) {
  const PixelCase cases[] = {
      {0, 0, true},          {319, 239, true},                       // the first and the last pixel of the buffer
      {320, 0, false},       {0, 240, false},                        // just off the right and the bottom edge
      {-1, 0, false},        {0, -1, false},   {INT_MIN, 5, false},  // negative: huge when unsigned
      {320 * 240, 0, false},
  };
  for (const PixelCase& c : cases) {
    const std::string what = "PutPixel" + text({c.x, c.y});
    const Drawing drawn = draw("PutPixel", {arg(c.x), arg(c.y), lcd::kWhite}, what);
    const Drawing expected = c.stored ? Drawing{{{c.x, c.y}, lcd::kWhite}} : Drawing{};
    EXPECT_EQ(compare(drawn, expected), "") << what;
  }
}

TEST_F(LcdDrawing, ClearScrFillsEveryPixel) {
  const Drawing drawn = draw("Lcd_ClearScr", {0x1234}, "Lcd_ClearScr(0x1234)");
  EXPECT_EQ(compare(drawn, on_screen(area(0, 0, 319, 239), 0x1234)), "") << "Lcd_ClearScr(0x1234)";
}

struct LineCase {
  const char* what;
  int x1, y1, x2, y2;
  std::vector<Pixel> pixels;
};

TEST_F(LcdDrawing, GlibLineWalksEachOfTheEightCasesAndClipsPointByPoint) {
  const LineCase cases[] = {
      // The eight cases by the signs of dx and dy and the major axis.
      {"x-major right and down",
       100,
       100,
       105,
       102,
       {{100, 100}, {101, 100}, {102, 101}, {103, 101}, {104, 102}, {105, 102}}},
      {"y-major right and down",
       100,
       100,
       102,
       105,
       {{100, 100}, {100, 101}, {101, 102}, {101, 103}, {102, 104}, {102, 105}}},
      {"x-major right and up", 100, 100, 105, 98, {{100, 100}, {101, 100}, {102, 99}, {103, 99}, {104, 98}, {105, 98}}},
      {"y-major right and up", 100, 100, 102, 95, {{100, 100}, {100, 99}, {101, 98}, {101, 97}, {102, 96}, {102, 95}}},
      {"x-major left and down", 100, 100, 95, 102, {{100, 100}, {99, 100}, {98, 101}, {97, 101}, {96, 102}, {95, 102}}},
      {"y-major left and down",
       100,
       100,
       98,
       105,
       {{100, 100}, {100, 101}, {99, 102}, {99, 103}, {98, 104}, {98, 105}}},
      {"x-major left and up", 100, 100, 95, 98, {{100, 100}, {99, 100}, {98, 99}, {97, 99}, {96, 98}, {95, 98}}},
      {"y-major left and up", 100, 100, 98, 95, {{100, 100}, {100, 99}, {99, 98}, {99, 97}, {98, 96}, {98, 95}}},
      // Ties keep the minor coordinate, so a line and its reverse differ.
      {"tie (0,0)-(2,1)", 0, 0, 2, 1, {{0, 0}, {1, 0}, {2, 1}}},
      {"tie reversed (2,1)-(0,0)", 2, 1, 0, 0, {{2, 1}, {1, 1}, {0, 0}}},
      {"steep (0,0)-(1,2)", 0, 0, 1, 2, {{0, 0}, {0, 1}, {1, 2}}},
      {"shallow (0,0)-(4,1)", 0, 0, 4, 1, {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 1}}},
      {"equal deltas (0,0)-(4,4)", 0, 0, 4, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}},
      {"single point", 7, 9, 7, 9, {{7, 9}}},
      {"single point off the screen", -1, -1, -1, -1, {}},
      {"(-5,10)-(5,10) clipped at the left edge", -5, 10, 5, 10, row(10, 0, 5)},
      // Rows and columns, in runs of 8 stores and what is left over, in both directions.
      {"row of 8 to the right", 3, 4, 10, 4, row(4, 3, 10)},
      {"row of 9 to the right", 3, 4, 11, 4, row(4, 3, 11)},
      {"row of 17 to the left", 20, 7, 4, 7, row(7, 4, 20)},
      {"column of 8 down", 50, 0, 50, 7, column(50, 0, 7)},
      {"column of 9 up", 60, 239, 60, 231, column(60, 231, 239)},
      {"last row", 0, 239, 319, 239, row(239, 0, 319)},
      {"row below the screen", 0, 240, 319, 240, {}},
      {"row above the screen", 0, -1, 319, -1, {}},
      {"column right of the screen", 320, 0, 320, 239, {}},
      {"row from beyond both edges, leftwards", 400, 5, -100, 5, row(5, 0, 319)},
      {"column from above to below the screen", 100, -50, 100, 300, column(100, 0, 239)},
      // End points whose difference does not fit an int.
      {"row 120 from -2e9 to 2e9", -2000000000, 120, 2000000000, 120, row(120, 0, 319)},
      {"column 160 from INT_MAX up to INT_MIN", 160, INT_MAX, 160, INT_MIN, column(160, 0, 239)},
  };
  for (const LineCase& c : cases) {
    const Drawing drawn = draw("Glib_Line", {arg(c.x1), arg(c.y1), arg(c.x2), arg(c.y2), lcd::kWhite}, c.what);
    EXPECT_EQ(compare(drawn, on_screen(c.pixels, lcd::kWhite)), "")
        << "Glib_Line(" << c.x1 << ", " << c.y1 << ", " << c.x2 << ", " << c.y2 << "): " << c.what;
  }
}

// Lines that run far off the screen: only the walk's on-screen points show, exactly where the
// whole walk from the first end point puts them.
TEST_F(LcdDrawing, GlibLineFarOffTheScreenShowsTheWalksOnScreenPoints) {
  struct FarCase {
    const char* what;
    int x1, y1, x2, y2;
  };
  const FarCase cases[] = {
      {"shallow, both ends off", -1000, -500, 1000, 700},
      {"the same reversed", 1000, 700, -1000, -500},
      {"steep, both ends off", -30, -3000, 60, 3000},
      {"from the bottom right outside to the top left outside", 350, 260, -40, -20},
      {"long and nearly flat", -100000, 120, 100000, 121},
      {"a million rows, steep leftwards", 319, -1000000, 0, 1000000},
      {"passes beside the top right corner", 300, -50, 400, 50},
      {"left of the screen", -100, -100, -1, 500},
  };
  for (const FarCase& c : cases) {
    const Drawing drawn = draw("Glib_Line", {arg(c.x1), arg(c.y1), arg(c.x2), arg(c.y2), lcd::kWhite}, c.what);
    EXPECT_EQ(compare(drawn, on_screen(lcd::line_walk(c.x1, c.y1, c.x2, c.y2), lcd::kWhite)), "")
        << "Glib_Line(" << c.x1 << ", " << c.y1 << ", " << c.x2 << ", " << c.y2 << "): " << c.what;
  }
}

TEST_F(LcdDrawing, StartUpDiagonalsHave297PixelsEach) {
  struct Diagonal {
    int x1, y1, x2, y2;
    std::vector<Pixel> first;
  };
  const Diagonal diagonals[] = {
      {12, 12, 308, 228, {{12, 12}, {13, 13}, {14, 13}, {15, 14}}},
      {12, 228, 308, 12, {{12, 228}, {13, 227}, {14, 227}, {15, 226}}},
  };
  for (const Diagonal& d : diagonals) {
    const std::string what = "Glib_Line" + text({d.x1, d.y1}) + "-" + text({d.x2, d.y2});
    const Drawing drawn = draw("Glib_Line", {arg(d.x1), arg(d.y1), arg(d.x2), arg(d.y2), lcd::kWhite}, what);
    EXPECT_EQ(drawn.size(), 297u) << what << ": pixels drawn";
    for (const Pixel p : d.first) EXPECT_TRUE(drawn.contains(p)) << what << ": " << text(p) << " is not drawn";
    EXPECT_TRUE(drawn.contains({d.x2, d.y2})) << what << ": the end point is not drawn";
    EXPECT_EQ(compare(drawn, on_screen(lcd::line_walk(d.x1, d.y1, d.x2, d.y2), lcd::kWhite)), "") << what;
  }
}

struct RectangleCase {
  const char* routine;
  int x1, y1, x2, y2;
  std::vector<Pixel> pixels;
};

TEST_F(LcdDrawing, RectanglesInEitherCornerOrder) {
  const RectangleCase cases[] = {
      {"Glib_FilledRectangle", 24, 24, 296, 56, area(24, 24, 296, 56)},
      {"Glib_FilledRectangle", 296, 24, 24, 56, area(24, 24, 296, 56)},  // rows drawn leftwards
      {"Glib_FilledRectangle", 24, 56, 296, 24, {}},                     // first row below the last
      {"Glib_FilledRectangle", 7, 7, 7, 7, {{7, 7}}},
      {"Glib_FilledRectangle", -5, 235, 3, 300, area(0, 235, 3, 239)},
      {"Glib_FilledRectangle", 0, INT_MIN, 3, INT_MAX, area(0, 0, 3, 239)},  // every int row
      {"Glib_Rectangle", 10, 20, 14, 23, outline(10, 20, 14, 23)},
      {"Glib_Rectangle", 14, 23, 10, 20, outline(10, 20, 14, 23)},
      {"Glib_Rectangle", 14, 20, 10, 23, outline(10, 20, 14, 23)},
      {"Glib_Rectangle", 5, 5, 5, 5, {{5, 5}}},
      {"Glib_Rectangle", -2, -2, 3, 3, outline(-2, -2, 3, 3)},  // top and left edges off the screen
  };
  for (const RectangleCase& c : cases) {
    const std::string what = std::string(c.routine) + "(" + std::to_string(c.x1) + ", " + std::to_string(c.y1) + ", " +
                             std::to_string(c.x2) + ", " + std::to_string(c.y2) + ")";
    const Drawing drawn = draw(c.routine, {arg(c.x1), arg(c.y1), arg(c.x2), arg(c.y2), lcd::kWhite}, what);
    EXPECT_EQ(compare(drawn, on_screen(c.pixels, lcd::kWhite)), "") << what;
  }
}

TEST_F(LcdDrawing, ColourBitsAbove15AreIgnored) {
  struct ColourCase {
    const char* routine;
    std::vector<std::uint32_t> args;
    std::vector<Pixel> pixels;
    std::uint16_t stored;
  };
  const ColourCase cases[] = {
      {"PutPixel", {1, 1, 0x1F800}, {{1, 1}}, 0xF800},
      {"Glib_Line", {0, 0, 3, 0, 0x1F800}, row(0, 0, 3), 0xF800},
      {"Glib_Rectangle", {2, 2, 4, 4, 0x1F800}, outline(2, 2, 4, 4), 0xF800},
      {"Glib_FilledRectangle", {2, 2, 4, 4, 0x1F800}, area(2, 2, 4, 4), 0xF800},
      {"Glib_Line", {0, 0, 0, 3, 0xFFFF07E0}, column(0, 0, 3), 0x07E0},  // a negative int colour
      {"Lcd_ClearScr", {0x1F800}, area(0, 0, 319, 239), 0xF800},
  };
  for (const ColourCase& c : cases) {
    const std::string what = std::string(c.routine) + " with colour " + hex(c.args.back(), 8);
    EXPECT_EQ(compare(draw(c.routine, c.args, what), on_screen(c.pixels, c.stored)), "") << what;
  }
}

TEST_F(LcdDrawing, PaintBmpTakesTheHighByteFirst) {
  struct ByteCase {
    std::uint8_t high, low;
    std::uint16_t stored;
  };
  for (const ByteCase c : {ByteCase{0xF8, 0x00, 0xF800}, ByteCase{0x00, 0x1F, 0x001F}, ByteCase{0x12, 0x34, 0x1234}}) {
    const std::uint32_t bmp = place({c.high, c.low});
    const std::string what = "Paint_Bmp(0, 0, 1, 1) of the bytes " + hex(c.high, 2) + ", " + hex(c.low, 2);
    EXPECT_EQ(compare(draw("Paint_Bmp", {0, 0, 1, 1, bmp}, what), Drawing{{{0, 0}, c.stored}}), "") << what;
  }
}

// Pictures whose pixel n (counted row by row) holds n + 1, placed with the picture's top-left
// pixel at the origin: each stored pixel shows where in the array it was read.
TEST_F(LcdDrawing, PaintBmpClipsPixelByPixelAndKeepsRowsAlignedWithThePicture) {
  struct PictureCase {
    const char* what;
    int x0, y0, h, l;
    std::uint32_t misalignment;  // bytes: the picture need not be at an even address
  };
  const PictureCase cases[] = {
      {"400 x 2: the second screen row starts with array pixel 400", 0, 0, 400, 2, 0},
      {"400 x 3: the third row starts with array pixel 800", 0, 0, 400, 3, 1},
      {"2 x 300: rows below the screen are skipped", 0, 0, 2, 300, 0},
      {"20 x 10 at (310, 235): only what is on the screen", 310, 235, 20, 10, 0},
      {"10 x 6 at (-5, -3): the part right of and below the edges", -5, -3, 10, 6, 1},
      {"4 x 4 at (320, 0): wholly right of the screen", 320, 0, 4, 4, 0},
      {"4 x 4 at (0, 240): wholly below the screen", 0, 240, 4, 4, 0},
      {"no columns", 0, 0, 0, 5, 0},
      {"no rows", 0, 0, 5, 0, 0},
      {"negative width", 0, 0, -1, 3, 0},
  };
  for (const PictureCase& c : cases) {
    const int pixels = c.h > 0 && c.l > 0 ? c.h * c.l : 0;
    std::vector<std::uint8_t> bytes;
    for (int n = 0; n < pixels; ++n) {
      bytes.push_back(static_cast<std::uint8_t>((n + 1) >> 8));
      bytes.push_back(static_cast<std::uint8_t>(n + 1));
    }
    const std::uint32_t bmp = place(bytes.empty() ? std::vector<std::uint8_t>{0xEE, 0xEE} : bytes, c.misalignment);
    Drawing expected;
    for (int y = 0; y < c.l; ++y)
      for (int x = 0; x < c.h; ++x)
        if (const Pixel p{c.x0 + x, c.y0 + y}; lcd::on_screen(p))
          expected[p] = static_cast<std::uint16_t>(y * c.h + x + 1);
    const std::string what = "Paint_Bmp(" + std::to_string(c.x0) + ", " + std::to_string(c.y0) + ", " +
                             std::to_string(c.h) + ", " + std::to_string(c.l) + "): " + c.what;
    EXPECT_EQ(compare(draw("Paint_Bmp", {arg(c.x0), arg(c.y0), arg(c.h), arg(c.l), bmp}, what), expected), "") << what;
  }
}

}  // namespace
}  // namespace vboard
