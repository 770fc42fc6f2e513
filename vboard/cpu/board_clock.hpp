// Counting instructions and board time: the core's instruction count, settled at the instruction
// that makes an access or leaves its block, and board time derived from it at the core clock.
//
// Engine facts: no hook runs per instruction (an empty code hook costs about x5 on ALU code). The
// block hook, which fires before its block runs, counts the whole block (ARM words, Thumb
// half-words: the ARMv4T BL is two instructions); where a block is left early (an exception, a
// fault, a stop, a breakpoint, an interrupt taken after a register access) the count is settled
// at the instruction that left it. The block hook cannot afford to read the CPSR (about 12 ns) to
// tell ARM from Thumb blocks: the instruction size of each address is noted as the engine
// translates it (the protection hook sees every fetch); an address translated in both states
// reads the CPSR. Cycle model: every instruction takes one core clock cycle; stalls (PLL lock)
// and skipped idle time add to that. No caches, no bus wait states, no pipeline timing.
#pragma once
#include <bitset>
#include <cstdint>
#include <functional>
#include <unordered_map>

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

  // The engine translated the instruction at `address` of `size` bytes.
  void note_translated(std::uint32_t address, unsigned size);
  unsigned instruction_shift(std::uint32_t address);  // 2 ARM, 1 Thumb
  // The executing block: the instruction at `address` of it is executing (counted, as the PC).
  void settle_at(std::uint32_t address);
  void leave_block();                // the block is left at the settled instruction
  std::uint32_t last_begun() const;  // the last instruction that began
  void settle_after_return(int err);
  void forget_modes();  // with all translated code
  std::uint64_t block_base() const { return block_end_ - (block_size_ >> block_shift_); }

 private:
  friend class Cpu;
  friend class AccessLocator;
  friend class LoopSkipper;
  friend class DebugPoints;
  friend class CoprocessorShadow;

  Cpu& cpu_;
  // What the block and memory hooks touch on every call, together.
  std::uint64_t instructions_ = 0;           // with the executing instruction, once settled
  std::uint64_t deadline_instructions_ = 0;  // the block hook attends to time from here on
  // The translated block executing, counted whole from its start: `block_end_` is the count when
  // it runs to its end, and equals instructions_ while no block is open.
  std::uint64_t block_end_ = 0;
  std::uint32_t block_address_ = 0, block_size_ = 0;
  unsigned block_shift_ = 2;
  std::uint32_t block_serial_ = 0;
  bool block_open_ = false;
  bool thumb_translated_ = false;
  std::uint32_t block_last_ = 0;  // the last instruction begun, when no block is open
  std::uint32_t pc_ = 0;          // the instruction executing (settled), or the last one begun

  // ARM and Thumb instructions the engine translated, per 4 KB page of virtual addresses.
  struct PageModes {
    std::bitset<2048> arm, thumb;
  };
  std::unordered_map<std::uint32_t, PageModes> translated_modes_;
  std::uint32_t modes_page_ = ~0u;  // the page last looked up, and its modes
  const PageModes* modes_ = nullptr;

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
