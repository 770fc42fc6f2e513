/*
 * Turns the live state of pins, timers and LCD controller into text events, one for each change
 * seen. The check functions read the hardware models through const references, compare the result
 * with the last observation held in the object, and return at once when nothing differs. The
 * notification functions merely choose which checks to run, so a repeated notification adds no
 * event. record() stamps the text with now_() and keeps it or, after stream(), hands it to the
 * sink.
 */
#include "board/pin_timeline.hpp"

#include "sim/format.hpp"

namespace vboard {
namespace {

constexpr int kFirstLedPin = 5, kLeds = 4;  // GPB5..GPB8
constexpr int kBuzzerPin = 0, kBuzzerTimer = 0;
constexpr int kBacklightPin = 1, kBacklightTimer = 1;
constexpr int kPanelPowerPin = 4;          // GPG4
constexpr unsigned kFunctionTout = 2;      // GPB0 TOUT0, GPB1 TOUT1
constexpr unsigned kFunctionLcdPwren = 3;  // GPG4

}  // namespace

PinTimeline::PinTimeline(const Gpio& gpio, const PwmTimers& timers, const LcdController& lcd,
                         std::function<Picos()> now)
    : gpio_(gpio), timers_(timers), lcd_(lcd), now_(std::move(now)) {}

// The one place that knows which pin drives what on the board.
void PinTimeline::pin_changed(char port, int pin) {
  if (port == 'B' && pin >= kFirstLedPin && pin < kFirstLedPin + kLeds) check_leds();
  if (port == 'B' && pin == kBuzzerPin) check_buzzer();
  if (port == 'B' && pin == kBacklightPin) check_backlight();
  if (port == 'G' && pin == kPanelPowerPin) check_panel();
}

void PinTimeline::timer_output_changed(int timer) {
  if (timer == kBuzzerTimer) check_buzzer();
  if (timer == kBacklightTimer) check_backlight();
}

void PinTimeline::panel_changed() { check_panel(); }

// Adds events only for what differs from the last observation. The first look at the backlight is
// reported even at 0 %, because the stored percentage starts at -1.
void PinTimeline::refresh() {
  check_leds();
  check_buzzer();
  check_backlight();
  check_panel();
}

void PinTimeline::record(std::string what) {
  TimelineEvent event{now_(), std::move(what)};
  if (!streamed_)
    events_.push_back(std::move(event));
  else if (sink_)
    sink_(event);
}

void PinTimeline::stream(std::function<void(const TimelineEvent&)> sink) {
  sink_ = std::move(sink);
  // Set before the replay below: an event that the sink itself records then goes to the sink
  // instead of growing events_ while the loop walks it.
  streamed_ = true;
  if (sink_)
    for (const TimelineEvent& event : events_) sink_(event);
  // The replay has given the sink the history oldest first. From here on the list stays empty, so
  // a second stream() call replays nothing and just replaces the sink.
  events_.clear();
  events_.shrink_to_fit();
}

// With GPB5 and GPB7 driven low and the other two high the result is binary 0101, which
// check_leds() words as "LEDs lit: 1 3".
unsigned PinTimeline::lit_leds() const {
  unsigned lit = 0;
  for (int i = 0; i < kLeds; ++i)
    if (gpio_.pin_function('B', kFirstLedPin + i) == gpcon::kOutput && !gpio_.pin_level('B', kFirstLedPin + i))
      lit |= 1u << i;
  return lit;
}

std::vector<bool> PinTimeline::leds_lit() const {
  const unsigned lit = lit_leds();
  std::vector<bool> each(kLeds);
  for (int i = 0; i < kLeds; ++i) each[i] = (lit >> i & 1u) != 0;
  return each;
}

void PinTimeline::check_leds() {
  const unsigned lit = lit_leds();
  if (lit == leds_) return;
  leds_ = lit;
  std::string text = "LEDs lit:";
  for (int i = 0; i < kLeds; ++i)
    if (lit >> i & 1u) text += " " + std::to_string(i + 1);
  record(text == "LEDs lit:" ? "LEDs lit: none" : text);
}

void PinTimeline::check_buzzer() {
  const PwmWaveform wave = timers_.output(kBuzzerTimer);
  const bool sounding = gpio_.pin_function('B', kBuzzerPin) == kFunctionTout && wave.running && wave.period > 0;
  // One number holds both state and pitch, 0 meaning silence. A period of 500,000,000 ps gives
  // 2000 Hz.
  const double hz = sounding ? static_cast<double>(kPicosPerSecond) / static_cast<double>(wave.period) : 0;
  // Exact comparison works here, since equal periods divide to the same double.
  if (hz == buzzer_hz_) return;
  const Picos now = now_();
  // Needs the old tone and its start time, so it comes before both are overwritten. A change of
  // pitch while sounding gives an "off" event with the duration, then an "on" event.
  if (buzzer_hz_ != 0) record("buzzer off: " + format_hz(buzzer_hz_) + " for " + format_time(now - buzzer_since_));
  buzzer_hz_ = hz;
  buzzer_since_ = now;
  if (hz != 0) record("buzzer on: " + format_hz(hz));
}

void PinTimeline::check_backlight() {
  // Stays 0 when the pin is neither TOUT1 nor a plain output.
  int percent = 0;
  const unsigned function = gpio_.pin_function('B', kBacklightPin);
  if (function == kFunctionTout) {
    const PwmWaveform wave = timers_.output(kBacklightTimer);
    // The duty cycle is rounded to the nearest percent by adding half a period: high 2 of period 3
    // gives (200 + 1) / 3 = 67. The branch also keeps a zero period out of the division.
    if (wave.running && wave.period > 0)
      percent = static_cast<int>((100 * wave.high + wave.period / 2) / wave.period);
    else
      percent = wave.level ? 100 : 0;
  } else if (function == gpcon::kOutput) {
    percent = gpio_.pin_level('B', kBacklightPin) ? 100 : 0;
  }
  if (percent == backlight_percent_) return;
  backlight_percent_ = percent;
  record("backlight " + std::to_string(percent) + " %");
}

// The panel's power switch follows the GPG4 level: the LCD controller's LCD_PWREN output in that
// function, the data bit as a plain output; an input drives nothing.
bool PinTimeline::panel_powered() const {
  switch (gpio_.pin_function('G', kPanelPowerPin)) {
    case kFunctionLcdPwren: return lcd_.power_enable_output();
    case gpcon::kOutput: return gpio_.pin_level('G', kPanelPowerPin);
    default: return false;
  }
}

// Power and video are compared separately, so a change of both gives two events, power first.
void PinTimeline::check_panel() {
  const bool powered = panel_powered();
  if (powered != panel_power_) {
    panel_power_ = powered;
    record(powered ? "LCD panel power on" : "LCD panel power off");
  }
  const bool video = lcd_.video_on();
  if (video != video_) {
    video_ = video;
    record(video ? "LCD video on" : "LCD video off");
  }
}

// The order and widths here are the format that load() reads back. A backlight of -1 is stored as
// 0xFFFFFFFF and becomes -1 again there.
void PinTimeline::save(StateWriter& out) const {
  out.u64(events_.size());
  for (const TimelineEvent& event : events_) {
    out.u64(event.time);
    out.text(event.what);
  }
  out.u32(leds_);
  out.bytes(&buzzer_hz_, sizeof buzzer_hz_);
  out.u64(buzzer_since_);
  out.u32(static_cast<std::uint32_t>(backlight_percent_));
  out.boolean(panel_power_);
  out.boolean(video_);
}

void PinTimeline::load(StateReader& in) {
  const std::uint64_t count = in.u64();
  // Each event takes more than one byte, so a larger count cannot be genuine. It is tested before
  // the vector is sized from it.
  if (count > in.left()) in.fail("more timeline events than bytes");
  std::vector<TimelineEvent> events(count);
  for (TimelineEvent& event : events) {
    event.time = in.u64();
    event.what = in.text(4096);
  }
  // The events are read even when streaming, because the fields after them can only be reached by
  // consuming their bytes.
  if (!streamed_) events_ = std::move(events);
  leds_ = in.u32();
  in.bytes(&buzzer_hz_, sizeof buzzer_hz_);
  buzzer_since_ = in.u64();
  backlight_percent_ = static_cast<int>(in.u32());
  panel_power_ = in.boolean();
  video_ = in.boolean();
}

}  // namespace vboard
