/*
 * Builds the texts for bad register accesses and hands them to mistake(), which adds the block's
 * name; what the access then does is left to the caller.
 */
#include "soc/device.hpp"

#include "sim/format.hpp"

namespace vboard {

// A model that does not override this promises nothing about future reads, so the caller cannot
// skip a polling loop on it.
std::optional<SteadyRead> Device::steady_read(std::uint32_t, unsigned, Picos) const { return std::nullopt; }

void Device::unknown_offset(std::uint32_t offset, unsigned size, bool is_write) const {
  mistake(std::to_string(size) + "-byte " + (is_write ? "write" : "read") + " at unknown offset +" + hex(offset, 2));
}

void Device::wrong_width(const std::string& reg, std::uint32_t offset, unsigned size, unsigned expected) const {
  mistake(reg + " (+" + hex(offset, 2) + "): " + std::to_string(size) + "-byte access, register is " +
          std::to_string(expected) + "-byte");
}

void Device::read_only(const std::string& reg, std::uint32_t offset, std::uint32_t value) const {
  mistake(reg + " (+" + hex(offset, 2) + "): write of " + hex(value, 8) + " to a read-only register");
}

void Device::write_only(const std::string& reg, std::uint32_t offset) const {
  mistake(reg + " (+" + hex(offset, 2) + "): read of a write-only register");
}

}  // namespace vboard
