// What every chip-block model is to the bus: a window of registers with one reset, reads and
// writes by offset and access size (1, 2 or 4 bytes), and a read without side effects (peek) for
// the debugger and the board's own queries. Models do not know the CPU engine: they see the
// board's clock (Scheduler), its diagnostics channel and the signals the board wires to them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/diagnostics.hpp"
#include "sim/state.hpp"
#include "sim/time.hpp"
#include "soc/register_map.hpp"

namespace vboard {

// A register read known ahead of time: its value, and the first board time at which a read may
// return something else (kNever: not before the board's next event).
struct SteadyRead {
  std::uint32_t value = 0;
  Picos until = kNever;
  // Reads from then until this time never give a greater value (a down-counter; 0: no such
  // promise): a loop waiting for a bound is solved without asking at every change.
  Picos falling_until = 0;
};

class Device {
 public:
  Device(std::string name, Diagnostics& diagnostics) : name_(std::move(name)), diag_(diagnostics) {}
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The block's name in messages ("UART0", "interrupt controller").
  const std::string& name() const { return name_; }
  // The board names each block as its table of blocks does.
  void rename(std::string name) { name_ = std::move(name); }

  virtual void reset() = 0;
  virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
  virtual void write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
  // What a read of `size` bytes would give, without its side effects (reading URXH takes no
  // byte, reading a read-clears register clears nothing) and without reporting anything: 0 where
  // no register starts or the register is write-only; a size wider than the register reads the
  // register (the debugger reads words).
  virtual std::uint32_t peek(std::uint32_t offset, unsigned size) const = 0;

  // The register holding `offset` by the block's name for it ("UTXH0"), empty where there is none.
  virtual std::string register_name(std::uint32_t offset) const {
    static_cast<void>(offset);
    return "";
  }
  // Every register with its current (peeked) value, in offset order.
  virtual std::vector<RegisterValue> registers() const { return {}; }
  // What a read of `size` bytes at `offset` returns at board time `at` (now or later, before the
  // board's next event) and until when, without side effects: how the CPU layer skips a polling
  // loop. Empty when such a read has an effect (a mistake to report included) or the model does
  // not tell.
  virtual std::optional<SteadyRead> steady_read(std::uint32_t offset, unsigned size, Picos at) const;

  // The block's whole state (registers and what lies behind them: FIFOs, counters, its pending
  // events with their board times), for a snapshot of the board; load() takes what save() wrote
  // into a block of a board built the same way, after the scheduler's own load. Every model
  // writes its own: what a new block leaves out would silently not come back.
  virtual void save(StateWriter& out) const = 0;
  virtual void load(StateReader& in) = 0;

 protected:
  // Guest mistakes, reported in the board's terms ("UTXH0 (+0x20): 4-byte access, register is 1-byte").
  void mistake(const std::string& what) const { diag_.guest_mistake(name_, what); }
  // What the guest asks for is sound but the model does not cover it.
  void not_modelled(const std::string& what) const { diag_.not_modelled(name_, what); }
  void unknown_offset(std::uint32_t offset, unsigned size, bool is_write) const;
  void wrong_width(const std::string& reg, std::uint32_t offset, unsigned size, unsigned expected) const;
  void read_only(const std::string& reg, std::uint32_t offset, std::uint32_t value) const;
  void write_only(const std::string& reg, std::uint32_t offset) const;
  Diagnostics& diagnostics() const { return diag_; }

 private:
  std::string name_;
  Diagnostics& diag_;
};

}  // namespace vboard
