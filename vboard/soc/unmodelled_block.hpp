// A chip block (or a chip on the board) that the board does not model, mapped in place of
// unassigned space when the user asks for it (--unmodelled warn): every read gives 0, every write
// is ignored, and the first access is reported once, as "not modelled", so that a driver probing
// it fails at once instead of stopping the board.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "soc/device.hpp"

namespace vboard {

class UnmodelledBlock : public Device {
 public:
  UnmodelledBlock(std::string name, Diagnostics& diagnostics) : Device(std::move(name), diagnostics) {}
  void reset() override {}
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    report(offset, size, false);
    return 0;
  }
  void write(std::uint32_t offset, unsigned size, std::uint32_t) override { report(offset, size, true); }
  std::uint32_t peek(std::uint32_t, unsigned) const override { return 0; }
  void save(StateWriter& out) const override { out.boolean(reported_); }
  void load(StateReader& in) override { reported_ = in.boolean(); }

 private:
  void report(std::uint32_t offset, unsigned size, bool is_write) {
    if (reported_) return;
    reported_ = true;
    char text[128];
    std::snprintf(
        text, sizeof text,
        "%u-byte %s at +0x%X: not modelled: the block is not there (it reads 0 and ignores writes; reported once)",
        size, is_write ? "write" : "read", offset);
    not_modelled(text);
  }
  bool reported_ = false;
};

}  // namespace vboard
