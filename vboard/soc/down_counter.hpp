// The counting core that the watchdog and the PWM timers share: a 16-bit down-counter clocked by
// ticks of PCLK divided by a prescaler and a divider, evaluated lazily from board time instead of
// being stepped tick by tick. All arithmetic is exact integers in PCLK cycles, so a run gives the
// same counts and event times every time.
#pragma once
#include <cstdint>
#include <optional>

#include "sim/state.hpp"
#include "sim/time.hpp"

namespace vboard {

// Ticks of an input clock of `hz` divided by `cycles_per_tick`, counted from a base tick boundary.
class TickClock {
 public:
  // Counts from board time `now` with a (new) input clock; the tick in progress is lost.
  void restart(Picos now, std::uint64_t hz, std::uint64_t cycles_per_tick) {
    origin_ = now;
    hz_ = hz;
    cycles_per_tick_ = cycles_per_tick;
    base_cycle_ = 0;
  }
  // Same input clock, another divider: ticks are counted afresh from the current input cycle.
  void restart_ticks(Picos now, std::uint64_t cycles_per_tick) {
    base_cycle_ = cycles_at(now);
    cycles_per_tick_ = cycles_per_tick;
  }
  // Moves the base forward by whole ticks (the counter was brought up to date there).
  void advance(std::uint64_t ticks) { base_cycle_ += ticks * cycles_per_tick_; }

  std::uint64_t ticks_at(Picos t) const {
    return cycles_per_tick_ == 0 ? 0 : (cycles_at(t) - base_cycle_) / cycles_per_tick_;
  }
  // The first board time at which ticks_at() reaches `tick` (rounded up to the picosecond, so that
  // an event scheduled there sees the tick as complete).
  Picos time_of_tick(std::uint64_t tick) const {
    if (hz_ == 0) return kNever;
    const unsigned __int128 cycle = base_cycle_ + static_cast<unsigned __int128>(tick) * cycles_per_tick_;
    const unsigned __int128 picos = (cycle * kPicosPerSecond + hz_ - 1) / hz_;
    return origin_ + static_cast<Picos>(picos);
  }
  // Duration of `ticks` ticks (rounded down to the picosecond).
  Picos duration(std::uint64_t ticks) const { return hz_ == 0 ? 0 : cycles_to_picos(ticks * cycles_per_tick_, hz_); }
  std::uint64_t cycles_per_tick() const { return cycles_per_tick_; }

  void save(StateWriter& out) const {
    for (std::uint64_t v : {origin_, hz_, cycles_per_tick_, base_cycle_}) out.u64(v);
  }
  void load(StateReader& in) {
    for (std::uint64_t* v : {&origin_, &hz_, &cycles_per_tick_, &base_cycle_}) *v = in.u64();
  }

 private:
  std::uint64_t cycles_at(Picos t) const {
    if (hz_ == 0 || t <= origin_) return base_cycle_;
    const std::uint64_t cycles = picos_to_cycles(t - origin_, hz_);
    return cycles < base_cycle_ ? base_cycle_ : cycles;
  }

  Picos origin_ = 0;
  std::uint64_t hz_ = 0;
  std::uint64_t cycles_per_tick_ = 0;
  std::uint64_t base_cycle_ = 0;
};

// A down-counter holding `value` at its base tick. Each tick it counts down by one; on the tick
// after it stood at 0 it loads `reload` (auto-reload) or, without auto-reload, stays at 0. It
// "reaches 0" on every tick at which it becomes 0, by counting down or by loading a 0. Its future
// depends on its value alone, so it can be re-based at any tick.
struct DownCounter {
  std::uint32_t value = 0;
  std::uint32_t reload = 0;
  bool auto_reload = true;

  std::uint32_t value_after(std::uint64_t ticks) const {
    if (ticks <= value) return value - static_cast<std::uint32_t>(ticks);
    if (!auto_reload) return 0;
    return reload - static_cast<std::uint32_t>((ticks - value - 1) % period());
  }
  // Reloads in the ticks (0, ticks].
  std::uint64_t reloads_within(std::uint64_t ticks) const {
    if (!auto_reload || ticks <= value) return 0;
    return 1 + (ticks - value - 1) / period();
  }
  // Ticks in (0, ticks] at which the counter reached 0.
  std::uint64_t zeros_within(std::uint64_t ticks) const {
    if (!auto_reload) return value >= 1 && ticks >= value ? 1 : 0;
    // The counter reaches 0 at ticks value + m * period, m >= 0, excluding the base tick itself.
    const std::uint64_t first_m = value == 0 ? 1 : 0;
    if (value + first_m * period() > ticks) return 0;
    return (ticks - value) / period() - first_m + 1;
  }
  // The first tick after `ticks` at which the counter reaches 0.
  std::optional<std::uint64_t> next_zero_after(std::uint64_t ticks) const {
    if (ticks < value) return value;
    if (!auto_reload) return std::nullopt;
    return value + ((ticks - value) / period() + 1) * period();
  }
  void save(StateWriter& out) const {
    out.u32(value);
    out.u32(reload);
    out.boolean(auto_reload);
  }
  void load(StateReader& in) {
    value = in.u32();
    reload = in.u32();
    auto_reload = in.boolean();
  }
  std::optional<std::uint64_t> next_reload_after(std::uint64_t ticks) const {
    if (!auto_reload) return std::nullopt;
    if (ticks < value + 1ull) return value + 1ull;
    return value + 1 + ((ticks - value - 1) / period() + 1) * period();
  }

 private:
  std::uint64_t period() const { return std::uint64_t{reload} + 1; }
};

}  // namespace vboard
