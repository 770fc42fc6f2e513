// Reading the files the board boots: each bad input gives a one-line reason.
#include "board/image.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace vboard {
namespace {

std::string write_temp(const std::string& name, const std::string& content) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(ImageFile, BadFilesGiveAOneLineReason) {
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {::testing::TempDir() + "missing.bin", "cannot read image '" + ::testing::TempDir() + "missing.bin': No such file or directory"},
      {write_temp("empty.bin", ""), "image '" + ::testing::TempDir() + "empty.bin' is empty"},
      {write_temp("text.elf", "not an ELF file at all"), "'" + ::testing::TempDir() + "text.elf' is not an ELF file"},
  };
  for (const Case& c : cases) {
    ImageFile image;
    std::string error;
    EXPECT_FALSE(read_image_file(c.path, image, error)) << c.path;
    EXPECT_EQ(error, c.reason);
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST(ImageFile, KindFollowsTheExtension) {
  ImageFile image;
  std::string error;
  ASSERT_TRUE(read_image_file(write_temp("flash.nand", std::string(528, '\xFF')), image, error)) << error;
  EXPECT_EQ(image.kind, ImageKind::NandImage);
  ASSERT_TRUE(read_image_file(write_temp("load.bin", "\x01\x02\x03\x04"), image, error)) << error;
  EXPECT_EQ(image.kind, ImageKind::LoadImage);
  EXPECT_EQ(image.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(ElfSymbols, NonElfFileIsRefused) {
  ElfSymbols symbols;
  std::string error;
  EXPECT_FALSE(symbols.load(write_temp("plain.bin", "plain"), error));
  EXPECT_NE(error.find("is not an ELF file"), std::string::npos) << error;
}

}  // namespace
}  // namespace vboard
