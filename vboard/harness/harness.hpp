// The test harness: boots the real firmware image on the virtual board and lets a GoogleTest
// test drive and observe it in the board's terms. Board errors and routines that do not return
// are reported as test failures with the board's reason.
//
//   #include "harness/harness.hpp"
//
//   TEST(Banner, EndsWithTheEnd) {
//     vboard::Harness board = vboard::firmware_board(vboard::firmware_config(vboard::BootMode::Nor));
//     ASSERT_TRUE(board.run_until_console("the end", 2 * vboard::kPicosPerSecond));
//     EXPECT_NE(board.console().find("CPU ID is 0x32440001"), std::string::npos);
//     EXPECT_EQ(board.read32(board.symbol("FCLK")), 400000000u);   // a global by its ELF name
//     const std::uint32_t cpsr = board.call("SET_IF");              // a routine: its r0
//     board.start_trace();                                            // register accesses from here
//     board.run_for(100 * vboard::kPicosPerMilli);
//     for (const vboard::IoAccess& a : board.trace()) { /* a.time, a.pc, a.address, a.value ... */ }
//   }
//
// Times are board time (picoseconds, sim/time.hpp); limits are durations from the current board
// time. Addresses are physical; after the firmware's MMU set-up, SDRAM, the registers and the
// stacks are mapped at their physical addresses, so the firmware's pointers can be used as they are.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/image.hpp"

namespace vboard {

class Harness {
 public:
  // `elf_path`: the firmware's ELF file, for symbol(); may be empty.
  explicit Harness(BoardConfig config, std::string elf_path = "");

  // Runs until the console output contains `text`; false (and a test failure) when the limit
  // passes first or the board stops with an error.
  bool run_until_console(const std::string& text, Picos time_limit);
  // Runs for `duration` of board time; a board error is a test failure.
  void run_for(Picos duration);

  const std::string& console() const { return board_->console(); }
  void type(const std::string& bytes) { board_->type(bytes); }

  // A register through its model's read(), as a 32-bit load sees it, side effects included
  // (reading URXH takes a byte, reading NFDATA advances the flash), or, outside the register
  // windows, a RAM word. For a look without side effects: board().peek_register().
  std::uint32_t read_register(std::uint32_t address);
  // A register written through its model's write(), as a 32-bit store makes it (a test failure
  // when no register window holds `address`).
  void write_register(std::uint32_t address, std::uint32_t value);
  std::uint32_t read32(std::uint32_t address) const;
  void write32(std::uint32_t address, std::uint32_t value);
  std::vector<std::uint8_t> read_bytes(std::uint32_t address, std::size_t size) const;

  // The address of an ELF symbol (a test failure, and 0, when there is none).
  std::uint32_t symbol(const std::string& name) const;
  // Calls a firmware routine with up to any number of arguments (r0-r3, then the stack) and
  // returns its r0. The routine must return within `time_limit` of board time, or the test fails.
  std::uint32_t call(const std::string& routine, const std::vector<std::uint32_t>& args = {},
                     Picos time_limit = kPicosPerSecond);
  std::uint32_t call(std::uint32_t address, const std::vector<std::uint32_t>& args = {},
                     Picos time_limit = kPicosPerSecond);

  // Register accesses (every register-window access, exact PC) from start_trace() on; with
  // Tracing::Writes the stores alone, for a routine that polls a register for long.
  void start_trace(Tracing kept = Tracing::Accesses);
  void stop_trace() { board_->set_tracing(Tracing::Off); }
  const std::vector<IoAccess>& trace() const { return board_->trace(); }
  // Coprocessor transfers (CP15 MCR and MRC: register, value, exact PC, time) from
  // start_coprocessor_record() on.
  void start_coprocessor_record() { board_->record_coprocessor(true); }
  const std::vector<CoprocessorAccess>& coprocessor_record() const { return board_->coprocessor_record(); }
  // The pin timeline (LEDs, buzzer, backlight, panel) since power-on.
  const std::vector<TimelineEvent>& timeline() const { return board_->timeline(); }
  // The panel's picture now, black when the panel is off.
  Picture panel() const { return board_->panel_picture(); }
  std::vector<bool> leds_lit() const { return board_->leds_lit(); }

  // The whole board in memory (board/board.hpp), and back: restored, the board goes on exactly as
  // it did from the moment it was saved. A state that does not fit the board is a test failure.
  BoardState save_state() const { return board_->save_state(); }
  void restore_state(const BoardState& state);

  // A fresh board with another configuration (power-on again).
  void reset(BoardConfig config);
  // The chip restarts as a wake-up from sleep with this GSTATUS3; SDRAM keeps what the firmware
  // left there (use after the board entered sleep).
  void wake_from_sleep(std::uint32_t gstatus3) { board_->reset(ResetCause::WakeFromSleep, gstatus3); }

  Board& board() { return *board_; }
  Picos now() const { return board_->now(); }
  // The board's error, empty while there is none.
  std::string error() const { return board_->diagnostics().error(); }

  // The return address of host calls: the unused top 96 bytes of SDRAM, which the firmware never
  // executes and maps at its physical address.
  static constexpr std::uint32_t kCallMarker = 0x33FFFFA0;

 private:
  std::unique_ptr<Board> board_;
  std::string elf_path_;
  ElfSymbols symbols_;
  bool have_symbols_ = false;
};

// The real firmware image that the test build names (FIRMWARE_BIN, FIRMWARE_NAND, FIRMWARE_ELF),
// for a boot case; NAND boot uses the firmware's flash image.
BoardConfig firmware_config(BootMode boot, const std::string& bin_path, const std::string& nand_path);

#if defined(FIRMWARE_BIN) && defined(FIRMWARE_NAND) && defined(FIRMWARE_ELF)
inline BoardConfig firmware_config(BootMode boot = BootMode::Nor) {
  return firmware_config(boot, FIRMWARE_BIN, FIRMWARE_NAND);
}
inline Harness firmware_board(BoardConfig config) { return Harness(std::move(config), FIRMWARE_ELF); }
#endif

}  // namespace vboard
