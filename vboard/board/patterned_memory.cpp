/*
 * Reserves a large range of host memory and makes it read as a repeated word without writing it
 * all. The constructor maps anonymous memory, then tries to lay one shared pattern tile over it,
 * and falls back to filling the range when that fails. Pages written later become private copies,
 * which pages_of_their_own tells apart through the kernel's page map.
 */
#include "board/patterned_memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vboard {
namespace {

// Reads errno, so it must be called before anything else can change it.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("SDRAM memory: ") + what + ": " + std::strerror(errno));
}

}  // namespace

PatternedMemory::PatternedMemory(std::size_t size, std::optional<std::uint32_t> pattern) : size_(size) {
  if (size == 0 || size % kTile != 0) throw std::invalid_argument("SDRAM memory: size not a multiple of the tile");
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) fail("mmap");
  base_ = static_cast<std::uint8_t*>(base);
  if (!pattern || map_pattern_tiles(*pattern)) return;
  // No tile (a file-size limit, no memfd): the pattern written in one pass.
  std::fill_n(reinterpret_cast<std::uint32_t*>(base_), size_ / 4, *pattern);
}

// False means the range is anonymous zero memory again, ready for the caller's fill.
bool PatternedMemory::map_pattern_tiles(std::uint32_t pattern) {
  // The tile is a file: under a smaller file-size limit, growing it would raise SIGXFSZ.
  rlimit file_size{};
  if (getrlimit(RLIMIT_FSIZE, &file_size) != 0 || (file_size.rlim_cur != RLIM_INFINITY && file_size.rlim_cur < kTile))
    return false;
  const int tile = memfd_create("vboard-sdram-fill", MFD_CLOEXEC);
  if (tile < 0) return false;
  bool ok = ftruncate(tile, kTile) == 0;
  void* fill = ok ? mmap(nullptr, kTile, PROT_READ | PROT_WRITE, MAP_SHARED, tile, 0) : MAP_FAILED;
  ok = fill != MAP_FAILED;
  if (ok) {
    // The mapping is shared, so these words reach the file that the private mappings below read.
    std::fill_n(static_cast<std::uint32_t*>(fill), kTile / 4, pattern);
    munmap(fill, kTile);
  }
  // Each tile of the range maps the pattern privately: a write copies only its page.
  std::size_t mapped = 0;
  // The step also runs after a failed mmap, so `mapped` then includes the failed tile and the
  // remap covers it.
  for (; ok && mapped < size_; mapped += kTile)
    ok = mmap(base_ + mapped, kTile, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, tile, 0) != MAP_FAILED;
  // The mappings keep the file alive without its descriptor.
  close(tile);
  // Tiles already mapped go back to anonymous memory for the one-pass fill.
  if (!ok && mapped > 0 &&
      mmap(base_, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) ==
          MAP_FAILED) {
    // The destructor does not run when the constructor throws, so the range is released here.
    munmap(base_, size_);
    fail("remap");
  }
  return ok;
}

std::vector<bool> PatternedMemory::pages_of_their_own() const {
  const std::size_t pages = size_ / kPage;
  // True is the cautious answer: a failure costs extra comparisons but hides no written page.
  std::vector<bool> own(pages, true);
  if (sysconf(_SC_PAGESIZE) != static_cast<long>(kPage)) return own;
  const int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) return own;
  std::vector<std::uint64_t> entries(pages);
  const std::size_t bytes = pages * sizeof(std::uint64_t);
  // The page map holds 8 bytes per virtual page: address 0x200000 is page 512, at offset 4096.
  const off_t at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(base_) / kPage * sizeof(std::uint64_t));
  const bool read_all = pread(pagemap, entries.data(), bytes, at) == static_cast<ssize_t>(bytes);
  close(pagemap);
  if (!read_all) return own;
  constexpr std::uint64_t kPresent = 1ull << 63, kSwapped = 1ull << 62, kFileOrShared = 1ull << 61;
  for (std::size_t page = 0; page < pages; ++page) {
    const std::uint64_t entry = entries[page];
    // A written page is anonymous, so bit 61 is clear; an untouched tile page is still file-backed
    // and has it set.
    own[page] = (entry & kSwapped) || ((entry & kPresent) && !(entry & kFileOrShared));
  }
  return own;
}

PatternedMemory::~PatternedMemory() { munmap(base_, size_); }

}  // namespace vboard
