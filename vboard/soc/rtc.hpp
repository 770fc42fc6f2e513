// The S3C2440 real-time clock (0x57000000): a BCD calendar, a tick interrupt and an alarm.
//
// Modelled: the calendar counts board time from 2000-01-01 00:00:00, a Saturday (BCDDAY 7,
// Sunday being 1), in whole seconds; BCDSEC..BCDYEAR give it in BCD (years 2000-2099), and a
// write with RTCCON bit 0 (RTCEN) set changes that field of it (the count goes on from there; a
// write without RTCEN or of a value that is not a valid BCD field is a guest mistake). The day of
// the week is its own counter, advanced at midnight, as on the chip. TICNT bit 7 enables the tick
// interrupt (INT_TICK) every (count + 1) / 128 s. RTCALM bit 6 with its field enables raises
// INT_RTC in the second the enabled fields of ALMSEC..ALMYEAR match the calendar. Every register
// takes 1-, 2- and 4-byte accesses (the bus puts a byte register on its low lane).
// Not modelled: RTCCON's clock-select, counter-select and clock-reset test bits and RTCRST's
// rounding (held only).
#pragma once
#include <cstdint>

#include "sim/scheduler.hpp"
#include "soc/register_block.hpp"
#include "soc/signals.hpp"

namespace vboard {

namespace rtccon {
VBOARD_FIELD(RTCEN, 0, 1);
VBOARD_FIELD(CLKSEL, 1, 1);
VBOARD_FIELD(CNTSEL, 2, 1);
VBOARD_FIELD(CLKRST, 3, 1);
inline constexpr Field kFields[] = {RTCEN, CLKSEL, CNTSEL, CLKRST};
}  // namespace rtccon
namespace ticnt {
VBOARD_FIELD(COUNT, 0, 7);
VBOARD_FIELD(INTERRUPT_ENABLE, 7, 1);
inline constexpr Field kFields[] = {COUNT, INTERRUPT_ENABLE};
}  // namespace ticnt
namespace rtcalm {
VBOARD_FIELD(SECEN, 0, 1);
VBOARD_FIELD(MINEN, 1, 1);
VBOARD_FIELD(HOUREN, 2, 1);
VBOARD_FIELD(DATEEN, 3, 1);
VBOARD_FIELD(MONEN, 4, 1);
VBOARD_FIELD(YEAREN, 5, 1);
VBOARD_FIELD(ALMEN, 6, 1);
inline constexpr Field kFields[] = {SECEN, MINEN, HOUREN, DATEEN, MONEN, YEAREN, ALMEN};
}  // namespace rtcalm

class Rtc : public RegisterBlock {
 public:
  enum Offset : std::uint32_t {
    RTCCON = 0x40,
    TICNT = 0x44,
    RTCALM = 0x50,
    ALMSEC = 0x54,
    ALMMIN = 0x58,
    ALMHOUR = 0x5C,
    ALMDATE = 0x60,
    ALMMON = 0x64,
    ALMYEAR = 0x68,
    RTCRST = 0x6C,
    BCDSEC = 0x70,
    BCDMIN = 0x74,
    BCDHOUR = 0x78,
    BCDDATE = 0x7C,
    BCDDAY = 0x80,
    BCDMON = 0x84,
    BCDYEAR = 0x88,
  };
  static constexpr Register kRegisters[] = {
      {.offset = RTCCON, .name = "RTCCON", .writable = 0xF, .fields = rtccon::kFields, .sizes = Sizes::Any},
      {.offset = TICNT, .name = "TICNT", .writable = 0xFF, .fields = ticnt::kFields, .sizes = Sizes::Any},
      {.offset = RTCALM, .name = "RTCALM", .writable = 0x7F, .fields = rtcalm::kFields, .sizes = Sizes::Any},
      {.offset = ALMSEC, .name = "ALMSEC", .writable = 0x7F, .sizes = Sizes::Any},
      {.offset = ALMMIN, .name = "ALMMIN", .writable = 0x7F, .sizes = Sizes::Any},
      {.offset = ALMHOUR, .name = "ALMHOUR", .writable = 0x3F, .sizes = Sizes::Any},
      {.offset = ALMDATE, .name = "ALMDATE", .reset = 0x01, .writable = 0x3F, .sizes = Sizes::Any},
      {.offset = ALMMON, .name = "ALMMON", .reset = 0x01, .writable = 0x1F, .sizes = Sizes::Any},
      {.offset = ALMYEAR, .name = "ALMYEAR", .writable = 0xFF, .sizes = Sizes::Any},
      {.offset = RTCRST, .name = "RTCRST", .writable = 0xF, .sizes = Sizes::Any},
      {.offset = BCDSEC, .name = "BCDSEC", .writable = 0x7F, .sizes = Sizes::Any},
      {.offset = BCDMIN, .name = "BCDMIN", .writable = 0x7F, .sizes = Sizes::Any},
      {.offset = BCDHOUR, .name = "BCDHOUR", .writable = 0x3F, .sizes = Sizes::Any},
      {.offset = BCDDATE, .name = "BCDDATE", .writable = 0x3F, .sizes = Sizes::Any},
      {.offset = BCDDAY, .name = "BCDDAY", .writable = 0x7, .sizes = Sizes::Any},
      {.offset = BCDMON, .name = "BCDMON", .writable = 0x1F, .sizes = Sizes::Any},
      {.offset = BCDYEAR, .name = "BCDYEAR", .writable = 0xFF, .sizes = Sizes::Any},
  };

  Rtc(Scheduler& scheduler, InterruptRequests& interrupts, Diagnostics& diagnostics);
  ~Rtc() override;
  // Power-on: the calendar back at its start. A chip reset leaves it (it runs on its battery).
  void power_on();
  void reset() override;
  void save(StateWriter& out) const override;
  void load(StateReader& in) override;

  struct Calendar {
    unsigned year = 2000, month = 1, date = 1, hour = 0, minute = 0, second = 0;
    unsigned day_of_week = 7;  // 1 Sunday .. 7 Saturday
  };
  Calendar now() const;

 protected:
  std::uint32_t peek_register(std::uint32_t offset) const override;
  void write_register(std::uint32_t offset, std::uint32_t written) override;

 private:
  std::int64_t seconds_now() const;  // since 2000-01-01 00:00:00
  void set_calendar(const Calendar& c);
  void schedule_tick();
  void schedule_alarm();
  void tick();
  void alarm_second();
  bool alarm_matches(const Calendar& c) const;

  Scheduler& scheduler_;
  InterruptRequests& interrupts_;
  std::int64_t offset_seconds_ = 0;    // calendar seconds at board time 0
  std::int64_t day_of_week_days_ = 0;  // days since the epoch at which day_of_week_base_ held
  unsigned day_of_week_base_ = 7;
  Scheduler::EventId tick_event_ = 0, alarm_event_ = 0;
};

}  // namespace vboard
