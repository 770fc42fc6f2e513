/*
 * Checks the NAND image builder from the reader's side: the raw image is loaded into a flash model
 * and copied back by the boot copy's rules, and the result must begin with the original load
 * image. Direct looks at the raw bytes cover what that round trip does not show, such as ECC,
 * padding and where markers stand. The last test walks the size and bad-block limits.
 */
#include "soc/nand_image.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "soc/nand_ecc.hpp"
#include "soc/nand_flash.hpp"

namespace vboard {
namespace {

constexpr std::size_t kRaw = NandFlash::kPageRaw, kData = NandFlash::kPageData;
constexpr std::size_t kBlockData = kData * NandFlash::kPagesPerBlock;

std::vector<std::uint8_t> load_image(std::size_t size) {
  std::vector<std::uint8_t> image(size);
  // i * 13 repeats every 256 bytes, which would make all 512-byte pages alike. Adding the page
  // number makes a swapped or repeated page show, for up to 256 pages, as many as the boot copy
  // reads.
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 13 + i / kData);
  return image;
}

// Loads the NAND image into a device and reads it back the way the boot copy does: page by
// page from page 0, skipping blocks whose first page carries the bad-block marker.
std::vector<std::uint8_t> boot_copy(const std::vector<std::uint8_t>& raw) {
  NandFlash flash;
  std::string error;
  EXPECT_TRUE(flash.load_image(raw, error)) << error;
  std::vector<std::uint8_t> copied;
  for (unsigned page = 0; page < kBootCopyBlocks * NandFlash::kPagesPerBlock;) {
    // The marker is looked up only on entering a block, and a bad block is skipped whole. The
    // skipped blocks still count towards the limit of 8, so each one shortens the copy.
    if (page % NandFlash::kPagesPerBlock == 0 && flash.block_is_bad(page / NandFlash::kPagesPerBlock)) {
      page += NandFlash::kPagesPerBlock;
      continue;
    }
    // Only the 512 main bytes are taken; the spare area is not part of the load image.
    copied.insert(copied.end(), flash.raw_page(page), flash.raw_page(page) + kData);
    ++page;
  }
  return copied;
}

// Each data page's spare area: its main-area ECC in bytes 0-2 (lowest first), every other byte
// erased, the bad-block marker at byte 5 included; pages past the image are erased whole.
TEST(NandImage, ImagePagesFillWholeBlocksWithTheirEccInTheSpareArea) {
  const auto image = load_image(23088);  // 45.1 pages
  std::vector<std::uint8_t> raw;
  std::string error;
  ASSERT_TRUE(make_nand_image(image, {}, 4096, raw, error)) << error;
  ASSERT_EQ(raw.size(), 2 * 32 * kRaw) << "46 pages should cover blocks 0 and 1";
  for (std::size_t i = 0; i < image.size(); ++i) ASSERT_EQ(raw[i / kData * kRaw + i % kData], image[i]) << "byte " << i;
  for (std::size_t page = 0; page < 64; ++page) {
    const std::uint32_t ecc = page_ecc({&raw[page * kRaw], kData});
    // An erased page's ECC is 0xFFFFFF, the same as erased spare bytes, so the check below holds
    // for written and erased pages alike.
    if (page >= 46) EXPECT_EQ(ecc, 0xFFFFFFu) << "erased page " << page;
    for (std::size_t c = 0; c < NandFlash::kPageSpare; ++c)
      ASSERT_EQ(raw[page * kRaw + kData + c], c < kSpareEccBytes ? (ecc >> (8 * c) & 0xFF) : 0xFF)
          << "page " << page << " spare " << c;
  }
  // 23088 % 512 is 48, the first byte of page 45 after the image's end.
  EXPECT_EQ(raw[45 * kRaw + 23088 % kData], 0xFF) << "the last page is padded with 0xFF";
  const auto copied = boot_copy(raw);
  // The copy covers all the good boot blocks and is longer than the image, so only its beginning
  // is compared.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), copied.begin()));
}

TEST(NandImage, BadBlocksAreSkippedAndMarked) {
  const auto image = load_image(3 * kBlockData + 100);  // four blocks of data
  std::vector<std::uint8_t> raw;
  std::string error;
  // The data goes to blocks 0, 1, 3 and 4. Block 2 is skipped, block 5 lies after the data, and
  // block 100 is there only to be marked, which stretches the raw image to 101 blocks.
  ASSERT_TRUE(make_nand_image(image, {2, 5, 100}, 4096, raw, error)) << error;
  EXPECT_EQ(raw.size(), 101 * 32 * kRaw) << "the image should reach the last bad block, to mark it";
  NandFlash flash;
  ASSERT_TRUE(flash.load_image(raw, error)) << error;
  for (unsigned block = 0; block < 101; ++block)
    EXPECT_EQ(flash.block_is_bad(block), block == 2 || block == 5 || block == 100) << "block " << block;
  EXPECT_EQ(flash.raw_page(2 * 32)[0], 0xFF) << "a bad block holds no image data";
  EXPECT_EQ(flash.raw_page(3 * 32)[0], image[2 * kBlockData]) << "block 3 should hold the image's third block";
  // Byte 99 of block 4 is the last byte of the image.
  EXPECT_EQ(flash.raw_page(4 * 32)[99], image[3 * kBlockData + 99]);
  const auto copied = boot_copy(raw);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), copied.begin())) << "the boot copy should get the image back";
}

TEST(NandImage, RefusesWhatTheBootCopyCannotLoad) {
  // The sizes come in pairs, exactly full and one byte over, with 8 and with 7 good blocks. Bad
  // block 9 is outside the boot range, so {3, 9} still leaves 7. Block 4096 is the first one past
  // a 4096-block device.
  struct Case {
    std::size_t size;
    std::vector<unsigned> bad;
    const char* expected;  // nullptr: accepted
  } cases[] = {
      {8 * kBlockData, {}, nullptr},
      {8 * kBlockData + 1, {}, "does not fit what the NAND boot copy reads: 131072 bytes in the 8 good blocks"},
      {7 * kBlockData, {3}, nullptr},
      {7 * kBlockData + 1, {3, 9}, "114688 bytes in the 7 good blocks among blocks 0-7"},
      {1000, {0}, "block 0 cannot be bad"},
      {1000, {4096}, "bad block 4096 is beyond the device (blocks 0-4095)"},
      {0, {}, "the load image is empty"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> raw;
    std::string error;
    const bool made = make_nand_image(load_image(c.size), c.bad, 4096, raw, error);
    if (c.expected == nullptr) {
      EXPECT_TRUE(made) << c.size << " bytes: " << error;
    } else {
      EXPECT_FALSE(made) << c.size << " bytes should be refused";
      EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace vboard
