// The board's IIC bus as the chip's IIC interface sees it: devices that answer addresses, and the
// 24C08 EEPROM the board carries at 0x50.
//
// The 24C08: 1 KB in four 256-byte blocks, one per device address 0x50-0x53 (the block is the
// low two address bits). A write gives the word address, then data bytes that go to a 16-byte page
// (wrapping within it); the stop starts the write cycle (5 ms, the part's maximum), during which
// the part acknowledges nothing. A read gives bytes from the address counter, which runs over the
// whole memory and wraps; the master's missing acknowledge ends it. Erased, the memory holds 0xFF.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "sim/time.hpp"

namespace vboard {

class IicDevice {
 public:
  virtual ~IicDevice() = default;
  // The master sent a start and the 7-bit `address` with the read bit: true when the device
  // acknowledges (it is then the one the transfer talks to until the stop or the next start).
  virtual bool start(std::uint8_t address, bool read, Picos now) = 0;
  // A byte from the master: true when acknowledged.
  virtual bool receive(std::uint8_t byte, Picos now) = 0;
  // A byte to the master; `acknowledged` is what the master answers it with.
  virtual std::uint8_t transmit(bool acknowledged) = 0;
  virtual void stop(Picos now) = 0;
};

class Eeprom24c08 : public IicDevice {
 public:
  static constexpr std::uint8_t kBaseAddress = 0x50;
  static constexpr std::size_t kSize = 1024, kPageSize = 16;
  static constexpr Picos kWriteCycle = 5 * kPicosPerMilli;

  Eeprom24c08() { memory_.fill(0xFF); }

  bool start(std::uint8_t address, bool read, Picos now) override;
  bool receive(std::uint8_t byte, Picos now) override;
  std::uint8_t transmit(bool acknowledged) override;
  void stop(Picos now) override;

  const std::array<std::uint8_t, kSize>& memory() const { return memory_; }

 private:
  std::array<std::uint8_t, kSize> memory_;
  unsigned counter_ = 0;                                 // the address counter
  bool writing_ = false;                                 // addressed for a write
  bool have_word_address_ = false;                       // the write's first byte arrived
  std::vector<std::pair<unsigned, std::uint8_t>> page_;  // bytes of the write, to store at the stop
  Picos busy_until_ = 0;                                 // the write cycle
};

}  // namespace vboard
