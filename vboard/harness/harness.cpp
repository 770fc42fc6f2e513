/*
 * Drives one virtual board from a GoogleTest test and turns what goes wrong into test failures. A
 * configuration is built first, then the Harness owns the board made from it, and the run,
 * register, memory and call methods work on that board. Durations are added to the board's current
 * time, giving the absolute limits its run calls take. Failures are added with ADD_FAILURE, which
 * does not end the test, so the methods still return a value such as false or 0 and the test goes
 * on.
 */
#include "harness/harness.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace vboard {
namespace {

// `limit` is an absolute board time, used for the TimeLimit text alone.
std::string stop_text(Board& board, BoardStop stop, Picos limit) {
  switch (stop) {
    case BoardStop::TimeLimit: return "the time limit " + format_time(limit) + " passed";
    case BoardStop::BoardError: return "board error: " + board.diagnostics().error();
    case BoardStop::Sleep: return "the board entered sleep";
    case BoardStop::ConsoleText: return "the console showed the stop text";
    case BoardStop::ReachedAddress: return "the core reached a stop address";
    case BoardStop::Debug: return "a breakpoint, watchpoint or single step stopped the core";
  }
  return "?";
}

// Throws instead of adding a test failure, so no configuration comes back without its image.
std::vector<std::uint8_t> read_or_fail(const std::string& path) {
  ImageFile file;
  std::string error;
  if (!read_image_file(path, file, error)) throw std::runtime_error(error);
  return file.bytes;
}

}  // namespace

BoardConfig firmware_config(BootMode boot, const std::string& bin_path, const std::string& nand_path) {
  BoardConfig config;
  config.boot = boot;
  // Only the file for the chosen boot mode is opened; the other path may name nothing.
  if (boot == BootMode::Nand)
    config.nand_image = read_or_fail(nand_path);
  else
    config.image = read_or_fail(bin_path);
  return config;
}

Harness::Harness(BoardConfig config, std::string elf_path)
    : board_(std::make_unique<Board>(std::move(config))), elf_path_(std::move(elf_path)) {
  if (!elf_path_.empty()) {
    std::string error;
    have_symbols_ = symbols_.load(elf_path_, error);
    // The board still runs without symbols; after this, symbol() and calls by name fail.
    if (!have_symbols_) ADD_FAILURE() << error;
  }
}

void Harness::restore_state(const BoardState& state) {
  try {
    board_->load_state(state);
  } catch (const StateError& e) {
    ADD_FAILURE() << "the board's state does not load: " << e.what();
  }
}

// The new board is built before the old one is destroyed. References taken earlier from board()
// dangle afterwards; the loaded symbols stay.
void Harness::reset(BoardConfig config) { board_ = std::make_unique<Board>(std::move(config)); }

bool Harness::run_until_console(const std::string& text, Picos time_limit) {
  board_->stop_on_console(text);
  const Picos limit = board_->now() + time_limit;
  const BoardStop stop = board_->run_until(limit);
  // Replaced on success and failure alike, so that a later run does not stop at this call's text.
  board_->stop_on_console("");
  if (stop == BoardStop::ConsoleText) return true;
  ADD_FAILURE() << "the console did not show \"" << text << "\": " << stop_text(*board_, stop, limit)
                << "\nconsole so far:\n"
                << board_->console();
  return false;
}

void Harness::run_for(Picos duration) {
  const Picos limit = board_->now() + duration;
  const BoardStop stop = board_->run_until(limit);
  // Other early stops, such as sleep, are no failure here, so now() may still be short of the
  // limit afterwards.
  if (stop == BoardStop::BoardError) ADD_FAILURE() << stop_text(*board_, stop, limit);
}

std::uint32_t Harness::read_register(std::uint32_t address) {
  // Tests whether a register answered, not its value: a register holding 0 returns 0 and does not
  // fall through to RAM.
  if (const auto value = board_->read_register(address)) return *value;
  return read32(address);
}

void Harness::write_register(std::uint32_t address, std::uint32_t value) {
  if (!board_->write_register(address, value))
    ADD_FAILURE() << "no register at 0x" << std::hex << address << " to write";
}

std::uint32_t Harness::read32(std::uint32_t address) const {
  std::uint32_t value = 0;
  if (!board_->read_memory(address, &value, sizeof value))
    ADD_FAILURE() << "no RAM at 0x" << std::hex << address << " to read";
  return value;
}

void Harness::write32(std::uint32_t address, std::uint32_t value) {
  if (!board_->write_memory(address, &value, sizeof value))
    ADD_FAILURE() << "no RAM at 0x" << std::hex << address << " to write";
}

std::vector<std::uint8_t> Harness::read_bytes(std::uint32_t address, std::size_t size) const {
  std::vector<std::uint8_t> bytes(size);
  if (!board_->read_memory(address, bytes.data(), size))
    ADD_FAILURE() << "no RAM for " << size << " bytes at 0x" << std::hex << address;
  // Keeps its full size after a failed read, so a test that goes on can still index it.
  return bytes;
}

std::uint32_t Harness::symbol(const std::string& name) const {
  if (!have_symbols_) {
    ADD_FAILURE() << "no ELF symbols loaded, so no address for " << name;
    return 0;
  }
  const auto address = symbols_.find(name);
  if (!address) ADD_FAILURE() << "the firmware has no symbol " << name;
  return address.value_or(0);
}

std::uint32_t Harness::call(const std::string& routine, const std::vector<std::uint32_t>& args, Picos time_limit) {
  const std::uint32_t address = symbol(routine);
  // symbol() has already reported a missing name, so nothing is run and no second failure is
  // added.
  return address == 0 ? 0 : call(address, args, time_limit);
}

std::uint32_t Harness::call(std::uint32_t address, const std::vector<std::uint32_t>& args, Picos time_limit) {
  // At board time 3 s with a limit of 1 s, the call may run until 4 s; the failure text names the
  // duration, 1 s.
  const Picos limit = board_->now() + time_limit;
  const Cpu::CallResult result = board_->cpu().call(address, args, kCallMarker, limit);
  if (!result.returned) {
    std::string why;
    switch (result.reason) {
      case StopReason::TimeLimit: why = "it did not return within " + format_time(time_limit); break;
      case StopReason::BoardError: why = "board error: " + board_->diagnostics().error(); break;
      default: why = board_->entered_sleep() ? "the board entered sleep" : "the run was stopped"; break;
    }
    ADD_FAILURE() << "call of the routine at 0x" << std::hex << address << std::dec << ": " << why;
  }
  // Returned after a failure too, when it is not the routine's result.
  return result.r0;
}

void Harness::start_trace(Tracing kept) {
  board_->clear_trace();
  board_->set_tracing(kept);
}

}  // namespace vboard
