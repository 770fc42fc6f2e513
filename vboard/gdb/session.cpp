/*
 * Puts a GDB debugger in control of the board while the caller goes on running it in slices.
 * run_until() is the loop: it takes a debugger, hands its bytes through serve() to the Protocol,
 * and runs the board once the Protocol is in its running state. The Target methods further down
 * give the debugger registers, memory, points and monitor commands, and report() sends stops back
 * to it. protocol_ and history_ are made together in attach() and dropped together in release(). A
 * change the debugger makes to the board goes with a call of board_changed(), which restarts the
 * history that reverse execution relies on.
 */
#include "gdb/session.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>
#include <vector>

#include "board/lcd_png.hpp"
#include "sim/format.hpp"

namespace vboard::gdb {

namespace {

// The registers GDB sees, in the target description's order: the current mode's, every mode's
// banked ones with the SPSRs, and CP15's (written through `monitor cp15`, which has the effects
// of an MCR on the board, never through GDB's register writes).
struct BoardRegister {
  RegisterSpec spec;
  // Selects which of the fields below mean something, and which accessor of the core
  // read_register() and write_register() use.
  enum Source { Current, Banked, Spsr, Cp15 } source;
  int id;                               // Current: the engine's; Banked: r8-r14
  std::uint32_t mode = 0;               // Banked, Spsr
  unsigned crn = 0, crm = 0, opc2 = 0;  // Cp15
};

// GDB knows this feature name and expects the core registers under it; the two below are the
// board's own, so GDB shows their registers without giving them a special role.
constexpr const char* kCore = "org.gnu.gdb.arm.core";
constexpr const char* kBankedFeature = "org.vboard.arm.banked";
constexpr const char* kCp15Feature = "org.vboard.arm.cp15";

constexpr BoardRegister current(const char* name, int id, const char* type = "uint32") {
  return {{name, kCore, type, nullptr}, BoardRegister::Current, id};
}
// The type tells GDB how to show the value: a banked sp (n 13) as a data pointer, a banked lr (n
// 14) as a code address, the rest as plain numbers.
constexpr BoardRegister banked(const char* name, std::uint32_t mode, int n) {
  return {{name, kBankedFeature,
           n == 13   ? "data_ptr"
           : n == 14 ? "code_ptr"
                     : "uint32",
           "banked"},
          BoardRegister::Banked,
          n,
          mode};
}
constexpr BoardRegister spsr(const char* name, std::uint32_t mode) {
  return {{name, kBankedFeature, "uint32", "banked"}, BoardRegister::Spsr, 0, mode};
}
// Most CP15 registers need just the c-number; crm and opc2 tell apart those that share one, as
// cp15_dfsr (5, opc2 0) and cp15_ifsr (5, opc2 1) do.
constexpr BoardRegister cp15(const char* name, unsigned crn, unsigned crm = 0, unsigned opc2 = 0) {
  return {{name, kCp15Feature, "uint32", "cp15"}, BoardRegister::Cp15, 0, 0, crn, crm, opc2};
}

// The index in this table is the register number that register_spec(), read_register() and
// write_register() take, so the order matters. cpu_listing() also counts on r0 to pc at 0 to 15,
// on cpsr at 16, and on the CP15 entries standing together at the end.
constexpr BoardRegister kBoardRegisters[] = {
    current("r0", UC_ARM_REG_R0),
    current("r1", UC_ARM_REG_R1),
    current("r2", UC_ARM_REG_R2),
    current("r3", UC_ARM_REG_R3),
    current("r4", UC_ARM_REG_R4),
    current("r5", UC_ARM_REG_R5),
    current("r6", UC_ARM_REG_R6),
    current("r7", UC_ARM_REG_R7),
    current("r8", UC_ARM_REG_R8),
    current("r9", UC_ARM_REG_R9),
    current("r10", UC_ARM_REG_R10),
    current("r11", UC_ARM_REG_R11),
    current("r12", UC_ARM_REG_R12),
    current("sp", UC_ARM_REG_SP, "data_ptr"),
    current("lr", UC_ARM_REG_LR),
    current("pc", UC_ARM_REG_PC, "code_ptr"),
    current("cpsr", UC_ARM_REG_CPSR),
    banked("r8_usr", kModeUser, 8),
    banked("r9_usr", kModeUser, 9),
    banked("r10_usr", kModeUser, 10),
    banked("r11_usr", kModeUser, 11),
    banked("r12_usr", kModeUser, 12),
    banked("sp_usr", kModeUser, 13),
    banked("lr_usr", kModeUser, 14),
    banked("r8_fiq", kModeFiq, 8),
    banked("r9_fiq", kModeFiq, 9),
    banked("r10_fiq", kModeFiq, 10),
    banked("r11_fiq", kModeFiq, 11),
    banked("r12_fiq", kModeFiq, 12),
    banked("sp_fiq", kModeFiq, 13),
    banked("lr_fiq", kModeFiq, 14),
    spsr("spsr_fiq", kModeFiq),
    banked("sp_irq", kModeIrq, 13),
    banked("lr_irq", kModeIrq, 14),
    spsr("spsr_irq", kModeIrq),
    banked("sp_svc", kModeSvc, 13),
    banked("lr_svc", kModeSvc, 14),
    spsr("spsr_svc", kModeSvc),
    banked("sp_abt", kModeAbort, 13),
    banked("lr_abt", kModeAbort, 14),
    spsr("spsr_abt", kModeAbort),
    banked("sp_und", kModeUndefined, 13),
    banked("lr_und", kModeUndefined, 14),
    spsr("spsr_und", kModeUndefined),
    cp15("cp15_id", 0),
    cp15("cp15_cache_type", 0, 0, 1),
    cp15("cp15_control", 1),
    cp15("cp15_ttb", 2),
    cp15("cp15_dac", 3),
    cp15("cp15_dfsr", 5),
    cp15("cp15_ifsr", 5, 0, 1),
    cp15("cp15_far", 6),
    cp15("cp15_pid", 13),
};
static_assert(std::size(kBoardRegisters) > Target::kCoreRegisters);

// Meant for watchpoint kinds: a breakpoint kind would come out as Access, so callers test
// is_breakpoint() first.
WatchKind watch_kind(PointKind kind) {
  return kind == PointKind::WriteWatchpoint  ? WatchKind::Write
         : kind == PointKind::ReadWatchpoint ? WatchKind::Read
                                             : WatchKind::Access;
}

bool is_breakpoint(PointKind kind) {
  return kind == PointKind::SoftwareBreakpoint || kind == PointKind::HardwareBreakpoint;
}

// Goes to stderr, because stdout belongs to the board's console.
void notice(const std::string& text) { std::fprintf(stderr, "vboard: %s\n", text.c_str()); }

// The smallest page the MMU maps is 1 KB: no translation changes within one.
constexpr std::uint32_t kTranslationGrain = 0x400;

}  // namespace

Session::Session(Board& board, Server& server, bool hold_at_reset, Picos end_of_run)
    : board_(board), server_(server), hold_at_reset_(hold_at_reset), end_of_run_(end_of_run) {}

// The points live in the board's core, which the session only refers to, so they have to be taken
// out here; the board must outlive the session.
Session::~Session() { clear_points(); }

// Returns TimeLimit both when the slice is over and when the session merely waits for the
// debugger, so the caller must not take it to mean that board time has moved. A stop that the
// debugger deals with stays inside the loop.
BoardStop Session::run_until(Picos limit) {
  // Waiting for the debugger comes back now and then as a slice that ended, so that the run loop
  // sees a signal (and ends the run with every output written) while the board is held.
  if (hold_at_reset_) {
    if (!server_.accept(true)) return BoardStop::TimeLimit;
    hold_at_reset_ = false;
    attach();
  }
  // Each pass settles one thing and starts again from the top, since serving the debugger can
  // change whether it is connected, running or gone.
  while (!killed_) {
    // protocol_ with no connection means that the debugger vanished without detaching; release()
    // then removes its points, which would otherwise stop a board that nobody is watching.
    if (protocol_ && !server_.connected()) {  // the debugger went away: the board runs on
      notice("GDB disconnected; the board runs on");
      release();
    }
    if (protocol_ && !protocol_->running()) {  // held by the debugger
      // With nothing received and the connection still open, the caller gets its turn. If the
      // connection has closed, the loop goes round once more and releases the session above.
      if (!serve(true) && server_.connected()) return BoardStop::TimeLimit;
      continue;
    }
    if (!protocol_) {
      // A debugger that detached closes the connection itself; then another may attach.
      if (server_.connected()) server_.receive(false);
      // Tried once per pass without waiting, so a board that runs undebugged can be attached to at
      // any slice. After attach() the next pass finds the new Protocol and serves it.
      if (!server_.connected() && server_.accept(false)) {
        attach();
        continue;
      }
    } else {
      serve(false);  // Ctrl-C
      if (interrupt_requested_) {
        // Cleared before the stop is reported, so that one Ctrl-C gives one stop.
        interrupt_requested_ = false;
        Stop interrupted;
        interrupted.signal = kSigInt;
        report(interrupted);
        continue;
      }
      // Input that arrived since the last look is not part of the recorded run, so the history is
      // started afresh before the core moves on.
      if (board_.inputs() != inputs_seen_) board_changed();  // typed while the core was held
      if (reverse_step_) {
        run_backwards();
        continue;
      }
      // After a reverse step or continue the board stands before the head of its history. Going
      // forward then first replays what is recorded; only when that reaches the head without a
      // stop does the board run new instructions below.
      if (history_->behind() && run_forward_in_history()) continue;
    }
    // With a limit at or beyond end_of_run_ this return is skipped, so that the board's own stop
    // is handed back by the switch below.
    if (board_.now() >= limit && limit < end_of_run_) return BoardStop::TimeLimit;
    // The caller's slices of board time are short: a Ctrl-C is seen at the next one.
    const Position from = history_ ? history_->now() : Position{};
    const BoardStop stop = board_.run_until(limit);
    // The history is told where the leg began, whether it was a run or a kind of step, and how it
    // ended.
    if (history_) history_->ran(from, leg_kind(), stop);
    switch (stop) {
      case BoardStop::Debug: report(debug_stop(board_.cpu().debug_stop())); break;
      case BoardStop::BoardError:
        // Once a debugger has seen the error and left, waiting for another would hold the run for
        // good, so the error goes back to the caller.
        if (error_seen_by_debugger_ && !protocol_) return stop;  // it looked and left
        // The board stays where it failed, for the debugger to look around.
        if (announced_error_ != board_.diagnostics().error()) {
          // The text of the last announced error is kept so that coming back here in the next
          // slice, still waiting for GDB, does not print the same lines again.
          announced_error_ = board_.diagnostics().error();
          notice("board error: " + announced_error_);
          // The pc is put on the instruction that failed, so that the debugger shows that place.
          board_.cpu().set_reg(UC_ARM_REG_PC, board_.diagnostics().error_pc());
          if (!protocol_) notice("waiting for GDB on 127.0.0.1:" + std::to_string(server_.port()));
        }
        if (!protocol_) {
          // No debugger yet: the slice ends as if by time, which lets the caller see a signal
          // while the board waits at the error.
          if (!server_.accept(true)) return BoardStop::TimeLimit;
          attach();
        } else {
          // Only for a debugger that was attached already; attach() in the other branch reports
          // the error itself.
          report(board_error_stop());
        }
        error_seen_by_debugger_ = protocol_ != nullptr;
        break;
      case BoardStop::TimeLimit:
        // A slice that ran out before the end of the run goes round the loop, where Ctrl-C is
        // served first and the limit returns to the caller after that.
        if (board_.now() < end_of_run_) break;
        [[fallthrough]];
      case BoardStop::ConsoleText:
      case BoardStop::Sleep:
      case BoardStop::ReachedAddress: return stop;  // GDB hears of it at end_of_run()
    }
  }
  // Reached only when killed_ has ended the loop.
  return BoardStop::TimeLimit;
}

// Turns the core's stop into the one GDB is told of. A kind that is neither breakpoint nor
// watchpoint, such as a finished step, leaves the Stop at its defaults. The pc is read from the
// core, so the core must still stand at the stop.
Stop Session::debug_stop(const DebugStop& debug) {
  Stop stop;
  if (debug.kind == DebugStop::Breakpoint) {
    stop.kind = Stop::Breakpoint;
    // Breakpoints are kept with length 0 whatever GDB sent, so the lookup needs just kind and
    // address. Where both kinds sit on one address, the hardware one is reported.
    const bool hardware = points_.count({PointKind::HardwareBreakpoint, board_.cpu().pc(), 0}) != 0;
    stop.point = hardware ? PointKind::HardwareBreakpoint : PointKind::SoftwareBreakpoint;
  } else if (debug.kind == DebugStop::Watchpoint) {
    stop.kind = Stop::Watchpoint;
    stop.data_address = debug.data_address;
    stop.point = debug.watch == WatchKind::Write  ? PointKind::WriteWatchpoint
                 : debug.watch == WatchKind::Read ? PointKind::ReadWatchpoint
                                                  : PointKind::AccessWatchpoint;
  }
  return stop;
}

// Given to the History in attach(), to tell which stops count as the debugger's points. It takes
// the pc as an argument and does not ask the core, and it reads points_ at the time of the call,
// so a point set after the run was recorded counts too.
bool Session::is_point(const DebugStop& stop, std::uint32_t pc) const {
  if (stop.kind == DebugStop::Breakpoint)
    return points_.count({PointKind::SoftwareBreakpoint, pc, 0}) +
               points_.count({PointKind::HardwareBreakpoint, pc, 0}) !=
           0;
  if (stop.kind != DebugStop::Watchpoint) return false;
  // The unsigned subtraction checks both ends at once. For a watchpoint at 0x1000 of length 4,
  // data address 0x1003 gives 3 and matches, 0x1004 gives 4 and does not, and 0x0FFC wraps to
  // 0xFFFFFFFC and does not. The kind of access must be the same as well.
  for (const auto& [kind, address, length] : points_)
    if (!is_breakpoint(kind) && watch_kind(kind) == stop.watch && stop.data_address - address < length) return true;
  return false;
}

// A step that held interrupts and timers is recorded apart from one that let them run, because the
// two can leave the board in different states.
History::Leg Session::leg_kind() const {
  if (!stepping_) return History::Leg::Run;
  return step_irq_ ? History::Leg::Step : History::Leg::HeldStep;
}

void Session::board_changed() {
  // Brought up to date first, so that run_until() does not take the same input for another change
  // and restart the history twice.
  inputs_seen_ = board_.inputs();
  if (history_) history_->restart();
}

// Needs reverse_step_ to hold a value: true goes back one instruction, false goes back to the last
// point hit. It ends in a report either way, so the core is held again afterwards.
void Session::run_backwards() {
  const bool step = *reverse_step_;
  reverse_step_.reset();
  History& history = *history_;
  Stop stop;
  const Position here = history.now();
  if (here == history.begin()) {
    // Nothing is recorded before this position, so GDB is told that the history ends here and the
    // board stays put.
    stop.history_begin = true;
  } else if (step) {
    // One instruction back, from 5001 to 5000 for example; the max keeps the target from falling
    // before the oldest position the history holds.
    history.go_to(std::max(history.begin(), Position{here.instructions - 1, here.time}));
  } else {
    if (const std::optional<Hit> hit = history.last_hit_before())
      stop = debug_stop(hit->stop);
    else
      stop.history_begin = true;
  }
  report(stop);
}

// Returns true when a stop has been reported and the debugger holds the board again, false when
// the board has reached the head and run_until() should execute on from there.
bool Session::run_forward_in_history() {
  History& history = *history_;
  if (stepping_) {
    history.go_to(history.next_instruction());
    report(Stop{});
    return true;
  }
  std::optional<Hit> stopped;
  // The callback leaves the hit in `stopped`, which shows afterwards whether a point was met on
  // the way or the head was reached.
  history.go_to(history.head(), [&stopped](const Hit& hit) {
    stopped = hit;
    return true;
  });
  if (stopped) {
    report(debug_stop(stopped->stop));
    return true;
  }
  if (board_.diagnostics().stopped()) {  // the board error at the head, again
    board_.cpu().set_reg(UC_ARM_REG_PC, board_.diagnostics().error_pc());
    report(board_error_stop());
    return true;
  }
  return false;
}

// The order counts: report() needs the Protocol that release() destroys, and the connection must
// still be open when the last stop is sent. A non-zero signal wins over the exit code.
void Session::end_of_run(int exit_code, int signal, const std::string& reason) {
  if (!protocol_) return;
  Stop end;
  end.kind = signal != 0 ? Stop::Terminated : Stop::Exited;
  end.signal = signal;
  end.exit_code = exit_code;
  if (!reason.empty()) end.message = "vboard: " + reason;
  report(end);
  release();
  server_.disconnect();
}

// Called from serve(), so a second debugger gets its answer whether the first one holds the board
// or lets it run.
void Session::refuse_other_debuggers() {
  const int refused = server_.refuse_others(frame("E.another debugger is attached to this board"));
  for (int n = 0; n < refused; ++n) notice("a second debugger was refused: one is attached already");
}

void Session::attach() {
  if (!server_.connected()) return;
  notice("GDB attached");
  Target& target = *this;
  protocol_ = std::make_unique<Protocol>(target);
  history_ =
      std::make_unique<History>(board_, [this](const DebugStop& stop, std::uint32_t pc) { return is_point(stop, pc); });
  // Input from before the attachment belongs to the state the history starts with, so it must not
  // count as a change.
  inputs_seen_ = board_.inputs();
  // A debugger that attaches finds the core stopped; after a board error it learns why.
  if (board_.diagnostics().stopped()) protocol_->stopped(board_error_stop());
}

// One exchange with the debugger: bytes in, the Protocol's replies out. True when something was
// received, which run_until() uses to tell a busy debugger from an idle one.
bool Session::serve(bool wait) {
  refuse_other_debuggers();
  const std::string bytes = server_.receive(wait);
  if (!bytes.empty()) protocol_->receive(bytes);
  // Taken even when no bytes came, as the Protocol may hold output from earlier, such as the error
  // stop that attach() gives it.
  const std::string reply = protocol_->take_output();
  if (!reply.empty()) server_.send(reply);
  // A kill also finishes the Protocol's work, but then the board is not to run on, so it is not
  // treated as a detach.
  if (protocol_->finished() && !killed_) {
    notice("GDB detached; the board runs on");
    release();
  }
  return !bytes.empty();
}

void Session::report(const Stop& stop) {
  if (!protocol_) return;
  protocol_->stopped(stop);
  server_.send(protocol_->take_output());
}

Stop Session::board_error_stop() {
  const Diagnostics& diag = board_.diagnostics();
  Stop stop;
  // GDB knows stops by signal: a failed access shows as SIGSEGV, a bad instruction as SIGILL, any
  // other board error as SIGTRAP. The message carries the details.
  stop.signal = diag.error_kind() == BoardErrorKind::Access        ? kSigSegv
                : diag.error_kind() == BoardErrorKind::Instruction ? kSigIll
                                                                   : kSigTrap;
  stop.message = "board error: " + diag.error();
  return stop;
}

void Session::release() {
  // Goes before the move to the head below, so that the debugger's points are gone by the time the
  // board is taken forward.
  clear_points();
  stepping_ = false;
  reverse_step_.reset();
  // Left behind the history's head, the board goes there first: it runs on from where the
  // outputs are.
  if (history_ && history_->behind() && !killed_) history_->go_to(history_->head());
  history_.reset();
  protocol_.reset();
}

void Session::clear_points() {
  // The core's points and points_ describe the same set and must be emptied together, or later
  // inserts and removals would work from a wrong picture.
  board_.cpu().remove_all_debug_points();
  points_.clear();
}

// ---------------------------------------------------------------------------------------------
// Target

unsigned Session::register_count() const { return std::size(kBoardRegisters); }

// `number` is not checked here; it must be below register_count().
RegisterSpec Session::register_spec(unsigned number) const { return kBoardRegisters[number].spec; }

std::uint32_t Session::read_register(unsigned number) {
  const BoardRegister& r = kBoardRegisters[number];
  const Cpu& cpu = board_.cpu();
  switch (r.source) {
    case BoardRegister::Current: return cpu.reg(r.id);
    case BoardRegister::Banked: return cpu.banked_register(r.mode, static_cast<unsigned>(r.id));
    case BoardRegister::Spsr: return cpu.spsr(r.mode);
    case BoardRegister::Cp15: return cpu.cp15(r.crn, r.crm, r.opc2);
  }
  return 0;
}

// A CP15 register accepts just the value it already holds, which lets GDB restore the whole set
// after a `call`; a different value is refused with false.
bool Session::write_register(unsigned number, std::uint32_t value) {
  const BoardRegister& r = kBoardRegisters[number];
  Cpu& cpu = board_.cpu();
  // GDB puts back every register after a `call`: the value a register holds is no change.
  if (value == read_register(number)) return true;
  // Skipped for CP15, since that write is refused below and a refused write should not cost the
  // debugger its history.
  if (r.source != BoardRegister::Cp15) board_changed();
  switch (r.source) {
    case BoardRegister::Current: cpu.set_reg(r.id, value); return true;
    case BoardRegister::Banked: cpu.set_banked_register(r.mode, static_cast<unsigned>(r.id), value); return true;
    case BoardRegister::Spsr: cpu.set_spsr(r.mode, value); return true;
    case BoardRegister::Cp15: return false;  // written by `monitor cp15`
  }
  return false;
}

// Translates and reads piece by piece, because neighbouring virtual pages may lie far apart in
// physical memory. On false, `data` may already be filled in part.
bool Session::read_memory(std::uint32_t address, std::uint8_t* data, std::size_t size) {
  Cpu& cpu = board_.cpu();
  while (size > 0) {
    // Each piece ends at a 1 KB boundary: 0x20 bytes at 0x300003F0 are read as 0x10 there and 0x10
    // at 0x30000400, each with its own translation.
    const std::size_t run = std::min<std::size_t>(size, kTranslationGrain - (address % kTranslationGrain));
    std::uint32_t pa = address;
    if (!physical_ && !cpu.virtual_to_physical(address, pa)) return false;
    if (!read_physical(pa, data, run)) return false;
    address += static_cast<std::uint32_t>(run);
    data += run;
    size -= run;
  }
  return true;
}

bool Session::read_physical(std::uint32_t address, std::uint8_t* data, std::size_t size) const {
  // Memory is tried first and the chip registers after it; a piece must lie wholly in one of the
  // two.
  return board_.cpu().read_physical(address, data, size) || peek_registers(address, data, size);
}

// Chip registers as the words that hold them, by peek: what a load would read, without its
// side effects (URXH keeps its byte, SRCPND its bits).
bool Session::peek_registers(std::uint32_t address, std::uint8_t* data, std::size_t size) const {
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint32_t byte = address + static_cast<std::uint32_t>(i);
    std::uint32_t offset = 0;
    const Device* device = board_.device_at(byte & ~3u, offset);
    if (device == nullptr) return false;
    // The word is peeked whole and the byte picked out in little-endian order: for an address
    // ending in 2, the word at the address ending in 0 is shifted right by 16.
    data[i] = static_cast<std::uint8_t>(device->peek(offset, 4) >> (8 * (byte & 3u)));
  }
  return true;
}

bool Session::write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t size) {
  Cpu& cpu = board_.cpu();
  // Done before the first store, because a write that fails at a later piece has already changed
  // the earlier ones.
  board_changed();
  while (size > 0) {
    const std::size_t run = std::min<std::size_t>(size, kTranslationGrain - (address % kTranslationGrain));
    std::uint32_t pa = address;
    if ((!physical_ && !cpu.virtual_to_physical(address, pa)) || !cpu.write_physical(pa, data, run)) return false;
    address += static_cast<std::uint32_t>(run);
    data += run;
    size -= run;
  }
  return true;
}

// points_ is the debugger's list and the core holds the points that really stop it. Software and
// hardware breakpoints are separate entries in the list but share one breakpoint in the core.
bool Session::insert_point(PointKind kind, std::uint32_t address, std::uint32_t length) {
  if (is_breakpoint(kind)) {
    if (address & 3) return false;  // ARM state only: the core has no Thumb code here
    points_.insert({kind, address, 0});
    board_.cpu().add_breakpoint(address);
    return true;
  }
  // An empty range could never match in is_point(), where the offset has to be less than the
  // length.
  if (length == 0) return false;
  // Inserting the same watchpoint twice succeeds but reaches the core once, so that the single
  // removal in remove_point() undoes it.
  if (!points_.insert({kind, address, length}).second) return true;
  board_.cpu().add_watchpoint(address, length, watch_kind(kind));
  return true;
}

bool Session::remove_point(PointKind kind, std::uint32_t address, std::uint32_t length) {
  if (is_breakpoint(kind)) {
    points_.erase({kind, address, 0});
    const PointKind other =
        kind == PointKind::SoftwareBreakpoint ? PointKind::HardwareBreakpoint : PointKind::SoftwareBreakpoint;
    // The core's breakpoint stays as long as the other kind still has one at this address.
    if (points_.count({other, address, 0}) == 0) board_.cpu().remove_breakpoint(address);
    return true;
  }
  // The core is asked to remove only what was listed; removing an unknown point still counts as
  // success.
  if (points_.erase({kind, address, length}) != 0) board_.cpu().remove_watchpoint(address, length, watch_kind(kind));
  return true;
}

// Sets how the core will run and leaves the running to run_until(). stepping_ is kept because
// leg_kind() and run_forward_in_history() need it later.
void Session::resume(bool step) {
  board_.cpu().set_single_step(step, !step_irq_);
  stepping_ = step;
}

namespace {

// "0x30000000", "805306368": a 32-bit number as the board's options take them.
bool parse_number(const std::string& text, std::uint32_t& value) {
  // strtoull would accept a minus sign and wrap the number round, so it is refused first.
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 goes by the prefix: "0x10" is 16, "10" is 10 and "010" is octal 8. Trailing characters,
  // as in "12z", leave `end` short of the terminator and are refused; `value` is written only on
  // success.
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
  if (*end != '\0' || errno != 0 || parsed > 0xFFFFFFFFull) return false;
  value = static_cast<std::uint32_t>(parsed);
  return true;
}

std::string folded(std::string text) {
  // The cast matters: tolower() is undefined for a negative char, which a byte above 0x7F can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const char* mode_name(std::uint32_t mode) {
  // cpu_mode_name() may give null for bits that are no mode, and a null pointer must not be
  // appended to a std::string.
  const char* name = cpu_mode_name(mode);
  return name ? name : "invalid";
}

// A program status register's flags, mask bits, state and mode.
std::string status_fields(std::uint32_t psr) {
  std::string text;
  // For example 0x600000D3 gives N=0 Z=1 C=1 V=0 I=1 F=1 T=0, and its low five bits, 0x13, are the
  // mode.
  for (const auto& [bit, name] : {std::pair{31, "N"}, {30, "Z"}, {29, "C"}, {28, "V"}, {7, "I"}, {6, "F"}, {5, "T"}})
    text += std::string(" ") + name + "=" + std::to_string(psr >> bit & 1u);
  return text + " mode=" + mode_name(psr & 0x1Fu);
}

// CP15 c1's bits as the ARM920T names them.
std::string control_fields(std::uint32_t control) {
  std::string text;
  for (const auto& [bit, name] : {std::pair{0, "M"},
                                  {1, "A"},
                                  {2, "C"},
                                  {7, "B"},
                                  {8, "S"},
                                  {9, "R"},
                                  {12, "I"},
                                  {13, "V"},
                                  {14, "RR"},
                                  {30, "nF"},
                                  {31, "iA"}})
    text += std::string(" ") + name + "=" + std::to_string(control >> bit & 1u);
  return text;
}

constexpr const char* kMonitorHelp =
    "monitor commands:\n"
    "  reset                  power-on reset of the chip (SDRAM and flash keep their contents)\n"
    "  time                   board time and instructions executed\n"
    "  regs BLOCK [REGISTER]  a chip block's registers (or one) and fields by name, read without side effects\n"
    "  regs cpu               every mode's registers, the SPSRs and CP15, by name\n"
    "  poke ADDRESS VALUE     32-bit store to a chip register, with its side effects\n"
    "  cp15 REGISTER VALUE    write a CP15 register (cp15_control, cp15_ttb, ...) as an MCR would\n"
    "  xp ADDRESS [COUNT]     COUNT words (default 1) of physical memory or chip registers\n"
    "  phys on|off            GDB's memory accesses at physical (on) or virtual (off, the default) addresses\n"
    "  step-irq on|off        steps take due interrupts and run the timers (on) or hold them (off, the default)\n"
    "  png PATH               the panel's picture now, as a PNG file\n"
    "  save FILE              a snapshot of the whole board, as --save-state writes it\n"
    "  load FILE              the board as a snapshot of it holds it (then: maintenance flush register-cache)\n"
    "  history                where reverse execution can go back to, and the snapshots it keeps\n";

}  // namespace

// Each command checks its word count along with its name; one that fits no branch falls through to
// the help text at the end, with a line naming what was not understood.
std::string Session::monitor(const std::string& command) {
  std::istringstream words(command);
  std::vector<std::string> args;
  for (std::string word; words >> word;) args.push_back(word);
  const std::string verb = args.empty() ? "" : args[0];
  const std::size_t count = args.size();
  if (verb == "history" && count == 1) return history_listing();
  if (verb == "time" && count == 1) {
    char text[96];
    std::snprintf(text, sizeof text, "board time %s, %llu instructions\n", format_time(board_.now()).c_str(),
                  static_cast<unsigned long long>(board_.cpu().instructions()));
    return text;
  }
  // Tested before the block names, so "cpu" always means the core's listing.
  if (verb == "regs" && count == 2 && folded(args[1]) == "cpu") return cpu_listing();
  if (verb == "regs") {
    // The block's name may have several words ("interrupt controller"); a register's is one.
    std::string rest;
    std::istringstream line(command);
    std::string skipped;
    std::getline(line >> skipped >> std::ws, rest);
    std::uint32_t base = 0;
    const std::size_t last_space = rest.find_last_of(' ');
    // The whole text is tried as a block first, so that "interrupt controller" is not read as
    // register "controller" of block "interrupt". Only if that fails is the last word split off,
    // as in "lcd palette[3]".
    if (find_block(rest, base) == nullptr && last_space != std::string::npos &&
        find_block(rest.substr(0, last_space), base) != nullptr)
      return register_listing(rest.substr(0, last_space), rest.substr(last_space + 1));
    return register_listing(rest, "");
  }
  if (verb == "reset" && count == 1) {
    board_changed();
    board_.diagnostics().clear();
    board_.reset(ResetCause::PowerOn);
    return "board reset (power-on): the core is at the reset vector\n";
  }
  std::uint32_t address = 0, value = 0;
  if (verb == "poke") {
    if (count != 3 || !parse_number(args[1], address) || !parse_number(args[2], value))
      return "usage: monitor poke ADDRESS VALUE (a 32-bit store to a chip register, with its effects)\n";
    if (!board_.write_register(address, value))
      return "monitor poke: no modelled chip register at " + hex(address, 8) + "\n";
    // After the store, so that an address without a register leaves the history alone.
    board_changed();
    return hex(address, 8) + " <- " + hex(value, 8) + "\n";
  }
  if (verb == "cp15") {
    if (count != 3 || !parse_number(args[2], value)) return "usage: monitor cp15 REGISTER VALUE\n";
    return write_cp15(args[1], value);
  }
  if (verb == "xp") {
    std::uint32_t words_wanted = 1;
    if (count < 2 || count > 3 || !parse_number(args[1], address) ||
        (count == 3 && (!parse_number(args[2], words_wanted) || words_wanted == 0)))
      return "usage: monitor xp ADDRESS [COUNT] (COUNT words of physical memory, 1 to 1024)\n";
    if (words_wanted > 1024) return "monitor xp: at most 1024 words at a time\n";
    return physical_words(address, words_wanted);
  }
  if (verb == "phys" && count == 2 && (args[1] == "on" || args[1] == "off")) {
    // Affects read_memory() and write_memory(); `monitor xp` uses physical addresses whatever this
    // says.
    physical_ = args[1] == "on";
    return physical_ ? "GDB's memory accesses use physical addresses\n"
                     : "GDB's memory accesses use virtual addresses, through the MMU\n";
  }
  if (verb == "step-irq" && count == 2 && (args[1] == "on" || args[1] == "off")) {
    // Takes effect in the core at the next resume(), which passes it on with the step.
    step_irq_ = args[1] == "on";
    return step_irq_ ? "a step runs as the hardware does: a due interrupt is taken, the timers run\n"
                     : "a step runs with interrupts and the timers held\n";
  }
  if (verb == "png" && count == 2) {
    if (args[1] == "-") return "monitor png: '-' (stdout) is the console's; name a file\n";
    std::string error;
    if (!write_png(args[1], board_.panel_picture(), error)) return "monitor png: " + error + "\n";
    return "the panel's picture at board time " + format_time(board_.now()) + " written to " + args[1] + "\n";
  }
  if ((verb == "save" || verb == "load") && count == 2) {
    // Without this callback there are no snapshots to be had. It is called with true to save and
    // false to load, and answers with an error text that is empty on success.
    if (!state_files_) return "monitor " + verb + ": this board takes no snapshots\n";
    const std::string error = state_files_(verb == "save", args[1]);
    if (!error.empty()) return "monitor " + verb + ": " + error + "\n";
    // The recorded history led to the board as it was before the load, so it cannot be kept;
    // saving changes nothing and keeps it.
    if (verb == "load") board_changed();
    return (verb == "save" ? "the board at board time " + format_time(board_.now()) + " saved to "
                           : "the board loaded at board time " + format_time(board_.now()) + " from ") +
           args[1] + "\n";
  }
  const bool help = verb == "help" || verb.empty();
  return std::string(help ? "" : "unknown monitor command or arguments '" + command + "'\n") + kMonitorHelp;
}

// Needs history_, which exists while a debugger is attached. The size is rounded up to whole KB:
// 2049 bytes show as 3.
std::string Session::history_listing() const {
  const auto point = [](const Position& p) {
    return format_time(p.time) + " (" + std::to_string(p.instructions) + " instructions)";
  };
  const History& history = *history_;
  char memory[64];
  std::snprintf(memory, sizeof memory, "%zu snapshots in %zu KB", history.snapshots(),
                (history.snapshot_bytes() + 1023) / 1024);
  return "history from " + point(history.begin()) + " to " + point(history.head()) + "\nthe board at " +
         point(history.now()) + "\n" + memory + "\n";
}

// Looks the name up in kBoardRegisters, exactly as written there, and refuses the c0 registers,
// which are read-only. An unknown name is answered with the list of those that can be written.
std::string Session::write_cp15(const std::string& name, std::uint32_t value) {
  for (const BoardRegister& r : kBoardRegisters) {
    if (r.source != BoardRegister::Cp15 || name != r.spec.name) continue;
    if (r.crn == 0) return "monitor cp15: " + name + " is read-only\n";
    board_.cpu().set_cp15(r.crn, r.crm, r.opc2, value);
    board_changed();
    return name + " <- " + hex(value, 8) + "\n";
  }
  std::string names;
  for (const BoardRegister& r : kBoardRegisters)
    if (r.source == BoardRegister::Cp15 && r.crn != 0) names += std::string(names.empty() ? "" : ", ") + r.spec.name;
  return "monitor cp15: no register '" + name + "' (" + names + ")\n";
}

std::string Session::cpu_listing() const {
  // read_register() is not const in the Target interface, but it changes nothing, so casting the
  // const away here does no harm.
  Session& self = const_cast<Session&>(*this);
  std::string text = "core (the current mode's):\n";
  char line[160];
  for (unsigned n = 0; n < 16; ++n) {
    // Four registers to a line: the break follows r3, r7, r11 and pc.
    std::snprintf(line, sizeof line, "  %-4s %s%s", kBoardRegisters[n].spec.name, hex(self.read_register(n), 8).c_str(),
                  n % 4 == 3 ? "\n" : "");
    text += line;
  }
  const std::uint32_t status = self.read_register(16);
  text += "  cpsr " + hex(status, 8) + " " + status_fields(status) + "\n";
  text += "banked:\n";
  for (unsigned n = Target::kCoreRegisters; n < std::size(kBoardRegisters); ++n) {
    const BoardRegister& r = kBoardRegisters[n];
    // The heading goes in where the table passes from the banked registers to CP15, which happens
    // once because the CP15 entries stand together.
    if (r.source == BoardRegister::Cp15 && kBoardRegisters[n - 1].source != BoardRegister::Cp15) text += "cp15:\n";
    const std::uint32_t value = self.read_register(n);
    std::snprintf(line, sizeof line, "  %-16s %s", r.spec.name, hex(value, 8).c_str());
    text += line;
    if (r.source == BoardRegister::Spsr) text += " " + status_fields(value);
    if (r.source == BoardRegister::Cp15 && r.crn == 1) text += control_fields(value);
    text += "\n";
  }
  return text;
}

std::string Session::physical_words(std::uint32_t address, std::uint32_t count) const {
  if (address & 3) return "monitor xp: " + hex(address, 8) + " is not a word address\n";
  std::string text;
  for (std::uint32_t n = 0; n < count; ++n) {
    const std::uint32_t at = address + 4 * n;
    if (n % 4 == 0) text += (n == 0 ? "" : "\n") + hex(at, 8) + ":";
    std::uint32_t word = 0;
    // The words read so far are returned ahead of the message, so a range that runs off the end of
    // memory still shows its valid part.
    if (!read_physical(at, reinterpret_cast<std::uint8_t*>(&word), sizeof word))
      return text + "\nmonitor xp: nothing at physical address " + hex(at, 8) + "\n";
    text += " " + hex(word, 8);
    // The last word of the address space: the next address would wrap round to 0.
    if (at == 0xFFFFFFFCu) break;
  }
  return text + "\n";
}

// "UART0", "uart0", "interrupt", "interrupt controller", "PWM": the block's name in the board's
// table of blocks or its description, without regard to case, or one word of the description that
// no other block's has.
const Device* Session::find_block(const std::string& wanted, std::uint32_t& base) const {
  const std::string key = folded(wanted);
  const BoardBlock* found = nullptr;
  int word_matches = 0;
  for (const BoardBlock& block : board_blocks()) {
    if (!block.modelled()) continue;
    const std::string description = folded(block.description);
    // A full match of name or description settles it at once and sets the count to 1, overriding
    // single-word matches from earlier blocks.
    if (folded(block.name) == key || description == key) {
      found = &block;
      word_matches = 1;
      break;
    }
    std::istringstream words(description);
    bool word_match = false;
    for (std::string word; words >> word;) word_match |= word == key;
    // Counts blocks, not words, and keeps the first. A word found in two descriptions makes the
    // count 2, and the search then fails instead of picking one.
    if (word_match && ++word_matches == 1) found = &block;
  }
  if (word_matches != 1) return nullptr;
  // `base` is set only when a single block was found, so callers must check the result before
  // using it.
  base = found->base;
  std::uint32_t offset = 0;
  return board_.device_at(base, offset);
}

// With `register_name`, that register alone ("palette[3]" among the LCD's), without regard to case.
std::string Session::register_listing(const std::string& wanted, const std::string& register_name) const {
  std::uint32_t found_base = 0;
  const Device* found = find_block(wanted, found_base);
  if (found == nullptr)
    return "monitor regs: " + std::string(wanted.empty() ? "which block?" : "no single block named '" + wanted + "'") +
           " (" + modelled_block_names() + ", or cpu)\n";
  // The heading is left out when one register is asked for, so a text still empty after the loop
  // means that no register had that name.
  std::string text = register_name.empty() ? found->name() + " registers at " + hex(found_base, 8) + ":\n" : "";
  for (const RegisterValue& r : found->registers()) {
    if (!register_name.empty() && folded(r.name) != folded(register_name)) continue;
    char line[96];
    std::snprintf(line, sizeof line, "  %-10s %s  %s", r.name.c_str(), hex(found_base + r.offset, 8).c_str(),
                  hex(r.value, 8).c_str());
    text += line;
    // The declared fields follow on the same line, each cut out of the value already read, so they
    // agree with the word shown.
    for (const Field& field : r.declaration->fields)
      text += std::string(" ") + field.name + "=" + std::to_string(field.of(r.value));
    text += "\n";
  }
  if (text.empty()) return "monitor regs: " + found->name() + " has no register '" + register_name + "'\n";
  return text;
}

}  // namespace vboard::gdb
