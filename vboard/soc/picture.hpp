// A picture of the panel as the LCD controller sends it: width x height pixels of 0x00RRGGBB,
// row by row from the top. The LCD model makes it, the board and the PNG writer pass it on, the
// tests compare it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vboard {

struct Picture {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint32_t> rgb;

  Picture() = default;
  // All black.
  Picture(unsigned w, unsigned h) : width(w), height(h), rgb(std::size_t{w} * h, 0) {}

  std::uint32_t at(unsigned x, unsigned y) const { return rgb[std::size_t{y} * width + x]; }
  std::uint32_t& at(unsigned x, unsigned y) { return rgb[std::size_t{y} * width + x]; }
  // The pixels fill the size exactly, and there is at least one.
  bool well_formed() const { return width != 0 && height != 0 && rgb.size() == std::size_t{width} * height; }
  bool operator==(const Picture&) const = default;
};

}  // namespace vboard
