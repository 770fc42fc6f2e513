/*
 * Turns a load image into raw flash contents in three stages: it refuses input that could not
 * boot, picks the good blocks that take the data, then writes pages, ECC and bad-block markers
 * into a buffer that starts out erased. `raw` is not touched until every check has passed, so a
 * refused call leaves it as it was.
 */
#include "soc/nand_image.hpp"

#include <algorithm>
#include <set>

#include "soc/nand_ecc.hpp"
#include "soc/nand_flash.hpp"

namespace vboard {

bool make_nand_image(const std::vector<std::uint8_t>& image, const std::vector<unsigned>& bad_blocks,
                     std::size_t device_blocks, std::vector<std::uint8_t>& raw, std::string& error) {
  constexpr std::size_t kBlockData = std::size_t{NandFlash::kPageData} * NandFlash::kPagesPerBlock;
  // The set drops duplicates, so a block listed twice is counted once below, and keeps the numbers
  // sorted, so *rbegin() is the highest bad block.
  const std::set<unsigned> bad(bad_blocks.begin(), bad_blocks.end());
  if (image.empty()) {
    error = "the load image is empty";
    return false;
  }
  if (bad.count(0)) {
    error = "block 0 cannot be bad: the chip's NAND boot always starts from the first 4 KB of block 0";
    return false;
  }
  if (!bad.empty() && *bad.rbegin() >= device_blocks) {
    error = "bad block " + std::to_string(*bad.rbegin()) + " is beyond the device (blocks 0-" +
            std::to_string(device_blocks - 1) + ")";
    return false;
  }
  // Only bad blocks inside the boot copy's range cost space: with blocks 3 and 9 bad, 7 blocks or
  // 114688 bytes remain.
  const std::size_t good_boot_blocks =
      kBootCopyBlocks -
      static_cast<std::size_t>(std::count_if(bad.begin(), bad.end(), [](unsigned b) { return b < kBootCopyBlocks; }));
  if (image.size() > good_boot_blocks * kBlockData) {
    error = "the load image of " + std::to_string(image.size()) +
            " bytes does not fit what the NAND boot copy reads: " + std::to_string(good_boot_blocks * kBlockData) +
            " bytes in the " + std::to_string(good_boot_blocks) + " good blocks among blocks 0-" +
            std::to_string(kBootCopyBlocks - 1);
    return false;
  }

  // Blocks in use: good ones in order until the image is placed; then far enough to mark every bad block.
  const std::size_t image_pages = (image.size() + NandFlash::kPageData - 1) / NandFlash::kPageData;
  std::vector<unsigned> data_blocks;
  // 46 pages take two good blocks, since 32 is still too few. The size check above guarantees that
  // this ends within blocks 0-7, and the empty check that at least one block is chosen, which
  // back() needs.
  for (unsigned block = 0; data_blocks.size() * NandFlash::kPagesPerBlock < image_pages; ++block)
    if (!bad.count(block)) data_blocks.push_back(block);
  const unsigned last_block = std::max(data_blocks.back(), bad.empty() ? 0u : *bad.rbegin());

  raw.assign(std::size_t{last_block + 1} * NandFlash::kPagesPerBlock * NandFlash::kPageRaw, 0xFF);
  for (std::size_t page = 0; page < image_pages; ++page) {
    const std::size_t flash_page =
        std::size_t{data_blocks[page / NandFlash::kPagesPerBlock]} * NandFlash::kPagesPerBlock +
        page % NandFlash::kPagesPerBlock;
    const std::size_t from = page * NandFlash::kPageData;
    // The last page may be short: 23088 bytes leave 48 for page 45. The rest of it stays 0xFF, and
    // the ECC below covers all 512 bytes, padding included.
    const std::size_t size = std::min<std::size_t>(NandFlash::kPageData, image.size() - from);
    const auto page_data = raw.begin() + static_cast<std::ptrdiff_t>(flash_page * NandFlash::kPageRaw);
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(from), size, page_data);
    const std::uint32_t ecc = page_ecc({&*page_data, NandFlash::kPageData});
    for (unsigned byte = 0; byte < kSpareEccBytes; ++byte)
      page_data[NandFlash::kPageData + byte] = static_cast<std::uint8_t>(ecc >> (8 * byte));
  }
  for (const unsigned block : bad) {
    const std::size_t first_page = std::size_t{block} * NandFlash::kPagesPerBlock;
    // In range because `raw` reaches at least the highest bad block.
    raw[first_page * NandFlash::kPageRaw + NandFlash::kPageData + NandFlash::kBadBlockMarkerColumn] = 0x00;
  }
  return true;
}

}  // namespace vboard
