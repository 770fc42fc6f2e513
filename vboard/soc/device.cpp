#include "soc/device.hpp"

#include <cstdio>

namespace vboard {

void Device::unknown_offset(std::uint32_t offset, unsigned size, bool is_write) {
  char text[96];
  std::snprintf(text, sizeof text, "%u-byte %s at unknown offset +0x%02X", size, is_write ? "write" : "read",
                offset);
  mistake(text);
}

void Device::wrong_width(const char* reg, std::uint32_t offset, unsigned size, unsigned expected) {
  char text[112];
  std::snprintf(text, sizeof text, "%s (+0x%02X): %u-byte access, register is %u-byte", reg, offset, size,
                expected);
  mistake(text);
}

void Device::read_only(const char* reg, std::uint32_t offset, std::uint32_t value) {
  char text[112];
  std::snprintf(text, sizeof text, "%s (+0x%02X): write of 0x%08X to a read-only register", reg, offset, value);
  mistake(text);
}

}  // namespace vboard
