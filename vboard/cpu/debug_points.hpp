// Debugger points: breakpoints, watchpoints, single steps and a run's instruction limit, and the
// stop they make. Nothing here costs while unused: a breakpoint is a code hook on its own
// address; watchpoints share one memory hook while any is set; the single-step hook comes with
// the first step and then stays, idle between steps and serving the breakpoints, until every
// point goes at once (remove_all); an instruction limit that falls within a block is a code hook
// on the instruction there, for the run.
// A stop for a breakpoint, a watchpoint or the instruction limit leaves the board's events that
// fell due within the stopped block for the next block boundary or register access, where the
// run without the stop meets them: resuming goes on exactly as if there had been no stop.
//
// Engine facts: translated code carries a call for the code hooks that covered each instruction
// when it was translated: a breakpoint's own code is translated again, the rest stays; the step
// hook, which covers every instruction, has all code translated again once, when it comes (and
// when it goes), and none when a step starts or ends. At each hooked instruction the engine
// checks every code hook's range: where the step hook is, the breakpoints have no hooks of
// their own. Whether a load or store calls the memory
// hooks at all is decided when it is translated, from whether any exists: the first watchpoint
// has all code translated again (and the last one gone lets it run fast), region by region.
// Memory hooks see the virtual address the instruction used (patch 0001), so a watchpoint is
// matched on the access's virtual address and on its physical one, which the MMU gives (derived
// only for an access that could be the watched bytes seen through another mapping: the same
// offset in a 1 KB page, the MMU's smallest). A watchpoint's own physical address is what its
// virtual one translates to when it is set. After uc_emu_stop from a hook the engine's PC can be
// stale: the stopped instruction's address is written back before the next run.
#pragma once
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace vboard {

class BoardClock;
class Cpu;

enum class WatchKind { Write, Read, Access };

struct DebugStop {
  enum Kind { Breakpoint, Watchpoint, Step } kind = Step;
  std::uint32_t data_address = 0;  // the watched access (Watchpoint)
  WatchKind watch = WatchKind::Write;
};

class DebugPoints {
 public:
  DebugPoints(Cpu& cpu, BoardClock& clock) : cpu_(cpu), clock_(clock) {}

  void add_breakpoint(std::uint32_t address);
  void remove_breakpoint(std::uint32_t address);
  void add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  void remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  void set_single_step(bool on, bool hold_board);
  // Every breakpoint and watchpoint, and the single step, gone in one operation.
  void remove_all();
  const DebugStop& debug_stop() const { return debug_stop_; }

  // A run starts with the PC at `pc`, to stop before the instruction that would take the count
  // beyond `instruction_limit`.
  void start_run(std::uint32_t pc, std::uint64_t instruction_limit);
  void end_run();
  // The front looks at each block from this count on: one that may reach the limit.
  std::uint64_t limit_deadline() const;
  // Before the block at `address` of `size` bytes runs, after the boundary's work: false when
  // the run stops first, at its limit, or to translate the block again with the limit's hook.
  bool within_instruction_limit(std::uint32_t address, std::uint32_t size);
  // At a block boundary: the count has reached the limit (the run stops there).
  bool at_instruction_limit();
  bool limit_reached() const { return limit_reached_; }  // the run ends with StopReason::TimeLimit
  // Before the engine runs: the limit's hook where the front asked for it.
  void before_engine_run();
  // The engine stopped within a block: the board's due events wait for the next boundary or
  // register access.
  bool stopped_mid_block() const { return stopped_mid_block_; }
  bool stopped() const { return debug_stopped_; }  // the run ends with StopReason::Debug
  // The core waits for an interrupt the step holds: the step ends there.
  void step_ends_waiting() { debug_stop_ = DebugStop{DebugStop::Step}; }
  void forget_stop() { stopped_at_.reset(); }
  bool resuming() const { return stopped_at_.has_value(); }
  // At the boundary before the block at `address`: whether the block runs, where the debugger
  // decides it (a stop left pending, the block resumed after a stop); nothing where the
  // boundary's work goes on.
  std::optional<bool> before_block(std::uint32_t address, bool lines_rose);
  // An interrupt was entered at a block boundary: a step taken into the vector ends there.
  void interrupt_taken() {
    if (stepping()) step_started_ = true;
  }

  bool stepping() const { return stepping_; }
  bool board_held() const { return hold_board_ && stepping_; }
  bool watching() const { return !watchpoints_.empty(); }
  // Whether a breakpoint lies in [begin, end).
  bool breakpoint_within(std::uint32_t begin, std::uint32_t end) const {
    return breakpoints_.lower_bound(begin) != breakpoints_.lower_bound(end);
  }
  std::optional<std::uint32_t> first_breakpoint_from(std::uint32_t address) const {
    const auto found = breakpoints_.lower_bound(address);
    return found != breakpoints_.end() ? std::optional<std::uint32_t>(found->first) : std::nullopt;
  }

  // The engine's hooks.
  void breakpoint_reached(std::uint32_t address);
  void step_reached(std::uint32_t address);
  void watched_access(int type, std::uint32_t address, unsigned size);
  void limit_hook_reached(std::uint32_t address);

 private:
  friend class Cpu;
  struct Watchpoint {
    std::uint32_t address, length;
    WatchKind kind;
    std::optional<std::uint32_t> physical;  // the address's translation when it was set
  };

  // The watched address `access` (of `size` bytes at virtual `address`) reaches, if any.
  std::optional<std::uint32_t> watched_by(const Watchpoint& w, std::uint32_t address, unsigned size,
                                          std::optional<std::uint32_t>& physical) const;
  void debug_stop_before(std::uint32_t address, DebugStop stop);
  void set_limit_hook(std::optional<std::uint32_t> address);

  Cpu& cpu_;
  BoardClock& clock_;
  std::map<std::uint32_t, std::size_t> breakpoints_;  // address -> engine hook (0: the step hook's)
  // Bit (address / 4) % 4096 of every breakpoint: the step hook's quick test at each instruction.
  std::bitset<4096> breakpoint_words_;
  void note_breakpoints();
  std::vector<Watchpoint> watchpoints_;
  std::size_t watch_hook_ = 0;  // one memory hook for every watchpoint, while any is set
  std::size_t step_hook_ = 0;   // from the first step until remove_all
  bool stepping_ = false;
  bool hold_board_ = false;          // while stepping (set_single_step)
  bool step_started_ = false;        // the stepped instruction has begun
  bool debug_stopped_ = false;       // the run ends with StopReason::Debug
  bool watch_stop_pending_ = false;  // an abandoned access: the next block hook stops the run
  DebugStop debug_stop_;
  // The instruction a debugger stop was before. A run resumed there neither stops at its
  // breakpoint or watchpoint again nor does block-boundary work where the engine's new block
  // starts mid-way through the one that was interrupted.
  std::optional<std::uint32_t> stopped_at_;
  bool resumed_block_seen_ = false;
  bool stopped_mid_block_ = false;

  // The run's instruction limit, and the code hook on the instruction where it falls within a
  // block (asked for by the front, placed between engine runs).
  std::uint64_t instruction_limit_ = UINT64_MAX;
  bool limit_reached_ = false;
  std::optional<std::uint32_t> limit_hook_wanted_, limit_hook_address_;
  std::size_t limit_hook_ = 0;
};

}  // namespace vboard
