// The A/D converter and touch-screen interface: conversion time, the ADCTSC modes, the pen
// detector and its interrupts.
#include "soc/adc_touch.hpp"

#include <gtest/gtest.h>

#include "soc/test_doubles.hpp"

namespace vboard {
namespace {

using Adc = AdcTouch;
constexpr std::uint32_t kEnableStart = 1u << 0, kReadStart = 1u << 1, kPrescalerOn = 1u << 14;
// prescaler(49) is 0x4C40: PRSCEN with 49 from bit 6 up, leaving STDBM and SEL_MUX 0. At 50 MHz
// that makes a 1 MHz converter clock and a 5 us conversion.
constexpr std::uint32_t prescaler(unsigned value) { return kPrescalerOn | value << 6; }
// ADCTSC values: the pen waited for (down; | kUpSense for up), auto X/Y, manual X, manual Y.
constexpr std::uint32_t kWaitForPen = 0xD3, kUpSense = 1u << 8, kAutoXy = 0xDC, kManualX = 0x69, kManualY = 0x9A;
constexpr std::uint32_t kPenUp = 1u << 15;

class AdcTouchTest : public testing::Test {
 protected:
  // Starts a conversion and runs board time to its end; returns how long it took (0: no end).
  Picos convert(std::uint32_t adccon = prescaler(49)) {
    // ADCCON is written whole, so the argument must carry the prescaler and channel too. Board
    // time moves on a full 100 ms however short the conversion is, far past the longest one here
    // (210 us, auto mode). The log keeps the requests of earlier calls, so an end shows as a
    // higher count than before.
    const Picos start = scheduler.now();
    const std::size_t ends = interrupts.times_of_sub(SUB_ADC).size();
    adc.write(Adc::ADCCON, 4, adccon | kEnableStart);
    scheduler.advance_to(start + kPicosPerSecond / 10);
    const std::vector<Picos> times = interrupts.times_of_sub(SUB_ADC);
    return times.size() == ends ? 0 : times.back() - start;
  }
  unsigned data(std::uint32_t offset) { return adc.read(offset, 4) & 0x3FF; }
  std::string mistakes() const {
    std::string all;
    for (const std::string& m : diagnostics.mistakes()) all += m + "\n";
    return all;
  }

  // The order matters: the members below are built on the scheduler, and adc, declared last, is
  // destroyed first, while the scheduler its destructor cancels on still exists.
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  FixedClocks clocks;  // PCLK 50 MHz
  RecordedRequests interrupts{scheduler};
  AdcTouch adc{scheduler, clocks, interrupts, diagnostics};
};

// ADCTSC keeps its reset value, normal mode, so no settling time is added. The expected times are
// 5 x (PRSCVL + 1) PCLK periods rounded down: 135 periods at 66.5 MHz are 2030075.2 ps, so
// 2030075. PRSCVL 19 sits exactly on the 2.5 MHz limit and must not be reported; PRSCVL 9 makes 5
// MHz, which is reported yet still converts.
TEST_F(AdcTouchTest, ConversionTakesFiveConverterClocksOfThePrescaledPclk) {
  const struct {
    unsigned prscvl;
    std::uint64_t pclk;
    Picos expected;
    bool too_fast;  // above the converter's 2.5 MHz
  } cases[] = {
      {49, 50'000'000, 5 * kPicosPerMicro, false}, {255, 50'000'000, 25'600 * kPicosPerNano, false},
      {19, 50'000'000, 2 * kPicosPerMicro, false}, {26, 66'500'000, 2'030'075, false},
      {49, 12'000'000, 20'833'333, false},         {9, 50'000'000, 1 * kPicosPerMicro, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PRSCVL " + std::to_string(c.prscvl) + " at PCLK " + std::to_string(c.pclk) + " Hz");
    clocks.pclk = c.pclk;
    diagnostics.clear();
    // Written without ENABLE_START, so conversion_time is asked before anything runs and can be
    // compared with the time the conversion then takes.
    adc.write(Adc::ADCCON, 4, prescaler(c.prscvl));
    EXPECT_EQ(adc.conversion_time(), c.expected);
    EXPECT_EQ(convert(prescaler(c.prscvl)), c.expected) << "INT_ADC at the end of the conversion";
    EXPECT_EQ(adc.read(Adc::ADCCON, 4) >> 15, 1u) << "ECFLG set at the end";
    EXPECT_EQ(adc.read(Adc::ADCCON, 4) & kEnableStart, 0u) << "ENABLE_START reads 0 once started";
    EXPECT_EQ(!diagnostics.mistakes().empty(), c.too_fast) << mistakes();
  }
}

// The table covers starts refused for ADCCON's settings, where convert sees no new request and
// returns 0. Exactly one mistake is expected for each, so a start that passed one check and failed
// another would show.
TEST_F(AdcTouchTest, ConversionsThatCannotStartAreReportedAndNeverEnd) {
  const struct {
    const char* what;
    std::uint32_t adccon;
    const char* reported;
  } cases[] = {
      {"standby", prescaler(49) | 1u << 2, "in standby (STDBM 1): ignored"},
      {"prescaler off", 49u << 6, "the prescaler off (PRSCEN 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    diagnostics.clear();
    EXPECT_EQ(convert(c.adccon), 0u);
    ASSERT_EQ(diagnostics.mistakes().size(), 1u);
    EXPECT_NE(diagnostics.mistakes()[0].find(c.reported), std::string::npos) << diagnostics.mistakes()[0];
  }
  // No board time passes between the two writes, so the second finds the first conversion still
  // pending. It is left pending at the end of the test, and adc's destructor cancels it.
  diagnostics.clear();
  adc.write(Adc::ADCCON, 4, prescaler(49) | kEnableStart);
  adc.write(Adc::ADCCON, 4, prescaler(49) | kEnableStart);
  ASSERT_EQ(diagnostics.mistakes().size(), 1u);
  EXPECT_NE(diagnostics.mistakes()[0].find("while one is under way"), std::string::npos);
}

// The first read starts a conversion at 0 that ends at 5 us; the read at 4 us falls inside it.
// Nothing then runs until the read at 20 us, whose conversion ends at 25 us. The final check on
// mistakes matters too: the read at 4 us must be passed over silently, unlike a write of
// ENABLE_START.
TEST_F(AdcTouchTest, ReadStartModeStartsTheNextConversionOnEachResultRead) {
  adc.write(Adc::ADCCON, 4, prescaler(49) | kReadStart);
  adc.read(Adc::ADCDAT0, 4);  // the first read starts the first conversion
  scheduler.advance_to(4 * kPicosPerMicro);
  EXPECT_EQ(adc.read(Adc::ADCCON, 4) >> 15, 0u) << "converting";
  adc.read(Adc::ADCDAT0, 4);  // a read during the conversion starts nothing
  scheduler.advance_to(20 * kPicosPerMicro);
  EXPECT_EQ(interrupts.times_of_sub(SUB_ADC), std::vector<Picos>{5 * kPicosPerMicro});
  EXPECT_EQ(adc.peek(Adc::ADCDAT0, 4) & 0x3FF, 512u) << "AIN0's potentiometer at mid-travel";
  EXPECT_EQ(interrupts.times_of_sub(SUB_ADC).size(), 1u) << "a peek starts nothing";
  adc.read(Adc::ADCDAT0, 4);  // the result, and the next conversion
  scheduler.advance_to(30 * kPicosPerMicro);
  EXPECT_EQ(interrupts.times_of_sub(SUB_ADC), (std::vector<Picos>{5 * kPicosPerMicro, 25 * kPicosPerMicro}));
  EXPECT_TRUE(diagnostics.mistakes().empty()) << mistakes();
}

// Each ADCTSC mode with the pen down at X count 300, Y count 700 or up; ADCDLY 1200 crystal
// periods (100 us) of settling before each position measured.
TEST_F(AdcTouchTest, EachModeMeasuresWhatItsSwitchesConnect) {
  // 3.3 V works out at 1024 and must be held to 1023; 1.0 V works out at 310.3 and must be rounded
  // down.
  adc.set_analog_input(1, 3.3);
  adc.set_analog_input(2, 1.0);
  adc.write(Adc::ADCDLY, 4, 1200);
  constexpr Picos kSettle = 100 * kPicosPerMicro, kConvert = 5 * kPicosPerMicro;
  const struct {
    const char* mode;
    std::uint32_t adctsc;
    unsigned channel;  // SEL_MUX
    bool pen_down;
    Picos time;
    int dat0, dat1;  // -1: not written by the conversion
  } cases[] = {
      {"normal, AIN0 (potentiometer)", 0x58, 0, true, kConvert, 512, -1},
      {"normal, AIN1 at 3.3 V", 0x58, 1, true, kConvert, 1023, -1},
      {"normal, AIN2 at 1 V", 0x58, 2, true, kConvert, 310, -1},
      {"normal, AIN3 at ground", 0x58, 3, false, kConvert, 0, -1},
      {"normal in waiting mode, XP pulled up, pen up", kWaitForPen, adccon::kXp, false, kConvert, 1023, -1},
      {"normal in waiting mode, XP pulled down by the pen", kWaitForPen, adccon::kXp, true, kConvert, 0, -1},
      {"manual X", kManualX, 0, true, kSettle + kConvert, 300, -1},
      {"manual Y", kManualY, 0, true, kSettle + kConvert, -1, 700},
      {"manual X, pen up: YP floats", kManualX, 0, false, kSettle + kConvert, 0, -1},
      {"manual X with the Y plate driven instead: YP at its driver", (kManualY & ~3u) | 1u, 0, true, kSettle + kConvert,
       1023, -1},
      {"auto X then Y", kAutoXy, 0, true, 2 * (kSettle + kConvert), 300, 700},
  };
  // The cases share one converter, so the result registers carry over from case to case. The row
  // with the Y plate driven uses ADCTSC 0x99: YP is at its own driver, which outranks the pen,
  // hence 1023 and not 300.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    adc.set_pen(c.pen_down ? std::optional<Adc::Contact>({300, 700}) : std::nullopt);
    adc.write(Adc::ADCTSC, 4, c.adctsc);
    // Taken just before the conversion, as the value a register must still hold where the table
    // says -1.
    const std::uint32_t before0 = adc.peek(Adc::ADCDAT0, 4) & 0x3FF, before1 = adc.peek(Adc::ADCDAT1, 4) & 0x3FF;
    EXPECT_EQ(convert(prescaler(49) | c.channel << 3), c.time);
    EXPECT_EQ(data(Adc::ADCDAT0), c.dat0 < 0 ? before0 : static_cast<unsigned>(c.dat0));
    EXPECT_EQ(data(Adc::ADCDAT1), c.dat1 < 0 ? before1 : static_cast<unsigned>(c.dat1));
    // ADCTSC's low three bits and bits 14:12 here have the same order, so they compare directly:
    // auto mode 0xDC shows 4, waiting mode 0xD3 shows 3.
    EXPECT_EQ(adc.read(Adc::ADCDAT0, 4) >> 12 & 7, c.adctsc & 7) << "AUTO_PST and XY_PST shown in ADCDAT0";
  }
  EXPECT_TRUE(diagnostics.mistakes().empty()) << mistakes();
}

// Each case expects at most one request, although both the ADCTSC write and the pen update after
// it could raise one. With the pen already down, the write requests at once and the repeated
// set_pen must add nothing.
TEST_F(AdcTouchTest, WaitingForInterruptRequestsInttcOnThePenChangeItWaitsFor) {
  const Adc::Contact here{512, 512};
  const struct {
    const char* what;
    bool pen_down_before;
    std::uint32_t adctsc;
    bool pen_down_after;  // the pen after the write
    bool requested;
    std::uint32_t adcupdn;
    bool updown_up;
  } cases[] = {
      {"waiting for down, pen goes down", false, kWaitForPen, true, true, 1, false},
      {"waiting for down, pen stays up", false, kWaitForPen, false, false, 0, true},
      {"waiting for down, pen already down", true, kWaitForPen, true, true, 1, false},
      {"waiting for up, pen goes up", true, kWaitForPen | kUpSense, false, true, 2, true},
      {"waiting for up, pen stays down", true, kWaitForPen | kUpSense, true, false, 0, false},
      {"waiting for up, pen already up", false, kWaitForPen | kUpSense, false, true, 2, true},
      {"pull-up off: no detection", false, kWaitForPen | 1u << 3, true, false, 0, true},
      {"auto mode: no detection, UPDOWN kept", true, kAutoXy, false, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 0x58 has the pull-up off, so the pen can be placed without the detector seeing it.
    adc.write(Adc::ADCTSC, 4, 0x58);
    adc.set_pen(c.pen_down_before ? std::optional(here) : std::nullopt);
    // The detector sees the pen as it is before, waiting for its other state.
    adc.write(Adc::ADCTSC, 4, c.pen_down_before ? kWaitForPen | kUpSense : kWaitForPen);
    // Drops what earlier cases left, so only the write and the pen change below are counted.
    adc.write(Adc::ADCUPDN, 4, 0);
    interrupts.log.clear();
    adc.write(Adc::ADCTSC, 4, c.adctsc);
    adc.set_pen(c.pen_down_after ? std::optional(here) : std::nullopt);
    EXPECT_EQ(interrupts.times_of_sub(SUB_TC).size(), c.requested ? 1u : 0u);
    EXPECT_EQ(adc.read(Adc::ADCUPDN, 4), c.adcupdn);
    EXPECT_EQ((adc.read(Adc::ADCDAT0, 4) & kPenUp) != 0, c.updown_up);
    EXPECT_EQ((adc.read(Adc::ADCDAT1, 4) & kPenUp) != 0, c.updown_up);
  }
}

// Checks that each axis is sampled at the end of its own phase: the pen moves between the two, so
// the result pairs the first contact's X with the second one's Y.
TEST_F(AdcTouchTest, APressDragAndReleaseAsATouchDriverSamplesThem) {
  // Waiting for down; the pen lands at 1 ms, moves at 2 ms, lifts at 3 ms.
  adc.write(Adc::ADCCON, 4, prescaler(49));
  adc.write(Adc::ADCDLY, 4, 12000);  // 1 ms
  adc.write(Adc::ADCTSC, 4, kWaitForPen);
  scheduler.at(1 * kPicosPerMilli, [this] { adc.set_pen(Adc::Contact{100, 900}); });
  // 2.5 ms lies between the X sample at 2.005 ms and the Y sample at 3.010 ms.
  scheduler.at(2 * kPicosPerMilli + kPicosPerMilli / 2, [this] { adc.set_pen(Adc::Contact{200, 800}); });
  scheduler.advance_to(1 * kPicosPerMilli);
  EXPECT_EQ(interrupts.times_of_sub(SUB_TC), std::vector<Picos>{kPicosPerMilli}) << "INT_TC as the pen lands";
  // Auto mode's value turns the pull-up off, so the detector sleeps during the measurement and the
  // move cannot disturb it.
  adc.write(Adc::ADCTSC, 4, kAutoXy);
  adc.write(Adc::ADCCON, 4, prescaler(49) | kEnableStart);
  scheduler.advance_to(4 * kPicosPerMilli);
  // X sampled at 1 ms + 1 ms + 5 us (before the move), Y 1 ms + 5 us later (after it).
  EXPECT_EQ(interrupts.times_of_sub(SUB_ADC), std::vector<Picos>{3 * kPicosPerMilli + 10 * kPicosPerMicro});
  // X 100 belongs to the contact before the move and Y 800 to the one after it; 200 or 900 would
  // mean a sample at the wrong time.
  EXPECT_EQ(data(Adc::ADCDAT0), 100u);
  EXPECT_EQ(data(Adc::ADCDAT1), 800u);
  // Entering the mode with the pen still down must not request anything: the total of two below
  // leaves room only for the landing and the lift.
  adc.write(Adc::ADCTSC, 4, kWaitForPen | kUpSense);
  EXPECT_EQ(adc.read(Adc::ADCDAT0, 4) & kPenUp, 0u) << "the pen is still down";
  adc.set_pen(std::nullopt);
  EXPECT_EQ(interrupts.times_of_sub(SUB_TC).size(), 2u) << "INT_TC as the pen lifts";
  EXPECT_EQ(adc.read(Adc::ADCDAT0, 4) & kPenUp, kPenUp);
}

}  // namespace
}  // namespace vboard
