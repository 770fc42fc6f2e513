#include "cpu/board_clock.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>

#include "cpu/cpu.hpp"
#include "cpu/engine.hpp"

namespace vboard {

// A whole number of picoseconds per cycle (400, 100, 50 MHz...) needs no 128-bit division.
Picos BoardClock::time_at(std::uint64_t instructions) const {
  const std::uint64_t cycles = instructions - base_instructions_;
  return base_time_ + (cycle_picos_ != 0 ? cycles * cycle_picos_ : cycles_to_picos(cycles, core_hz_));
}

std::uint64_t BoardClock::instructions_at(Picos t) const {
  if (t == kNever) return UINT64_MAX;
  if (t <= base_time_) return base_instructions_;
  if (cycle_picos_ != 0) return base_instructions_ + (t - base_time_ + cycle_picos_ - 1) / cycle_picos_;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(t - base_time_) * core_hz_;
  return base_instructions_ + static_cast<std::uint64_t>((scaled + kPicosPerSecond - 1) / kPicosPerSecond);
}

void BoardClock::rebase_time() {
  base_time_ = now();
  base_instructions_ = instructions_;
}

void BoardClock::set_core_clock(std::function<std::uint64_t(bool)> core_hz) {
  core_hz_of_ = std::move(core_hz);
  refresh_core_clock();
}

void BoardClock::refresh_core_clock() {
  if (!core_hz_of_) return;
  const bool async = (cpu_.cp15(1) & kControlBusModeMask) == kControlBusModeMask;
  const std::uint64_t hz = core_hz_of_(async);
  if (hz == core_hz_ && async == async_bus_mode_) return;
  rebase_time();
  async_bus_mode_ = async;
  if (hz == 0) {
    cpu_.diag_.board_error("the core clock stopped (0 Hz)");
    cpu_.raise_attention();
    return;
  }
  core_hz_ = hz;
  cycle_picos_ = kPicosPerSecond % hz == 0 ? kPicosPerSecond / hz : 0;
  update_deadline();
}

void BoardClock::add_idle_time(Picos duration) {
  base_time_ += duration;
  update_deadline();
}

void BoardClock::update_deadline() {
  deadline_event_time_ = cpu_.scheduler_.next_event_time();
  deadline_instructions_ = instructions_at(std::min(deadline_event_time_, time_limit_));
}

void BoardClock::sync_scheduler() {
  if (cpu_.points_.board_held()) return;
  const Picos t = now();
  const bool events_due = cpu_.scheduler_.next_event_time() <= t;
  cpu_.scheduler_.advance_to(t);
  // Events may have changed the clocks, and the bus mode may have changed since the last look.
  if (events_due) refresh_core_clock();
  if (cpu_.scheduler_.next_event_time() != deadline_event_time_ || events_due) update_deadline();
}

// The engine translates ARM and Thumb blocks apart; which one a block is, is known from its
// translation unless its address was translated in both states.
void BoardClock::note_translated(std::uint32_t address, unsigned size) {
  const std::uint32_t page = address >> 12;
  if (page == modes_page_) modes_page_ = ~0u;  // the page may be new
  PageModes& modes = translated_modes_[page];
  (size == 2 ? modes.thumb : modes.arm).set((address & 0xFFF) >> 1);
  if (size == 2) thumb_translated_ = true;
}

unsigned BoardClock::instruction_shift(std::uint32_t address) {
  if (address >> 12 != modes_page_) {
    modes_page_ = address >> 12;
    const auto found = translated_modes_.find(modes_page_);
    modes_ = found != translated_modes_.end() ? &found->second : nullptr;
  }
  const unsigned bit = (address & 0xFFF) >> 1;
  const bool arm = modes_ != nullptr && modes_->arm[bit], thumb = modes_ != nullptr && modes_->thumb[bit];
  if (arm != thumb) return thumb ? 1 : 2;
  return (cpu_.cpsr() & kCpsrThumb) ? 1 : 2;
}

void BoardClock::settle_at(std::uint32_t address) {
  if (!block_open_) return;  // settled already
  if (address - block_address_ >= block_size_) {
    instructions_ = block_end_;
    return;
  }
  pc_ = address;
  instructions_ = block_base() + ((address - block_address_) >> block_shift_) + 1;
}

void BoardClock::leave_block() {
  if (!block_open_) return;
  block_open_ = false;
  block_end_ = instructions_;
  block_last_ = pc_;
}

std::uint32_t BoardClock::last_begun() const {
  return block_open_ ? block_address_ + block_size_ - (1u << block_shift_) : block_last_;
}

// uc_emu_start returned inside or after the open block: at the stop address (the block ran to
// it), after a wait for interrupt, or at an undefined instruction (which counts as executing).
void BoardClock::settle_after_return(int err) {
  if (!block_open_) {
    instructions_ = block_end_;
    return;
  }
  const std::uint32_t at = cpu_.reg(UC_ARM_REG_PC);
  const std::uint32_t offset = at - block_address_;
  if (err == UC_ERR_INSN_INVALID && offset < block_size_) {
    settle_at(at);
  } else if (offset != 0 && offset < block_size_) {
    instructions_ = block_base() + (offset >> block_shift_);
    pc_ = at - (1u << block_shift_);
  } else {
    instructions_ = block_end_;
    pc_ = last_begun();
  }
  leave_block();
}

void BoardClock::forget_modes() {
  translated_modes_.clear();
  modes_page_ = ~0u;
  modes_ = nullptr;
}

}  // namespace vboard
