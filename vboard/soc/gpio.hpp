// The S3C2440 I/O ports (0x56000000): ports A-H and J (function, data and pull-up registers), the
// miscellaneous control and clock-out registers, the external interrupts EINT0-23, the general
// status registers and the pad drive-strength registers.
// Modelled: pin functions from GPkCON (port A: 1 bit per pin, 0 output / 1 function; other ports:
// 2 bits, 0 input, 1 output, 2 and 3 functions); GPkDAT, where output pins drive their latch bit
// and read it back, input pins and pins in an EINT function read the pin's level, and pins in
// another function read their latch bit (the chip leaves that value undefined). A pin's level is
// the latch bit while it is an output; otherwise the level the board applies with set_input() (the
// board's, so kept through resets), and while the board applies none, high (through the pull-up, and for a pin without
// pull-up by this model's choice: a floating input reads 1). EINT0-7 on GPF0-7 and EINT8-23 on GPG0-15 in function 2
// detect their EXTINTn trigger (low or high level, falling, rising or both edges) on level changes, and a level trigger
// also when the pin enters its EINT function or the trigger is set while the level holds; EINT0-3 request INT_EINT0-3,
// EINT4-23 set EINTPEND and, unless masked in EINTMASK, request INT_EINT4_7 or INT_EINT8_23 (again when unmasked while
// pending, and when an EINTPEND write leaves an unmasked line pending or a level trigger still holds). GSTATUS1 is the
// chip id (read-only), GSTATUS2 the reset cause (written 1s clear it), GSTATUS3/4 are kept through a wake-up from sleep
// and cleared by a power-on or watchdog reset. A wake-up from sleep keeps every port register (the ports stay powered
// in sleep; MISCCR's SDRAM sleep controls stay set until software clears them). GSTATUS0 reads nWAIT 1, NCON 0
// (small-page NAND), RnB 1 (the NAND's ready/busy is seen through NFSTAT), nBATT_FLT 1. Not modelled: the pull-ups'
// electrical effect beyond the read value, the EINT filters (EINTFLTn are stored), drive strength (DSC0/1), clock
// outputs (MISCCR CLKSEL, DCLKCON) and memory sleep control (MSLCON), which are stored for the board. The
// level-sensitive EINT0-3 inputs reach the interrupt controller as request edges: a level that persists after the guest
// cleared SRCPND is not requested again until it changes.
#pragma once
#include <array>
#include <cstdint>
#include <functional>

#include "soc/register_block.hpp"
#include "soc/signals.hpp"

namespace vboard {

enum class ResetCause { PowerOn, WakeFromSleep, Watchdog };

namespace gpcon {
VBOARD_FIELD(GPA0, 0, 1);  // port A: 0 output, 1 function; pin n at bit n
VBOARD_FIELD(GP0, 0, 2);   // other ports: 0 input, 1 output, 2 and 3 functions; pin n at bit 2n
inline constexpr unsigned kInput = 0, kOutput = 1, kPortAOutput = 0, kEint = 2;
}  // namespace gpcon
namespace extint {
// EINTn's trigger in EXTINT0-2 (line n at bit 4 * (n % 8)); EINT8-23 have a filter enable above
// it (EXTINT0's bit 4n + 3 is reserved).
VBOARD_FIELD(EINT0, 0, 3);
VBOARD_FIELD(EINT1, 4, 3);
VBOARD_FIELD(EINT2, 8, 3);
VBOARD_FIELD(EINT3, 12, 3);
VBOARD_FIELD(EINT4, 16, 3);
VBOARD_FIELD(EINT5, 20, 3);
VBOARD_FIELD(EINT6, 24, 3);
VBOARD_FIELD(EINT7, 28, 3);
VBOARD_FIELD(EINT8, 0, 3);
VBOARD_FIELD(FLTEN8, 3, 1);
VBOARD_FIELD(EINT9, 4, 3);
VBOARD_FIELD(FLTEN9, 7, 1);
VBOARD_FIELD(EINT10, 8, 3);
VBOARD_FIELD(FLTEN10, 11, 1);
VBOARD_FIELD(EINT11, 12, 3);
VBOARD_FIELD(FLTEN11, 15, 1);
VBOARD_FIELD(EINT12, 16, 3);
VBOARD_FIELD(FLTEN12, 19, 1);
VBOARD_FIELD(EINT13, 20, 3);
VBOARD_FIELD(FLTEN13, 23, 1);
VBOARD_FIELD(EINT14, 24, 3);
VBOARD_FIELD(FLTEN14, 27, 1);
VBOARD_FIELD(EINT15, 28, 3);
VBOARD_FIELD(FLTEN15, 31, 1);
VBOARD_FIELD(EINT16, 0, 3);
VBOARD_FIELD(FLTEN16, 3, 1);
VBOARD_FIELD(EINT17, 4, 3);
VBOARD_FIELD(FLTEN17, 7, 1);
VBOARD_FIELD(EINT18, 8, 3);
VBOARD_FIELD(FLTEN18, 11, 1);
VBOARD_FIELD(EINT19, 12, 3);
VBOARD_FIELD(FLTEN19, 15, 1);
VBOARD_FIELD(EINT20, 16, 3);
VBOARD_FIELD(FLTEN20, 19, 1);
VBOARD_FIELD(EINT21, 20, 3);
VBOARD_FIELD(FLTEN21, 23, 1);
VBOARD_FIELD(EINT22, 24, 3);
VBOARD_FIELD(FLTEN22, 27, 1);
VBOARD_FIELD(EINT23, 28, 3);
VBOARD_FIELD(FLTEN23, 31, 1);
inline constexpr Field kExtint0Fields[] = {EINT0, EINT1, EINT2, EINT3, EINT4, EINT5, EINT6, EINT7};
inline constexpr Field kExtint1Fields[] = {EINT8,  FLTEN8,  EINT9,  FLTEN9,  EINT10, FLTEN10, EINT11, FLTEN11,
                                           EINT12, FLTEN12, EINT13, FLTEN13, EINT14, FLTEN14, EINT15, FLTEN15};
inline constexpr Field kExtint2Fields[] = {EINT16, FLTEN16, EINT17, FLTEN17, EINT18, FLTEN18, EINT19, FLTEN19,
                                           EINT20, FLTEN20, EINT21, FLTEN21, EINT22, FLTEN22, EINT23, FLTEN23};
inline constexpr unsigned kLowLevel = 0, kHighLevel = 1, kLastFallingEdge = 3, kLastRisingEdge = 5;
}  // namespace extint
namespace gstatus2 {
VBOARD_FIELD(PWRST, 0, 1);
VBOARD_FIELD(OFFRST, 1, 1);
VBOARD_FIELD(WDTRST, 2, 1);
inline constexpr Field kFields[] = {PWRST, OFFRST, WDTRST};
}  // namespace gstatus2
namespace gstatus0 {
VBOARD_FIELD(nBATT_FLT, 0, 1);
VBOARD_FIELD(RnB, 1, 1);
VBOARD_FIELD(NCON, 2, 1);
VBOARD_FIELD(nWAIT, 3, 1);
inline constexpr Field kFields[] = {nBATT_FLT, RnB, NCON, nWAIT};
}  // namespace gstatus0

class Gpio : public RegisterBlock {
 public:
  enum Offset : std::uint32_t {
    GPACON = 0x00,
    GPADAT = 0x04,
    GPBCON = 0x10,
    GPBDAT = 0x14,
    GPBUP = 0x18,
    GPCCON = 0x20,
    GPCDAT = 0x24,
    GPCUP = 0x28,
    GPDCON = 0x30,
    GPDDAT = 0x34,
    GPDUP = 0x38,
    GPECON = 0x40,
    GPEDAT = 0x44,
    GPEUP = 0x48,
    GPFCON = 0x50,
    GPFDAT = 0x54,
    GPFUP = 0x58,
    GPGCON = 0x60,
    GPGDAT = 0x64,
    GPGUP = 0x68,
    GPHCON = 0x70,
    GPHDAT = 0x74,
    GPHUP = 0x78,
    MISCCR = 0x80,
    DCLKCON = 0x84,
    EXTINT0 = 0x88,
    EXTINT1 = 0x8C,
    EXTINT2 = 0x90,
    EINTFLT0 = 0x94,
    EINTFLT1 = 0x98,
    EINTFLT2 = 0x9C,
    EINTFLT3 = 0xA0,
    EINTMASK = 0xA4,
    EINTPEND = 0xA8,
    GSTATUS0 = 0xAC,
    GSTATUS1 = 0xB0,
    GSTATUS2 = 0xB4,
    GSTATUS3 = 0xB8,
    GSTATUS4 = 0xBC,
    DSC0 = 0xC4,
    DSC1 = 0xC8,
    MSLCON = 0xCC,
    GPJCON = 0xD0,
    GPJDAT = 0xD4,
    GPJUP = 0xD8,
  };
  static constexpr std::uint32_t kEint4To23 = 0x00FFFFF0;  // the lines of EINTMASK and EINTPEND
  static constexpr Register kRegisters[] = {
      {.offset = GPACON, .name = "GPACON", .reset = 0x01FFFFFF},
      {.offset = GPADAT, .name = "GPADAT"},
      {.offset = GPBCON, .name = "GPBCON"},
      {.offset = GPBDAT, .name = "GPBDAT"},
      {.offset = GPBUP, .name = "GPBUP"},
      {.offset = GPCCON, .name = "GPCCON"},
      {.offset = GPCDAT, .name = "GPCDAT"},
      {.offset = GPCUP, .name = "GPCUP"},
      {.offset = GPDCON, .name = "GPDCON"},
      {.offset = GPDDAT, .name = "GPDDAT"},
      {.offset = GPDUP, .name = "GPDUP", .reset = 0xF000},
      {.offset = GPECON, .name = "GPECON"},
      {.offset = GPEDAT, .name = "GPEDAT"},
      {.offset = GPEUP, .name = "GPEUP"},
      {.offset = GPFCON, .name = "GPFCON"},
      {.offset = GPFDAT, .name = "GPFDAT"},
      {.offset = GPFUP, .name = "GPFUP"},
      {.offset = GPGCON, .name = "GPGCON"},
      {.offset = GPGDAT, .name = "GPGDAT"},
      {.offset = GPGUP, .name = "GPGUP", .reset = 0xF800},
      {.offset = GPHCON, .name = "GPHCON"},
      {.offset = GPHDAT, .name = "GPHDAT"},
      {.offset = GPHUP, .name = "GPHUP"},
      {.offset = MISCCR, .name = "MISCCR", .reset = 0x00010330},
      {.offset = DCLKCON, .name = "DCLKCON"},
      {.offset = EXTINT0, .name = "EXTINT0", .fields = extint::kExtint0Fields},
      {.offset = EXTINT1, .name = "EXTINT1", .fields = extint::kExtint1Fields},
      {.offset = EXTINT2, .name = "EXTINT2", .fields = extint::kExtint2Fields},
      {.offset = EINTFLT0, .name = "EINTFLT0"},
      {.offset = EINTFLT1, .name = "EINTFLT1"},
      {.offset = EINTFLT2, .name = "EINTFLT2"},
      {.offset = EINTFLT3, .name = "EINTFLT3"},
      {.offset = EINTMASK, .name = "EINTMASK", .reset = kEint4To23, .writable = kEint4To23},
      {.offset = EINTPEND, .name = "EINTPEND", .writable = kEint4To23, .access = AccessKind::WriteOneToClear},
      // nWAIT 1, NCON 0 (small-page NAND), RnB 1, nBATT_FLT 1.
      {.offset = GSTATUS0,
       .name = "GSTATUS0",
       .reset = 0xB,
       .access = AccessKind::ReadOnly,
       .fields = gstatus0::kFields},
      {.offset = GSTATUS1, .name = "GSTATUS1", .reset = 0x32440001, .access = AccessKind::ReadOnly},
      {.offset = GSTATUS2,
       .name = "GSTATUS2",
       .reset = 0x1,
       .writable = 0x7,
       .access = AccessKind::WriteOneToClear,
       .fields = gstatus2::kFields},
      {.offset = GSTATUS3, .name = "GSTATUS3"},
      {.offset = GSTATUS4, .name = "GSTATUS4"},
      {.offset = DSC0, .name = "DSC0"},
      {.offset = DSC1, .name = "DSC1"},
      {.offset = MSLCON, .name = "MSLCON"},
      {.offset = GPJCON, .name = "GPJCON"},
      {.offset = GPJDAT, .name = "GPJDAT"},
      {.offset = GPJUP, .name = "GPJUP"},
  };

  Gpio(InterruptRequests& interrupts, Diagnostics& diagnostics);

  // GSTATUS2 bit 0 power-on, bit 1 wake-up from sleep, bit 2 watchdog reset. A non-zero
  // `gstatus3_after_wake` is the GSTATUS3 value a wake-up finds (as left by the code that went to
  // sleep). reset() is a power-on reset.
  void reset_for(ResetCause cause, std::uint32_t gstatus3_after_wake = 0);
  void reset() override { reset_for(ResetCause::PowerOn); }
  void save(StateWriter& out) const override;
  void load(StateReader& in) override;
  void set_chip_id(std::uint32_t gstatus1);  // kept through every reset; default 0x32440001

  // `port` 'A'-'H' or 'J'. A port or pin that does not exist is a board error.
  unsigned pin_function(char port, int pin) const;
  bool pin_level(char port, int pin) const;
  void set_input(char port, int pin, bool level);
  std::function<void(char port, int pin, bool level)>
      on_output_change;  // an output pin's driven level changed, or a pin became an output
  std::function<void(char port, int pin, unsigned function)> on_function_change;
  std::uint32_t misccr() const { return value(MISCCR); }

 protected:
  std::uint32_t peek_register(std::uint32_t offset) const override;
  void write_register(std::uint32_t offset, std::uint32_t written) override;

 private:
  static constexpr int kPorts = 9;
  static constexpr int kEintLines = 24;
  // The levels the board applies to a port's pins (not a register: kept through resets).
  struct AppliedInputs {
    std::uint32_t applied = 0;  // pins the board drives with set_input()
    std::uint32_t level = 0;
  };
  // What a port's pins do: an access to one port's registers changes no other port's pins.
  struct PortState {
    std::uint32_t con = 0;     // the function register
    std::uint32_t levels = 0;  // pin levels, bit per pin
  };
  using PinState = std::array<PortState, kPorts>;

  int port_index(char port, int pin) const;  // -1, reported as a board error, when there is no such pin
  unsigned function_of(int port, int pin) const;
  bool is_output(int port, int pin) const;
  bool input_level(int port, int pin) const;
  bool level_of(int port, int pin) const;
  std::uint32_t read_data(int port) const;

  std::uint32_t output_pins(int port, std::uint32_t con) const;  // pins `con` makes outputs
  PortState port_state(int port) const;
  PinState pin_state() const;
  void report_port_changes(int port, const PortState& before);
  void report_pin_changes(const PinState& before);

  int eint_line(int port, int pin) const;  // -1 when the pin is not in an EINT function
  unsigned trigger_of(int line) const;
  bool level_trigger_holds(int line) const;
  void eint_level_changed(int line, bool old_level, bool new_level);
  void raise_eint(int line);
  void request_pending_groups();

  InterruptRequests& interrupts_;
  Diagnostics& board_;  // for the board's own mistakes in the pin queries
  AppliedInputs inputs_[kPorts];
  std::uint32_t chip_id_ = 0x32440001;
};

}  // namespace vboard
