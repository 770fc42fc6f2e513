// mknand: turns a load image (.bin, or the ELF file) into a NAND flash image (pages of 512 data +
// 16 spare bytes) that the firmware's NAND boot copy can load, optionally for a device with
// known bad blocks, which the image skips and marks. Each data page carries its ECC in the spare
// area where Linux's s3c2410 driver reads it, so the flash also reads as MTD. The options it shares with vboard (the
// device ID, the bad blocks) are read and checked by the same code; so are the input file and
// the output, which is written whole or not at all. Exit codes as vboard's: 64 a bad argument
// or input, 74 the output could not be written.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/image.hpp"
#include "board/output_file.hpp"
#include "cli/exit_codes.hpp"
#include "cli/nand_options.hpp"
#include "cli/outputs.hpp"
#include "soc/nand_flash.hpp"
#include "soc/nand_image.hpp"

namespace {

int fail(int exit_code, const std::string& message) {
  std::fprintf(stderr, "mknand: %s\n", message.c_str());
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vboard;
  CLI::App app{
      "Turns a load image into a NAND flash image (512 data + 16 spare bytes per page) for the "
      "board's NAND boot."};
  app.footer("Exit codes: 0 written, 64 bad argument or input file, 74 the output could not be written.");
  std::string input, output;
  NandOptions nand;
  app.add_option("IMAGE", input, "load image (.bin) or the ELF file")->required();
  app.add_option("-o,--output", output, "NAND image to write (.nand)")->required();
  add_nand_options(app, nand, BoardConfig{}.nand_id);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success&) {
    std::fputs(app.help().c_str(), stdout);
    return kExitSuccess;
  } catch (const CLI::ParseError& e) {
    return fail(kExitUsage, std::string(e.what()) + " (see --help)");
  }
  std::string error = check_nand_options(nand);
  if (!error.empty()) return fail(kExitUsage, error);

  if (!check_distinct_files({{"IMAGE", input}}, {{"--output", output}}, error)) return fail(kExitUsage, error);
  ImageFile image;
  if (!read_image_file(input, image, error)) return fail(kExitUsage, error);
  if (image.kind == ImageKind::NandImage) return fail(kExitUsage, "'" + input + "' is already a NAND flash image");
  std::vector<std::uint8_t> raw;
  if (!make_nand_image(image.bytes, nand.bad_blocks, NandFlash::standard_blocks(nand.id), raw, error))
    return fail(kExitUsage, input + ": " + error);

  OutputFile file;
  if (!file.open(output, error)) return fail(kExitOutput, error);
  file.write(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  if (!file.commit(error)) return fail(kExitOutput, error);
  return kExitSuccess;
}
