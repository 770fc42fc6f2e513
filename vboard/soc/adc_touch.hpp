// The S3C2440 A/D converter and touch-screen interface (0x58000000): a 10-bit converter with an
// 8-channel input multiplexer (AIN0-AIN3 and the four touch-panel pins YM, YP, XM, XP), its
// prescaler, and the switches and pen detector that measure a 4-wire resistive panel.
//
// Modelled: ADCCON's prescaler (the converter clock PCLK / (PRSCVL + 1), taken with PCLK when a
// conversion starts; a conversion is 5 converter clocks), channel select, standby, start by a write
// of ENABLE_START (the bit reads 0 once the conversion has started) or, with READ_START, by each
// read of ADCDAT0, and the end-of-conversion flag ECFLG, with the INT_ADC sub-interrupt at the end.
// ADCTSC's modes: normal conversion of the selected channel (XY_PST 0 or 3, AUTO_PST 0) into
// ADCDAT0; manual X (XY_PST 1: YP sampled, into ADCDAT0) and manual Y (XY_PST 2: XP sampled, into
// ADCDAT1) with the plate drivers as YM_SEN/YP_SEN/XM_SEN/XP_SEN set them; auto X then Y
// (AUTO_PST 1), where the interface drives each plate itself. A position conversion first waits
// ADCDLY periods of the 12 MHz crystal for the plates to settle (twice in auto mode, once per
// axis). Each pin's voltage follows from the switches: a driven pin is at AVDD (3.3 V, the
// reference) or ground, a pin of the undriven plate takes the contact point's voltage of the driven
// plate while the pen is down, XP with its pull-up on reads AVDD unless the pen pulls it to a
// grounded Y plate, and any other pin floats (this model reads 0 there). The pen detector works
// while the pull-up is on (PULL_UP 0), YM is grounded (YM_SEN 1) and XP's driver is off (XP_SEN 1):
// UPDOWN (ADCDAT0/1 bit 15, 1 = up) follows the pen then and keeps its last value otherwise. In
// waiting-for-interrupt mode (XY_PST 3) the detector requests INT_TC when it sees the transition
// UD_SEN selects (0 down, 1 up), also at once when the mode is entered or UD_SEN changed while the
// pen is already in that state; ADCUPDN records it (TSC_DN, TSC_UP; written 0s clear). ADCDAT0/1
// bits 14:12 show ADCTSC's AUTO_PST and XY_PST. Results are floor(V / 3.3 V x 1024), at most 1023.
// Reported as guest mistakes, with no conversion: a start in standby, a start with the prescaler
// disabled (the converter would have no clock and never end), a start while one runs.
// Not modelled: the converter's sampling error and noise (a result is exact), the repeated INT_TC at
// ADCDLY intervals while the pen stays down, the detector's filter (the request is at the pen's
// change), and the power the pull-up and drivers draw.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "sim/scheduler.hpp"
#include "soc/register_block.hpp"
#include "soc/signals.hpp"

namespace vboard {

namespace adccon {
VBOARD_FIELD(ENABLE_START, 0, 1);
VBOARD_FIELD(READ_START, 1, 1);
VBOARD_FIELD(STDBM, 2, 1);
VBOARD_FIELD(SEL_MUX, 3, 3);
VBOARD_FIELD(PRSCVL, 6, 8);
VBOARD_FIELD(PRSCEN, 14, 1);
VBOARD_FIELD(ECFLG, 15, 1);  // read-only
inline constexpr Field kFields[] = {ENABLE_START, READ_START, STDBM, SEL_MUX, PRSCVL, PRSCEN, ECFLG};
// SEL_MUX values: AIN0-AIN3, then the panel's pins.
inline constexpr unsigned kAin0 = 0, kYm = 4, kYp = 5, kXm = 6, kXp = 7;
}  // namespace adccon
namespace adctsc {
VBOARD_FIELD(XY_PST, 0, 2);
VBOARD_FIELD(AUTO_PST, 2, 1);
VBOARD_FIELD(PULL_UP, 3, 1);  // 1: XP's pull-up off
VBOARD_FIELD(XP_SEN, 4, 1);   // 0: XP driven to AVDD
VBOARD_FIELD(XM_SEN, 5, 1);   // 1: XM driven to ground
VBOARD_FIELD(YP_SEN, 6, 1);   // 0: YP driven to AVDD
VBOARD_FIELD(YM_SEN, 7, 1);   // 1: YM driven to ground
VBOARD_FIELD(UD_SEN, 8, 1);   // waiting for 0: the pen down, 1: the pen up
inline constexpr Field kFields[] = {XY_PST, AUTO_PST, PULL_UP, XP_SEN, XM_SEN, YP_SEN, YM_SEN, UD_SEN};
inline constexpr unsigned kNoOperation = 0, kXPosition = 1, kYPosition = 2, kWaitForInterrupt = 3;
}  // namespace adctsc
namespace adcdat {
VBOARD_FIELD(DATA, 0, 10);  // XPDATA in ADCDAT0, YPDATA in ADCDAT1
VBOARD_FIELD(XY_PST, 12, 2);
VBOARD_FIELD(AUTO_PST, 14, 1);
VBOARD_FIELD(UPDOWN, 15, 1);  // 1: the pen is up
inline constexpr Field kFields[] = {DATA, XY_PST, AUTO_PST, UPDOWN};
}  // namespace adcdat
namespace adcupdn {
VBOARD_FIELD(TSC_DN, 0, 1);
VBOARD_FIELD(TSC_UP, 1, 1);
inline constexpr Field kFields[] = {TSC_DN, TSC_UP};
}  // namespace adcupdn

class AdcTouch : public RegisterBlock {
 public:
  enum Offset : std::uint32_t {
    ADCCON = 0x00,
    ADCTSC = 0x04,
    ADCDLY = 0x08,
    ADCDAT0 = 0x0C,
    ADCDAT1 = 0x10,
    ADCUPDN = 0x14
  };
  static constexpr Register kRegisters[] = {
      {.offset = ADCCON, .name = "ADCCON", .reset = 0x3FC4, .writable = 0x7FFF, .fields = adccon::kFields},
      {.offset = ADCTSC, .name = "ADCTSC", .reset = 0x058, .writable = 0x1FF, .fields = adctsc::kFields},
      {.offset = ADCDLY, .name = "ADCDLY", .reset = 0x00FF, .writable = 0xFFFF},
      {.offset = ADCDAT0, .name = "ADCDAT0", .access = AccessKind::ReadOnly, .fields = adcdat::kFields},
      {.offset = ADCDAT1, .name = "ADCDAT1", .access = AccessKind::ReadOnly, .fields = adcdat::kFields},
      {.offset = ADCUPDN, .name = "ADCUPDN", .writable = 0x3, .fields = adcupdn::kFields},
  };
  static constexpr std::uint64_t kCrystalHz = 12'000'000;  // ADCDLY's clock
  static constexpr double kReferenceVolts = 3.3;
  static constexpr unsigned kConverterClocks = 5;
  static constexpr int kAnalogInputs = 4;

  AdcTouch(Scheduler& scheduler, const ClockTree& clocks, InterruptRequests& interrupts, Diagnostics& diagnostics);
  ~AdcTouch() override;
  void reset() override;

  // Where the pen touches the panel, as the fractions of each plate's driven voltage at the contact
  // point (the result counts when the plate is driven across AVDD-ground), or nullopt: the pen up.
  struct Contact {
    unsigned x_count = 0, y_count = 0;  // 0..1023
  };
  void set_pen(std::optional<Contact> contact);
  std::optional<Contact> pen() const { return pen_; }
  // The voltage on AIN0-AIN3 (kept through resets: it is the board's).
  void set_analog_input(int channel, double volts);
  static unsigned counts_of(double volts);

  // What a conversion started now would take, in board time (0: none would end).
  Picos conversion_time() const;
  std::optional<SteadyRead> steady_read(std::uint32_t offset, unsigned size, Picos at) const override;
  void save(StateWriter& out) const override;
  void load(StateReader& in) override;

 protected:
  std::uint32_t read_register(std::uint32_t offset) override;
  std::uint32_t peek_register(std::uint32_t offset) const override;
  void write_register(std::uint32_t offset, std::uint32_t written) override;

 private:
  enum class Drive : std::uint8_t { Off, Avdd, Ground };
  struct Switches {
    Drive xp = Drive::Off, xm = Drive::Off, yp = Drive::Off, ym = Drive::Off;
    bool pull_up = false;
  };
  Switches switches() const;  // as ADCTSC sets them
  unsigned pin_counts(unsigned channel, const Switches& s) const;
  bool detector_active() const;
  void update_detector(bool entering);
  void start_conversion();
  void schedule_phase(Picos settle);
  void phase_done();
  void finish_phase();

  Scheduler& scheduler_;
  const ClockTree& clocks_;
  InterruptRequests& interrupts_;
  std::optional<Contact> pen_;
  // The mini2440's potentiometer on AIN0 starts at mid-travel; AIN1-AIN3 are at ground.
  std::array<double, kAnalogInputs> ain_volts_{kReferenceVolts / 2, 0.0, 0.0, 0.0};
  bool pen_up_seen_ = true;  // UPDOWN
  // The conversion under way: its mode, and for auto mode whether X is done.
  enum class Mode : std::uint8_t { Normal, X, Y, AutoX, AutoY };
  Mode mode_ = Mode::Normal;
  Scheduler::EventId conversion_event_ = 0;
};

}  // namespace vboard
