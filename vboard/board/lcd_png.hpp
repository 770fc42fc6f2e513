// The panel's picture as a PNG file (8-bit RGB), for the board's --lcd-png output.
#pragma once
#include <string>

#include "soc/picture.hpp"

namespace vboard {

// False with a message in `error` when the picture's pixels do not fill its size.
bool encode_png(const Picture& picture, std::string& png, std::string& error);

// encode_png into a file, whole or not at all (board/output_file.hpp): false with a message when
// the picture is malformed or the file cannot be written, and the target is then left as it was.
bool write_png(const std::string& path, const Picture& picture, std::string& error);

}  // namespace vboard
