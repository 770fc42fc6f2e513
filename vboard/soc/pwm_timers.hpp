// The S3C2440 PWM timer block (0x51000000): five 16-bit down-counting timers; timers 0-3 drive the
// TOUT0-3 outputs, timer 4 is internal. Timers 0 and 1 share prescaler 0, timers 2-4 prescaler 1;
// each timer counts PCLK / (prescaler + 1) / {2, 4, 8, 16}.
// Modelled: the count and compare buffers TCNTBn/TCMPBn and the timers' own TCNTn/TCMPn, loaded
// from the buffers by a manual update (TCON) and, with auto-reload, on the tick after the count
// reached 0 (DownCounter's rule: a period is TCNTBn + 1 ticks); without auto-reload the timer stops
// at 0. The manual-update bit acts as a level: while it is 1 the timer holds the buffer values and
// does not count; it counts while start is 1 and manual update 0, and a new start begins a fresh
// tick. Buffer writes while running take effect at the next reload. The interrupt INT_TIMERn is
// requested whenever the count reaches 0 (unless TCFG1 selects the timer for DMA). TCNTOn counts
// down lazily from board time; events are scheduled only for the interrupt and for a reload that
// changes the output. Prescaler or divider changes while running start a fresh tick from the
// current count; PCLK changes reach the timers through clock_changed().
// TOUTn: low while the count is above the compare value, high while it is at or below it, then
// inverted by the inverter bit; it is low after reset until the timer is first loaded, and holds its
// level while the timer does not count. Timer 0's dead zone (TCON bit 4) delays each rising edge of
// TOUT0 by TCFG0 bits 23:16 timer-0 ticks. The outputs are reported as waveforms (PwmWaveform).
// Not modelled: the external clocks TCLK0/TCLK1 (MUX codes 4 and above: not connected on this
// board, so the timer does not count; reported once as a guest mistake), DMA requests (a
// DMA-selected timer requests nothing; reported as a guest mistake), nTOUT0, and the clock gate.
#pragma once
#include <cstdint>
#include <functional>

#include "sim/scheduler.hpp"
#include "soc/down_counter.hpp"
#include "soc/register_bits.hpp"
#include "soc/signals.hpp"

namespace vboard {

class PwmTimers : public WordRegisterDevice {
 public:
  enum Offset : std::uint32_t {
    TCFG0 = 0x00, TCFG1 = 0x04, TCON = 0x08,
    TCNTB0 = 0x0C, TCMPB0 = 0x10, TCNTO0 = 0x14,
    TCNTB1 = 0x18, TCMPB1 = 0x1C, TCNTO1 = 0x20,
    TCNTB2 = 0x24, TCMPB2 = 0x28, TCNTO2 = 0x2C,
    TCNTB3 = 0x30, TCMPB3 = 0x34, TCNTO3 = 0x38,
    TCNTB4 = 0x3C, TCNTO4 = 0x40,
  };
  static constexpr int kTimers = 5;
  static constexpr int kOutputs = 4;

  PwmTimers(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts, Diagnostics& diagnostics);
  ~PwmTimers() override;

  // TOUT0..3 (while running, `level` is false). Asking for a timer without an output is a board
  // error.
  PwmWaveform output(int timer) const;
  std::function<void(int timer, const PwmWaveform&)> on_output_change;
  // The board calls this after PCLK changed: the counts so far are kept, the new rate applies from now.
  void clock_changed();

  void reset() override;

 protected:
  const char* register_name(std::uint32_t offset) const override;
  std::uint32_t read_register(std::uint32_t offset) override;
  void write_register(std::uint32_t offset, std::uint32_t value) override;

 private:
  struct Timer {
    DownCounter counter;               // value: TCNTn at the tick base; reload: TCNTBn
    std::uint32_t compare_buffer = 0;  // TCMPBn
    std::uint32_t period_count = 0;    // TCNTn as loaded for the period in progress
    std::uint32_t compare = 0;         // TCMPn
    bool loaded = false;               // TCNTn/TCMPn loaded (manual update or reload) since reset
    bool counting = false;
    TickClock tick;
    Scheduler::EventId event = 0;
    PwmWaveform waveform;  // as last reported
    bool tclk_reported = false;
  };

  std::uint64_t cycles_per_tick(int n) const;  // 0: external clock
  bool starts(int n) const;
  bool manual_update(int n) const;
  bool inverted(int n) const;
  bool auto_reload(int n) const;
  int dma_timer() const;  // -1: none

  void catch_up(int n);
  void load_from_buffers(int n);
  // After a control change: counts (afresh when it starts or its tick changed), schedules, reports.
  void settle(int n, std::uint64_t old_cycles_per_tick);
  void schedule(int n);
  void report_output(int n);
  PwmWaveform waveform(int n) const;

  Scheduler& scheduler_;
  const ClockTree& clocks_;
  InterruptRequests& interrupts_;
  Diagnostics& board_;  // for the board's own mistakes in output()
  std::uint32_t tcfg0_ = 0, tcfg1_ = 0, tcon_ = 0;
  Timer timers_[kTimers];
};

}  // namespace vboard
