// The S3C2440 PWM timer block (0x51000000): five 16-bit down-counting timers; timers 0-3 drive the
// TOUT0-3 outputs, timer 4 is internal. Timers 0 and 1 share prescaler 0, timers 2-4 prescaler 1;
// each timer counts PCLK / (prescaler + 1) / {2, 4, 8, 16}.
// Modelled: the count and compare buffers TCNTBn/TCMPBn and the timers' own TCNTn/TCMPn, loaded
// from the buffers by a manual update (TCON) and, with auto-reload, on the tick after the count
// reached 0 (DownCounter's rule: a period is TCNTBn + 1 ticks); without auto-reload the timer stops
// at 0. The manual-update bit acts as a level: while it is 1 the timer holds the buffer values and
// does not count; it counts while start is 1 and manual update 0, and a new start begins a fresh
// tick. Buffer writes while running take effect at the next reload. The interrupt INT_TIMERn is
// requested whenever the count reaches 0, or, for the timer TCFG1 selects for DMA, a DMA request
// instead (on_dma_request, which the DMA controller serves as its timer source). TCNTOn counts
// down lazily from board time; events are scheduled only for the interrupt and for a reload that
// changes the output (and for each zero of the DMA timer). Prescaler or divider changes while running start a fresh
// tick from the current count; PCLK changes reach the timers through clock_changed(). TOUTn: low while the count is
// above the compare value, high while it is at or below it, then inverted by the inverter bit; it is low after reset
// until the timer is first loaded, and holds its level while the timer does not count. Timer 0's dead zone (TCON bit 4)
// delays each rising edge of TOUT0 by TCFG0 bits 23:16 timer-0 ticks. The outputs are reported as waveforms
// (PwmWaveform). Not modelled: the external clocks TCLK0/TCLK1 (MUX codes 4 and above: not connected on this board, so
// the timer does not count; reported once as a guest mistake), nTOUT0, and the clock gate.
#pragma once
#include <cstdint>
#include <functional>

#include "sim/scheduler.hpp"
#include "soc/down_counter.hpp"
#include "soc/register_block.hpp"
#include "soc/signals.hpp"

namespace vboard {

namespace tcfg0 {
VBOARD_FIELD(PRESCALER0, 0, 8);  // timers 0 and 1
VBOARD_FIELD(PRESCALER1, 8, 8);  // timers 2, 3 and 4
VBOARD_FIELD(DEAD_ZONE_LENGTH, 16, 8);
inline constexpr Field kFields[] = {PRESCALER0, PRESCALER1, DEAD_ZONE_LENGTH};
}  // namespace tcfg0
namespace tcfg1 {
VBOARD_FIELD(MUX0, 0, 4);  // divider 2 << n; 4 and above: TCLK
VBOARD_FIELD(MUX1, 4, 4);
VBOARD_FIELD(MUX2, 8, 4);
VBOARD_FIELD(MUX3, 12, 4);
VBOARD_FIELD(MUX4, 16, 4);
VBOARD_FIELD(DMA_MODE, 20, 4);  // 0 none, n: timer n - 1
inline constexpr Field kFields[] = {MUX0, MUX1, MUX2, MUX3, MUX4, DMA_MODE};
inline constexpr Field kMux[] = {MUX0, MUX1, MUX2, MUX3, MUX4};
inline constexpr std::uint32_t kFirstExternalClock = 4;
}  // namespace tcfg1
namespace tcon {
VBOARD_FIELD(TIMER0_START, 0, 1);
VBOARD_FIELD(TIMER0_MANUAL_UPDATE, 1, 1);
VBOARD_FIELD(TIMER0_INVERTER, 2, 1);
VBOARD_FIELD(TIMER0_AUTO_RELOAD, 3, 1);
VBOARD_FIELD(DEAD_ZONE_ENABLE, 4, 1);
VBOARD_FIELD(TIMER1_START, 8, 1);
VBOARD_FIELD(TIMER1_MANUAL_UPDATE, 9, 1);
VBOARD_FIELD(TIMER1_INVERTER, 10, 1);
VBOARD_FIELD(TIMER1_AUTO_RELOAD, 11, 1);
VBOARD_FIELD(TIMER2_START, 12, 1);
VBOARD_FIELD(TIMER2_MANUAL_UPDATE, 13, 1);
VBOARD_FIELD(TIMER2_INVERTER, 14, 1);
VBOARD_FIELD(TIMER2_AUTO_RELOAD, 15, 1);
VBOARD_FIELD(TIMER3_START, 16, 1);
VBOARD_FIELD(TIMER3_MANUAL_UPDATE, 17, 1);
VBOARD_FIELD(TIMER3_INVERTER, 18, 1);
VBOARD_FIELD(TIMER3_AUTO_RELOAD, 19, 1);
VBOARD_FIELD(TIMER4_START, 20, 1);
VBOARD_FIELD(TIMER4_MANUAL_UPDATE, 21, 1);
VBOARD_FIELD(TIMER4_AUTO_RELOAD, 22, 1);
inline constexpr Field kFields[] = {
    TIMER0_START,         TIMER0_MANUAL_UPDATE, TIMER0_INVERTER,    TIMER0_AUTO_RELOAD,   DEAD_ZONE_ENABLE,
    TIMER1_START,         TIMER1_MANUAL_UPDATE, TIMER1_INVERTER,    TIMER1_AUTO_RELOAD,   TIMER2_START,
    TIMER2_MANUAL_UPDATE, TIMER2_INVERTER,      TIMER2_AUTO_RELOAD, TIMER3_START,         TIMER3_MANUAL_UPDATE,
    TIMER3_INVERTER,      TIMER3_AUTO_RELOAD,   TIMER4_START,       TIMER4_MANUAL_UPDATE, TIMER4_AUTO_RELOAD,
};
}  // namespace tcon

class PwmTimers : public RegisterBlock {
 public:
  enum Offset : std::uint32_t {
    TCFG0 = 0x00,
    TCFG1 = 0x04,
    TCON = 0x08,
    TCNTB0 = 0x0C,
    TCMPB0 = 0x10,
    TCNTO0 = 0x14,
    TCNTB1 = 0x18,
    TCMPB1 = 0x1C,
    TCNTO1 = 0x20,
    TCNTB2 = 0x24,
    TCMPB2 = 0x28,
    TCNTO2 = 0x2C,
    TCNTB3 = 0x30,
    TCMPB3 = 0x34,
    TCNTO3 = 0x38,
    TCNTB4 = 0x3C,
    TCNTO4 = 0x40,
  };
  static constexpr int kTimers = 5;
  static constexpr int kOutputs = 4;
  static constexpr std::uint32_t kCounterBits = 0xFFFF;  // the 16-bit counters and buffers
  static constexpr Register kRegisters[] = {
      {.offset = TCFG0, .name = "TCFG0", .writable = 0x00FFFFFF, .fields = tcfg0::kFields},
      {.offset = TCFG1, .name = "TCFG1", .writable = 0x00FFFFFF, .fields = tcfg1::kFields},
      {.offset = TCON, .name = "TCON", .writable = 0x007FFF1F, .fields = tcon::kFields},
      {.offset = TCNTB0, .name = "TCNTB0", .writable = kCounterBits},
      {.offset = TCMPB0, .name = "TCMPB0", .writable = kCounterBits},
      {.offset = TCNTO0, .name = "TCNTO0", .access = AccessKind::ReadOnly},
      {.offset = TCNTB1, .name = "TCNTB1", .writable = kCounterBits},
      {.offset = TCMPB1, .name = "TCMPB1", .writable = kCounterBits},
      {.offset = TCNTO1, .name = "TCNTO1", .access = AccessKind::ReadOnly},
      {.offset = TCNTB2, .name = "TCNTB2", .writable = kCounterBits},
      {.offset = TCMPB2, .name = "TCMPB2", .writable = kCounterBits},
      {.offset = TCNTO2, .name = "TCNTO2", .access = AccessKind::ReadOnly},
      {.offset = TCNTB3, .name = "TCNTB3", .writable = kCounterBits},
      {.offset = TCMPB3, .name = "TCMPB3", .writable = kCounterBits},
      {.offset = TCNTO3, .name = "TCNTO3", .access = AccessKind::ReadOnly},
      {.offset = TCNTB4, .name = "TCNTB4", .writable = kCounterBits},
      {.offset = TCNTO4, .name = "TCNTO4", .access = AccessKind::ReadOnly},
  };

  PwmTimers(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts, Diagnostics& diagnostics);
  ~PwmTimers() override;

  // TOUT0..3 (while running, `level` is false). Asking for a timer without an output is a board
  // error.
  PwmWaveform output(int timer) const;
  std::function<void(int timer, const PwmWaveform&)> on_output_change;
  // The DMA-selected timer reached 0: its DMA request.
  std::function<void()> on_dma_request;
  // The board calls this after PCLK changed: the counts so far are kept, the new rate applies from now.
  void clock_changed();
  // The board calls this after SRCPND bits were cleared: a timer whose request was pending
  // schedules its next zero again (while pending, its zeros change nothing and get no event).
  void interrupt_cleared(std::uint32_t sources);
  // While its interrupt is masked a timer's zeros only set its SRCPND bit and get no event: the
  // board calls this when the interrupt controller looks (InterruptController::on_look), and the
  // zeros since make their request then. next_waiting_request(): the first such zero to come.
  void requests_looked_at();
  Picos next_waiting_request() const;

  void reset() override;
  void save(StateWriter& out) const override;
  void load(StateReader& in) override;
  // TCNTOn: the count at that time, until the next tick.
  std::optional<SteadyRead> steady_read(std::uint32_t offset, unsigned size, Picos at) const override;

 protected:
  std::uint32_t read_register(std::uint32_t offset) override;
  std::uint32_t peek_register(std::uint32_t offset) const override;
  void write_register(std::uint32_t offset, std::uint32_t written) override;

 private:
  struct Timer {
    DownCounter counter;             // value: TCNTn at the tick base; reload: TCNTBn as written
    std::uint32_t period_count = 0;  // TCNTn as loaded for the period in progress
    std::uint32_t compare = 0;       // TCMPn
    bool loaded = false;             // TCNTn/TCMPn loaded (manual update or reload) since reset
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
  int dma_timer() const;                      // -1: none
  std::uint32_t compare_buffer(int n) const;  // TCMPBn (timer 4 has none: 0)
  int timer_of(std::uint32_t observation_offset) const;

  // Brings the count up to now; `request`: the zeros passed request the interrupt.
  void catch_up(int n, bool request = true);
  void load_from_buffers(int n);
  // After a control change: counts (afresh when it starts or its tick changed), schedules, reports.
  void settle(int n, std::uint64_t old_cycles_per_tick);
  void schedule(int n);
  void timer_event(int n);
  void report_output(int n);
  PwmWaveform waveform(int n) const;

  Scheduler& scheduler_;
  const ClockTree& clocks_;
  InterruptRequests& interrupts_;
  Diagnostics& board_;  // for the board's own mistakes in output()
  Timer timers_[kTimers];
};

}  // namespace vboard
