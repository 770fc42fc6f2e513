/*
 * Computes the watchdog's count on demand instead of stepping it: counter_ holds the count as of
 * tick_'s current origin, and catch_up() moves both forward to the present. Register reads and
 * writes, clock changes and the time-out event go through catch_up() first, and give up their own
 * work when it reports a reset. After a change to the count, the rate or the enables,
 * schedule_timeout() replaces the one pending event.
 */
#include "soc/watchdog.hpp"

namespace vboard {

Watchdog::Watchdog(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts,
                   Diagnostics& diagnostics)
    : RegisterBlock("watchdog", diagnostics, kRegisters),
      scheduler_(scheduler),
      clocks_(clocks),
      interrupts_(interrupts) {
  reset();
}

// The pending event's callback holds `this`, so it must not outlive the object.
Watchdog::~Watchdog() { scheduler_.cancel(timeout_event_); }

void Watchdog::reset() {
  reset_registers();
  counter_ = DownCounter{value(WTCNT), value(WTDAT), true};
  tick_.restart(scheduler_.now(), clocks_.pclk_hz(), cycles_per_tick());
  schedule_timeout();
}

void Watchdog::clock_changed() {
  if (!catch_up()) return;
  tick_.restart(scheduler_.now(), clocks_.pclk_hz(), cycles_per_tick());
  schedule_timeout();
}

bool Watchdog::running() const { return flag(WTCON, wtcon::TIMER_ENABLE); }

std::uint64_t Watchdog::cycles_per_tick() const {
  // With the reset value 0x8021 the prescaler is 0x80 and the select 0: (128 + 1) * 16 = 2064 PCLK
  // cycles per tick.
  return (field(WTCON, wtcon::PRESCALER) + 1ull) * (16ull << field(WTCON, wtcon::CLOCK_SELECT));
}

bool Watchdog::catch_up() {
  // While stopped, tick_ is left behind; write_register() restarts it on enabling, or the stopped
  // time would be counted.
  if (!running()) return true;
  const std::uint64_t ticks = tick_.ticks_at(scheduler_.now());
  // Zeros are counted from the old count, so this comes before the value is moved on.
  const bool timed_out = counter_.zeros_within(ticks) > 0;
  counter_.value = counter_.value_after(ticks);
  tick_.advance(ticks);
  if (!timed_out) return true;
  if (flag(WTCON, wtcon::INTERRUPT_ENABLE)) interrupts_.request_sub(SUB_WDT);
  if (flag(WTCON, wtcon::RESET_ENABLE)) {
    if (on_reset) on_reset();
    return false;
  }
  return true;
}

void Watchdog::schedule_timeout() {
  scheduler_.cancel(timeout_event_);
  timeout_event_ = 0;
  if (!running() || (!flag(WTCON, wtcon::INTERRUPT_ENABLE) && !flag(WTCON, wtcon::RESET_ENABLE))) return;
  // Ticks here are relative to tick_'s origin, so counter_ and tick_ must already be up to date.
  const auto tick = counter_.next_zero_after(0);
  if (!tick) return;
  timeout_event_ = scheduler_.at(tick_.time_of_tick(*tick), [this] { timed_out(); });
}

void Watchdog::timed_out() {
  // This event has fired; its id is dropped before catch_up() can lead to a reset that schedules
  // another.
  timeout_event_ = 0;
  if (catch_up()) schedule_timeout();
}

void Watchdog::save(StateWriter& out) const {
  save_registers(out);
  counter_.save(out);
  tick_.save(out);
  scheduler_.save_event(out, timeout_event_);
}

void Watchdog::load(StateReader& in) {
  load_registers(in);
  counter_.load(in);
  tick_.load(in);
  timeout_event_ = scheduler_.load_event(in, [this] { timed_out(); });
}

std::uint32_t Watchdog::read_register(std::uint32_t offset) {
  if (offset == WTCNT) return catch_up() ? counter_.value : 0;
  return value(offset);
}

std::uint32_t Watchdog::peek_register(std::uint32_t offset) const {
  if (offset != WTCNT) return value(offset);
  // A peek computes the count without storing it or acting on a time-out.
  return running() ? counter_.value_after(tick_.ticks_at(scheduler_.now())) : counter_.value;
}

std::optional<SteadyRead> Watchdog::steady_read(std::uint32_t offset, unsigned size, Picos at) const {
  if (offset != WTCNT || !quiet_read(offset, size)) return std::nullopt;
  if (!running()) return SteadyRead{counter_.value, kNever};
  const std::uint64_t ticks = tick_.ticks_at(at);
  const auto reload = counter_.next_reload_after(ticks);
  return SteadyRead{counter_.value_after(ticks), tick_.time_of_tick(ticks + 1),
                    reload ? tick_.time_of_tick(*reload) : kNever};
}

void Watchdog::write_register(std::uint32_t offset, std::uint32_t written) {
  // The time before the write is counted under the old settings; if that resets the chip, the
  // write is dropped.
  if (!catch_up()) return;
  const bool was_running = running();
  const std::uint64_t old_cycles_per_tick = cycles_per_tick();
  store(offset, written);
  switch (offset) {
    case WTCON:
      if (running() && (!was_running || cycles_per_tick() != old_cycles_per_tick)) {
        tick_.restart_ticks(scheduler_.now(), cycles_per_tick());
      }
      break;
    case WTDAT: counter_.reload = value(WTDAT); break;
    default: counter_.value = value(WTCNT); break;
  }
  schedule_timeout();
}

}  // namespace vboard
