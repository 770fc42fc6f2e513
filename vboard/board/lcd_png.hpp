// Writes a picture of the panel as a PNG file (8-bit RGB), for the board's --lcd-png output.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vboard {

// `rgb` holds width x height pixels of 0x00RRGGBB, row by row from the top. False with a
// message in `error` when the buffer does not match the size or the file cannot be written.
bool write_png(const std::string& path, const std::vector<std::uint32_t>& rgb, unsigned width, unsigned height,
               std::string& error);

}  // namespace vboard
