// What the library, processor and power tests share: a board booted to "the end" whose routines
// are then called by their ELF symbols, the registers they check by the chip's names, and the
// register writes a call leaves in the trace.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "harness/harness.hpp"

namespace vboard::routines {

#define ROUTINE_REGISTERS(X)                                                                     \
  X(REFRESH, 0x48000024)                                                                         \
  X(SRCPND, 0x4A000000) X(INTMSK, 0x4A000008) X(INTPND, 0x4A000010)                              \
  X(MPLLCON, 0x4C000004) X(UPLLCON, 0x4C000008) X(CLKCON, 0x4C00000C) X(CLKDIVN, 0x4C000014)     \
  X(CAMDIVN, 0x4C000018)                                                                         \
  X(TCFG0, 0x51000000) X(TCFG1, 0x51000004) X(TCON, 0x51000008) X(TCNTB0, 0x5100000C)            \
  X(TCMPB0, 0x51000010) X(TCNTB1, 0x51000018) X(TCMPB1, 0x5100001C) X(TCNTB3, 0x51000030)        \
  X(TCMPB3, 0x51000034) X(TCNTO3, 0x51000038)                                                    \
  X(WTCON, 0x53000000) X(WTDAT, 0x53000004) X(WTCNT, 0x53000008)                                 \
  X(GPACON, 0x56000000) X(GPBCON, 0x56000010) X(GPBDAT, 0x56000014) X(GPBUP, 0x56000018)         \
  X(GPCCON, 0x56000020) X(GPCUP, 0x56000028) X(GPDCON, 0x56000030) X(GPDUP, 0x56000038)          \
  X(GPECON, 0x56000040) X(GPEUP, 0x56000048) X(GPFCON, 0x56000050) X(GPFDAT, 0x56000054)         \
  X(GPFUP, 0x56000058) X(GPGCON, 0x56000060) X(GPGUP, 0x56000068) X(GPHCON, 0x56000070)          \
  X(GPHUP, 0x56000078) X(MISCCR, 0x56000080) X(EXTINT0, 0x56000088) X(EXTINT1, 0x5600008C)       \
  X(EXTINT2, 0x56000090) X(GPJCON, 0x560000D0) X(GPJUP, 0x560000D8)

#define ROUTINE_REGISTER_ENUM(name, address) name = address,
enum RegisterAddress : std::uint32_t { ROUTINE_REGISTERS(ROUTINE_REGISTER_ENUM) };
#undef ROUTINE_REGISTER_ENUM

constexpr Picos kBootLimit = 2 * kPicosPerSecond;
constexpr std::uint32_t kPclk = 50'000'000;
constexpr std::uint32_t kHeapLimit = 0x33FF0000;
constexpr std::uint32_t kPsrIrqDisable = 0x80, kPsrFiqDisable = 0x40;
// Timer 0 after start-up: 17796 + 1 ticks of PCLK / 16 / 4.
constexpr Picos kTimer0Period = cycles_to_picos(17797ull * 16 * 4, kPclk);

inline std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// A register by its name, or its address when it has none here.
inline std::string register_text(std::uint32_t address) {
#define ROUTINE_REGISTER_NAME(name, address_of_name) \
  if (address == address_of_name) return #name;
  ROUTINE_REGISTERS(ROUTINE_REGISTER_NAME)
#undef ROUTINE_REGISTER_NAME
  return hex(address);
}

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

// A firmware board run until the console has shown "the end \r\n": Main idles, the timer-0
// interrupt blinks the LEDs.
inline Harness booted_board(BoardConfig config = firmware_config()) {
  Harness board = firmware_board(std::move(config));
  board.run_until_console("the end \r\n", kBootLimit);
  return board;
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

// Long enough for UART0's holding and shift registers to empty at 115200 baud.
constexpr Picos kConsoleDrain = 400 * kPicosPerMicro;

// The console bytes that `step` prints, once the transmitter has sent them.
inline std::string console_of(Harness& board, const std::function<void()>& step) {
  const std::size_t before = board.console().size();
  step();
  board.run_for(kConsoleDrain);
  return board.console().substr(before);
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
