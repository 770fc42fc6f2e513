// Host memory for a large RAM that holds a 32-bit pattern in every word (or zeros) until the
// guest writes it, where only the written pages take memory and time. Without a pattern the pages
// are the system's zero pages; with one, a 2 MB tile holding the pattern is mapped copy-on-write
// over the whole range, so a page gets its own copy at its first write (where the system gives no
// such tile, under a file-size limit for instance, the pattern is written in one pass).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include <vector>

namespace vboard {

class PatternedMemory {
 public:
  static constexpr std::size_t kTile = 2 * 1024 * 1024;

  // `size`: a multiple of kTile. Throws std::runtime_error when the system refuses the mapping.
  PatternedMemory(std::size_t size, std::optional<std::uint32_t> pattern);
  ~PatternedMemory();
  PatternedMemory(const PatternedMemory&) = delete;
  PatternedMemory& operator=(const PatternedMemory&) = delete;

  std::uint8_t* data() const { return base_; }
  std::size_t size() const { return size_; }

  // For each 4 KB page, whether it may hold something other than the fill: false for a page never
  // touched or still mapping the shared tile (as /proc/self/pagemap tells; all true where it
  // cannot). A reader comparing every page with the fill would map the tile into each and count
  // the whole range as resident.
  static constexpr std::size_t kPage = 4096;
  std::vector<bool> pages_of_their_own() const;

 private:
  bool map_pattern_tiles(std::uint32_t pattern);

  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vboard
