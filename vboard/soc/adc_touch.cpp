/*
 * Turns register writes into timed conversions on the board's scheduler, and pen changes into
 * interrupt requests. A start checks ADCCON, fixes the mode and schedules an event for the end of
 * a phase; that event works out the sampled pin's level, stores the count, then either schedules
 * the second axis or sets ECFLG and requests SUB_ADC. The pen detector runs beside this, on pen
 * changes and ADCTSC writes. Both sides share the pen and ADCTSC's switches, and
 * conversion_event_, 0 while no phase is pending, is what starts and result reads test.
 */
#include "soc/adc_touch.hpp"

#include <bit>
#include <cmath>
#include <cstdio>

namespace vboard {
namespace {

constexpr unsigned kFullScale = 1023;
constexpr std::uint64_t kMaxConverterHz = 2'500'000;

bool is_x_pin(unsigned channel) { return channel == adccon::kXp || channel == adccon::kXm; }

}  // namespace

AdcTouch::AdcTouch(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts,
                   Diagnostics& diagnostics)
    : RegisterBlock("A/D converter", diagnostics, kRegisters),
      scheduler_(scheduler),
      clocks_(clocks),
      interrupts_(interrupts) {
  reset();
}

// The pending callback captures this, so it must not outlive the object.
AdcTouch::~AdcTouch() { scheduler_.cancel(conversion_event_); }

// The pen and the input voltages are left alone. pen_up_seen_ is copied from the pen directly
// because ADCTSC's reset value has the pull-up off, and update_detector then returns without
// looking.
void AdcTouch::reset() {
  scheduler_.cancel(conversion_event_);
  conversion_event_ = 0;
  reset_registers();
  pen_up_seen_ = !pen_.has_value();
  update_detector(true);
}

// The negated test sends NaN to 0 along with negative voltages, and the limit is applied before
// the cast, so the cast value always fits. 1.0 V gives 310.3, so 310; 3.3 V gives 1024, held to
// 1023.
unsigned AdcTouch::counts_of(double volts) {
  if (!(volts > 0)) return 0;
  const double counts = std::floor(volts / kReferenceVolts * (kFullScale + 1));
  return counts >= kFullScale ? kFullScale : static_cast<unsigned>(counts);
}

void AdcTouch::set_analog_input(int channel, double volts) {
  if (channel >= 0 && channel < kAnalogInputs) ain_volts_[static_cast<std::size_t>(channel)] = volts;
}

// Passing false means only a change between up and down can request INT_TC: a drag from one
// contact to another requests nothing.
void AdcTouch::set_pen(std::optional<Contact> contact) {
  pen_ = contact;
  update_detector(false);
}

// The P switches drive at 0, the M switches at 1. ADCTSC 0xD3, for example, leaves only YM
// grounded with the pull-up on, which is the state detector_active looks for.
AdcTouch::Switches AdcTouch::switches() const {
  Switches s;
  s.xp = flag(ADCTSC, adctsc::XP_SEN) ? Drive::Off : Drive::Avdd;
  s.xm = flag(ADCTSC, adctsc::XM_SEN) ? Drive::Ground : Drive::Off;
  s.yp = flag(ADCTSC, adctsc::YP_SEN) ? Drive::Off : Drive::Avdd;
  s.ym = flag(ADCTSC, adctsc::YM_SEN) ? Drive::Ground : Drive::Off;
  s.pull_up = !flag(ADCTSC, adctsc::PULL_UP);
  return s;
}

// The voltage on a channel, in counts, with the panel's switches as `s` sets them.
unsigned AdcTouch::pin_counts(unsigned channel, const Switches& s) const {
  if (channel < kAnalogInputs) return counts_of(ain_volts_[channel]);
  const auto level = [](Drive d) { return d == Drive::Avdd ? kFullScale : 0u; };
  const Drive own = channel == adccon::kXp   ? s.xp
                    : channel == adccon::kXm ? s.xm
                    : channel == adccon::kYp ? s.yp
                                             : s.ym;
  // The order of the tests is the order of precedence: the pin's own driver, the other end's
  // driver, the pen's contact with a plate driven across, then the pull-up.
  if (own != Drive::Off) return level(own);
  // The pin's plate driven at its other end only: no current flows, the plate is at that level.
  const bool x_plate = is_x_pin(channel);
  const Drive other_end = channel == adccon::kXp   ? s.xm
                          : channel == adccon::kXm ? s.xp
                          : channel == adccon::kYp ? s.ym
                                                   : s.yp;
  if (other_end != Drive::Off) return level(other_end);
  // The undriven plate takes the contact point's voltage of the plate driven across.
  const bool x_across = s.xp == Drive::Avdd && s.xm == Drive::Ground;
  const bool y_across = s.yp == Drive::Avdd && s.ym == Drive::Ground;
  // The plates cross over: an X pin senses the Y position and a Y pin the X position.
  if (pen_ && x_plate && y_across) return pen_->y_count;
  if (pen_ && !x_plate && x_across) return pen_->x_count;
  if (channel == adccon::kXp && s.pull_up) {
    const bool y_grounded = s.ym == Drive::Ground || s.yp == Drive::Ground;
    return pen_ && y_grounded ? 0 : kFullScale;
  }
  return 0;  // floating
}

bool AdcTouch::detector_active() const {
  const Switches s = switches();
  return s.pull_up && s.ym == Drive::Ground && s.xp == Drive::Off;
}

// The detector looks at the pen; in waiting-for-interrupt mode it requests INT_TC on the change
// UD_SEN selects, or at once when `entering` the mode finds the pen already in that state.
void AdcTouch::update_detector(bool entering) {
  // Leaving before pen_up_seen_ is updated is what holds UPDOWN at its last value.
  if (!detector_active()) return;
  const bool was_up = pen_up_seen_;
  pen_up_seen_ = !pen_.has_value();
  if (field(ADCTSC, adctsc::XY_PST) != adctsc::kWaitForInterrupt) return;
  const bool waiting_for_up = flag(ADCTSC, adctsc::UD_SEN);
  // The pen must be in the awaited state and must either have just changed or be found so on
  // entry. With UD_SEN 0, up to down requests; down to down does so only when entering.
  if (pen_up_seen_ != waiting_for_up || (!entering && was_up == pen_up_seen_)) return;
  set_value(ADCUPDN, value(ADCUPDN) | (waiting_for_up ? adcupdn::TSC_UP : adcupdn::TSC_DN).mask());
  interrupts_.request_sub(SUB_TC);
}

// With PCLK 50 MHz and PRSCVL 49, 5 x 50 periods take 5 us; ADCDLY 1200 adds 100 us, so auto mode
// takes 210 us.
Picos AdcTouch::conversion_time() const {
  const std::uint64_t pclk = clocks_.pclk_hz();
  if (pclk == 0 || !flag(ADCCON, adccon::PRSCEN)) return 0;
  const Picos convert = cycles_to_picos(kConverterClocks * (field(ADCCON, adccon::PRSCVL) + 1ull), pclk);
  if (flag(ADCTSC, adctsc::AUTO_PST)) return 2 * (cycles_to_picos(value(ADCDLY), kCrystalHz) + convert);
  const unsigned xy = field(ADCTSC, adctsc::XY_PST);
  if (xy == adctsc::kXPosition || xy == adctsc::kYPosition) return cycles_to_picos(value(ADCDLY), kCrystalHz) + convert;
  return convert;
}

// The refusals return before ECFLG and mode_ are touched, so a start during a conversion leaves
// that conversion intact.
void AdcTouch::start_conversion() {
  if (conversion_event_ != 0) {
    mistake("ADCCON: conversion started while one is under way: ignored");
    return;
  }
  if (flag(ADCCON, adccon::STDBM)) {
    mistake("ADCCON: conversion started in standby (STDBM 1): ignored");
    return;
  }
  if (!flag(ADCCON, adccon::PRSCEN)) {
    mistake("ADCCON: conversion started with the prescaler off (PRSCEN 0): the converter has no clock, it never ends");
    return;
  }
  const std::uint64_t converter_hz = clocks_.pclk_hz() / (field(ADCCON, adccon::PRSCVL) + 1ull);
  // Too fast a clock is reported but still converts. PRSCVL 19 at 50 MHz gives exactly 2.5 MHz and
  // passes.
  if (converter_hz > kMaxConverterHz) {
    char text[128];
    std::snprintf(text, sizeof text, "ADCCON: converter clock %.3f MHz (PRSCVL %u) is above its 2.5 MHz maximum",
                  converter_hz / 1e6, field(ADCCON, adccon::PRSCVL));
    mistake(text);
  }
  set_field(ADCCON, adccon::ECFLG, 0);
  const unsigned xy = field(ADCTSC, adctsc::XY_PST);
  // AUTO_PST outranks XY_PST. The mode is fixed here, so a later ADCTSC write does not change
  // which result register is filled, though manual and normal phases still read the switches at
  // their end.
  mode_ = flag(ADCTSC, adctsc::AUTO_PST) ? Mode::AutoX
          : xy == adctsc::kXPosition     ? Mode::X
          : xy == adctsc::kYPosition     ? Mode::Y
                                         : Mode::Normal;
  schedule_phase(mode_ == Mode::Normal ? 0 : cycles_to_picos(value(ADCDLY), kCrystalHz));
}

// Rounds the two parts down separately, as conversion_time does.
void AdcTouch::schedule_phase(Picos settle) {
  const Picos convert = cycles_to_picos(kConverterClocks * (field(ADCCON, adccon::PRSCVL) + 1ull), clocks_.pclk_hz());
  conversion_event_ = scheduler_.after(settle + convert, [this] { phase_done(); });
}

void AdcTouch::phase_done() {
  // Cleared first, because finish_phase may store the Y phase's new id, which a later clear would
  // lose.
  conversion_event_ = 0;
  finish_phase();
}

void AdcTouch::finish_phase() {
  Switches s = switches();
  if (mode_ == Mode::AutoX) s = Switches{.xp = Drive::Avdd, .xm = Drive::Ground};
  if (mode_ == Mode::AutoY) s = Switches{.yp = Drive::Avdd, .ym = Drive::Ground};
  switch (mode_) {
    case Mode::Normal: set_field(ADCDAT0, adcdat::DATA, pin_counts(field(ADCCON, adccon::SEL_MUX), s)); break;
    case Mode::X:
    case Mode::AutoX: set_field(ADCDAT0, adcdat::DATA, pin_counts(adccon::kYp, s)); break;
    case Mode::Y:
    case Mode::AutoY: set_field(ADCDAT1, adcdat::DATA, pin_counts(adccon::kXp, s)); break;
  }
  // Returning before ECFLG is set gives one interrupt for both axes.
  if (mode_ == Mode::AutoX) {
    mode_ = Mode::AutoY;
    schedule_phase(cycles_to_picos(value(ADCDLY), kCrystalHz));
    return;
  }
  set_field(ADCCON, adccon::ECFLG, 1);
  interrupts_.request_sub(SUB_ADC);
}

std::uint32_t AdcTouch::peek_register(std::uint32_t offset) const {
  if (offset != ADCDAT0 && offset != ADCDAT1) return value(offset);
  std::uint32_t v = value(offset);
  v = adcdat::UPDOWN.with(v, pen_up_seen_ ? 1 : 0);
  v = adcdat::AUTO_PST.with(v, field(ADCTSC, adctsc::AUTO_PST));
  return adcdat::XY_PST.with(v, field(ADCTSC, adctsc::XY_PST));
}

std::uint32_t AdcTouch::read_register(std::uint32_t offset) {
  const std::uint32_t v = peek_register(offset);
  // In read-start mode each read of the result starts the next conversion (none while one runs).
  if (offset == ADCDAT0 && flag(ADCCON, adccon::READ_START) && conversion_event_ == 0) start_conversion();
  return v;
}

void AdcTouch::write_register(std::uint32_t offset, std::uint32_t written) {
  if (offset == ADCTSC) {
    // Both are taken before the store overwrites ADCTSC. Rewriting the same value while armed is
    // no entry, so a pen state already reported is not requested again.
    const bool was_armed = detector_active() && field(ADCTSC, adctsc::XY_PST) == adctsc::kWaitForInterrupt;
    const bool was_up_sense = flag(ADCTSC, adctsc::UD_SEN);
    store(offset, written);
    update_detector(!was_armed || was_up_sense != flag(ADCTSC, adctsc::UD_SEN));
    return;
  }
  store(offset, written);
  if (offset == ADCCON && flag(ADCCON, adccon::ENABLE_START)) {
    // Cleared before the start is tried, so the bit reads 0 after a refused start too.
    set_field(ADCCON, adccon::ENABLE_START, 0);
    start_conversion();
  }
}

// The order must match load. The pen's counts are written even when it is up, which keeps the
// layout fixed, and voltages go out as bit patterns so they return exactly.
void AdcTouch::save(StateWriter& out) const {
  save_registers(out);
  out.boolean(pen_.has_value());
  out.u32(pen_ ? pen_->x_count : 0);
  out.u32(pen_ ? pen_->y_count : 0);
  for (double volts : ain_volts_) out.u64(std::bit_cast<std::uint64_t>(volts));
  out.boolean(pen_up_seen_);
  out.u32(static_cast<std::uint32_t>(mode_));
  scheduler_.save_event(out, conversion_event_);
}

void AdcTouch::load(StateReader& in) {
  load_registers(in);
  const bool down = in.boolean();
  // Braces evaluate left to right, so X is read before Y, as saved.
  const Contact contact{in.below(kFullScale + 1, "the pen's X count"), in.below(kFullScale + 1, "the pen's Y count")};
  pen_ = down ? std::optional(contact) : std::nullopt;
  for (double& volts : ain_volts_) volts = std::bit_cast<double>(in.u64());
  pen_up_seen_ = in.boolean();
  // The limit relies on AutoY being the last Mode: one added after it would be refused here.
  mode_ = static_cast<Mode>(in.below(static_cast<std::uint32_t>(Mode::AutoY) + 1, "the conversion's mode"));
  conversion_event_ = scheduler_.load_event(in, [this] { phase_done(); });
}

std::optional<SteadyRead> AdcTouch::steady_read(std::uint32_t offset, unsigned size, Picos) const {
  // In read-start mode a read of ADCDAT0 can start a conversion, so no steady value may stand in
  // for it.
  if (!quiet_read(offset, size) || (offset == ADCDAT0 && flag(ADCCON, adccon::READ_START))) return std::nullopt;
  return SteadyRead{.value = peek(offset, size)};  // changes only in an event or by a write
}

}  // namespace vboard
