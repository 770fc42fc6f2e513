#include "cpu/debug_points.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>

#include "cpu/cpu.hpp"
#include "cpu/engine.hpp"

namespace vboard {

// Translated code carries a call for the code hooks that covered each instruction when it was
// translated: a breakpoint's own code is translated again, the rest stays. Whether a load or
// store calls the memory hooks at all is decided when it is translated, from whether any exists:
// the first watchpoint has all code translated again (and the last one gone lets it run fast),
// region by region: the engine's flush of all code would commit its whole code buffer. Once the
// step hook is there it sees every instruction and serves the breakpoints too: the engine calls
// each code hook's range check at every hooked instruction, so a hook per breakpoint would cost
// every instruction once per breakpoint.
void DebugPoints::add_breakpoint(std::uint32_t address) {
  if (breakpoints_.count(address) != 0) return;
  if (step_hook_ != 0) {
    breakpoints_[address] = 0;
    note_breakpoints();
    return;
  }
  uc_hook hook;
  check(uc_hook_add(cpu_.uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::hook_breakpoint), &cpu_, address,
                    address),
        "breakpoint hook");
  breakpoints_[address] = hook;
  cpu_.memory_.retranslate(address, address + 4);
}

void DebugPoints::remove_breakpoint(std::uint32_t address) {
  const auto found = breakpoints_.find(address);
  if (found == breakpoints_.end()) return;
  const std::size_t hook = found->second;
  breakpoints_.erase(found);
  note_breakpoints();
  if (hook == 0) return;  // served by the step hook
  uc_hook_del(cpu_.uc_, hook);
  cpu_.memory_.retranslate(address, address + 4);
}

void DebugPoints::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  if (length == 0) return;
  std::uint32_t physical = 0;
  const bool translates = cpu_.virtual_to_physical(address, physical);
  watchpoints_.push_back(Watchpoint{address, length, kind, translates ? std::optional(physical) : std::nullopt});
  if (watch_hook_ != 0) return;
  uc_hook hook;
  check(uc_hook_add(cpu_.uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Cpu::hook_watch),
                    &cpu_, 1, 0),
        "watchpoint hook");
  watch_hook_ = hook;
  cpu_.memory_.retranslate_all();
}

void DebugPoints::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  for (auto w = watchpoints_.begin(); w != watchpoints_.end(); ++w) {
    if (w->address != address || w->length != length || w->kind != kind) continue;
    watchpoints_.erase(w);
    if (watchpoints_.empty()) {
      uc_hook_del(cpu_.uc_, watch_hook_);
      watch_hook_ = 0;
      cpu_.memory_.retranslate_all();
    }
    return;
  }
}

void DebugPoints::set_single_step(bool on, bool hold_board) {
  hold_board_ = hold_board;
  if (on == stepping_) return;
  stepping_ = on;
  if (!on) return;  // the hook stays, idle
  if (step_hook_ == 0) {
    uc_hook hook;
    check(uc_hook_add(cpu_.uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::hook_step), &cpu_, 1, 0),
          "step hook");
    step_hook_ = hook;
    for (auto& [address, breakpoint_hook] : breakpoints_) {
      uc_hook_del(cpu_.uc_, breakpoint_hook);
      breakpoint_hook = 0;
    }
    note_breakpoints();
    cpu_.memory_.retranslate_all();
  }
  cpu_.raise_attention();
}

// The hooks go, and the code translated with them once: all of it where the step or watchpoint
// hook reached every instruction, else each breakpoint's own.
void DebugPoints::remove_all() {
  const bool everywhere = step_hook_ != 0 || watch_hook_ != 0;
  for (const std::size_t hook : {step_hook_, watch_hook_})
    if (hook != 0) uc_hook_del(cpu_.uc_, hook);
  step_hook_ = watch_hook_ = 0;
  stepping_ = hold_board_ = false;
  watchpoints_.clear();
  for (const auto& [address, hook] : breakpoints_) {
    if (hook == 0) continue;  // served by the step hook
    uc_hook_del(cpu_.uc_, hook);
    if (!everywhere) cpu_.memory_.retranslate(address, address + 4);
  }
  breakpoints_.clear();
  note_breakpoints();
  if (everywhere) cpu_.memory_.retranslate_all();
}

void DebugPoints::note_breakpoints() {
  breakpoint_words_.reset();
  for (const auto& [address, hook] : breakpoints_) breakpoint_words_.set(address / 4 % breakpoint_words_.size());
}

// An instruction hook added before (a host-executed instruction) may have moved the PC already.
void DebugPoints::breakpoint_reached(std::uint32_t address) {
  if (cpu_.reg(UC_ARM_REG_PC) != address) return;  // an exception is entered instead
  if (stopped_at_ == address) return;              // resumed here: the instruction runs
  clock_.settle_at(address);                       // the engine counts up to it: it does not execute now
  debug_stop_before(address, DebugStop{DebugStop::Breakpoint});
}

void DebugPoints::step_reached(std::uint32_t address) {
  if (!stepping_) {  // idle between steps, serving the breakpoints
    if (breakpoint_words_[address / 4 % breakpoint_words_.size()] && breakpoints_.count(address) != 0)
      breakpoint_reached(address);
    return;
  }
  if (cpu_.reg(UC_ARM_REG_PC) != address) {  // an interrupt entry: the step ends at the vector
    step_started_ = true;
    return;
  }
  if (!step_started_) {
    step_started_ = true;
    return;
  }
  clock_.settle_at(address);
  debug_stop_before(address, DebugStop{DebugStop::Step});
}

std::optional<std::uint32_t> DebugPoints::watched_by(const Watchpoint& w, std::uint32_t address, unsigned size,
                                                     std::optional<std::uint32_t>& physical) const {
  const auto reaches = [size](std::uint32_t at, std::uint32_t begin, std::uint32_t length) {
    return std::uint64_t{at} + size > begin && at < std::uint64_t{begin} + length;
  };
  if (reaches(address, w.address, w.length)) return std::max(address, w.address);
  if (!w.physical) return std::nullopt;
  // Another mapping of the same bytes has them at the same offset in its page.
  constexpr std::uint32_t kSmallestPage = 0x400;
  if (w.length < kSmallestPage && ((address - *w.physical) & (kSmallestPage - 1)) >= w.length &&
      ((*w.physical - address) & (kSmallestPage - 1)) >= size)
    return std::nullopt;
  if (!physical) {
    std::uint32_t pa = 0;
    if (!cpu_.virtual_to_physical(address, pa)) return std::nullopt;
    physical = pa;
  }
  if (!reaches(*physical, *w.physical, w.length)) return std::nullopt;
  return w.address + (std::max(*physical, *w.physical) - *w.physical);
}

void DebugPoints::watched_access(int type, std::uint32_t address, unsigned size) {
  if (watch_stop_pending_) return;  // abandoned already
  const bool write = type == UC_MEM_WRITE;
  std::optional<std::uint32_t> physical;
  for (const Watchpoint& w : watchpoints_) {
    if ((w.kind == WatchKind::Write && !write) || (w.kind == WatchKind::Read && write)) continue;
    const std::optional<std::uint32_t> watched = watched_by(w, address, size, physical);
    if (!watched) continue;
    // Resumed here: the access runs.
    cpu_.accesses_.locate_access(address, size, write);
    if (stopped_at_ == clock_.pc_) return;
    // Abandon the instruction as an alignment fault does.
    cpu_.accesses_.keep_from_engine(type, address, size);
    clock_.set_instructions(clock_.instructions_ - 1);
    cpu_.set_reg(UC_ARM_REG_PC, clock_.pc_);
    debug_stop_ = DebugStop{DebugStop::Watchpoint, *watched, w.kind};
    watch_stop_pending_ = true;
    cpu_.raise_attention();
    return;
  }
}

void DebugPoints::debug_stop_before(std::uint32_t address, DebugStop stop) {
  stopped_mid_block_ = stop.kind != DebugStop::Step;  // a step runs the board as its setting says
  debug_stop_ = stop;
  debug_stopped_ = true;
  stopped_at_ = address;
  cpu_.resume_pc_ = address;
  cpu_.raise_attention();  // the resumed block has block-boundary work
  cpu_.stop_engine();
}

void DebugPoints::start_run(std::uint32_t pc, std::uint64_t instruction_limit) {
  debug_stopped_ = false;
  step_started_ = false;
  limit_reached_ = false;
  instruction_limit_ = instruction_limit;
  // A debugger may have moved the PC since it stopped the core: then the run starts afresh.
  if (stopped_at_ && pc != *stopped_at_) stopped_at_.reset();
  resumed_block_seen_ = false;
}

std::optional<bool> DebugPoints::before_block(std::uint32_t address, bool lines_rose) {
  if (watch_stop_pending_) {  // the access was abandoned, the PC set back to its instruction
    watch_stop_pending_ = false;
    debug_stop_before(address, debug_stop_);
    return false;
  }
  if (stopped_at_) {
    if (!resumed_block_seen_) {
      resumed_block_seen_ = true;
      // The engine starts a new block where the debugger stopped; without the stop the core
      // would be in the middle of one, where no block-boundary work happens. An interrupt line
      // that rose meanwhile (a debugger's poke, a step that held it) is taken here.
      if (!lines_rose) return true;
    }
    stopped_at_.reset();  // left the resumed block: breakpoints there apply again
  }
  return std::nullopt;
}

void DebugPoints::end_run() {
  instruction_limit_ = UINT64_MAX;
  limit_hook_wanted_.reset();
  if (limit_hook_address_) set_limit_hook(std::nullopt);
}

// The engine translates at most this many instructions into one block.
constexpr std::uint64_t kLongestBlock = 512;

std::uint64_t DebugPoints::limit_deadline() const {
  return instruction_limit_ - std::min(instruction_limit_, kLongestBlock);
}

bool DebugPoints::within_instruction_limit(std::uint32_t address, std::uint32_t size) {
  if (instruction_limit_ == UINT64_MAX) return true;
  const std::uint64_t count = clock_.instructions_;
  const unsigned shift = (cpu_.cpsr() & kCpsrThumb) ? 1 : 2;
  if (count + (size >> shift) <= instruction_limit_) return true;
  if (count < instruction_limit_) {
    const std::uint32_t at = address + static_cast<std::uint32_t>((instruction_limit_ - count) << shift);
    if (limit_hook_address_ == at) return true;  // translated with the hook, which stops there
    limit_hook_wanted_ = at;                     // the block runs again, translated with it
  } else {
    limit_reached_ = true;
  }
  // Where a stop resumes, the block is the rest of one: a stop there is within it.
  if (stopped_at_ == address) {
    resumed_block_seen_ = false;
    stopped_mid_block_ = true;
  }
  cpu_.resume_pc_ = address;
  cpu_.stop_engine();
  return false;
}

bool DebugPoints::at_instruction_limit() {
  if (clock_.instructions_ < instruction_limit_) return false;
  limit_reached_ = true;
  return true;
}

void DebugPoints::before_engine_run() {
  stopped_mid_block_ = false;
  if (limit_hook_wanted_ != limit_hook_address_) set_limit_hook(limit_hook_wanted_);
}

void DebugPoints::set_limit_hook(std::optional<std::uint32_t> address) {
  if (limit_hook_address_) {
    uc_hook_del(cpu_.uc_, limit_hook_);
    cpu_.memory_.retranslate(*limit_hook_address_, *limit_hook_address_ + 4);
    limit_hook_address_.reset();
  }
  if (!address) return;
  uc_hook hook;
  check(uc_hook_add(cpu_.uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::hook_instruction_limit), &cpu_,
                    *address, *address),
        "instruction limit hook");
  limit_hook_ = hook;
  limit_hook_address_ = address;
  cpu_.memory_.retranslate(*address, *address + 4);
}

// Stops as a breakpoint does, so that the resumed run goes on as if there had been no stop.
void DebugPoints::limit_hook_reached(std::uint32_t address) {
  if (cpu_.reg(UC_ARM_REG_PC) != address || debug_stopped_) return;  // an exception entered, or a stop
  clock_.settle_at(address);                                         // the count before it
  if (clock_.instructions_ != instruction_limit_) return;            // the block was left; reached again later
  limit_reached_ = true;
  stopped_mid_block_ = true;
  stopped_at_ = address;
  cpu_.resume_pc_ = address;
  cpu_.raise_attention();
  cpu_.stop_engine();
}

// ---------------------------------------------------------------------------------------------
// The front's debugger entry points and the engine hooks they install

void Cpu::add_breakpoint(std::uint32_t address) { points_.add_breakpoint(address); }

void Cpu::remove_breakpoint(std::uint32_t address) { points_.remove_breakpoint(address); }

void Cpu::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  points_.add_watchpoint(address, length, kind);
}

void Cpu::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  points_.remove_watchpoint(address, length, kind);
}

void Cpu::set_single_step(bool on, bool hold_board) { points_.set_single_step(on, hold_board); }

void Cpu::remove_all_debug_points() { points_.remove_all(); }

void Cpu::hook_breakpoint(uc_struct*, std::uint64_t address, std::uint32_t, void* self) {
  static_cast<Cpu*>(self)->points_.breakpoint_reached(static_cast<std::uint32_t>(address));
}

void Cpu::hook_instruction_limit(uc_struct*, std::uint64_t address, std::uint32_t, void* self) {
  static_cast<Cpu*>(self)->points_.limit_hook_reached(static_cast<std::uint32_t>(address));
}

void Cpu::hook_step(uc_struct*, std::uint64_t address, std::uint32_t, void* self) {
  static_cast<Cpu*>(self)->points_.step_reached(static_cast<std::uint32_t>(address));
}

void Cpu::hook_watch(uc_struct*, int type, std::uint64_t address, int size, std::int64_t, void* self) {
  static_cast<Cpu*>(self)->points_.watched_access(type, static_cast<std::uint32_t>(address),
                                                  static_cast<unsigned>(size));
}

}  // namespace vboard
