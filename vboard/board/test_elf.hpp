// Small ELF files built field by field, for the loader's tests and the fuzz target's seeds: an
// ELF header and program headers with the fields a case chooses, then bytes up to the file size
// (each byte its offset's low 8 bits, so a copied segment shows where it came from).
#pragma once
#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vboard {

struct TestSegment {
  std::uint64_t paddr = 0x30000000;
  std::uint64_t offset = 0x100;
  std::uint64_t filesz = 0x10;
  std::uint64_t memsz = 0;  // 0: filesz
  std::uint32_t type = PT_LOAD;
};

struct TestElf {
  unsigned char elf_class = ELFCLASS32;
  unsigned char data = ELFDATA2LSB;
  std::uint16_t type = ET_EXEC;
  std::uint16_t machine = EM_ARM;
  std::vector<TestSegment> segments = {TestSegment{}};
  std::size_t file_size = 0x400;
  std::optional<std::uint16_t> phentsize;  // e_phentsize when not the class's own size
};

inline std::string build_elf(const TestElf& elf) {
  const bool wide = elf.elf_class == ELFCLASS64, big = elf.data == ELFDATA2MSB;
  std::string file(elf.file_size, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i);
  std::size_t at = 0;
  const auto put = [&](std::uint64_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) {
      const unsigned shift = 8 * (big ? bytes - 1 - i : i);
      if (at < file.size()) file[at] = static_cast<char>(value >> shift);
      ++at;
    }
  };
  const unsigned word = wide ? 8 : 4;
  const std::uint64_t header_size = wide ? 64 : 52, phdr_size = wide ? 56 : 32;
  for (const char c : std::string(ELFMAG)) put(static_cast<unsigned char>(c), 1);
  put(elf.elf_class, 1);
  put(elf.data, 1);
  put(EV_CURRENT, 1);
  at = EI_NIDENT;
  put(elf.type, 2);
  put(elf.machine, 2);
  put(EV_CURRENT, 4);
  put(0x30000000, word);   // entry
  put(header_size, word);  // program headers right after this header
  put(0, word);            // no section headers
  put(0, 4);               // flags
  put(header_size, 2);
  put(elf.phentsize.value_or(phdr_size), 2);
  put(elf.segments.size(), 2);
  put(0, 2);
  put(0, 2);
  put(0, 2);
  for (const TestSegment& s : elf.segments) {
    const std::uint64_t memsz = s.memsz ? s.memsz : s.filesz;
    put(s.type, 4);
    if (wide) {
      put(PF_R | PF_X, 4);
      put(s.offset, 8), put(s.paddr, 8), put(s.paddr, 8), put(s.filesz, 8), put(memsz, 8), put(4, 8);
    } else {
      put(s.offset, 4), put(s.paddr, 4), put(s.paddr, 4), put(s.filesz, 4), put(memsz, 4), put(PF_R | PF_X, 4);
      put(4, 4);
    }
  }
  return file;
}

}  // namespace vboard
