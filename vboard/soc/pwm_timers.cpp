#include "soc/pwm_timers.hpp"

#include <algorithm>
#include <string>

namespace vboard {
namespace {

constexpr unsigned kStartBit[PwmTimers::kTimers] = {0, 8, 12, 16, 20};  // TCON; then manual update
constexpr unsigned kDeadZoneBit = 4;                                     // TCON, timer 0
constexpr std::uint32_t kTconMask = 0x007FFF1F;
constexpr unsigned kCounterBits = 16;

// Timer n's registers: TCNTBn, TCMPBn, TCNTOn from 0x0C + 0x0C n (timer 4: TCNTB4, TCNTO4).
enum class TimerRegister { Count, Compare, Observation };
struct TimerAccess {
  int timer;
  TimerRegister reg;
};
TimerAccess timer_access(std::uint32_t offset) {
  if (offset == PwmTimers::TCNTB4) return {4, TimerRegister::Count};
  if (offset == PwmTimers::TCNTO4) return {4, TimerRegister::Observation};
  const std::uint32_t index = (offset - PwmTimers::TCNTB0) / 4;
  return {static_cast<int>(index / 3), static_cast<TimerRegister>(index % 3)};
}

bool same(const PwmWaveform& a, const PwmWaveform& b) {
  return a.running == b.running && a.period == b.period && a.high == b.high && a.level == b.level;
}

}  // namespace

PwmTimers::PwmTimers(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts,
                     Diagnostics& diagnostics)
    : WordRegisterDevice("PWM timers", diagnostics),
      scheduler_(scheduler),
      clocks_(clocks),
      interrupts_(interrupts),
      board_(diagnostics) {
  reset();
}

PwmTimers::~PwmTimers() {
  for (Timer& t : timers_) scheduler_.cancel(t.event);
}

void PwmTimers::reset() {
  tcfg0_ = tcfg1_ = tcon_ = 0;
  for (int n = 0; n < kTimers; ++n) {
    Timer& t = timers_[n];
    scheduler_.cancel(t.event);
    const PwmWaveform reported = t.waveform;
    t = Timer{};
    t.waveform = reported;
    t.tick.restart(scheduler_.now(), clocks_.pclk_hz(), cycles_per_tick(n));
    report_output(n);
  }
}

void PwmTimers::clock_changed() {
  for (int n = 0; n < kTimers; ++n) {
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

std::uint64_t PwmTimers::cycles_per_tick(int n) const {
  const std::uint32_t prescaler = n < 2 ? field_of(tcfg0_, 0, 8) : field_of(tcfg0_, 8, 8);
  const std::uint32_t mux = field_of(tcfg1_, 4 * n, 4);
  if (mux >= 4) return 0;
  return (prescaler + 1ull) * (2ull << mux);
}

bool PwmTimers::starts(int n) const { return bit_of(tcon_, kStartBit[n]); }
bool PwmTimers::manual_update(int n) const { return bit_of(tcon_, kStartBit[n] + 1); }
bool PwmTimers::inverted(int n) const { return n < kOutputs && bit_of(tcon_, kStartBit[n] + 2); }
bool PwmTimers::auto_reload(int n) const { return bit_of(tcon_, kStartBit[n] + (n < kOutputs ? 3 : 2)); }

int PwmTimers::dma_timer() const {
  const std::uint32_t mode = field_of(tcfg1_, 20, 4);
  return mode >= 1 && mode <= kTimers ? static_cast<int>(mode) - 1 : -1;
}

void PwmTimers::catch_up(int n) {
  Timer& t = timers_[n];
  if (!t.counting) return;
  const std::uint64_t ticks = t.tick.ticks_at(scheduler_.now());
  if (ticks == 0) return;
  const bool reached_zero = t.counter.zeros_within(ticks) > 0;
  if (t.counter.reloads_within(ticks) > 0) {
    t.period_count = t.counter.reload;
    t.compare = t.compare_buffer;
    t.loaded = true;
  }
  t.counter.value = t.counter.value_after(ticks);
  t.tick.advance(ticks);
  if (reached_zero && dma_timer() != n) interrupts_.request(INT_TIMER0 + n);
}

void PwmTimers::load_from_buffers(int n) {
  Timer& t = timers_[n];
  t.counter.value = t.counter.reload;
  t.period_count = t.counter.reload;
  t.compare = t.compare_buffer;
  t.loaded = true;
}

void PwmTimers::settle(int n, std::uint64_t old_cycles_per_tick) {
  Timer& t = timers_[n];
  const std::uint64_t tick = cycles_per_tick(n);
  const bool counts = starts(n) && !manual_update(n) && tick != 0;
  if (counts && (!t.counting || tick != old_cycles_per_tick)) t.tick.restart_ticks(scheduler_.now(), tick);
  t.counting = counts;
  t.counter.auto_reload = auto_reload(n);

  const bool external_clock = tick == 0;
  if (starts(n) && external_clock && !t.tclk_reported) {
    mistake("timer " + std::to_string(n) +
            " is clocked from the external TCLK input, which is not connected on this board: it does not count");
  }
  t.tclk_reported = starts(n) && external_clock;
  schedule(n);
  report_output(n);
}

void PwmTimers::schedule(int n) {
  Timer& t = timers_[n];
  scheduler_.cancel(t.event);
  t.event = 0;
  if (!t.counting) return;
  auto next = t.counter.next_zero_after(0);
  const bool reload_changes_output = t.counter.reload != t.period_count || t.compare_buffer != t.compare;
  if (const auto reload = t.counter.next_reload_after(0); reload && reload_changes_output) {
    next = next ? std::min(*next, *reload) : *reload;
  }
  if (!next) return;
  t.event = scheduler_.at(t.tick.time_of_tick(*next), [this, n] {
    timers_[n].event = 0;
    catch_up(n);
    schedule(n);
    report_output(n);
  });
}

PwmWaveform PwmTimers::waveform(int n) const {
  const Timer& t = timers_[n];
  if (!t.counting || (!t.counter.auto_reload && t.counter.value == 0)) {
    const bool high = t.loaded && t.counter.value <= t.compare;
    return PwmWaveform{false, 0, 0, high != inverted(n)};
  }
  const std::uint64_t period = t.period_count + 1ull;
  const std::uint64_t raw_high = t.compare >= t.period_count ? period : t.compare + 1ull;
  std::uint64_t high = inverted(n) ? period - raw_high : raw_high;
  if (n == 0 && bit_of(tcon_, kDeadZoneBit) && high > 0 && high < period) {
    const std::uint64_t dead_zone = field_of(tcfg0_, 16, 8);
    high = high > dead_zone ? high - dead_zone : 0;
  }
  return PwmWaveform{true, t.tick.duration(period), t.tick.duration(high), false};
}

void PwmTimers::report_output(int n) {
  if (n >= kOutputs) return;
  Timer& t = timers_[n];
  const PwmWaveform now = waveform(n);
  if (same(now, t.waveform)) return;
  t.waveform = now;
  if (on_output_change) on_output_change(n, now);
}

const char* PwmTimers::register_name(std::uint32_t offset) const {
  switch (offset) {
    case TCFG0: return "TCFG0";
    case TCFG1: return "TCFG1";
    case TCON: return "TCON";
    case TCNTB0: return "TCNTB0";
    case TCMPB0: return "TCMPB0";
    case TCNTO0: return "TCNTO0";
    case TCNTB1: return "TCNTB1";
    case TCMPB1: return "TCMPB1";
    case TCNTO1: return "TCNTO1";
    case TCNTB2: return "TCNTB2";
    case TCMPB2: return "TCMPB2";
    case TCNTO2: return "TCNTO2";
    case TCNTB3: return "TCNTB3";
    case TCMPB3: return "TCMPB3";
    case TCNTO3: return "TCNTO3";
    case TCNTB4: return "TCNTB4";
    case TCNTO4: return "TCNTO4";
    default: return nullptr;
  }
}

std::uint32_t PwmTimers::read_register(std::uint32_t offset) {
  switch (offset) {
    case TCFG0: return tcfg0_;
    case TCFG1: return tcfg1_;
    case TCON: return tcon_;
    default: break;
  }
  const auto [n, reg] = timer_access(offset);
  Timer& t = timers_[n];
  switch (reg) {
    case TimerRegister::Count: return t.counter.reload;
    case TimerRegister::Compare: return t.compare_buffer;
    case TimerRegister::Observation: catch_up(n); return t.counter.value;
  }
  return 0;
}

void PwmTimers::write_register(std::uint32_t offset, std::uint32_t value) {
  std::uint64_t old_ticks[kTimers];
  for (int n = 0; n < kTimers; ++n) {
    catch_up(n);
    old_ticks[n] = cycles_per_tick(n);
  }
  switch (offset) {
    case TCFG0: tcfg0_ = value & 0x00FFFFFF; break;
    case TCFG1: {
      const int old_dma = dma_timer();
      tcfg1_ = value & 0x00FFFFFF;
      if (dma_timer() >= 0 && dma_timer() != old_dma) {
        mistake("TCFG1: timer " + std::to_string(dma_timer()) +
                " selected for DMA requests, which are not modelled: its interrupt is no longer requested");
      }
      break;
    }
    case TCON: tcon_ = value & kTconMask; break;
    default: {
      const auto [n, reg] = timer_access(offset);
      Timer& t = timers_[n];
      if (reg == TimerRegister::Observation) {
        report_read_only(offset, value);
        return;
      }
      if (reg == TimerRegister::Count) t.counter.reload = value & low_mask(kCounterBits);
      if (reg == TimerRegister::Compare) t.compare_buffer = value & low_mask(kCounterBits);
      break;
    }
  }
  for (int n = 0; n < kTimers; ++n) {
    if (manual_update(n)) load_from_buffers(n);
    settle(n, old_ticks[n]);
  }
}

}  // namespace vboard
