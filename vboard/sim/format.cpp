/*
 * Formats numbers through small stack buffers.
 */
#include "sim/format.hpp"

#include <cmath>
#include <cstdio>

namespace vboard {

std::string hex(std::uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string format_hz(double hz) {
  char text[32];
  // So close to a whole number the decimals say nothing: 1999.997 prints as "2000 Hz".
  if (std::fabs(hz - std::round(hz)) < 0.005)
    std::snprintf(text, sizeof text, "%.0f Hz", hz);
  else
    std::snprintf(text, sizeof text, "%.2f Hz", hz);
  return text;
}

}  // namespace vboard
