// What the command-line board writes at given board times and when it is stopped: pictures of
// the panel at a time and on SIGTERM, and the key pressed and released at given times.
#include <png.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.hpp"
#include "lcd_board.hpp"

namespace vboard {
namespace {

// The panel picture in a PNG file the board wrote; false (and a test failure) when unreadable.
bool read_panel_png(const std::string& path, Picture& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << path << ": " << image.message;
    return false;
  }
  EXPECT_EQ(image.width, unsigned{lcd::kWidth}) << path;
  EXPECT_EQ(image.height, unsigned{lcd::kHeight}) << path;
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
  picture = lcd::black_panel();
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) || rgb.size() != 3 * picture.rgb.size()) {
    ADD_FAILURE() << path << ": " << image.message;
    return false;
  }
  for (std::size_t i = 0; i < picture.rgb.size(); ++i)
    picture.rgb[i] = std::uint32_t{rgb[3 * i]} << 16 | std::uint32_t{rgb[3 * i + 1]} << 8 | rgb[3 * i + 2];
  return true;
}

// Before Lcd_TFT_Init the panel is dark; once it has drawn, the picture is the start-up pattern
// at any later time and at the end of the run.
TEST(TimedOutputs, PicturesAtBoardTimesAndAtTheEnd) {
  const std::string early = scratch_path("early.png"), drawn = scratch_path("drawn.png"), end = scratch_path("end.png");
  const CommandResult result =
      run_command({VBOARD_EXE, FIRMWARE_BIN, "--serial0", "none", "--time-limit", "0.3", "--lcd-png", end, "--lcd-png",
                   drawn + "@200ms", "--lcd-png", early + "@1ms"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const Picture pattern = lcd::as_panel(lcd::startup_pattern()), black = lcd::black_panel();
  for (const auto& [path, expected] :
       {std::pair{early, &black}, std::pair{drawn, &pattern}, std::pair{end, &pattern}}) {
    Picture picture;
    if (read_panel_png(path, picture)) EXPECT_EQ(lcd::differences(picture, *expected, 6), "") << path;
  }
}

TEST(TimedOutputs, APictureAfterTheRunsEndIsAnOutputError) {
  const std::string late = scratch_path("late.png");
  const CommandResult result =
      run_command({VBOARD_EXE, FIRMWARE_BIN, "--serial0", "none", "--time-limit", "0.01", "--lcd-png", late + "@1s"});
  EXPECT_EQ(result.exit_code, 74) << result.output;
  EXPECT_NE(result.output.find("cannot write " + late + ": the run ended at "), std::string::npos) << result.output;
  EXPECT_NE(result.output.find(", before 1000.000000 ms"), std::string::npos) << result.output;
  EXPECT_FALSE(std::ifstream(late).good()) << late << " was written";
}

// A board paced to wall time runs until it is stopped; SIGTERM ends it as a time limit does,
// so the final picture is written. The test stops it once the timeline shows the LEDs blinking,
// which the firmware starts after drawing.
TEST(TimedOutputs, SigtermWritesTheFinalPicture) {
  const std::string final_png = scratch_path("final.png");
  VboardProcess board({FIRMWARE_BIN, "--serial0", "none", "--realtime", "on", "--time-limit", "600", "--timeline", "-",
                       "--lcd-png", final_png},
                      "/dev/null", "");
  bool video_on = false;
  for (std::string line; !(line = board.stdout_line()).empty();) {
    video_on = video_on || line.find("LCD video on") != std::string::npos;
    if (video_on && line.find("LEDs lit") != std::string::npos) break;
  }
  ASSERT_TRUE(video_on) << "the timeline ended before the LEDs blinked: " << board.stdout_text();
  board.signal(SIGTERM);
  EXPECT_EQ(board.exit_code(), 128 + SIGTERM) << board.stderr_text();
  Picture picture;
  if (read_panel_png(final_png, picture))
    EXPECT_EQ(lcd::differences(picture, lcd::as_panel(lcd::startup_pattern()), 6), "") << final_png;
}

}  // namespace
}  // namespace vboard
