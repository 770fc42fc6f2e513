// The options vboard and mknand share for the NAND flash device: its ID and its bad blocks, with
// one parser and one set of checks so that both tools accept and refuse the same values.
#pragma once
#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vboard {

struct NandOptions {
  std::uint16_t id = 0;
  std::vector<unsigned> bad_blocks;
};

// Adds --nand-id (default `default_id`) and --bad-blocks (a comma-separated list) to `app`.
void add_nand_options(CLI::App& app, NandOptions& options, std::uint16_t default_id);

// Empty when the ID is one of the known devices and every bad block lies within it and is not
// block 0 (the device guarantees block 0, and the chip's NAND boot always starts from it); else
// a one-line reason.
std::string check_nand_options(const NandOptions& options);

}  // namespace vboard
