/*
 * Writes small pictures through write_png and reads them back with libpng itself, so the check
 * does not rest on the encoder's own view of the format. The failing cases compare the message,
 * which has to tell a malformed picture from a path that cannot be written.
 */
#include "board/lcd_png.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vboard {
namespace {

// Reads a PNG back as 8-bit RGB with libpng.
bool read_png(const std::string& path, std::vector<std::uint8_t>& rgb, unsigned& width, unsigned& height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // The output format has to be chosen between the begin and finish calls, and before
  // PNG_IMAGE_SIZE, which computes the buffer size from it.
  image.format = PNG_FORMAT_RGB;
  rgb.resize(PNG_IMAGE_SIZE(image));
  width = image.width;
  height = image.height;
  return png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) != 0;
}

TEST(LcdPng, WritesRowsFromTheTopAsEightBitRgb) {
  const std::string path = testing::TempDir() + "lcd_png_test.png";
  Picture picture(3, 2);
  // Pure red, green and blue reveal swapped channels, and 0x123456 has three different bytes; two
  // rows of different content reveal a flipped picture.
  picture.rgb = {0xFF0000, 0x00FF00, 0x0000FF, 0x000000, 0xFFFFFF, 0x123456};
  std::string error;
  ASSERT_TRUE(write_png(path, picture, error)) << error;
  std::vector<std::uint8_t> rgb;
  unsigned width = 0, height = 0;
  ASSERT_TRUE(read_png(path, rgb, width, height)) << "the file is not a readable PNG";
  EXPECT_EQ(width, 3u);
  EXPECT_EQ(height, 2u);
  EXPECT_EQ(rgb, (std::vector<std::uint8_t>{0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x12, 0x34,
                                            0x56}));
  std::remove(path.c_str());
}

TEST(LcdPng, BadSizesAndUnwritablePathsGiveAMessage) {
  std::string error;
  Picture short_of_pixels(3, 2);
  // One pixel short of 3 * 2 = 6.
  short_of_pixels.rgb.resize(5);
  EXPECT_FALSE(write_png(testing::TempDir() + "never.png", short_of_pixels, error));
  EXPECT_NE(error.find("a 3 x 2 picture needs 6 pixels, the buffer has 5"), std::string::npos) << error;
  EXPECT_FALSE(write_png(testing::TempDir() + "never.png", Picture{}, error));
  const std::string unwritable = "/nonexistent-directory/lcd.png";
  // This picture is well formed, so encoding succeeds and the failure comes from opening the file.
  EXPECT_FALSE(write_png(unwritable, Picture(3, 2), error));
  EXPECT_NE(error.find("cannot write " + unwritable), std::string::npos) << error;
}

}  // namespace
}  // namespace vboard
