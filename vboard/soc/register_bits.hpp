// Small helpers shared by the chip-block models: bit fields of register values, and the base of a
// block whose registers are all 32-bit words (the S3C2440's control blocks). Such a block sees
// only whole-word accesses to its registers; an access of another width, or at an offset where
// the block has no register, is reported as a guest mistake and has no effect (a read gives 0).
#pragma once
#include <cstdint>

#include "soc/device.hpp"

namespace vboard {

constexpr std::uint32_t low_mask(unsigned width) { return width >= 32 ? ~0u : (1u << width) - 1u; }

// The `width`-bit field of `value` at bit `lsb`.
constexpr std::uint32_t field_of(std::uint32_t value, unsigned lsb, unsigned width) {
  return (value >> lsb) & low_mask(width);
}

constexpr bool bit_of(std::uint32_t value, unsigned n) { return ((value >> n) & 1u) != 0; }

// `value` with its `width`-bit field at `lsb` replaced by `field`.
constexpr std::uint32_t with_field(std::uint32_t value, unsigned lsb, unsigned width, std::uint32_t field) {
  const std::uint32_t mask = low_mask(width) << lsb;
  return (value & ~mask) | ((field << lsb) & mask);
}

class WordRegisterDevice : public Device {
 public:
  std::uint32_t read(std::uint32_t offset, unsigned size) final {
    return word_access(offset, size, false) ? read_register(offset) : 0;
  }
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) final {
    if (word_access(offset, size, true)) write_register(offset, value);
  }

 protected:
  using Device::Device;

  // The register's name at a word offset, or nullptr when the block has none there.
  virtual const char* register_name(std::uint32_t offset) const = 0;
  // Called only for whole-word accesses to registers that register_name() knows.
  virtual std::uint32_t read_register(std::uint32_t offset) = 0;
  virtual void write_register(std::uint32_t offset, std::uint32_t value) = 0;

  void report_read_only(std::uint32_t offset, std::uint32_t value) {
    read_only(register_name(offset), offset, value);
  }

 private:
  bool word_access(std::uint32_t offset, unsigned size, bool is_write) {
    const char* name = register_name(offset & ~3u);
    if (name == nullptr || (size == 4 && (offset & 3u) != 0)) {
      unknown_offset(offset, size, is_write);
      return false;
    }
    if (size != 4) {
      wrong_width(name, offset, size, 4);
      return false;
    }
    return true;
  }
};

}  // namespace vboard
