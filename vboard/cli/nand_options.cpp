/*
 * Registers the NAND device ID and bad-block options on a command-line app and checks the parsed
 * values against the chosen device's block count. The check returns the error text, or an empty
 * string when all is well, and must run after parsing.
 */
#include "cli/nand_options.hpp"

#include "sim/format.hpp"
#include "soc/nand_flash.hpp"

namespace vboard {

void add_nand_options(CLI::App& app, NandOptions& options, std::uint16_t default_id) {
  // Stays in force when --nand-id is absent.
  options.id = default_id;
  app.add_option("--nand-id", options.id,
                 "NAND device ID (maker and device code): 0xEC73 16 MB, 0xEC75 32 MB, "
                 "0xEC76 64 MB, 0xEC79 128 MB")
      ->default_str(hex(default_id, 4));
  // One argument per use, so "--bad-blocks 2,5 image.bin" leaves image.bin to the positional.
  app.add_option("--bad-blocks", options.bad_blocks, "NAND blocks marked bad, e.g. 2,5")
      ->delimiter(',')
      ->allow_extra_args(false);
}

std::string check_nand_options(const NandOptions& options) {
  // An unknown ID gives 0 and returns here, before blocks - 1 could wrap.
  const std::size_t blocks = NandFlash::standard_blocks(options.id);
  if (blocks == 0) return "unknown NAND device ID " + hex(options.id, 4) + " (known: 0xEC73, 0xEC75, 0xEC76, 0xEC79)";
  for (const unsigned block : options.bad_blocks) {
    if (block == 0) return "block 0 cannot be bad: the chip's NAND boot always starts from the first 4 KB of block 0";
    if (block >= blocks)
      return "bad block " + std::to_string(block) + " is beyond the device (blocks 0-" + std::to_string(blocks - 1) +
             ")";
  }
  return "";
}

}  // namespace vboard
