/*
 * Models five down-counting timers without running an event for each tick. A timer's stored count
 * is right as of its last catch-up, and catch_up() works out what the elapsed ticks did: the new
 * count, the reloads and one interrupt or DMA request. schedule() places an event for the next
 * zero or reload that would have an effect, and other zeros are made up for when somebody looks.
 * Code that changes a clock, a register or a request must therefore catch up first, then change,
 * then schedule again. Output waveforms are computed from the loaded values and passed on when
 * they differ from the last one reported.
 */
#include "soc/pwm_timers.hpp"

#include <algorithm>
#include <string>

namespace vboard {
namespace {

using PT = PwmTimers;

// Each timer's registers and TCON bits (timer 4 has no compare buffer, output or inverter).
struct TimerLayout {
  std::uint32_t count_buffer, compare_buffer, observation;
  Field start, manual_update, inverter, auto_reload;
};
constexpr Field kNone{"", 0, 0};
// Indexed by timer number. The last row repeats TCNTB4 and uses kNone merely to fill the fields:
// compare_buffer() and inverted() check for an output before they touch them.
constexpr TimerLayout kLayout[PwmTimers::kTimers] = {
    {PT::TCNTB0, PT::TCMPB0, PT::TCNTO0, tcon::TIMER0_START, tcon::TIMER0_MANUAL_UPDATE, tcon::TIMER0_INVERTER,
     tcon::TIMER0_AUTO_RELOAD},
    {PT::TCNTB1, PT::TCMPB1, PT::TCNTO1, tcon::TIMER1_START, tcon::TIMER1_MANUAL_UPDATE, tcon::TIMER1_INVERTER,
     tcon::TIMER1_AUTO_RELOAD},
    {PT::TCNTB2, PT::TCMPB2, PT::TCNTO2, tcon::TIMER2_START, tcon::TIMER2_MANUAL_UPDATE, tcon::TIMER2_INVERTER,
     tcon::TIMER2_AUTO_RELOAD},
    {PT::TCNTB3, PT::TCMPB3, PT::TCNTO3, tcon::TIMER3_START, tcon::TIMER3_MANUAL_UPDATE, tcon::TIMER3_INVERTER,
     tcon::TIMER3_AUTO_RELOAD},
    {PT::TCNTB4, PT::TCNTB4, PT::TCNTO4, tcon::TIMER4_START, tcon::TIMER4_MANUAL_UPDATE, kNone,
     tcon::TIMER4_AUTO_RELOAD},
};

bool same(const PwmWaveform& a, const PwmWaveform& b) {
  return a.running == b.running && a.period == b.period && a.high == b.high && a.level == b.level;
}

}  // namespace

PwmTimers::PwmTimers(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts,
                     Diagnostics& diagnostics)
    : RegisterBlock("PWM timers", diagnostics, kRegisters),
      scheduler_(scheduler),
      clocks_(clocks),
      interrupts_(interrupts),
      board_(diagnostics) {
  reset();
}

// The scheduled callbacks hold `this`, so none may outlive the object.
PwmTimers::~PwmTimers() {
  for (Timer& t : timers_) scheduler_.cancel(t.event);
}

void PwmTimers::reset() {
  reset_registers();
  for (int n = 0; n < kTimers; ++n) {
    Timer& t = timers_[n];
    scheduler_.cancel(t.event);
    // The last reported waveform survives the reset, so report_output() compares the new state
    // with what the listener was last told. With a cleared one, a running output that stops here
    // could go unreported.
    const PwmWaveform reported = t.waveform;
    t = Timer{};
    t.waveform = reported;
    t.tick.restart(scheduler_.now(), clocks_.pclk_hz(), cycles_per_tick(n));
    report_output(n);
  }
}

void PwmTimers::clock_changed() {
  for (int n = 0; n < kTimers; ++n) {
    // Elapsed time must be counted at the old clock before the tick source restarts with the new
    // one.
    catch_up(n);
    timers_[n].tick.restart(scheduler_.now(), clocks_.pclk_hz(), cycles_per_tick(n));
    schedule(n);
    report_output(n);
  }
}

PwmWaveform PwmTimers::output(int timer) const {
  if (timer < 0 || timer >= kOutputs) {
    board_.board_error("PWM timers: timer " + std::to_string(timer) + " has no output");
    return PwmWaveform{};
  }
  return timers_[timer].waveform;
}

// PCLK cycles for one count, or 0 for the external clock, which callers take as not counting.
// Timers 0 and 1 share one prescaler, the others the second. Prescaler 15 with mux 1 gives 16 * 4
// = 64 cycles.
std::uint64_t PwmTimers::cycles_per_tick(int n) const {
  const std::uint32_t prescaler = field(TCFG0, n < 2 ? tcfg0::PRESCALER0 : tcfg0::PRESCALER1);
  const std::uint32_t mux = field(TCFG1, tcfg1::kMux[n]);
  if (mux >= tcfg1::kFirstExternalClock) return 0;
  return (prescaler + 1ull) * (2ull << mux);
}

bool PwmTimers::starts(int n) const { return flag(TCON, kLayout[n].start); }
bool PwmTimers::manual_update(int n) const { return flag(TCON, kLayout[n].manual_update); }
bool PwmTimers::inverted(int n) const { return n < kOutputs && flag(TCON, kLayout[n].inverter); }
bool PwmTimers::auto_reload(int n) const { return flag(TCON, kLayout[n].auto_reload); }

// Modes 1-5 pick timers 0-4; any other value gives -1, which matches no timer.
int PwmTimers::dma_timer() const {
  const std::uint32_t mode = field(TCFG1, tcfg1::DMA_MODE);
  return mode >= 1 && mode <= kTimers ? static_cast<int>(mode) - 1 : -1;
}

std::uint32_t PwmTimers::compare_buffer(int n) const { return n < kOutputs ? value(kLayout[n].compare_buffer) : 0; }

int PwmTimers::timer_of(std::uint32_t observation_offset) const {
  for (int n = 0; n < kTimers; ++n)
    if (kLayout[n].observation == observation_offset) return n;
  return -1;
}

// Brings the timer to the present. The zeros and reloads are asked for before the count is
// overwritten, since they are worked out from the old one. Several zeros in the span make one
// request. With `request` false they make none.
void PwmTimers::catch_up(int n, bool request) {
  Timer& t = timers_[n];
  if (!t.counting) return;
  const std::uint64_t ticks = t.tick.ticks_at(scheduler_.now());
  if (ticks == 0) return;
  const bool reached_zero = t.counter.zeros_within(ticks) > 0;
  if (t.counter.reloads_within(ticks) > 0) {
    // A reload takes the buffers as they stand now, which is right because write_register()
    // catches up before it stores a new value.
    t.period_count = t.counter.reload;
    t.compare = compare_buffer(n);
    t.loaded = true;
  }
  t.counter.value = t.counter.value_after(ticks);
  // Uses up the counted ticks, so the next look does not count them again.
  t.tick.advance(ticks);
  if (!request || !reached_zero) return;
  if (dma_timer() != n)
    interrupts_.request(INT_TIMER0 + n);
  else if (on_dma_request)
    on_dma_request();
}

void PwmTimers::interrupt_cleared(std::uint32_t sources) {
  for (int n = 0; n < kTimers; ++n) {
    if (!(sources >> (INT_TIMER0 + n) & 1u)) continue;
    // The zeros since the last look came while the bit was set: their requests changed nothing.
    catch_up(n, false);
    // schedule() left this timer's zeros out while its request was pending; now the next one
    // matters again.
    schedule(n);
  }
}

// Gives the count at `at`, the time of the next tick and the time of the next reload, without
// changing the timer. A stopped timer's count holds until something else changes it, hence kNever.
std::optional<SteadyRead> PwmTimers::steady_read(std::uint32_t offset, unsigned size, Picos at) const {
  const int n = timer_of(offset);
  if (n < 0 || !quiet_read(offset, size)) return std::nullopt;
  const Timer& t = timers_[n];
  if (!t.counting) return SteadyRead{t.counter.value, kNever};
  const std::uint64_t ticks = t.tick.ticks_at(at);
  // The count falls until it reloads.
  const auto reload = t.counter.next_reload_after(ticks);
  return SteadyRead{t.counter.value_after(ticks), t.tick.time_of_tick(ticks + 1),
                    reload ? t.tick.time_of_tick(*reload) : kNever};
}
// Manual update: unlike a write to the count buffer, which waits for a reload, this puts the new
// values into the running count at once.
void PwmTimers::load_from_buffers(int n) {
  Timer& t = timers_[n];
  t.counter.value = t.counter.reload;
  t.period_count = t.counter.reload;
  t.compare = compare_buffer(n);
  t.loaded = true;
}

void PwmTimers::settle(int n, std::uint64_t old_cycles_per_tick) {
  Timer& t = timers_[n];
  const std::uint64_t tick = cycles_per_tick(n);
  const bool counts = starts(n) && !manual_update(n) && tick != 0;
  // The tick phase restarts just when counting begins or the divider changes. Doing it on every
  // register write would delay a running timer each time another one is set up.
  if (counts && (!t.counting || tick != old_cycles_per_tick)) t.tick.restart_ticks(scheduler_.now(), tick);
  t.counting = counts;
  t.counter.auto_reload = auto_reload(n);

  const bool external_clock = tick == 0;
  if (starts(n) && external_clock && !t.tclk_reported) {
    mistake("timer " + std::to_string(n) +
            " is clocked from the external TCLK input, which is not connected on this board: it does not count");
  }
  // Remembers that the report was made, so later writes do not repeat it; stopping the timer or
  // choosing an internal clock allows it again.
  t.tclk_reported = starts(n) && external_clock;
  schedule(n);
  report_output(n);
}

// Expects a caught-up timer, as the distances below count from the stored value. The old event
// goes first, so a timer has at most one.
void PwmTimers::schedule(int n) {
  Timer& t = timers_[n];
  scheduler_.cancel(t.event);
  t.event = 0;
  if (!t.counting) return;
  auto next = t.counter.next_zero_after(0);
  // A zero only requests the interrupt; with the request already pending it changes nothing, and
  // with the interrupt masked the request waits until the controller looks.
  if (dma_timer() != n && (interrupts_.pending(INT_TIMER0 + n) || interrupts_.masked(INT_TIMER0 + n))) next.reset();
  // A reload that brings the same period and compare value leaves the waveform alone and needs no
  // event.
  const bool reload_changes_output = t.counter.reload != t.period_count || compare_buffer(n) != t.compare;
  if (const auto reload = t.counter.next_reload_after(0); reload && reload_changes_output) {
    next = next ? std::min(*next, *reload) : *reload;
  }
  if (!next) return;
  t.event = scheduler_.at(t.tick.time_of_tick(*next), [this, n] { timer_event(n); });
}

// Makes up for zeros that passed without an event while the interrupt was masked, so the
// controller sees the request when it looks.
void PwmTimers::requests_looked_at() {
  for (int n = 0; n < kTimers; ++n) {
    const Timer& t = timers_[n];
    if (!t.counting || t.event != 0 || dma_timer() == n) continue;  // one with an event requests on time
    catch_up(n);
    schedule(n);
  }
}

// Earliest zero of a masked timer whose request is not yet pending, or kNever. It is counted from
// the last catch-up, so it can already lie in the past.
Picos PwmTimers::next_waiting_request() const {
  Picos next = kNever;
  for (int n = 0; n < kTimers; ++n) {
    const Timer& t = timers_[n];
    if (!t.counting || dma_timer() == n || !interrupts_.masked(INT_TIMER0 + n) || interrupts_.pending(INT_TIMER0 + n))
      continue;
    if (const auto zero = t.counter.next_zero_after(0)) next = std::min(next, t.tick.time_of_tick(*zero));
  }
  return next;
}

void PwmTimers::timer_event(int n) {
  // The event has fired, so its handle is dropped before schedule() cancels the old one.
  timers_[n].event = 0;
  catch_up(n);
  schedule(n);
  report_output(n);
}

PwmWaveform PwmTimers::waveform(int n) const {
  const Timer& t = timers_[n];
  // Stopped, or a one-shot run that has ended: the output rests at a fixed level, high if the
  // count is at or below the compare value, then inverted if asked. Before the first load it
  // counts as low.
  if (!t.counting || (!t.counter.auto_reload && t.counter.value == 0)) {
    const bool high = t.loaded && t.counter.value <= t.compare;
    return PwmWaveform{false, 0, 0, high != inverted(n)};
  }
  const std::uint64_t period = t.period_count + 1ull;
  // The count passes through period_count down to 0, and the output is high from the compare value
  // down. Period 99 and compare 24 give 25 high ticks of 100, or 75 when inverted. A compare value
  // at or above the period is high throughout.
  const std::uint64_t raw_high = t.compare >= t.period_count ? period : t.compare + 1ull;
  std::uint64_t high = inverted(n) ? period - raw_high : raw_high;
  // The dead zone shortens timer 0's pulse, 25 ticks with a length of 10 becoming 15, and stops at
  // 0. An output that never switches is left as it is.
  if (n == 0 && flag(TCON, tcon::DEAD_ZONE_ENABLE) && high > 0 && high < period) {
    const std::uint64_t dead_zone = field(TCFG0, tcfg0::DEAD_ZONE_LENGTH);
    high = high > dead_zone ? high - dead_zone : 0;
  }
  return PwmWaveform{true, t.tick.duration(period), t.tick.duration(high), false};
}

void PwmTimers::report_output(int n) {
  if (n >= kOutputs) return;
  Timer& t = timers_[n];
  const PwmWaveform now = waveform(n);
  if (same(now, t.waveform)) return;
  // Stored before the callback, so a listener that calls output() gets the new waveform.
  t.waveform = now;
  if (on_output_change) on_output_change(n, now);
}

std::uint32_t PwmTimers::read_register(std::uint32_t offset) {
  if (const int n = timer_of(offset); n >= 0) {
    // A read can raise a request that is due; peek_register() computes the same count and leaves
    // the timer as it was.
    catch_up(n);
    return timers_[n].counter.value;
  }
  return value(offset);
}

std::uint32_t PwmTimers::peek_register(std::uint32_t offset) const {
  const int n = timer_of(offset);
  if (n < 0) return value(offset);
  const Timer& t = timers_[n];
  return t.counting ? t.counter.value_after(t.tick.ticks_at(scheduler_.now())) : t.counter.value;
}

void PwmTimers::write_register(std::uint32_t offset, std::uint32_t written) {
  std::uint64_t old_ticks[kTimers];
  // All timers are caught up and their dividers noted before the store, because TCFG0, TCFG1 and
  // TCON are shared: one write can change several timers, and past ticks belong to the old
  // settings.
  for (int n = 0; n < kTimers; ++n) {
    catch_up(n);
    old_ticks[n] = cycles_per_tick(n);
  }
  store(offset, written);
  for (int n = 0; n < kTimers; ++n)
    if (offset == kLayout[n].count_buffer) timers_[n].counter.reload = value(offset);
  for (int n = 0; n < kTimers; ++n) {
    // Loading comes before settle(), so the event and the waveform are worked out from the new
    // values. While the bit stays set, any register write loads again.
    if (manual_update(n)) load_from_buffers(n);
    settle(n, old_ticks[n]);
  }
}

// The order of the fields must match load(). No catch-up is needed, as the tick state is saved
// with the count it belongs to.
void PwmTimers::save(StateWriter& out) const {
  save_registers(out);
  for (const Timer& t : timers_) {
    t.counter.save(out);
    out.u32(t.period_count);
    out.u32(t.compare);
    out.boolean(t.loaded);
    out.boolean(t.counting);
    t.tick.save(out);
    scheduler_.save_event(out, t.event);
    out.boolean(t.waveform.running);
    out.u64(t.waveform.period);
    out.u64(t.waveform.high);
    out.boolean(t.waveform.level);
    out.boolean(t.tclk_reported);
  }
}

void PwmTimers::load(StateReader& in) {
  load_registers(in);
  for (int n = 0; n < kTimers; ++n) {
    Timer& t = timers_[n];
    t.counter.load(in);
    t.period_count = in.u32();
    t.compare = in.u32();
    t.loaded = in.boolean();
    t.counting = in.boolean();
    t.tick.load(in);
    // A callback cannot be saved, so it is made anew for the restored event. The waveform is
    // restored without calling on_output_change.
    t.event = scheduler_.load_event(in, [this, n] { timer_event(n); });
    t.waveform.running = in.boolean();
    t.waveform.period = in.u64();
    t.waveform.high = in.u64();
    t.waveform.level = in.boolean();
    t.tclk_reported = in.boolean();
  }
}

}  // namespace vboard
