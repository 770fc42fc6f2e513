// The files the board boots: a raw load image (.bin), an ELF file whose loadable segments make
// the load image, or a raw NAND flash image (.nand); and the symbols of an ELF file.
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

// The largest file of each kind read, checked before reading: a load image fills at most the
// 64 MB SDRAM, a NAND image the largest device (128 MB of data and its spare bytes); an ELF file
// also carries symbols and debugging sections.
constexpr std::uint64_t kMaxLoadImageFile = 64ull << 20;
constexpr std::uint64_t kMaxNandImageFile = 8192ull * 32 * 528;
constexpr std::uint64_t kMaxElfFile = 256ull << 20;

// By name and contents: .nand is raw flash; an ELF file (by its magic number, or named .elf) is
// checked before anything is copied (32-bit, little-endian, ARM, executable, every loadable
// segment inside the file and, its memory size too, inside SDRAM from 0x30000000 up, none
// overlapping, program headers of the ELF32 size) and its PT_LOAD
// segments placed by physical address into one contiguous image from 0x30000000, gaps zero;
// anything else is a raw load image. Only regular files are read, and only up to the size above.
// False with a one-line reason ("cannot read image 'x.bin': No such file or directory").
bool read_image_file(const std::string& path, ImageFile& image, std::string& error);

// Any other file the tools read whole (a script): a regular file only (a device, pipe, FIFO or
// socket is refused without waiting for a writer), refused before reading when larger than
// `limit`. `what` names it in the one-line reason ("cannot read the script 'x': ...").
bool read_regular_file(const std::string& path, const std::string& what, std::uint64_t limit, std::string& contents,
                       std::string& error);

// The same for a file's contents already in memory; `path` names it in messages and gives the kind.
bool parse_image(const std::string& path, const std::string& contents, ImageFile& image, std::string& error);

// An ELF file's symbols: by name, and the code and data symbols by address (the file read once,
// kept as a sorted table).
class ElfSymbols {
 public:
  bool load(const std::string& path, std::string& error);
  std::optional<std::uint32_t> find(const std::string& name) const;
  // "Uart_SendByte+0x14" for an address inside a function, an object or after an assembly label
  // (up to the next symbol), demangled without parameters; nothing outside every symbol.
  std::optional<std::string> name_at(std::uint32_t address) const;

 private:
  struct Located {
    std::uint32_t address;
    std::uint32_t size;  // a label's: to its section's end (the next symbol ends it first)
    std::string name;
  };
  std::unordered_map<std::string, std::uint32_t> symbols_;
  std::vector<Located> by_address_;
};

}  // namespace vboard
