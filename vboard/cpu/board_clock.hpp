// Counting instructions and board time: the core's instruction count, as the engine counts it,
// settled at the instruction that makes an access, reaches a hook or leaves its block, and board
// time derived from it at the core clock.
//
// Engine facts: no hook runs per instruction (an empty code hook costs about x5 on ALU code) and
// none per block. Each translated block counts its own instructions inline as it starts (patch
// 0009: ARM words, Thumb half-words, so the ARMv4T BL is two instructions); a block that starts
// with the count at the limit this part gives the engine (the next event or the run's end, or at
// once when the front has work) calls the front first. Inside an access callback, and after an
// exception, the engine's count goes up to and with the instruction concerned; inside a code hook
// it stops before the hooked instruction (0011); where a callback stops the run, the count stays
// there. The cache here is brought up to date from the engine at each callback and after each
// run; where this layer skips instructions it writes the count back. Cycle model: every
// instruction takes one core clock cycle; stalls (PLL lock) and skipped idle time add to that. No
// caches, no bus wait states, no pipeline timing.
#pragma once
#include <cstdint>
#include <functional>

#include "sim/scheduler.hpp"

namespace vboard {

class Cpu;

class BoardClock {
 public:
  explicit BoardClock(Cpu& cpu) : cpu_(cpu) {}

  Picos now() const { return time_at(instructions_); }
  std::uint64_t instructions() const { return instructions_; }
  Picos time_at(std::uint64_t instructions) const;
  std::uint64_t instructions_at(Picos t) const;  // the count from which now() >= t

  // The core's clock in Hz for a bus mode (true = asynchronous, from CP15 c1 bits 31:30).
  void set_core_clock(std::function<std::uint64_t(bool async_bus_mode)> core_hz);
  void rebase_time();
  void refresh_core_clock();
  void update_deadline();
  void add_idle_time(Picos duration);
  void sync_scheduler();

  // The count from the engine (see the engine facts): after a run, or inside a callback.
  void settle();
  // The same, inside a callback about the instruction at `address`, which is then executing.
  void settle_at(std::uint32_t address);
  // The count changed here (skipped instructions, a snapshot): the engine counts on from it.
  void set_instructions(std::uint64_t instructions);
  // The engine calls the front before the next block once the count reaches the deadline, or
  // before any block while the front has work.
  void push_limit();

 private:
  friend class Cpu;
  friend class AccessLocator;
  friend class LoopSkipper;
  friend class DebugPoints;
  friend class CoprocessorShadow;

  Cpu& cpu_;
  std::uint64_t instructions_ = 0;           // as the engine counted them at the last settle
  std::uint64_t deadline_instructions_ = 0;  // the front attends to time from here on
  std::uint64_t pushed_limit_ = ~0ull;       // the limit the engine has (it starts with none)
  std::uint32_t pc_ = 0;                     // the instruction executing (settled), or where a run starts

  // Board time = base_time_ + (instructions_ - base_instructions_) core clock periods.
  std::function<std::uint64_t(bool)> core_hz_of_;
  std::uint64_t core_hz_ = 12'000'000;
  std::uint64_t cycle_picos_ = 0;  // picoseconds per cycle when whole, else 0
  bool async_bus_mode_ = false;
  Picos base_time_ = 0;
  std::uint64_t base_instructions_ = 0;
  Picos time_limit_ = 0;
  Picos deadline_event_time_ = kNever;  // the event time the deadline was computed for
};

}  // namespace vboard
