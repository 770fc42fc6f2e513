/*
 * Keeps a calendar as a difference from board time rather than as running counters: a read works
 * the fields out from the current second, and a write of one field rebuilds the difference so that
 * the count goes on from there. The weekday is held apart, as the value known for one day number.
 * The tick and the alarm have at most one pending event each, which re-arms itself after firing. A
 * change to their control registers or to the calendar has to go through the matching schedule
 * method.
 */
#include "soc/rtc.hpp"

#include <cstdio>
#include <string>

namespace vboard {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr Picos kTickPeriod = kPicosPerSecond / 128;

// Days since 1970-01-01 of a proleptic Gregorian date (the usual era arithmetic).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so January and February belong to the year before and a leap day
  // falls at its end.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 2000-01-01 traced: y 1999, era 4, yoe 399, doy 306, doe 146037, so 584388 + 146037 - 719468 =
  // 10957.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same March-based years: 10957 gives era 4, yoe 399, doy
// 306 and mp 10, hence 1 January, and the last line turns 1999 into 2000.
void civil_from_days(std::int64_t z, unsigned& year, unsigned& month, unsigned& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<unsigned>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

const std::int64_t kEpochDays = days_from_civil(2000, 1, 1);

unsigned from_bcd(std::uint32_t v) { return (v >> 4) * 10 + (v & 0xF); }
std::uint32_t to_bcd(unsigned v) { return ((v / 10) << 4) | (v % 10); }
bool valid_bcd(std::uint32_t v) { return (v & 0xF) <= 9 && ((v >> 4) & 0xF) <= 9; }

}  // namespace

Rtc::Rtc(Scheduler& scheduler, InterruptRequests& interrupts, Diagnostics& diagnostics)
    : RegisterBlock("RTC", diagnostics, kRegisters), scheduler_(scheduler), interrupts_(interrupts) {
  power_on();
}

// The callbacks hold this object's address, so no event may outlive it.
Rtc::~Rtc() {
  scheduler_.cancel(tick_event_);
  scheduler_.cancel(alarm_event_);
}

void Rtc::power_on() {
  offset_seconds_ = 0;
  day_of_week_days_ = 0;
  day_of_week_base_ = 7;
  reset();
}

// The registers come first because the schedule methods read TICNT and RTCALM, whose reset value 0
// leaves both events cancelled. The calendar's own members are not touched.
void Rtc::reset() {
  reset_registers();
  schedule_tick();
  schedule_alarm();
}

std::int64_t Rtc::seconds_now() const {
  return offset_seconds_ + static_cast<std::int64_t>(scheduler_.now() / kPicosPerSecond);
}

Rtc::Calendar Rtc::now() const {
  const std::int64_t s = seconds_now();
  const std::int64_t days = s / kSecondsPerDay;
  const std::int64_t in_day = s % kSecondsPerDay;
  Calendar c;
  civil_from_days(kEpochDays + days, c.year, c.month, c.date);
  c.hour = static_cast<unsigned>(in_day / 3600);
  c.minute = static_cast<unsigned>(in_day / 60 % 60);
  c.second = static_cast<unsigned>(in_day % 60);
  // Counted from the last known weekday: base 7 on day 0 gives (6 + 1 + 7) % 7 + 1 = 1, Sunday, on
  // day 1. The added 7 keeps a negative remainder in range.
  c.day_of_week = static_cast<unsigned>((day_of_week_base_ - 1 + (days - day_of_week_days_) % 7 + 7) % 7) + 1;
  return c;
}

void Rtc::set_calendar(const Calendar& c) {
  const std::int64_t board_seconds = static_cast<std::int64_t>(scheduler_.now() / kPicosPerSecond);
  const std::int64_t days = days_from_civil(c.year, c.month, c.date) - kEpochDays;
  // At board second 100, setting 2000-01-02 00:00:00 stores 86400 - 100 = 86300. The offset is
  // negative when the calendar is set behind board time.
  offset_seconds_ = days * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second - board_seconds;
  day_of_week_days_ = days;
  day_of_week_base_ = c.day_of_week;
  schedule_alarm();
}

std::uint32_t Rtc::peek_register(std::uint32_t offset) const {
  const Calendar c = now();
  switch (offset) {
    case BCDSEC: return to_bcd(c.second);
    case BCDMIN: return to_bcd(c.minute);
    case BCDHOUR: return to_bcd(c.hour);
    case BCDDATE: return to_bcd(c.date);
    case BCDDAY: return c.day_of_week;
    case BCDMON: return to_bcd(c.month);
    case BCDYEAR: return to_bcd(c.year - 2000);
    default: return value(offset);
  }
}

void Rtc::write_register(std::uint32_t offset, std::uint32_t written) {
  if (offset < BCDSEC) {
    store(offset, written);
    if (offset == TICNT) schedule_tick();
    if (offset >= RTCALM && offset <= ALMYEAR) schedule_alarm();
    return;
  }
  const std::string name = register_name(offset);
  if (!flag(RTCCON, rtccon::RTCEN)) {
    mistake(name + ": write with RTCCON bit 0 (RTCEN) clear: the calendar is not changed");
    return;
  }
  const std::uint32_t v = written & 0xFF;
  // The other fields come from the running calendar, so one write changes one field; a refused
  // value is dropped with this copy.
  Calendar c = now();
  const unsigned n = from_bcd(v);
  bool ok = valid_bcd(v);
  switch (offset) {
    case BCDSEC:
      ok = ok && n < 60;
      c.second = n;
      break;
    case BCDMIN:
      ok = ok && n < 60;
      c.minute = n;
      break;
    case BCDHOUR:
      ok = ok && n < 24;
      c.hour = n;
      break;
    case BCDDATE:
      ok = ok && n >= 1 && n <= 31;
      c.date = n;
      break;
    case BCDDAY:
      ok = v >= 1 && v <= 7;
      c.day_of_week = v;
      break;
    case BCDMON:
      ok = ok && n >= 1 && n <= 12;
      c.month = n;
      break;
    default: c.year = 2000 + n; break;  // BCDYEAR
  }
  if (!ok) {
    char text[96];
    std::snprintf(text, sizeof text, "%s: 0x%02X is not a valid value", name.c_str(), v);
    mistake(text);
    return;
  }
  set_calendar(c);
}

void Rtc::schedule_tick() {
  scheduler_.cancel(tick_event_);
  tick_event_ = 0;
  if (!flag(TICNT, ticnt::INTERRUPT_ENABLE)) return;
  // COUNT 127 gives 128 periods, one second; COUNT 0 gives 7.8125 ms.
  tick_event_ = scheduler_.after((field(TICNT, ticnt::COUNT) + 1) * kTickPeriod, [this] { tick(); });
}

void Rtc::tick() {
  tick_event_ = 0;
  interrupts_.request(INT_TICK);
  schedule_tick();
}

bool Rtc::alarm_matches(const Calendar& c) const {
  const struct {
    const Field& enable;
    std::uint32_t offset;
    unsigned value;
  } fields[] = {
      {rtcalm::SECEN, ALMSEC, c.second}, {rtcalm::MINEN, ALMMIN, c.minute}, {rtcalm::HOUREN, ALMHOUR, c.hour},
      {rtcalm::DATEEN, ALMDATE, c.date}, {rtcalm::MONEN, ALMMON, c.month},  {rtcalm::YEAREN, ALMYEAR, c.year - 2000},
  };
  bool any = false;
  for (const auto& f : fields) {
    if (!flag(RTCALM, f.enable)) continue;
    any = true;
    // Compared as BCD, so an alarm register holding a digit above 9 matches nothing.
    if (value(f.offset) != to_bcd(f.value)) return false;
  }
  return any;
}

// Looked at on every second boundary while the alarm is on.
void Rtc::schedule_alarm() {
  scheduler_.cancel(alarm_event_);
  alarm_event_ = 0;
  if (!flag(RTCALM, rtcalm::ALMEN)) return;
  // Strictly later than now: at exactly 5 s the next look is at 6 s, so an alarm set for the
  // current second is not raised in it.
  const Picos next_second = (scheduler_.now() / kPicosPerSecond + 1) * kPicosPerSecond;
  alarm_event_ = scheduler_.at(next_second, [this] { alarm_second(); });
}

void Rtc::alarm_second() {
  alarm_event_ = 0;
  // Requested in each matching second: with SECEN alone once a minute, with MINEN alone 60 times
  // during the matching minute.
  if (alarm_matches(now())) interrupts_.request(INT_RTC);
  schedule_alarm();
}

void Rtc::save(StateWriter& out) const {
  save_registers(out);
  out.i64(offset_seconds_);
  out.i64(day_of_week_days_);
  out.u32(day_of_week_base_);
  scheduler_.save_event(out, tick_event_);
  scheduler_.save_event(out, alarm_event_);
}

// Must read in the order save() wrote. A callback cannot be saved, so each event is given its own
// again here.
void Rtc::load(StateReader& in) {
  load_registers(in);
  offset_seconds_ = in.i64();
  day_of_week_days_ = in.i64();
  day_of_week_base_ = in.below(8, "the day of the week");
  tick_event_ = scheduler_.load_event(in, [this] { tick(); });
  alarm_event_ = scheduler_.load_event(in, [this] { alarm_second(); });
}

}  // namespace vboard
