// The NAND flash image of a load image, laid out as a flash programmer prepares a device with
// known bad blocks: the image's 512-byte pages go, in order, into the good blocks only, and each
// bad block carries the bad-block marker (0x00 at spare column 5 of its first page). Every data
// page carries the main-area ECC the NAND controller computes over it (soc/nand_ecc.hpp) in spare
// bytes 0-2, where Linux's s3c2410 driver keeps it on a small-page device with hardware ECC; every
// other spare byte is 0xFF, the marker of a good block included. The mknand tool writes it; the
// board reads it back with NandFlash::load_image.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vboard {

// What the firmware's NAND boot copy brings into SDRAM: pages 0-255 (blocks 0-7), bad blocks
// skipped whole, so the image must fit in the good blocks among these.
constexpr unsigned kBootCopyBlocks = 8;
// Where a data page's main-area ECC goes: spare bytes 0-2, the code's lowest byte first.
constexpr unsigned kSpareEccBytes = 3;

// Returns the raw image (528-byte pages) covering whole blocks up to the last one used or
// marked, or false with a message in `error` when a bad block is block 0 (the chip's NAND boot
// always starts from the first 4 KB of block 0) or lies beyond a device of `device_blocks`
// blocks, the image is empty, or it does not fit what the boot copy reads.
bool make_nand_image(const std::vector<std::uint8_t>& image, const std::vector<unsigned>& bad_blocks,
                     std::size_t device_blocks, std::vector<std::uint8_t>& raw, std::string& error);

}  // namespace vboard
