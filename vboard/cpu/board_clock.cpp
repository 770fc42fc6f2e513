/*
 * Converts the engine's instruction count to board time and back, and from that decides how far
 * the engine may run before the front must attend. Time runs in a straight line from a base pair
 * of time and count, so a clock change or skipped idle time moves the base and leaves the count
 * alone. Callers settle the count first; sync_scheduler then runs the events due by that time, and
 * update_deadline turns the next event into a count for push_limit.
 */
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
  // Rounds up so that now() has reached t at the returned count: at 400 MHz a cycle is 2500 ps,
  // and a t 2501 ps past the base needs 2 cycles, not 1.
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
  // Must precede the new rate: otherwise now() would charge cycles already run at the new clock.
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
  // The same count now stands for a later time, so a pending event is fewer instructions away and
  // the deadline must be computed again.
  base_time_ += duration;
  update_deadline();
}

void BoardClock::update_deadline() {
  deadline_event_time_ = cpu_.scheduler_.next_event_time();
  deadline_instructions_ =
      std::min(instructions_at(std::min(deadline_event_time_, time_limit_)), cpu_.points_.limit_deadline());
  push_limit();
}

void BoardClock::push_limit() {
  const std::uint64_t limit = cpu_.attention_ ? 0 : deadline_instructions_;
  if (limit == pushed_limit_) return;
  pushed_limit_ = limit;
  uc_ctl_set_insn_limit(cpu_.uc_, limit);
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

void BoardClock::settle() { uc_ctl_get_insn_count(cpu_.uc_, &instructions_); }

void BoardClock::settle_at(std::uint32_t address) {
  pc_ = address;
  settle();
}

void BoardClock::set_instructions(std::uint64_t instructions) {
  instructions_ = instructions;
  uc_ctl_set_insn_count(cpu_.uc_, instructions);
}

}  // namespace vboard
