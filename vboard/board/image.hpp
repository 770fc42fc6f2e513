// The files the board boots: a raw load image (.bin), an ELF file whose loadable segments make
// the load image (.elf), or a raw NAND flash image (.nand); and the symbols of an ELF file.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vboard {

enum class ImageKind { LoadImage, NandImage };

struct ImageFile {
  ImageKind kind = ImageKind::LoadImage;
  std::vector<std::uint8_t> bytes;
  std::uint32_t load_address = 0;  // an ELF's lowest physical address (0 for raw files)
};

// By extension: .elf (PT_LOAD segments placed by physical address into one contiguous image
// from the lowest one, gaps zero), .nand (raw flash), anything else a raw load image. False with
// a one-line reason ("cannot read image 'x.bin': No such file or directory").
bool read_image_file(const std::string& path, ImageFile& image, std::string& error);

class ElfSymbols {
 public:
  bool load(const std::string& path, std::string& error);
  std::optional<std::uint32_t> find(const std::string& name) const;

 private:
  std::unordered_map<std::string, std::uint32_t> symbols_;
};

}  // namespace vboard
