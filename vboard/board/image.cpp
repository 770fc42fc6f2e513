#include "board/image.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vboard {
namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool read_file(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot read image '" + path + "': " + std::strerror(errno);
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(file), {});
  if (bytes.empty()) {
    error = "image '" + path + "' is empty";
    return false;
  }
  return true;
}

// An open ELF file, closed with its descriptor.
class ElfFile {
 public:
  bool open(const std::string& path, std::string& error) {
    elf_version(EV_CURRENT);
    fd_ = ::open(path.c_str(), O_RDONLY);
    if (fd_ < 0) {
      error = "cannot read image '" + path + "': " + std::strerror(errno);
      return false;
    }
    elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
    if (elf_ == nullptr || elf_kind(elf_) != ELF_K_ELF) {
      error = "'" + path + "' is not an ELF file" + (elf_ == nullptr ? std::string(": ") + elf_errmsg(-1) : "");
      return false;
    }
    return true;
  }
  ~ElfFile() {
    if (elf_ != nullptr) elf_end(elf_);
    if (fd_ >= 0) ::close(fd_);
  }
  Elf* get() const { return elf_; }

 private:
  int fd_ = -1;
  Elf* elf_ = nullptr;
};

bool read_elf(const std::string& path, ImageFile& image, std::string& error) {
  ElfFile elf;
  if (!elf.open(path, error)) return false;
  std::size_t count = 0;
  if (elf_getphdrnum(elf.get(), &count) != 0) {
    error = "'" + path + "' is not a valid ELF file: " + elf_errmsg(-1);
    return false;
  }
  struct Segment {
    std::uint64_t address, size, offset;
  };
  std::vector<Segment> segments;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr header;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &header) == nullptr) {
      error = "'" + path + "' is not a valid ELF file: " + elf_errmsg(-1);
      return false;
    }
    if (header.p_type == PT_LOAD && header.p_filesz > 0)
      segments.push_back({header.p_paddr, header.p_filesz, header.p_offset});
  }
  if (segments.empty()) {
    error = "ELF file '" + path + "' has no loadable contents";
    return false;
  }
  std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) { return a.address < b.address; });
  const std::uint64_t base = segments.front().address;
  const std::uint64_t end = segments.back().address + segments.back().size;
  if (end - base > 0x04000000) {
    error = "ELF file '" + path + "' spans " + std::to_string(end - base) + " bytes, more than any memory of the board";
    return false;
  }
  std::size_t file_size = 0;
  const char* file = elf_rawfile(elf.get(), &file_size);
  image.bytes.assign(end - base, 0);
  for (const Segment& s : segments) {
    if (s.offset + s.size > file_size) {
      error = "'" + path + "' is not a valid ELF file: a segment lies beyond the end of the file";
      return false;
    }
    std::memcpy(image.bytes.data() + (s.address - base), file + s.offset, s.size);
  }
  image.kind = ImageKind::LoadImage;
  image.load_address = static_cast<std::uint32_t>(base);
  return true;
}

}  // namespace

bool read_image_file(const std::string& path, ImageFile& image, std::string& error) {
  if (ends_with(path, ".elf")) return read_elf(path, image, error);
  image.kind = ends_with(path, ".nand") ? ImageKind::NandImage : ImageKind::LoadImage;
  image.load_address = 0;
  return read_file(path, image.bytes, error);
}

bool ElfSymbols::load(const std::string& path, std::string& error) {
  ElfFile elf;
  if (!elf.open(path, error)) return false;
  symbols_.clear();
  Elf_Scn* section = nullptr;
  while ((section = elf_nextscn(elf.get(), section)) != nullptr) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    const std::size_t count = header.sh_entsize ? header.sh_size / header.sh_entsize : 0;
    for (std::size_t i = 0; data != nullptr && i < count; ++i) {
      GElf_Sym symbol;
      if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) continue;
      const char* name = elf_strptr(elf.get(), header.sh_link, symbol.st_name);
      if (name == nullptr || *name == '\0' || symbol.st_shndx == SHN_UNDEF) continue;
      symbols_.emplace(name, static_cast<std::uint32_t>(symbol.st_value));
    }
  }
  if (symbols_.empty()) {
    error = "ELF file '" + path + "' has no symbols";
    return false;
  }
  return true;
}

std::optional<std::uint32_t> ElfSymbols::find(const std::string& name) const {
  const auto it = symbols_.find(name);
  if (it == symbols_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vboard
