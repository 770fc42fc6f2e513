// The panel's picture as a PNG file (8-bit RGB), for the board's --lcd-png output.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vboard {

// `rgb` holds width x height pixels of 0x00RRGGBB, row by row from the top. False with a
// message in `error` when the buffer does not match the size.
bool encode_png(const std::vector<std::uint32_t>& rgb, unsigned width, unsigned height, std::string& png,
                std::string& error);

// encode_png into a file, whole or not at all (board/output_file.hpp): false with a message when
// the picture is malformed or the file cannot be written, and the target is then left as it was.
bool write_png(const std::string& path, const std::vector<std::uint32_t>& rgb, unsigned width, unsigned height,
               std::string& error);

}  // namespace vboard
