/*
 * Runs the board under a debugger: run_until() alternates between serving packets and running the
 * board for a slice, and turns the way a slice ended into a stop reply. protocol_ is the state
 * that this turns on: it is null while no debugger is attached, and its running() says whether the
 * board or the debugger has the turn. Packets go from server_ through serve() into the protocol,
 * which calls back into the Target methods for registers, memory, points and resuming. release()
 * takes back what the debugger set in the CPU, so that the board can run on without it.
 */
#include "gdb/session.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

#include "sim/format.hpp"

namespace vboard::gdb {

namespace {

// Indexed by GDB's register number, so the order must stay: 0 to 15 are r0 to the PC and 16 is the
// CPSR. The callers pass a number below kRegisters.
constexpr int kRegisterIds[Target::kRegisters] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,   UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10,  UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_CPSR,
};

// Any kind that is neither write nor read falls through to Access, so callers sort out the
// breakpoints with is_breakpoint() first.
WatchKind watch_kind(PointKind kind) {
  return kind == PointKind::WriteWatchpoint  ? WatchKind::Write
         : kind == PointKind::ReadWatchpoint ? WatchKind::Read
                                             : WatchKind::Access;
}

bool is_breakpoint(PointKind kind) {
  return kind == PointKind::SoftwareBreakpoint || kind == PointKind::HardwareBreakpoint;
}

void notice(const std::string& text) { std::fprintf(stderr, "vboard: %s\n", text.c_str()); }

// The smallest page the MMU maps is 1 KB: no translation changes within one.
constexpr std::uint32_t kTranslationGrain = 0x400;

}  // namespace

Session::Session(Board& board, Server& server, bool hold_at_reset, Picos end_of_run)
    : board_(board), server_(server), hold_at_reset_(hold_at_reset), end_of_run_(end_of_run) {}

// The points are set in the CPU of a board that is not owned here, and would stay there after the
// session.
Session::~Session() { clear_points(); }

// Returns TimeLimit not only when board time has reached the limit but also while a debugger holds
// the board, while one is awaited and after a kill, so a caller cannot take it as a sign that the
// board moved.
BoardStop Session::run_until(Picos limit) {
  // Waiting for the debugger comes back now and then as a slice that ended, so that the run loop
  // sees a signal (and ends the run with every output written) while the board is held.
  if (hold_at_reset_) {
    if (!server_.accept(true)) return BoardStop::TimeLimit;
    hold_at_reset_ = false;
    attach();
  }
  while (!killed_) {
    // Checked at the top of each round, because a receive or send in the round before may have
    // dropped the connection.
    if (protocol_ && !server_.connected()) {  // the debugger went away: the board runs on
      notice("GDB disconnected; the board runs on");
      release();
    }
    if (protocol_ && !protocol_->running()) {  // held by the debugger
      // With no bytes and the connection still open, control goes back to the caller. If the
      // connection was lost instead, the next round releases the debugger's state.
      if (!serve(true) && server_.connected()) return BoardStop::TimeLimit;
      continue;
    }
    if (!protocol_) {
      // A debugger that detached closes the connection itself; then another may attach.
      if (server_.connected()) server_.receive(false);
      if (!server_.connected() && server_.accept(false)) {
        attach();
        // Goes round again so that the new protocol is asked whether the board may run before it
        // moves.
        continue;
      }
    } else {
      serve(false);  // Ctrl-C
      if (interrupt_requested_) {
        interrupt_requested_ = false;
        Stop interrupted;
        interrupted.signal = kSigInt;
        // Reported between two slices, when the core is at rest and the reply can take the PC and
        // CPSR from it.
        report(interrupted);
        continue;
      }
    }
    // At the end of the run this does not return: the board is called once more, its TimeLimit
    // reaches the switch, and the debugger is told of the exit there.
    if (board_.now() >= limit && limit < end_of_run_) return BoardStop::TimeLimit;
    // The caller's slices of board time are short: a Ctrl-C is seen at the next one.
    const BoardStop stop = board_.run_until(limit);
    switch (stop) {
      case BoardStop::Debug: report(debug_stop()); break;
      case BoardStop::BoardError:
        // release() leaves this flag set, so once a debugger has been told of an error and gone,
        // BoardError goes to the caller instead of waiting for another debugger.
        if (error_seen_by_debugger_ && !protocol_) return stop;  // it looked and left
        // The board stays where it failed, for the debugger to look around.
        if (announced_error_ != board_.diagnostics().error()) {
          // Remembered because this case can come up again with the same error while a debugger is
          // awaited. The notice is then printed once, and a PC that the debugger has changed is
          // not set back.
          announced_error_ = board_.diagnostics().error();
          notice("board error: " + announced_error_);
          board_.cpu().set_reg(UC_ARM_REG_PC, board_.diagnostics().error_pc());
          if (!protocol_) notice("waiting for GDB on 127.0.0.1:" + std::to_string(server_.port()));
        }
        if (!protocol_) {
          if (!server_.accept(true)) return BoardStop::TimeLimit;
          // attach() gives the protocol the error itself, so only a debugger that was already
          // there needs the report below.
          attach();
        } else {
          report(board_error_stop());
        }
        error_seen_by_debugger_ = protocol_ != nullptr;
        break;
      case BoardStop::TimeLimit:
        // Only the slice has ended: the loop goes round and serves the debugger before the limit
        // check above returns.
        if (board_.now() < end_of_run_) break;
        [[fallthrough]];
      case BoardStop::ConsoleText:
      case BoardStop::Sleep:
      case BoardStop::ReachedAddress:
        if (protocol_) {
          Stop exited;
          exited.kind = Stop::Exited;
          // The exit goes out first, as report() needs the protocol that release() destroys and
          // the connection that is closed last.
          report(exited);
          release();
          server_.disconnect();
        }
        return stop;
    }
  }
  return BoardStop::TimeLimit;
}

// Translates the CPU's stop into the protocol's. A stop that is neither breakpoint nor watchpoint
// keeps the defaults of Stop, which GDB sees as a plain trap.
Stop Session::debug_stop() {
  const DebugStop& debug = board_.cpu().debug_stop();
  Stop stop;
  if (debug.kind == DebugStop::Breakpoint) {
    stop.kind = Stop::Breakpoint;
    // Breakpoints are stored with length 0, so the lookup uses 0 as well. If both kinds are set at
    // this address, the hardware one is reported.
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

void Session::attach() {
  if (!server_.connected()) return;
  notice("GDB attached");
  Target& target = *this;
  protocol_ = std::make_unique<Protocol>(target);
  // A debugger that attaches finds the core stopped; after a board error it learns why.
  if (board_.diagnostics().stopped()) protocol_->stopped(board_error_stop());
}

// Does one round: takes bytes, feeds them to the protocol and sends what it answers. The result
// says whether bytes came, not whether the connection holds. protocol_ must be set on entry and
// may be null afterwards, since a detach releases it.
bool Session::serve(bool wait) {
  const std::string bytes = server_.receive(wait);
  if (!bytes.empty()) protocol_->receive(bytes);
  // Taken and sent before the check for a detach, because release() destroys the protocol and its
  // pending output with it.
  const std::string reply = protocol_->take_output();
  if (!reply.empty()) server_.send(reply);
  // A kill finishes the protocol too, but then the run ends and there is no board to let run on.
  if (protocol_->finished() && !killed_) {
    notice("GDB detached; the board runs on");
    release();
  }
  return !bytes.empty();
}

// Does nothing without a debugger, so run_until() can call it for a stop without asking first.
// stopped() both ends the protocol's running state and makes the reply.
void Session::report(const Stop& stop) {
  if (!protocol_) return;
  protocol_->stopped(stop);
  server_.send(protocol_->take_output());
}

Stop Session::board_error_stop() {
  const Diagnostics& diag = board_.diagnostics();
  Stop stop;
  // GDB shows the signal, so the error kind picks the nearest one: an access gives SIGSEGV, an
  // instruction SIGILL and anything else SIGTRAP.
  stop.signal = diag.error_kind() == BoardErrorKind::Access        ? kSigSegv
                : diag.error_kind() == BoardErrorKind::Instruction ? kSigIll
                                                                   : kSigTrap;
  stop.message = "board error: " + diag.error();
  return stop;
}

void Session::release() {
  clear_points();
  board_.cpu().set_single_step(false);
  // Must agree with the mode just set in the CPU, because resume() touches the CPU only when the
  // two differ.
  stepping_ = false;
  protocol_.reset();
}

void Session::clear_points() {
  // Works on the CPU directly: remove_point() erases from points_ and would invalidate the
  // iterator of this loop.
  for (const auto& [kind, address, length] : points_) {
    if (is_breakpoint(kind))
      board_.cpu().remove_breakpoint(address);
    else
      board_.cpu().remove_watchpoint(address, length, watch_kind(kind));
  }
  points_.clear();
}

// ---------------------------------------------------------------------------------------------
// Target

std::uint32_t Session::read_register(unsigned number) { return board_.cpu().reg(kRegisterIds[number]); }

void Session::write_register(unsigned number, std::uint32_t value) {
  board_.cpu().set_reg(kRegisterIds[number], value);
}

// Reads virtual memory piece by piece, translating once for each piece. On false, data may already
// hold the pieces that worked.
bool Session::read_memory(std::uint32_t address, std::uint8_t* data, std::size_t size) {
  Cpu& cpu = board_.cpu();
  while (size > 0) {
    // A piece ends at the next 1 KB boundary: 0x20 bytes at 0x3F0 become 0x10 bytes up to 0x400
    // and 0x10 from there.
    const std::size_t run = std::min<std::size_t>(size, kTranslationGrain - (address % kTranslationGrain));
    std::uint32_t pa = 0;
    if (!cpu.virtual_to_physical(address, pa)) return false;
    // Memory is tried first; an address that is none is looked up among the chip registers.
    if (!cpu.read_physical(pa, data, run) && !peek_registers(pa, data, run)) return false;
    address += static_cast<std::uint32_t>(run);
    data += run;
    size -= run;
  }
  return true;
}

// Chip registers as the words that hold them, by peek: what a load would read, without its
// side effects (URXH keeps its byte, SRCPND its bits).
bool Session::peek_registers(std::uint32_t address, std::uint8_t* data, std::size_t size) const {
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint32_t byte = address + static_cast<std::uint32_t>(i);
    std::uint32_t offset = 0;
    const Device* device = board_.device_at(byte & ~3u, offset);
    if (device == nullptr) return false;
    // The whole word is peeked and the byte shifted out of it, lowest address first: for address 2
    // of a word the shift is 16.
    data[i] = static_cast<std::uint8_t>(device->peek(offset, 4) >> (8 * (byte & 3u)));
  }
  return true;
}

// Cuts and translates as read_memory() does, but does not fall back to chip registers: a write to
// one fails here, and the monitor's poke is the way to do it. Pieces written before a failure stay
// written.
bool Session::write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t size) {
  Cpu& cpu = board_.cpu();
  while (size > 0) {
    const std::size_t run = std::min<std::size_t>(size, kTranslationGrain - (address % kTranslationGrain));
    std::uint32_t pa = 0;
    if (!cpu.virtual_to_physical(address, pa) || !cpu.write_physical(pa, data, run)) return false;
    address += static_cast<std::uint32_t>(run);
    data += run;
    size -= run;
  }
  return true;
}

bool Session::insert_point(PointKind kind, std::uint32_t address, std::uint32_t length) {
  if (is_breakpoint(kind)) {
    if (address & 3) return false;  // ARM state only: the core has no Thumb code here
    // The length is stored as 0 whatever GDB sent, so that debug_stop() and remove_point() find
    // the breakpoint by kind and address.
    points_.insert({kind, address, 0});
    board_.cpu().add_breakpoint(address);
    return true;
  }
  if (length == 0) return false;
  // A repeated insert succeeds without adding the watchpoint to the CPU again, so a single removal
  // is enough.
  if (!points_.insert({kind, address, length}).second) return true;
  board_.cpu().add_watchpoint(address, length, watch_kind(kind));
  return true;
}

bool Session::remove_point(PointKind kind, std::uint32_t address, std::uint32_t length) {
  if (is_breakpoint(kind)) {
    points_.erase({kind, address, 0});
    // Both kinds share the CPU's breakpoint at an address, which goes only with the last of them:
    // after Z0 and Z1 at 0x18, z0 leaves it in place and z1 removes it.
    const PointKind other =
        kind == PointKind::SoftwareBreakpoint ? PointKind::HardwareBreakpoint : PointKind::SoftwareBreakpoint;
    if (points_.count({other, address, 0}) == 0) board_.cpu().remove_breakpoint(address);
    return true;
  }
  if (points_.erase({kind, address, length}) != 0) board_.cpu().remove_watchpoint(address, length, watch_kind(kind));
  return true;
}

// Only sets the mode. The board moves later, when run_until() goes round and finds the protocol
// running.
void Session::resume(bool step) {
  if (step != stepping_) board_.cpu().set_single_step(step);
  stepping_ = step;
}

// The first word picks the command. Most successful branches leave ok as it came, so the caller
// has to pass it in as true.
std::string Session::monitor(const std::string& command, bool& ok) {
  std::istringstream words(command);
  std::string verb;
  words >> verb;
  if (verb == "time") {
    char text[96];
    std::snprintf(text, sizeof text, "board time %s, %llu instructions\n", format_time(board_.now()).c_str(),
                  static_cast<unsigned long long>(board_.cpu().instructions()));
    return text;
  }
  if (verb == "regs") {
    std::string block;
    // Takes the rest of the line without its leading blanks, so a name of several words arrives
    // whole.
    std::getline(words >> std::ws, block);
    return register_listing(block, ok);
  }
  if (verb == "reset") {
    board_.diagnostics().clear();
    board_.reset(ResetCause::PowerOn);
    return "board reset (power-on): the core is at the reset vector\n";
  }
  if (verb == "poke") {
    std::string address_text, value_text, rest;
    words >> address_text >> value_text >> rest;
    char* end_a = nullptr;
    char* end_v = nullptr;
    // Base 0 goes by the prefix: 0x10, 020 and 16 are the same number.
    const unsigned long address = std::strtoul(address_text.c_str(), &end_a, 0);
    const unsigned long value = std::strtoul(value_text.c_str(), &end_v, 0);
    // The end pointers catch trailing characters and rest catches a third word. The range checks
    // matter where unsigned long has 64 bits.
    if (address_text.empty() || value_text.empty() || *end_a != '\0' || *end_v != '\0' || !rest.empty() ||
        address > 0xFFFFFFFFul || value > 0xFFFFFFFFul) {
      ok = false;
      return "usage: monitor poke ADDRESS VALUE (a 32-bit store to a chip register, with its effects)\n";
    }
    if (!board_.write_register(static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(value))) {
      ok = false;
      return "monitor poke: no modelled chip register at " + hex(static_cast<std::uint32_t>(address), 8) + "\n";
    }
    return hex(static_cast<std::uint32_t>(address), 8) + " <- " + hex(static_cast<std::uint32_t>(value), 8) + "\n";
  }
  // Help and an empty command list the commands as a success; an unknown one gets the same list
  // after an error line.
  ok = verb == "help" || verb.empty();
  return std::string(ok ? "" : "unknown monitor command '" + verb + "'\n") +
         "monitor commands:\n"
         "  reset               power-on reset of the chip (SDRAM and flash keep their contents)\n"
         "  time                board time and instructions executed\n"
         "  regs BLOCK          a chip block's registers and fields by name, read without side effects\n"
         "  poke ADDRESS VALUE  32-bit store to a chip register, with its side effects\n";
}

// "UART0", "uart0", "interrupt controller", "interrupt", "PWM": the block's name without regard
// to case, or one word of it that no other block's name has; "gpio" for the I/O ports.
std::string Session::register_listing(const std::string& wanted, bool& ok) const {
  const auto folded = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  const std::string key = folded(wanted) == "gpio" ? "i/o ports" : folded(wanted);
  const Device* found = nullptr;
  std::uint32_t found_base = 0;
  std::string names;
  // Counts the blocks that have the key as a word of their name; only a count of exactly one
  // selects a block.
  int word_matches = 0;
  for (const RegisterWindow& window : register_windows()) {
    std::uint32_t offset = 0;
    const Device* device = board_.device_at(window.base, offset);
    const std::string name = folded(device->name());
    names += (names.empty() ? "" : ", ") + device->name();
    std::istringstream name_words(name);
    bool word_match = false;
    for (std::string word; name_words >> word;) word_match |= word == key;
    // A full name wins over word matches: it replaces a block found earlier and sets the count
    // back to one.
    if (name == key) {
      found = device;
      found_base = window.base;
      word_matches = 1;
      break;
    }
    // The first match is kept and later ones are only counted, so two blocks that share the word
    // end in the error below.
    if (word_match && ++word_matches == 1) {
      found = device;
      found_base = window.base;
    }
  }
  if (found == nullptr || word_matches != 1) {
    ok = false;
    // The list of names is complete here, because the loop stops early only on a full match, which
    // does not come this way.
    return "monitor regs: " + std::string(wanted.empty() ? "which block?" : "no single block named '" + wanted + "'") +
           " (" + names + ")\n";
  }
  std::string text = found->name() + " registers at " + hex(found_base, 8) + ":\n";
  for (const RegisterValue& r : found->registers()) {
    char line[96];
    std::snprintf(line, sizeof line, "  %-10s %s  %s", r.name.c_str(), hex(found_base + r.offset, 8).c_str(),
                  hex(r.value, 8).c_str());
    text += line;
    for (const Field& field : r.declaration->fields)
      text += std::string(" ") + field.name + "=" + std::to_string(field.of(r.value));
    text += "\n";
  }
  return text;
}

}  // namespace vboard::gdb
