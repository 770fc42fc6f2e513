// What every chip-block model is to the bus: a window of registers with one reset, and reads and
// writes by offset and access size (1, 2 or 4 bytes). Models do not know the CPU engine: they see
// the board's clock (Scheduler), its diagnostics channel and the signals the board wires to them.
#pragma once
#include <cstdint>
#include <string>

#include "sim/diagnostics.hpp"

namespace vboard {

class Device {
 public:
  Device(std::string name, Diagnostics& diagnostics) : name_(std::move(name)), diag_(diagnostics) {}
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& name() const { return name_; }

  virtual void reset() = 0;
  virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
  virtual void write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;

 protected:
  // Guest mistakes, reported in the board's terms ("UTXH0 (+0x20): 4-byte write, register is 1 byte").
  void mistake(const std::string& what) { diag_.guest_mistake(name_, what); }
  void unknown_offset(std::uint32_t offset, unsigned size, bool is_write);
  void wrong_width(const char* reg, std::uint32_t offset, unsigned size, unsigned expected);
  void read_only(const char* reg, std::uint32_t offset, std::uint32_t value);
  Diagnostics& diagnostics() { return diag_; }

 private:
  std::string name_;
  Diagnostics& diag_;
};

}  // namespace vboard
