/*
 * Loads host files under a size limit, turns them into the bytes the board boots from, and builds
 * symbol tables from ELF files. A boot image goes through the shared file reader, which picks the
 * limit from the name and the first bytes, and then to the parser for its kind. ELF images are
 * checked completely before the result is written. The symbol loader uses the same reader and
 * libelf wrapper, and fills one table for lookup by name and another, sorted, for lookup by
 * address. Failures return false with a one-line reason in the caller's error string.
 */
#include "board/image.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "sim/format.hpp"

namespace vboard {
namespace {

// Where every boot case's load image lives once started: SDRAM, from its base.
constexpr std::uint64_t kImageBase = 0x30000000, kImageMemorySize = 0x04000000;
constexpr char kMoreThanTheBoardHolds[] = ", more than the board can hold";

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The magic number is four bytes, so the short head read before the size check is enough to
// decide. A file named .elf without the magic number still counts as ELF, so the ELF parser
// refuses it instead of it being booted as raw bytes.
bool is_elf(const std::string& path, const std::string& contents) {
  return ends_with(path, ".elf") || contents.starts_with(ELFMAG);
}

// A regular file read whole, refused before reading when larger than `limit_for(first bytes)`;
// `too_large` ends the message that says so.
template <typename LimitFor>
bool read_host_file(const std::string& path, const std::string& what, LimitFor limit_for, const char* too_large,
                    std::string& contents, std::string& error) {
  const std::string named = what + " '" + path + "'";
  // With O_NONBLOCK, opening a FIFO that has no writer returns at once instead of hanging, and
  // O_NOCTTY keeps a terminal from becoming the controlling one. The type check on the open
  // descriptor then refuses both.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot read " + named + ": " + std::strerror(errno);
    return false;
  }
  // The caller builds the reason before this runs, so strerror sees the errno of the failed call
  // and not one set by close.
  const auto fail = [&](std::string reason) {
    error = std::move(reason);
    ::close(fd);
    return false;
  };
  struct stat info;
  if (::fstat(fd, &info) != 0) return fail("cannot read " + named + ": " + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) return fail(named + " is a directory, not a regular file");
  if (!S_ISREG(info.st_mode)) return fail(named + " is not a regular file (a device, pipe or socket)");
  // Reads at most the four magic bytes, fewer from a shorter file, so that the limit can depend on
  // the contents before memory for the whole file is set aside.
  contents.resize(static_cast<std::size_t>(std::min<std::uint64_t>(info.st_size, SELFMAG)));
  if (::pread(fd, contents.data(), contents.size(), 0) != static_cast<ssize_t>(contents.size()))
    return fail("cannot read " + named + ": " + std::strerror(errno));
  const std::uint64_t limit = limit_for(contents);
  // The message gives the limit in whole MB: the NAND limit of 8192 * 32 * 528 = 138412032 bytes
  // prints as 132 MB.
  if (static_cast<std::uint64_t>(info.st_size) > limit)
    return fail(named + " of " + std::to_string(info.st_size) + " bytes is larger than " + std::to_string(limit >> 20) +
                " MB" + too_large);
  contents.resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  // One pread may deliver less than asked, so each round goes on at the offset reached. The size
  // seen by fstat is the upper bound: bytes appended to the file since then are not read.
  while (done < contents.size()) {
    const ssize_t n = ::pread(fd, contents.data() + done, contents.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read " + named + ": " + std::strerror(errno));
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<std::size_t>(n);
  }
  // Drops the unread tail if the file shrank, so that no zero bytes from the earlier resize pass
  // as file contents.
  contents.resize(done);
  ::close(fd);
  return true;
}

// An ELF file in memory, ended with its descriptor.
class ElfFile {
 public:
  // `contents` must outlive this object.
  bool open(const std::string& path, std::string& contents, std::string& error) {
    // libelf requires this call before any other; without it elf_memory fails.
    elf_version(EV_CURRENT);
    elf_ = elf_memory(contents.data(), contents.size());
    if (elf_ == nullptr || elf_kind(elf_) != ELF_K_ELF) {
      error = "'" + path + "' is not an ELF file" + (elf_ == nullptr ? std::string(": ") + elf_errmsg(-1) : "");
      return false;
    }
    return true;
  }
  ~ElfFile() {
    if (elf_ != nullptr) elf_end(elf_);
  }
  Elf* get() const { return elf_; }

 private:
  Elf* elf_ = nullptr;
};

// The checks of an ELF header for this board: what any other file would make it run.
bool check_elf_header(const std::string& path, Elf* elf, std::string& error) {
  const char* ident = elf_getident(elf, nullptr);
  GElf_Ehdr header;
  if (ident == nullptr || gelf_getehdr(elf, &header) == nullptr) {
    error = "'" + path + "' is not a valid ELF file: " + elf_errmsg(-1);
    return false;
  }
  // The first mismatch decides the message, so the class and byte order are reported before fields
  // whose meaning depends on them.
  if (ident[EI_CLASS] != ELFCLASS32)
    error = "'" + path + "' is not a 32-bit ELF file: the board's ARM920T runs 32-bit ARM code";
  else if (ident[EI_DATA] != ELFDATA2LSB)
    error = "'" + path + "' is not a little-endian ELF file: the board runs the ARM920T little-endian";
  else if (header.e_machine != EM_ARM)
    error = "'" + path + "' is an ELF file for machine " + std::to_string(header.e_machine) + ", not ARM (" +
            std::to_string(EM_ARM) + ")";
  else if (header.e_type != ET_EXEC)
    error = "'" + path + "' is not an executable ELF file (type " + std::to_string(header.e_type) + ")";
  // The program headers are read as ELF32 ones: any other size would read them out of step.
  else if (header.e_phentsize != sizeof(Elf32_Phdr))
    error = "'" + path + "' has program headers of " + std::to_string(header.e_phentsize) + " bytes, not the " +
            std::to_string(sizeof(Elf32_Phdr)) + " of an ELF32 file";
  else
    return true;
  return false;
}

// Takes the contents by value because elf_memory needs a writable buffer, while parse_image has
// only a const one. The parameter also outlives the local ElfFile, as that class demands. The
// image is not touched until every check has passed, so a refused file leaves it as it was.
bool parse_elf(const std::string& path, std::string contents, ImageFile& image, std::string& error) {
  ElfFile elf;
  if (!elf.open(path, contents, error) || !check_elf_header(path, elf.get(), error)) return false;
  std::size_t count = 0;
  if (elf_getphdrnum(elf.get(), &count) != 0) {
    error = "'" + path + "' is not a valid ELF file: " + elf_errmsg(-1);
    return false;
  }
  struct Segment {
    std::uint64_t address, size, offset;
  };
  std::vector<Segment> segments;
  const std::uint64_t file_size = contents.size();
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr header;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &header) == nullptr) {
      error = "'" + path + "' is not a valid ELF file: " + elf_errmsg(-1);
      return false;
    }
    // Other header types, and load segments empty both in the file and in memory, are skipped
    // before the checks, so their addresses cannot get the file refused.
    if (header.p_type != PT_LOAD || (header.p_memsz == 0 && header.p_filesz == 0)) continue;
    const std::string segment = "'" + path + "': loadable segment " + std::to_string(i);
    // Compared so that no sum can wrap.
    if (header.p_offset > file_size || header.p_filesz > file_size - header.p_offset) {
      error = segment + " lies beyond the end of the file";
      return false;
    }
    if (header.p_filesz > header.p_memsz) {
      error = segment + " has more bytes in the file than in memory";
      return false;
    }
    // The whole of the segment in memory, its zero-filled part too: the program owns it.
    if (header.p_paddr < kImageBase || header.p_paddr - kImageBase >= kImageMemorySize ||
        header.p_memsz > kImageMemorySize - (header.p_paddr - kImageBase)) {
      // The limit is the room left above the segment's start: one at 0x33FFFF00 may take at most
      // 0x100 bytes.
      error = segment + " at " + hex(header.p_paddr, 8) + " (" + std::to_string(header.p_memsz) +
              " bytes) lies outside the 64 MB SDRAM at 0x30000000, where the board places the image";
      return false;
    }
    // This comes after the range checks, so a segment that is all zero fill must still fit in
    // SDRAM although it adds no bytes to the image.
    if (header.p_filesz == 0) continue;  // nothing to copy
    segments.push_back({header.p_paddr, header.p_filesz, header.p_offset});
  }
  if (segments.empty()) {
    error = "'" + path + "' has no loadable contents";
    return false;
  }
  // Once sorted by address, comparing neighbours is enough to find an overlap of file bytes.
  // Segments that only touch pass: 0x100 bytes at 0x30000000 followed by a segment at 0x30000100.
  std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) { return a.address < b.address; });
  for (std::size_t i = 1; i < segments.size(); ++i) {
    if (segments[i - 1].address + segments[i - 1].size > segments[i].address) {
      error = "'" + path + "': loadable segments at " + hex(segments[i - 1].address, 8) + " and " +
              hex(segments[i].address, 8) + " overlap";
      return false;
    }
  }
  const std::uint64_t base = segments.front().address;
  // The base is the lowest segment that has file bytes; one with only zero fill at 0x30000000 does
  // not satisfy this.
  if (base != kImageBase) {
    error = "'" + path + "' loads at " + hex(base, 8) + ", not at the board's image address 0x30000000";
    return false;
  }
  // The image ends with the last segment's file bytes; zero fill after them is not stored. For
  // example, 0x100 bytes at 0x30000000 and 0x80 bytes at 0x30000200 make 0x280 bytes, with zeros
  // from offset 0x100 to 0x1FF.
  image.bytes.assign(segments.back().address + segments.back().size - base, 0);
  for (const Segment& s : segments)
    std::copy_n(contents.data() + s.offset, s.size,
                image.bytes.begin() + static_cast<std::ptrdiff_t>(s.address - base));
  image.kind = ImageKind::LoadImage;
  image.load_address = static_cast<std::uint32_t>(base);
  return true;
}

}  // namespace

// The .nand name is tested first, so raw flash that happens to begin with the ELF magic number is
// still taken as flash.
bool parse_image(const std::string& path, const std::string& contents, ImageFile& image, std::string& error) {
  const bool nand = ends_with(path, ".nand");
  if (!nand && is_elf(path, contents)) return parse_elf(path, contents, image, error);
  if (contents.empty()) {
    error = "image '" + path + "' is empty";
    return false;
  }
  image.kind = nand ? ImageKind::NandImage : ImageKind::LoadImage;
  image.load_address = 0;
  image.bytes.assign(contents.begin(), contents.end());
  return true;
}

// The limit is chosen in the same order as parse_image chooses the kind: .nand, then ELF, then
// raw. The two must stay in step, or a file would be measured against the limit of another kind.
bool read_image_file(const std::string& path, ImageFile& image, std::string& error) {
  const auto limit_for = [&path](const std::string& head) {
    return ends_with(path, ".nand") ? kMaxNandImageFile : is_elf(path, head) ? kMaxElfFile : kMaxLoadImageFile;
  };
  std::string contents;
  return read_host_file(path, "image", limit_for, kMoreThanTheBoardHolds, contents, error) &&
         parse_image(path, contents, image, error);
}

// Unlike a boot image, an empty file is accepted here and gives empty contents.
bool read_regular_file(const std::string& path, const std::string& what, std::uint64_t limit, std::string& contents,
                       std::string& error) {
  return read_host_file(
      path, what, [limit](const std::string&) { return limit; }, "", contents, error);
}

namespace {

// A C++ object with internal linkage at namespace scope carries a mangled local name
// ("_ZL9whichUart"): its source name, to find it by. Functions and nested names are left alone.
std::optional<std::string> internal_object_name(const char* name) {
  if (std::strncmp(name, "_ZL", 3) != 0) return std::nullopt;
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer that the caller must release with free, hence the
  // deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  if (status != 0 || demangled == nullptr) return std::nullopt;
  const std::string plain = demangled.get();
  // Only letters, digits and underscores pass, which rules out functions, whose demangled form has
  // parentheses, and nested names, which contain colons.
  const bool identifier = !plain.empty() && !std::isdigit(static_cast<unsigned char>(plain[0])) &&
                          std::all_of(plain.begin(), plain.end(),
                                      [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  if (!identifier) return std::nullopt;
  return plain;
}

// The name to show for a symbol: demangled, without its parameters, template arguments, return
// type or anonymous namespace ("bool (anonymous namespace)::send_on<Channel<0> >(char)" is
// "send_on"): short enough for a trace line, and the address tells instances apart.
std::string display_name(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  // A name that does not demangle, such as a plain C or assembly one, is shown as it stands.
  if (status != 0 || demangled == nullptr) return name;
  std::string text = demangled.get();
  if (text.find("operator") != std::string::npos) return text;  // its brackets may be the name's own
  if (text.ends_with(" const")) text.resize(text.size() - 6);
  if (text.ends_with(")")) {  // the parameters
    // Scans back from the last bracket to its partner, so that brackets inside the parameters do
    // not end the search: "send(void (*)(int))" becomes "send".
    int depth = 0;
    for (std::size_t i = text.size(); i-- > 0;) {
      depth += text[i] == ')' ? 1 : text[i] == '(' ? -1 : 0;
      if (depth == 0) {
        text.resize(i);
        break;
      }
    }
  }
  static constexpr std::string_view kAnonymous = "(anonymous namespace)::";
  for (std::size_t at; (at = text.find(kAnonymous)) != std::string::npos;) text.erase(at, kAnonymous.size());
  std::string plain;  // without template arguments
  int angles = 0;
  // An opening bracket is counted before the test and a closing one after it, so both are dropped
  // along with what they enclose. In "send_on<Channel<0> >" the count goes 1, 2, 1, 0 and
  // "send_on" is left.
  for (const char c : text) {
    angles += c == '<' ? 1 : 0;
    if (angles == 0) plain += c;
    angles -= c == '>' && angles > 0 ? 1 : 0;
  }
  // A template function's return type comes first, before a space outside every bracket.
  int depth = 0;
  // Moves past each space outside brackets, so the text after the last one remains: "bool send_on"
  // gives "send_on".
  std::size_t start = 0;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    depth += plain[i] == '(' || plain[i] == '{' ? 1 : plain[i] == ')' || plain[i] == '}' ? -1 : 0;
    if (plain[i] == ' ' && depth == 0) start = i + 1;
  }
  return plain.substr(start);
}

// Of the symbols at one address, the one to name it by: a function or object before a label, a
// global before a local, a plain identifier before a linker-made name ("Image$$...$$Base").
int naming_rank(const GElf_Sym& symbol, const char* name) {
  const int type = GELF_ST_TYPE(symbol.st_info);
  return (type == STT_FUNC || type == STT_OBJECT ? 0 : 4) + (GELF_ST_BIND(symbol.st_info) == STB_LOCAL ? 2 : 0) +
         (std::strchr(name, '$') != nullptr ? 1 : 0);
}

}  // namespace

bool ElfSymbols::load(const std::string& path, std::string& error) {
  std::string contents;
  if (!read_host_file(
          path, "ELF file", [](const std::string&) { return kMaxElfFile; }, kMoreThanTheBoardHolds, contents, error))
    return false;
  ElfFile elf;
  if (!elf.open(path, contents, error)) return false;
  // Earlier symbols are dropped only once the new file has opened as ELF; a failure before this
  // point leaves the old tables usable.
  symbols_.clear();
  by_address_.clear();
  // Source names of internal objects wait here until every symbol table has been read, since a
  // symbol that really bears the name may come later. If two objects share a source name, the
  // first one read is kept.
  std::unordered_map<std::string, std::uint32_t> locals;
  struct Candidate {
    Located located;
    int rank;
  };
  std::vector<Candidate> located;
  Elf_Scn* section = nullptr;
  while ((section = elf_nextscn(elf.get(), section)) != nullptr) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    // An entry size of zero gives a count of zero instead of a division by zero.
    const std::size_t count = header.sh_entsize ? header.sh_size / header.sh_entsize : 0;
    for (std::size_t i = 0; data != nullptr && i < count; ++i) {
      GElf_Sym symbol;
      if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) continue;
      const char* name = elf_strptr(elf.get(), header.sh_link, symbol.st_name);
      if (name == nullptr || *name == '\0' || symbol.st_shndx == SHN_UNDEF) continue;
      // The name table takes every defined symbol, including absolute values that the address
      // table leaves out. emplace keeps the first value when a name occurs twice.
      symbols_.emplace(name, static_cast<std::uint32_t>(symbol.st_value));
      if (GELF_ST_BIND(symbol.st_info) == STB_LOCAL)
        if (const auto plain = internal_object_name(name)) locals.emplace(*plain, symbol.st_value);
      // Code and data in the image only: no absolute values, sections, files, thread-local
      // offsets or mapping symbols ("$a", "$d"). A label reaches at most to its section's end.
      const int type = GELF_ST_TYPE(symbol.st_info);
      GElf_Shdr home;
      if ((type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) || symbol.st_shndx >= SHN_LORESERVE ||
          name[0] == '$' || gelf_getshdr(elf_getscn(elf.get(), symbol.st_shndx), &home) == nullptr ||
          (home.sh_flags & SHF_ALLOC) == 0 || (home.sh_flags & SHF_TLS) != 0 || symbol.st_value < home.sh_addr ||
          symbol.st_value >= home.sh_addr + home.sh_size)
        continue;
      // A symbol without a size, typically an assembly label, runs to its section's end: at
      // 0x30000100 in a section of 0x400 bytes from 0x30000000 it gets 0x300.
      const std::uint64_t size = symbol.st_size != 0 ? symbol.st_size : home.sh_addr + home.sh_size - symbol.st_value;
      located.push_back(
          {{static_cast<std::uint32_t>(symbol.st_value), static_cast<std::uint32_t>(size), display_name(name)},
           naming_rank(symbol, name)});
    }
  }
  // Sorting by address and then rank puts the best name first at each address, so the loop below
  // keeps that one and drops the rest. The resulting order, with no address twice, is what the
  // binary search in name_at relies on.
  std::sort(located.begin(), located.end(), [](const Candidate& a, const Candidate& b) {
    return a.located.address != b.located.address ? a.located.address < b.located.address : a.rank < b.rank;
  });
  for (Candidate& c : located)
    if (by_address_.empty() || by_address_.back().address != c.located.address)
      by_address_.push_back(std::move(c.located));
  // A name the file gives a symbol of its own keeps it.
  for (const auto& [name, value] : locals) symbols_.emplace(name, value);
  if (symbols_.empty()) {
    error = "ELF file '" + path + "' has no symbols";
    return false;
  }
  return true;
}

// Matches the exact name in the file, mangled for C++, or the source name of an internal object.
std::optional<std::uint32_t> ElfSymbols::find(const std::string& name) const {
  const auto it = symbols_.find(name);
  if (it == symbols_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ElfSymbols::name_at(std::uint32_t address) const {
  // Finds the first symbol that starts above the address; the one before it is the last to start
  // at or below it. With a 0x40-byte symbol at 0x30000100, address 0x30000114 is 0x14 into it,
  // while 0x30000140 is past its end and gets no name.
  const auto after = std::upper_bound(by_address_.begin(), by_address_.end(), address,
                                      [](std::uint32_t a, const Located& symbol) { return a < symbol.address; });
  if (after == by_address_.begin()) return std::nullopt;
  const Located& symbol = *std::prev(after);
  const std::uint32_t offset = address - symbol.address;
  // Only the nearest symbol is tried: an earlier, longer one that also covers the address is not
  // considered.
  if (offset >= symbol.size) return std::nullopt;
  return offset == 0 ? symbol.name : symbol.name + "+" + hex(offset);
}

}  // namespace vboard
