// mknand run as a user runs it: the flash image it writes (image pages in the good blocks only,
// each with its ECC in spare bytes 0-2 and the other spare bytes erased, bad blocks marked at spare
// column 5 of their first page) and the load images and options it refuses, with a reason and
// without leaving an output file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "soc/nand_ecc.hpp"
#include "soc/nand_flash.hpp"

namespace vboard {
namespace {

constexpr std::size_t kPageData = NandFlash::kPageData, kPageRaw = NandFlash::kPageRaw;
constexpr std::size_t kPagesPerBlock = NandFlash::kPagesPerBlock, kBlockData = kPageData * kPagesPerBlock;

// A load image whose every byte tells its offset apart from those of other pages.
std::vector<std::uint8_t> patterned_image(std::size_t size) {
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i + i / kPageData * 37 + 1);
  return image;
}

// The flash a programmer writes for a device with these bad blocks: the image's pages in the
// good blocks in order, the last page padded with 0xFF, the ECC of each image page in its spare
// bytes 0-2 as Linux's s3c2410 driver keeps it, every other byte erased (0xFF), 0x00 at spare
// column 5 of each bad block's first page, and whole blocks up to the last one used or marked.
std::vector<std::uint8_t> programmed_flash(const std::vector<std::uint8_t>& image, const std::set<unsigned>& bad) {
  std::vector<unsigned> data_blocks;
  for (unsigned block = 0; data_blocks.size() * kBlockData < image.size(); ++block)
    if (!bad.count(block)) data_blocks.push_back(block);
  const unsigned blocks = std::max(data_blocks.back(), bad.empty() ? 0u : *bad.rbegin()) + 1;
  std::vector<std::uint8_t> raw(blocks * kPagesPerBlock * kPageRaw, 0xFF);
  for (std::size_t offset = 0; offset < image.size(); ++offset) {
    const std::size_t page = data_blocks[offset / kBlockData] * kPagesPerBlock + offset % kBlockData / kPageData;
    raw[page * kPageRaw + offset % kPageData] = image[offset];
  }
  for (std::size_t page = 0; page < (image.size() + kPageData - 1) / kPageData; ++page) {
    const std::size_t flash_page = data_blocks[page / kPagesPerBlock] * kPagesPerBlock + page % kPagesPerBlock;
    const std::uint32_t ecc = page_ecc({&raw[flash_page * kPageRaw], kPageData});
    for (unsigned byte = 0; byte < 3; ++byte)
      raw[flash_page * kPageRaw + kPageData + byte] = static_cast<std::uint8_t>(ecc >> (8 * byte));
  }
  for (const unsigned block : bad)
    raw[block * kPagesPerBlock * kPageRaw + kPageData + NandFlash::kBadBlockMarkerColumn] = 0x00;
  return raw;
}

std::string flash_position(std::size_t offset) {
  const std::size_t page = offset / kPageRaw, column = offset % kPageRaw;
  return "page " + std::to_string(page) + " (block " + std::to_string(page / kPagesPerBlock) + ") " +
         (column < kPageData ? "data column " + std::to_string(column)
                             : "spare column " + std::to_string(column - kPageData));
}

std::string bad_blocks_option(const std::set<unsigned>& bad) {
  std::string list;
  for (const unsigned block : bad) list += (list.empty() ? "" : ",") + std::to_string(block);
  return list;
}

struct LayoutCase {
  const char* name;
  std::size_t image_size;
  std::set<unsigned> bad_blocks;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class MknandLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(MknandLayout, PutsImagePagesInTheGoodBlocksOnlyAndMarksTheBadOnes) {
  const std::vector<std::uint8_t> image = patterned_image(GetParam().image_size);
  const std::string input = scratch_path("image.bin"), output = scratch_path("image.nand");
  write_file(input, image);
  std::vector<std::string> command{MKNAND_EXE, input, "-o", output};
  if (!GetParam().bad_blocks.empty())
    command.insert(command.end(), {"--bad-blocks", bad_blocks_option(GetParam().bad_blocks)});
  const CommandResult run = run_command(command);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output, "") << "mknand should work silently";

  const std::vector<std::uint8_t> written = read_file(output);
  const std::vector<std::uint8_t> expected = programmed_flash(image, GetParam().bad_blocks);
  ASSERT_EQ(written.size(), expected.size())
      << "the flash image should cover blocks 0-" << expected.size() / (kPagesPerBlock * kPageRaw) - 1;
  const auto differs = std::mismatch(written.begin(), written.end(), expected.begin()).first;
  if (differs != written.end()) {
    const std::size_t offset = static_cast<std::size_t>(differs - written.begin());
    ADD_FAILURE() << flash_position(offset) << " holds " << int{written[offset]} << ", expected "
                  << int{expected[offset]};
  }
}

INSTANTIATE_TEST_SUITE_P(
    ImagesAndBadBlocks, MknandLayout,
    ::testing::Values(LayoutCase{"OnePagePartlyFilled", 100, {}}, LayoutCase{"ExactlyOneBlock", kBlockData, {}},
                      LayoutCase{"ThreeBlocksAndAPartAroundBadBlocks1And4", 3 * kBlockData + 5000, {1, 4}},
                      LayoutCase{"BadBlockBeyondTheImageIsStillMarked", kBlockData + 1, {6}},
                      LayoutCase{"FillsAllSevenGoodBlocks", 7 * kBlockData, {3}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  std::size_t image_size;  // of the scratch image.bin; ignored when `input` is given
  const char* input;       // nullptr: the scratch image
  std::vector<std::string> options;
  const char* reason;  // what the message must say
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class MknandRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(MknandRefuses, WithAReasonAndNoOutputFile) {
  const RefusalCase& c = GetParam();
  const std::string image = scratch_path("image.bin"), output = scratch_path("image.nand");
  write_file(image, patterned_image(c.image_size));
  std::vector<std::string> command{MKNAND_EXE};
  if (c.input == nullptr)
    command.push_back(image);
  else if (*c.input != '\0')
    command.push_back(c.input);
  command.insert(command.end(), {"-o", output});
  command.insert(command.end(), c.options.begin(), c.options.end());
  const CommandResult run = run_command(command);
  EXPECT_NE(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find(c.reason), std::string::npos)
      << "the message should say \"" << c.reason << "\": " << run.output;
  EXPECT_FALSE(std::filesystem::exists(output)) << "a refused image should leave no flash image behind";
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, MknandRefuses,
    ::testing::Values(
        RefusalCase{"ImageLargerThanEightBlocks",
                    8 * kBlockData + 1,
                    nullptr,
                    {},
                    "does not fit what the NAND boot copy reads: 131072 bytes in the 8 good blocks"},
        RefusalCase{"ImageLargerThanTheGoodBlocks",
                    kBlockData + 1,
                    nullptr,
                    {"--bad-blocks", "1,2,3,4,5,6,7"},
                    "does not fit what the NAND boot copy reads: 16384 bytes"},
        RefusalCase{"Block0Bad", 100, nullptr, {"--bad-blocks", "0"}, "block 0 cannot be bad"},
        RefusalCase{"BadBlockBeyondTheDevice",
                    100,
                    nullptr,
                    {"--nand-id", "0xEC73", "--bad-blocks", "1024"},
                    "bad block 1024 is beyond the device (blocks 0-1023)"},
        RefusalCase{"UnknownDeviceId", 100, nullptr, {"--nand-id", "0x1234"}, "unknown NAND device ID 0x1234"},
        RefusalCase{"EmptyImage", 0, nullptr, {}, "is empty"},
        RefusalCase{
            "MissingInputFile", 100, "/nonexistent/image.bin", {}, "cannot read image '/nonexistent/image.bin'"},
        RefusalCase{"InputIsADirectory", 100, "/", {}, "not a regular file"},
        RefusalCase{"NoInputArgument", 100, "", {}, "IMAGE is required"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboard
