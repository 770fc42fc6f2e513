// mknand: turns a load image (.bin) into a NAND flash image (pages of 512 data + 16 spare
// bytes) that the firmware's NAND boot copy can load, optionally for a device with known bad
// blocks, which the image skips and marks.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "soc/nand_flash.hpp"
#include "soc/nand_image.hpp"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "mknand: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Turns a load image into a NAND flash image (512 data + 16 spare bytes per page) for the "
               "board's NAND boot."};
  std::string input, output;
  std::vector<unsigned> bad_blocks;
  std::uint16_t nand_id = 0xEC76;
  app.add_option("IMAGE", input, "load image (.bin)")->required();
  app.add_option("-o,--output", output, "NAND image to write (.nand)")->required();
  app.add_option("--bad-blocks", bad_blocks, "blocks known to be bad, e.g. 2,5: skipped and marked")
      ->delimiter(',');
  app.add_option("--nand-id", nand_id, "device ID (maker and device code), e.g. 0xEC76 for 64 MB")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  const std::size_t device_blocks = vboard::NandFlash::standard_blocks(nand_id);
  if (device_blocks == 0) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%04X", nand_id);
    return fail(std::string("unknown NAND device ID ") + id + " (known: 0xEC73, 0xEC75, 0xEC76, 0xEC79)");
  }

  std::ifstream in(input, std::ios::binary);
  if (!in) return fail("cannot read " + input + ": " + std::strerror(errno));
  std::error_code not_regular;
  if (!std::filesystem::is_regular_file(input, not_regular)) return fail("cannot read " + input + ": not a regular file");
  const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail("cannot read " + input + ": " + std::strerror(errno));

  std::vector<std::uint8_t> raw;
  std::string error;
  if (!vboard::make_nand_image(image, bad_blocks, device_blocks, raw, error)) return fail(input + ": " + error);

  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot write " + output + ": " + std::strerror(errno));
  out.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  out.close();
  if (!out) return fail("cannot write " + output + ": " + std::strerror(errno));
  return 0;
}
