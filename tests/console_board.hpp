// What the console tests share: a board booted to "the end", the UART0 line timing, text placed
// in guest memory for routines that take a string, and the console bytes one step produces.
#pragma once
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness/harness.hpp"

namespace vboard::console {

constexpr Picos kBootLimit = 2 * kPicosPerSecond;
// One character frame at 115200 baud from PCLK 50 MHz: UBRDIV 26, so 10 bits of 27 x 16 PCLK.
constexpr Picos kFrame = cycles_to_picos(10 * 27 * 16, 50'000'000);
// Long enough for the holding and shift registers to empty after a routine returned.
constexpr Picos kDrain = 4 * kFrame;

// A firmware board run until the console has shown "the end \r\n".
inline Harness booted_board(BoardConfig config = firmware_config()) {
  Harness board = firmware_board(std::move(config));
  board.run_until_console("the end \r\n", kBootLimit);
  return board;
}

// Copies `text` with a terminating NUL into a block of the firmware's own heap; its address.
inline std::uint32_t place_string(Harness& board, const std::string& text) {
  const std::uint32_t address = board.call("malloc", {static_cast<std::uint32_t>(text.size() + 1)});
  EXPECT_NE(address, 0u) << "the firmware's heap has no room for " << text.size() + 1 << " bytes";
  if (address != 0) board.board().write_memory(address, text.c_str(), text.size() + 1);
  return address;
}

// The console bytes that appear while `step` runs and until the transmitter has drained.
inline std::string console_during(Harness& board, const std::function<void()>& step) {
  const std::size_t before = board.console().size();
  step();
  board.run_for(kDrain);
  return board.console().substr(before);
}

// One board booted to "the end" for a whole suite, and each test starts from the state it was in
// then (a restore, in memory, instead of a boot), whatever the tests before it left.
class BootedOnce : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    board_ = std::make_unique<Harness>(booted_board());
    booted_ = board_->save_state();
  }
  static void TearDownTestSuite() {
    board_.reset();
    booted_ = {};
  }
  void SetUp() override { board_->restore_state(booted_); }

  static Harness& board() { return *board_; }

  // The stopped context's stack from its stack pointer up: what a buffer overrun in a routine
  // called from there would hit first.
  static std::vector<std::uint8_t> stack_above_sp() {
    return board().read_bytes(board().board().cpu().reg(UC_ARM_REG_SP), 1024);
  }

  static inline std::unique_ptr<Harness> board_;
  static inline BoardState booted_;
};

// Bytes as C escapes, so that control characters read in a failure message.
inline std::string escaped(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\r') {
      text += "\\r";
    } else if (byte == '\n') {
      text += "\\n";
    } else if (byte == '\\') {
      text += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7F) {
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0xF];
    } else {
      text += c;
    }
  }
  return '"' + text + '"';
}

}  // namespace vboard::console
