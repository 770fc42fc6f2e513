#include "soc/watchdog.hpp"

namespace vboard {
namespace {

constexpr std::uint32_t kResetWtcon = 0x8021;  // prescaler 0x80, timer on, reset on
constexpr std::uint32_t kResetCount = 0x8000;  // WTDAT and WTCNT

constexpr unsigned kResetEnable = 0;
constexpr unsigned kInterruptEnable = 2;
constexpr unsigned kTimerEnable = 5;

}  // namespace

Watchdog::Watchdog(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts,
                   Diagnostics& diagnostics)
    : WordRegisterDevice("watchdog", diagnostics), scheduler_(scheduler), clocks_(clocks), interrupts_(interrupts) {
  reset();
}

Watchdog::~Watchdog() { scheduler_.cancel(timeout_event_); }

void Watchdog::reset() {
  wtcon_ = kResetWtcon;
  counter_ = DownCounter{kResetCount, kResetCount, true};
  tick_.restart(scheduler_.now(), clocks_.pclk_hz(), cycles_per_tick());
  schedule_timeout();
}

void Watchdog::clock_changed() {
  if (!catch_up()) return;
  tick_.restart(scheduler_.now(), clocks_.pclk_hz(), cycles_per_tick());
  schedule_timeout();
}

bool Watchdog::running() const { return bit_of(wtcon_, kTimerEnable); }

std::uint64_t Watchdog::cycles_per_tick() const {
  return (field_of(wtcon_, 8, 8) + 1ull) * (16ull << field_of(wtcon_, 3, 2));
}

bool Watchdog::catch_up() {
  if (!running()) return true;
  const std::uint64_t ticks = tick_.ticks_at(scheduler_.now());
  const bool timed_out = counter_.zeros_within(ticks) > 0;
  counter_.value = counter_.value_after(ticks);
  tick_.advance(ticks);
  if (!timed_out) return true;
  if (bit_of(wtcon_, kInterruptEnable)) interrupts_.request_sub(SUB_WDT);
  if (bit_of(wtcon_, kResetEnable)) {
    if (on_reset) on_reset();
    return false;
  }
  return true;
}

void Watchdog::schedule_timeout() {
  scheduler_.cancel(timeout_event_);
  timeout_event_ = 0;
  if (!running() || (!bit_of(wtcon_, kInterruptEnable) && !bit_of(wtcon_, kResetEnable))) return;
  const auto tick = counter_.next_zero_after(0);
  if (!tick) return;
  timeout_event_ = scheduler_.at(tick_.time_of_tick(*tick), [this] {
    timeout_event_ = 0;
    if (catch_up()) schedule_timeout();
  });
}

const char* Watchdog::register_name(std::uint32_t offset) const {
  switch (offset) {
    case WTCON: return "WTCON";
    case WTDAT: return "WTDAT";
    case WTCNT: return "WTCNT";
    default: return nullptr;
  }
}

std::uint32_t Watchdog::read_register(std::uint32_t offset) {
  switch (offset) {
    case WTCON: return wtcon_;
    case WTDAT: return counter_.reload;
    default:
      return catch_up() ? counter_.value : 0;
  }
}

void Watchdog::write_register(std::uint32_t offset, std::uint32_t value) {
  if (!catch_up()) return;
  switch (offset) {
    case WTCON: {
      const bool was_running = running();
      const std::uint64_t old_cycles_per_tick = cycles_per_tick();
      wtcon_ = value & 0xFF3D;
      if (running() && (!was_running || cycles_per_tick() != old_cycles_per_tick)) {
        tick_.restart_ticks(scheduler_.now(), cycles_per_tick());
      }
      break;
    }
    case WTDAT: counter_.reload = value & 0xFFFF; break;
    default: counter_.value = value & 0xFFFF; break;
  }
  schedule_timeout();
}

}  // namespace vboard
