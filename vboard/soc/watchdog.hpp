// The S3C2440 watchdog timer (0x53000000): a 16-bit down-counter clocked by
// PCLK / (prescaler + 1) / {16, 32, 64, 128} that, when it reaches 0, requests its interrupt
// (sub-source SUB_WDT of INT_WDT_AC97) and/or resets the chip, and reloads from WTDAT.
// Modelled: WTCON, WTDAT, WTCNT with their reset values (the watchdog runs after reset with its
// reset output enabled); the count follows the counting rule of DownCounter (it reaches 0, stays
// there one tick, then loads WTDAT, so a period is WTDAT + 1 ticks), computed lazily from board
// time; events are scheduled only for a time-out that requests the interrupt or the reset. A
// WTCNT write keeps the prescaler's phase; enabling the timer or changing the prescaler or the
// division factor starts the tick afresh. PCLK changes reach the count through clock_changed().
// Not modelled: the length of the reset pulse (on_reset is the whole reset) and the clock gate.
#pragma once
#include <cstdint>
#include <functional>

#include "sim/scheduler.hpp"
#include "soc/down_counter.hpp"
#include "soc/register_block.hpp"
#include "soc/signals.hpp"

namespace vboard {

namespace wtcon {
VBOARD_FIELD(RESET_ENABLE, 0, 1);
VBOARD_FIELD(INTERRUPT_ENABLE, 2, 1);
VBOARD_FIELD(CLOCK_SELECT, 3, 2);  // division factor 16 << n
VBOARD_FIELD(TIMER_ENABLE, 5, 1);
VBOARD_FIELD(PRESCALER, 8, 8);
inline constexpr Field kFields[] = {RESET_ENABLE, INTERRUPT_ENABLE, CLOCK_SELECT, TIMER_ENABLE, PRESCALER};
}  // namespace wtcon

class Watchdog : public RegisterBlock {
 public:
  enum Offset : std::uint32_t { WTCON = 0x00, WTDAT = 0x04, WTCNT = 0x08 };
  // After reset: prescaler 0x80, division 16, the timer and its reset output on.
  static constexpr Register kRegisters[] = {
      {.offset = WTCON, .name = "WTCON", .reset = 0x8021, .writable = 0xFF3D, .fields = wtcon::kFields},
      {.offset = WTDAT, .name = "WTDAT", .reset = 0x8000, .writable = 0xFFFF},
      {.offset = WTCNT, .name = "WTCNT", .reset = 0x8000, .writable = 0xFFFF},
  };

  Watchdog(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts, Diagnostics& diagnostics);
  ~Watchdog() override;

  // The watchdog's reset output fires. It may come from inside a register access or an event;
  // the board resets the chip (this block included) in response.
  std::function<void()> on_reset;
  // The board calls this after PCLK changed: the count so far is kept, the new rate applies from now.
  void clock_changed();

  void reset() override;
  void save(StateWriter& out) const override;
  void load(StateReader& in) override;
  // WTCNT counts down tick by tick until it reloads; a time-out that acts is an event.
  std::optional<SteadyRead> steady_read(std::uint32_t offset, unsigned size, Picos at) const override;

 protected:
  std::uint32_t read_register(std::uint32_t offset) override;
  std::uint32_t peek_register(std::uint32_t offset) const override;
  void write_register(std::uint32_t offset, std::uint32_t written) override;

 private:
  bool running() const;
  std::uint64_t cycles_per_tick() const;
  // Brings the count up to now and acts on the time-outs passed. False when the watchdog reset
  // fired: the block has been reset and the caller must not go on with its old state.
  bool catch_up();
  void schedule_timeout();
  void timed_out();

  Scheduler& scheduler_;
  const ClockTree& clocks_;
  InterruptRequests& interrupts_;
  DownCounter counter_;  // the count (WTCNT) and its reload value, kept equal to WTDAT
  TickClock tick_;
  Scheduler::EventId timeout_event_ = 0;
};

}  // namespace vboard
