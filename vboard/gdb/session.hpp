// A debugging session on the board: GDB drives the board through the remote protocol as it
// drives a real board's JTAG probe. Between slices of board time the session looks at the
// connection (a new debugger, Ctrl-C); while the debugger holds the core, board time stands
// still. Breakpoints, watchpoints and steps are the CPU layer's, so a debugged run gives the
// same console bytes and board times as a free one.
// Debugger memory access has no side effects on the board: reads and writes reach RAM and flash
// contents through the MMU's current translation; chip registers are written only by
// `monitor poke`.
// Reverse execution goes back along the run's history (gdb/history.hpp); behind the history's
// head, continuing and stepping forward follow it too, the board muted, and the run goes on live
// from the head.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "board/board.hpp"
#include "gdb/history.hpp"
#include "gdb/protocol.hpp"
#include "gdb/server.hpp"

namespace vboard::gdb {

class Session : private Target {
 public:
  // With `hold_at_reset`, the board does not run until a debugger has attached and resumed it.
  // The run ends at board time `end_of_run` at the latest (the debugger is told so).
  Session(Board& board, Server& server, bool hold_at_reset, Picos end_of_run);
  ~Session() override;

  // In place of Board::run_until: runs the board until board time `limit` or the end of the run,
  // serving the debugger meanwhile (and waiting for it while it holds the core). Breakpoints and
  // board errors stop in the debugger; BoardError comes back only once a debugger has seen the
  // error and left. When the debugger kills the board, returns at once with killed() true.
  BoardStop run_until(Picos limit);
  bool killed() const { return killed_; }
  // The run has ended with `exit_code`, or by `signal` when not 0, for `reason` (may be empty):
  // an attached debugger is told so and let go.
  void end_of_run(int exit_code, int signal, const std::string& reason);
  // `monitor save FILE` and `monitor load FILE`: `files` writes (true) or loads (false) a
  // snapshot of the board, returning "" or the one line that says why it could not.
  using StateFiles = std::function<std::string(bool save, const std::string& path)>;
  void set_state_files(StateFiles files) { state_files_ = std::move(files); }

 private:
  // Target
  unsigned register_count() const override;
  RegisterSpec register_spec(unsigned number) const override;
  std::uint32_t read_register(unsigned number) override;
  bool write_register(unsigned number, std::uint32_t value) override;
  bool read_memory(std::uint32_t address, std::uint8_t* data, std::size_t size) override;
  bool write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t size) override;
  bool insert_point(PointKind kind, std::uint32_t address, std::uint32_t length) override;
  bool remove_point(PointKind kind, std::uint32_t address, std::uint32_t length) override;
  void resume(bool step) override;
  void reverse(bool step) override { reverse_step_ = step; }
  void interrupt() override { interrupt_requested_ = true; }
  std::string monitor(const std::string& command) override;
  // Both only note it: the protocol engine is still at work (serve() acts on finished()).
  void detach() override {}
  void kill() override { killed_ = true; }

  bool peek_registers(std::uint32_t address, std::uint8_t* data, std::size_t size) const;
  bool read_physical(std::uint32_t address, std::uint8_t* data, std::size_t size) const;
  // Monitor commands.
  const Device* find_block(const std::string& name, std::uint32_t& base) const;
  std::string register_listing(const std::string& block, const std::string& register_name) const;
  std::string cpu_listing() const;
  std::string physical_words(std::uint32_t address, std::uint32_t count) const;
  std::string write_cp15(const std::string& name, std::uint32_t value);
  std::string history_listing() const;
  void attach();
  void refuse_other_debuggers();
  // Serves what the debugger sent; false when nothing came.
  bool serve(bool wait);
  void report(const Stop& stop);
  Stop board_error_stop();
  Stop debug_stop(const DebugStop& debug);
  // Something a rerun would not repeat changed the board: its history begins again.
  void board_changed();
  void run_backwards();
  // Behind the history's head: continues or steps along history. False when the board reached
  // the head and runs on.
  bool run_forward_in_history();
  History::Leg leg_kind() const;
  bool is_point(const DebugStop& stop, std::uint32_t pc) const;
  void clear_points();
  // The debugger is gone or leaving: its points go, the board runs on.
  void release();

  Board& board_;
  Server& server_;
  std::unique_ptr<Protocol> protocol_;  // one per connection
  bool hold_at_reset_;
  Picos end_of_run_;
  bool error_seen_by_debugger_ = false;
  std::string announced_error_;  // the board error last printed
  bool killed_ = false;
  bool interrupt_requested_ = false;
  bool stepping_ = false;
  bool physical_ = false;  // `monitor phys on`: GDB's memory accesses use physical addresses
  bool step_irq_ = false;  // `monitor step-irq on`: a step takes interrupts and runs the timers
  // Points as GDB set them: kind, address, length (a breakpoint of both kinds at one address
  // is one engine breakpoint, removed with the last of them).
  std::set<std::tuple<PointKind, std::uint32_t, std::uint32_t>> points_;
  StateFiles state_files_;
  std::unique_ptr<History> history_;  // while a debugger is attached
  std::uint64_t inputs_seen_ = 0;     // the board's inputs() that history has seen
  std::optional<bool> reverse_step_;  // a reverse step (true) or continue asked for
};

}  // namespace vboard::gdb
