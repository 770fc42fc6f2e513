/*
 * Exercises the PWM timer block through its registers, as a guest would, against a simulated
 * scheduler. The fixture connects the timers to a fixed clock, a recorder of interrupt requests
 * and a list of reported output changes. A typical test programs prescaler and divider, fills the
 * count and compare buffers, loads them with the manual-update bit and starts counting by clearing
 * it. It then moves board time and compares counts, request times and waveforms with exact
 * picosecond values. A start time is usually taken right after the starting write, because that
 * write defines tick 0.
 */
#include "soc/pwm_timers.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "soc/test_doubles.hpp"

namespace vboard {
namespace {

using PT = PwmTimers;
// Has to agree with the rate FixedClocks starts with and with the 20'000 ps per cycle in ticks_of;
// ClockChangesWhileRunningKeepTheCount doubles it.
constexpr std::uint64_t kPclk = 50'000'000;

// Picoseconds of `ticks` timer ticks of `cycles` PCLK cycles each, at 50 MHz (20 ns a cycle: exact).
constexpr Picos ticks_of(std::uint64_t ticks, std::uint64_t cycles) { return ticks * cycles * 20'000; }

// Each test gets a fresh board with time not yet advanced, so some tests use ticks_of values
// directly as absolute times.
class PwmTimersTest : public testing::Test {
 protected:
  // The callback is installed in the constructor body, when all members including `changes` exist;
  // anything reported while the timers were being constructed is therefore not in the list.
  PwmTimersTest() {
    timers.on_output_change = [this](int timer, const PwmWaveform& w) {
      changes.push_back({scheduler.now(), timer, w});
    };
  }
  std::uint32_t reg(std::uint32_t offset) { return timers.read(offset, 4); }
  void set(std::uint32_t offset, std::uint32_t value) { timers.write(offset, 4, value); }
  // Read-modify-write of one field, so the bits of other timers in a shared register stay as they
  // are. With lsb 8, width 4 and value 0xE the mask is 0xF00 and 0xE00 is merged in; value bits
  // beyond the width are dropped.
  void set_field(std::uint32_t offset, unsigned lsb, unsigned width, std::uint32_t value) {
    const std::uint32_t mask = low_mask(width) << lsb;
    set(offset, (reg(offset) & ~mask) | (value << lsb & mask));
  }
  void advance(Picos by) { scheduler.advance_to(scheduler.now() + by); }

  // What the buzzer start does: TOUT0 at PCLK / 16 / 8, count 195, compare 97, auto-reload.
  void start_buzzer_timer() {
    // Prescaler 15 divides by 16 and MUX code 2 by 2 << 2 = 8, so one tick is 128 PCLK cycles;
    // hence the ticks_of(n, 128) in the tests that use this helper.
    set_field(PT::TCFG0, 0, 8, 15);
    set_field(PT::TCFG1, 0, 4, 2);
    set(PT::TCNTB0, 195);
    set(PT::TCMPB0, 97);
    // 0xB sets start, manual update and auto-reload. The field is five bits wide, so this also
    // clears the dead-zone enable in bit 4; a test that wants the dead zone must enable it after
    // this helper.
    set_field(PT::TCON, 0, 5, 0xB);
    // Start is already 1, so dropping manual update is what lets the count run; tick 0 is the time
    // of this write.
    set_field(PT::TCON, 1, 1, 0);
  }
  // What the millisecond delay does: timer 3 at PCLK / 4 / 2, count 6249, compare 3124.
  void start_delay_timer() {
    // Prescaler 3 and MUX code 0 give 4 * 2 = 8 cycles, or 160 ns, a tick; 6249 + 1 ticks then
    // make exactly 1 ms.
    set_field(PT::TCFG0, 8, 8, 3);
    set_field(PT::TCFG1, 12, 4, 0);
    set(PT::TCNTB3, 6249);
    set(PT::TCMPB3, 3124);
    // Loads 6249 and 3124 into the timer and holds them there, with start already set.
    set_field(PT::TCON, 16, 4, 0xB);
    set_field(PT::TCON, 17, 1, 0);
  }

  // The periodic timer 0 at PCLK / 16 / 4, TCNTB0 written 83332 (16 bits kept), auto-reload.
  void start_periodic_timer() {
    // 16 * 4 = 64 cycles a tick, or 1.28 us. The 16 bits kept of 83332 (0x14584) are 0x4584 =
    // 17796, so a period is 17797 ticks.
    set_field(PT::TCFG0, 0, 8, 15);
    set_field(PT::TCFG1, 0, 4, 1);
    set(PT::TCNTB0, 83332);
    // Manual update alone loads the buffer; the next write clears it and sets start and
    // auto-reload together, so the timer counts from that write on.
    set_field(PT::TCON, 0, 4, 0x2);
    set_field(PT::TCON, 0, 4, 0x9);
  }

  // One call of on_output_change, stamped with the board time at which it arrived.
  struct Change {
    Picos time;
    int timer;
    PwmWaveform waveform;
  };
  // Declaration order matters: the timers hold references to the four members above them, which
  // must be constructed earlier and destroyed later.
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  FixedClocks clocks;  // PCLK 50 MHz
  RecordedRequests interrupts{scheduler};
  PwmTimers timers{scheduler, clocks, interrupts, diagnostics};
  std::vector<Change> changes;
};

TEST_F(PwmTimersTest, ResetLeavesEveryTimerStoppedAndOutputsLow) {
  // The registers fill every word from 0 to TCNTO4, so this loop touches no unknown offset.
  for (std::uint32_t offset = 0; offset <= PT::TCNTO4; offset += 4)
    EXPECT_EQ(reg(offset), 0u) << "+0x" << std::hex << offset;
  for (int n = 0; n < PT::kOutputs; ++n) {
    EXPECT_FALSE(timers.output(n).running);
    EXPECT_FALSE(timers.output(n).level) << "TOUT" << n << " high after reset";
  }
  // A second of board time would expose an event left scheduled for a stopped timer.
  scheduler.advance_to(kPicosPerSecond);
  EXPECT_TRUE(interrupts.log.empty());
}

TEST_F(PwmTimersTest, PeriodicInterruptEveryCountPlusOneTicks) {
  // The periodic timer 0 set-up at PCLK 50 MHz: prescaler 15, 1/4, TCNTB0 written 83332.
  set_field(PT::TCON, 0, 4, 0);
  set_field(PT::TCFG0, 0, 8, 15);
  set_field(PT::TCFG1, 0, 4, 1);
  set(PT::TCNTB0, 83332);
  EXPECT_EQ(reg(PT::TCNTB0), 0x4584u) << "TCNTB0 holds 16 bits";
  set_field(PT::TCON, 0, 4, 0x2);
  set_field(PT::TCON, 0, 4, 0x9);
  // Time does not move between the starting write and here, so this is tick 0 of the first period.
  const Picos start = scheduler.now();
  scheduler.advance_to(start + 100 * kPicosPerMilli);

  const std::vector<Picos> times = interrupts.times_of(INT_TIMER0);
  ASSERT_EQ(times.size(), 4u) << "timer 0 interrupts in 100 ms at a 22.78 ms period";
  // The first request comes after 17796 ticks, one fewer than the later spacing: the count starts
  // loaded, while each following period also includes the tick that reloads it from 0.
  EXPECT_EQ(times[0], start + ticks_of(17796, 64)) << "first interrupt when the count reaches 0";
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_EQ(times[i] - times[i - 1], ticks_of(17797, 64)) << "interrupt period " << i;
  }
  // The same period as a literal, independent of ticks_of: 17797 * 64 * 20'000 ps.
  EXPECT_EQ(times[1] - times[0], 22'780'160'000u);
}

// While its request is pending a timer's zeros change nothing, so they get no event (an idle
// board then sleeps through them); once the bit is cleared the next zero requests on time.
TEST_F(PwmTimersTest, ZerosWhileTheRequestIsPendingGetNoEventUntilItIsCleared) {
  // Set before the start, so that the timer already finds its request pending when it first
  // schedules.
  interrupts.pending_sources = 1u << INT_TIMER0;
  start_periodic_timer();
  const Picos start = scheduler.now();
  EXPECT_EQ(scheduler.next_event_time(), kNever);
  // The extra 12'345 ps put the clear inside a tick of 1'280'000 ps, so the next zero is on time
  // only if the original tick grid is kept.
  const Picos cleared_at = start + 3 * ticks_of(17797, 64) + 12'345;
  scheduler.advance_to(cleared_at);
  EXPECT_EQ(interrupts.count(INT_TIMER0), 0u);
  // The bit goes first and the notification second, the order interrupt_cleared() expects.
  interrupts.pending_sources = 0;
  timers.interrupt_cleared(1u << INT_TIMER0);
  scheduler.advance_to(start + 5 * ticks_of(17797, 64));
  const std::vector<Picos> times = interrupts.times_of(INT_TIMER0);
  // Three zeros fall before the clear. The fourth and fifth follow, the fifth one tick before the
  // end of the advance.
  ASSERT_EQ(times.size(), 2u) << "the zeros after the clear, and none before it";
  EXPECT_EQ(times[0], start + ticks_of(17796, 64) + 3 * ticks_of(17797, 64));
  EXPECT_EQ(times[1], times[0] + ticks_of(17797, 64));
}

// While its interrupt is masked a timer's zeros get no event either: they request when the
// controller looks (before SRCPND is read), and once unmasked the next zero requests on time.
TEST_F(PwmTimersTest, ZerosWhileMaskedGetNoEventAndRequestWhenTheControllerLooks) {
  interrupts.masked_sources = 1u << INT_TIMER0;
  start_periodic_timer();
  const Picos start = scheduler.now();
  EXPECT_EQ(scheduler.next_event_time(), kNever);
  // The zero is still known to the timer although the scheduler has no event for it.
  EXPECT_EQ(timers.next_waiting_request(), start + ticks_of(17796, 64));
  scheduler.advance_to(start + 3 * ticks_of(17797, 64));
  EXPECT_EQ(interrupts.count(INT_TIMER0), 0u);
  // Three zeros have passed by now, the last one tick ago; they share one SRCPND bit, so a single
  // request stands for them.
  timers.requests_looked_at();
  EXPECT_EQ(interrupts.count(INT_TIMER0), 1u) << "the zeros before the look request once";
  EXPECT_EQ(scheduler.next_event_time(), kNever);
  interrupts.masked_sources = 0;
  // This second look, with the mask gone, is what gives the timer an event again; no zero has
  // passed since the first look, so it adds no request.
  timers.requests_looked_at();
  scheduler.advance_to(start + 5 * ticks_of(17797, 64));
  const std::vector<Picos> times = interrupts.times_of(INT_TIMER0);
  // times[0] is the look itself; the other two are the fourth and fifth zeros, at their regular
  // times.
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(times[1], start + ticks_of(17796, 64) + 3 * ticks_of(17797, 64));
  EXPECT_EQ(times[2], times[1] + ticks_of(17797, 64));
}

TEST_F(PwmTimersTest, DelayTimerCountsDownOneMillisecondPeriods) {
  start_delay_timer();
  const Picos start = scheduler.now();
  // Ticks must ascend, since the loop only moves time forward. Tick 6249 shows 0 and tick 6250 the
  // reloaded 6249; the second zero is at 6250 + 6249 = 12499.
  const struct {
    std::uint64_t tick;
    std::uint32_t tcnto;
  } cases[] = {{0, 6249}, {1, 6248}, {3125, 3124}, {6249, 0}, {6250, 6249}, {6251, 6248}, {12499, 0}};
  for (const auto& c : cases) {
    scheduler.advance_to(start + ticks_of(c.tick, 8));
    EXPECT_EQ(reg(PT::TCNTO3), c.tcnto) << "TCNTO3 at tick " << c.tick;
  }
  const std::vector<Picos> times = interrupts.times_of(INT_TIMER3);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[1] - times[0], kPicosPerMilli) << "the delay's timer period is not 1 ms";
}

TEST_F(PwmTimersTest, BuzzerAndBacklightWaveforms) {
  start_buzzer_timer();
  const PwmWaveform tone = timers.output(0);
  EXPECT_TRUE(tone.running);
  EXPECT_EQ(tone.period, ticks_of(196, 128)) << "TOUT0 period (1993 Hz expected)";
  // Counts 97 down to 0 are at or below the compare value, which makes 98 of the 196 ticks high.
  EXPECT_EQ(tone.high, ticks_of(98, 128)) << "TOUT0 high while the count is 97..0";
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().timer, 0);
  EXPECT_EQ(changes.back().waveform.period, tone.period);

  // Backlight on timer 1: count 390, inverter on; compare from the duty ratio.
  const struct {
    unsigned ratio;
    std::uint32_t compare;
    // With the inverter on, the output is high while the count is above compare, for 390 - compare
    // ticks: 390 - 117 = 273. Even compare 0 leaves one low tick of the 391, at count 0.
    std::uint64_t high_ticks;
  } duties[] = {{70, 117, 273}, {50, 195, 195}, {1, 386, 4}, {100, 0, 390}};
  for (const auto& d : duties) {
    // Stops timer 1 first, so each duty ratio is set up from a stopped timer.
    set_field(PT::TCON, 8, 4, 0);
    set_field(PT::TCFG0, 0, 8, 15);
    // MUX code 3 divides by 16, which with prescaler 15 gives 256 cycles a tick.
    set_field(PT::TCFG1, 4, 4, 3);
    set(PT::TCNTB1, 390);
    set(PT::TCMPB1, d.compare);
    // 0xE loads the buffers with inverter and auto-reload set; 0xD then swaps manual update for
    // start.
    set_field(PT::TCON, 8, 4, 0xE);
    set_field(PT::TCON, 8, 4, 0xD);
    const PwmWaveform light = timers.output(1);
    EXPECT_TRUE(light.running);
    EXPECT_EQ(light.period, ticks_of(391, 256)) << "TOUT1 period at ratio " << d.ratio;
    EXPECT_EQ(light.high, ticks_of(d.high_ticks, 256)) << "TOUT1 high time at ratio " << d.ratio;
  }
  // Both timers share prescaler 0, TCFG1 and TCON; the loop rewrites the prescaler with the same
  // 15.
  EXPECT_EQ(timers.output(0).period, tone.period) << "timer 1's set-up disturbed timer 0";
}

TEST_F(PwmTimersTest, ManualUpdateHoldsTheTimer) {
  set(PT::TCNTB2, 100);
  set_field(PT::TCON, 12, 4, 0xB);  // start, manual update, auto-reload
  // TCFG0 and TCFG1 are still 0 here, so a tick is 1 * 2 = 2 PCLK cycles.
  advance(ticks_of(500, 2));
  EXPECT_EQ(reg(PT::TCNTO2), 100u) << "timer counted while manual update was held";
  EXPECT_TRUE(interrupts.log.empty());
  set(PT::TCNTB2, 50);
  EXPECT_EQ(reg(PT::TCNTO2), 50u) << "held timer did not follow its count buffer";
  set_field(PT::TCON, 13, 1, 0);
  advance(ticks_of(10, 2));
  EXPECT_EQ(reg(PT::TCNTO2), 40u);
}

TEST_F(PwmTimersTest, BufferWritesTakeEffectAtTheNextReload) {
  start_buzzer_timer();
  const Picos start = scheduler.now();
  advance(ticks_of(50, 128));
  changes.clear();
  set(PT::TCNTB0, 99);
  set(PT::TCMPB0, 9);
  EXPECT_TRUE(changes.empty()) << "buffer writes changed TOUT0 before the reload";
  // 195 - 50: the count in progress goes on from the old load.
  EXPECT_EQ(reg(PT::TCNTO0), 145u) << "a buffer write disturbed the running count";

  // Ends exactly where the second period does: 196 old ticks, then 99 + 1 new ones.
  scheduler.advance_to(start + ticks_of(196 + 100, 128));
  const std::vector<Picos> times = interrupts.times_of(INT_TIMER0);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0], start + ticks_of(195, 128)) << "the period in progress was not finished with the old count";
  EXPECT_EQ(times[1], start + ticks_of(196 + 99, 128)) << "the new count was not used after the reload";
  // Only the reload at tick 196 alters the waveform; the one at tick 296 loads the same values and
  // reports nothing.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].time, start + ticks_of(196, 128)) << "TOUT0 change not reported at the reload";
  EXPECT_EQ(changes[0].waveform.period, ticks_of(100, 128));
  EXPECT_EQ(changes[0].waveform.high, ticks_of(10, 128));
}

TEST_F(PwmTimersTest, OneShotStopsAtZero) {
  set(PT::TCNTB0, 20);
  set(PT::TCMPB0, 5);
  set_field(PT::TCON, 0, 4, 0x2 | 0x4);  // manual update, inverter
  set_field(PT::TCON, 0, 4, 0x1 | 0x4);  // start without auto-reload
  EXPECT_TRUE(timers.output(0).running);
  // Five times the 20 ticks needed, so a wrongly reloaded timer would request more than once.
  advance(ticks_of(100, 2));
  EXPECT_EQ(interrupts.count(INT_TIMER0), 1u);
  EXPECT_EQ(reg(PT::TCNTO0), 0u);
  const PwmWaveform stopped = timers.output(0);
  EXPECT_FALSE(stopped.running) << "a one-shot timer still runs after reaching 0";
  EXPECT_FALSE(stopped.level) << "count 0 <= compare 5 is high, inverted low";
  // An absolute time, valid because the timer was started before time had been advanced.
  EXPECT_EQ(changes.back().time, ticks_of(20, 2)) << "TOUT0 stop not reported when the count reached 0";
}

TEST_F(PwmTimersTest, StopFreezesAndStartResumesTheCount) {
  start_delay_timer();
  advance(ticks_of(1000, 8));
  set_field(PT::TCON, 16, 1, 0);
  advance(ticks_of(1000, 8));
  // 6249 - 1000; the second 1000 ticks passed while start was 0.
  EXPECT_EQ(reg(PT::TCNTO3), 5249u) << "a stopped timer counted";
  // Sets start without manual update, so the count buffer is not loaded and counting goes on from
  // 5249.
  set_field(PT::TCON, 16, 1, 1);
  advance(ticks_of(249, 8));
  EXPECT_EQ(reg(PT::TCNTO3), 5000u) << "the restarted timer did not resume from its count";
}

TEST_F(PwmTimersTest, StartWithoutManualUpdateLoadsAtTheFirstReload) {
  set(PT::TCNTB2, 10);
  set(PT::TCMPB2, 5);
  set_field(PT::TCON, 12, 4, 0x9);  // start, auto-reload: the count is 0, so the next tick reloads
  advance(ticks_of(1, 2));
  EXPECT_EQ(reg(PT::TCNTO2), 10u);
  EXPECT_EQ(timers.output(2).period, ticks_of(11, 2)) << "TOUT2 period not taken from the first reload";
  // From 10, seven more ticks reach 3, below the compare value that the same reload brought in.
  advance(ticks_of(7, 2));
  set_field(PT::TCON, 12, 1, 0);  // stop at count 3 <= compare 5
  EXPECT_FALSE(timers.output(2).running);
  EXPECT_TRUE(timers.output(2).level) << "stopped TOUT2 not high at count 3, compare 5";
}

TEST_F(PwmTimersTest, ClockChangesWhileRunningKeepTheCount) {
  start_delay_timer();  // 8 PCLK cycles a tick
  advance(ticks_of(1000, 8));
  // Written at count 5249; the 100 slower ticks that follow lead to 5149.
  set_field(PT::TCFG0, 8, 8, 7);  // prescaler 1 = 7: 16 cycles a tick
  advance(ticks_of(100, 16));
  EXPECT_EQ(reg(PT::TCNTO3), 5149u);
  // The clock tree changes before the timers are told, as clock_changed() is meant to be called
  // afterwards.
  clocks.pclk = kPclk * 2;
  timers.clock_changed();
  advance(ticks_of(100, 8));  // 16 cycles at 100 MHz = 8 cycles at 50 MHz
  EXPECT_EQ(reg(PT::TCNTO3), 5049u);
}

TEST_F(PwmTimersTest, DeadZoneDelaysTout0RisingEdge) {
  // The length survives start_buzzer_timer(), which writes only the prescaler 0 bits of TCFG0; the
  // enable bit would not, so it is set after the helper.
  set_field(PT::TCFG0, 16, 8, 10);
  start_buzzer_timer();
  set_field(PT::TCON, 4, 1, 1);
  // The rising edge comes 10 ticks late and the falling edge stays, leaving 88 of the 98 high
  // ticks.
  EXPECT_EQ(timers.output(0).high, ticks_of(98 - 10, 128));
}

TEST_F(PwmTimersTest, Timer4HasAnInterruptButNoOutput) {
  set(PT::TCNTB4, 9);
  // Timer 4 has no inverter bit, so its TCON field is three bits wide and auto-reload is bit 2 of
  // it.
  set_field(PT::TCON, 20, 3, 0x6);  // manual update, auto-reload
  set_field(PT::TCON, 20, 3, 0x5);  // start, auto-reload
  // Zeros fall at ticks 9, 19 and 29; the reload at tick 30 gives 9, and five ticks later the
  // count is 4.
  advance(ticks_of(35, 2));
  EXPECT_EQ(interrupts.count(INT_TIMER4), 3u);
  EXPECT_EQ(reg(PT::TCNTO4), 4u);
  // Called only for the board error it raises; the returned waveform is ignored.
  timers.output(4);
  EXPECT_NE(diagnostics.error().find("timer 4 has no output"), std::string::npos) << diagnostics.error();
}

TEST_F(PwmTimersTest, UnsupportedClockIsAReportedMistakeAndTheDmaTimerRequestsDma) {
  set(PT::TCNTB1, 10);
  set_field(PT::TCFG1, 4, 4, 4);  // TCLK0
  set_field(PT::TCON, 8, 4, 0xA);
  set_field(PT::TCON, 8, 4, 0x9);
  // The same start written again must not repeat the external-clock report.
  set_field(PT::TCON, 8, 4, 0x9);
  advance(kPicosPerMilli);
  EXPECT_EQ(reg(PT::TCNTO1), 10u) << "timer 1 counted without a clock";
  ASSERT_EQ(diagnostics.mistakes().size(), 1u) << "the external clock must be reported once";
  EXPECT_NE(diagnostics.mistakes()[0].find("TCLK"), std::string::npos);

  std::vector<Picos> dma_requests;
  timers.on_dma_request = [&] { dma_requests.push_back(scheduler.now()); };
  // DMA_MODE holds the timer number plus one, so 4 selects timer 3.
  set_field(PT::TCFG1, 20, 4, 4);                 // timer 3 requests DMA
  interrupts.pending_sources = 1u << INT_TIMER3;  // an earlier request still pending holds back no DMA request
  start_delay_timer();
  const Picos started = scheduler.now();
  // 2 ms are 12500 ticks, just past the second zero at tick 12499.
  advance(2 * kPicosPerMilli);
  interrupts.pending_sources = 0;
  EXPECT_EQ(interrupts.count(INT_TIMER3), 0u) << "a DMA-selected timer requested its interrupt";
  const Picos tick = 160 * kPicosPerNano;  // 6.25 MHz: TCNTB3 6249 reaches 0 after 6249 ticks, then every 6250
  EXPECT_EQ(dma_requests, (std::vector<Picos>{started + 6249 * tick, started + (6249 + 6250) * tick}))
      << "a DMA request at each zero";
  EXPECT_EQ(diagnostics.mistakes().size(), 1u) << "DMA requests are no guest mistake";
  EXPECT_TRUE(diagnostics.not_modelled().empty());

  set(PT::TCNTO3, 1);
  timers.read(0x44, 4);
  timers.write(PT::TCNTB0, 2, 1);
  // The two-byte write was refused, so the buffer keeps its reset value.
  EXPECT_EQ(reg(PT::TCNTB0), 0u);
  // The TCLK report plus three new ones: the write to read-only TCNTO3, the read at 0x44 just past
  // the last register, and the narrow write to TCNTB0.
  ASSERT_EQ(diagnostics.mistakes().size(), 4u);
  EXPECT_NE(diagnostics.mistakes()[1].find("TCNTO3 (+0x38): write"), std::string::npos) << diagnostics.mistakes()[1];
}

}  // namespace
}  // namespace vboard
