// What the library, processor and power tests share: a board booted to "the end" whose routines
// are then called by their ELF symbols, the registers they check by the chip's names, and the
// register writes a call leaves in the trace.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chip_registers.hpp"
#include "console_board.hpp"
#include "harness/harness.hpp"

namespace vboard::routines {

using namespace chip;

using console::booted_board;
using console::console_during;
using console::kBootLimit;
constexpr std::uint32_t kPclk = 50'000'000;
constexpr std::uint32_t kHeapLimit = 0x33FF0000;
constexpr std::uint32_t kPsrIrqDisable = 0x80, kPsrFiqDisable = 0x40;
// Timer 0 after start-up: 17796 + 1 ticks of PCLK / 16 / 4.
constexpr Picos kTimer0Period = cycles_to_picos(17797ull * 16 * 4, kPclk);

// "TCON written 0xB0D09 at 141.000413 ms (pc 0x30000F24)"
inline std::string describe(const IoAccess& a) {
  return register_text(a.address) + (a.is_write ? " written " : " read ") + hex(a.value) + " at " +
         format_time(a.time) + " (pc " + hex(a.pc) + ")";
}

inline std::string describe(const std::vector<IoAccess>& accesses) {
  std::string text;
  for (const IoAccess& a : accesses) text += "\n  " + describe(a);
  return text.empty() ? "\n  (none)" : text;
}

// The trace's writes to `address` (all of them when `address` is 0).
inline std::vector<IoAccess> writes_to(const Harness& board, std::uint32_t address = 0) {
  std::vector<IoAccess> writes;
  for (const IoAccess& a : board.trace())
    if (a.is_write && (address == 0 || a.address == address)) writes.push_back(a);
  return writes;
}

inline std::vector<std::uint32_t> values_written(const Harness& board, std::uint32_t address) {
  std::vector<std::uint32_t> values;
  for (const IoAccess& a : writes_to(board, address)) values.push_back(a.value);
  return values;
}

// Bits `lsb` upwards, `width` wide, of each value.
inline std::vector<std::uint32_t> fields_of(const std::vector<std::uint32_t>& values, unsigned lsb, unsigned width) {
  std::vector<std::uint32_t> fields;
  for (const std::uint32_t v : values) fields.push_back((v >> lsb) & ((1u << width) - 1));
  return fields;
}

// The register accesses of one call, from a fresh trace.
inline std::uint32_t traced_call(Harness& board, const std::string& routine,
                                 const std::vector<std::uint32_t>& args = {}, Picos limit = kPicosPerSecond) {
  board.start_trace();
  const std::uint32_t result = board.call(routine, args, limit);
  board.stop_trace();
  return result;
}

// The core's CPSR interrupt-disable bits (I and F) now.
inline std::uint32_t interrupt_bits(Harness& board) {
  return board.board().cpu().cpsr() & (kPsrIrqDisable | kPsrFiqDisable);
}

// The latest timeline event that starts with `prefix`, or "" when none does.
inline std::string last_event(const Harness& board, const std::string& prefix) {
  const auto& events = board.timeline();
  for (auto e = events.rbegin(); e != events.rend(); ++e)
    if (e->what.rfind(prefix, 0) == 0) return e->what;
  return "";
}

}  // namespace vboard::routines
