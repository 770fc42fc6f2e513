#include "board/patterned_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vboard {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("SDRAM memory: ") + what + ": " + std::strerror(errno));
}

}  // namespace

PatternedMemory::PatternedMemory(std::size_t size, std::optional<std::uint32_t> pattern) : size_(size) {
  if (size == 0 || size % kTile != 0) throw std::invalid_argument("SDRAM memory: size not a multiple of the tile");
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) fail("mmap");
  base_ = static_cast<std::uint8_t*>(base);
  if (!pattern) return;
  const int tile = memfd_create("vboard-sdram-fill", MFD_CLOEXEC);
  if (tile < 0 || ftruncate(tile, kTile) != 0) {
    if (tile >= 0) close(tile);
    munmap(base_, size_);
    fail("pattern tile");
  }
  void* fill = mmap(nullptr, kTile, PROT_READ | PROT_WRITE, MAP_SHARED, tile, 0);
  bool ok = fill != MAP_FAILED;
  if (ok) {
    std::fill_n(static_cast<std::uint32_t*>(fill), kTile / 4, *pattern);
    munmap(fill, kTile);
  }
  // Each tile of the range maps the pattern privately: a write copies only its page.
  for (std::size_t offset = 0; ok && offset < size; offset += kTile)
    ok = mmap(base_ + offset, kTile, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, tile, 0) != MAP_FAILED;
  close(tile);
  if (!ok) {
    munmap(base_, size_);
    fail("map the pattern");
  }
}

PatternedMemory::~PatternedMemory() { munmap(base_, size_); }

}  // namespace vboard
