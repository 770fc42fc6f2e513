// Hexadecimal numbers as the command-line tools print them: 0x and upper-case digits.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace vboard {

inline std::string hex_text(std::uint32_t value, int digits = 8) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

}  // namespace vboard
