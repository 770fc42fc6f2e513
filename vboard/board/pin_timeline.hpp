// The board's pins as the timeline sees them: the four LEDs on GPB5-GPB8 (lit while the pin is
// an output driven low), the buzzer on GPB0 (sounding while the pin is TOUT0 and timer 0 runs),
// the LCD backlight on GPB1 (TOUT1's duty cycle, or the level of a plain output), and the LCD
// panel's power (GPG4 as LCD_PWREN with the controller's power-enable active) and video. Each
// change becomes one event ("LEDs lit: 1 3", "buzzer on: 2000 Hz"), kept from power-on until
// stream() sends the events on.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "sim/state.hpp"
#include "sim/time.hpp"
#include "soc/gpio.hpp"
#include "soc/lcd_controller.hpp"
#include "soc/pwm_timers.hpp"

namespace vboard {

struct TimelineEvent {
  Picos time = 0;
  std::string what;  // "LEDs lit: 1 3", "buzzer on: 2000 Hz", ...
};

class PinTimeline {
 public:
  PinTimeline(const Gpio& gpio, const PwmTimers& timers, const LcdController& lcd, std::function<Picos()> now);

  // What the board tells it: a GPIO pin's level or function changed, a timer's output changed,
  // the LCD controller's power or video changed; refresh() looks at every pin again.
  void pin_changed(char port, int pin);
  void timer_output_changed(int timer);
  void panel_changed();
  void refresh();
  // An event of the board's own ("watchdog reset").
  void record(std::string what);

  const std::vector<TimelineEvent>& events() const { return events_; }
  // The events so far go to `sink`, and every later one as it happens, instead of being kept.
  // A null sink drops them.
  void stream(std::function<void(const TimelineEvent&)> sink);
  bool keeps_events() const { return !streamed_; }

  std::vector<bool> leds_lit() const;  // LED1..LED4

  // The pins as last observed and the events kept (none once streamed); where the events go
  // stays as it is.
  void save(StateWriter& out) const;
  void load(StateReader& in);
  bool panel_powered() const;
  // The buzzer's tone while it sounds (0 while silent) and the backlight's level in percent (-1
  // before it was first seen), as the last events said.
  double buzzer_hz() const { return buzzer_hz_; }
  int backlight_percent() const { return backlight_percent_; }

 private:
  unsigned lit_leds() const;  // bit i: LED i + 1
  void check_leds();
  void check_buzzer();
  void check_backlight();
  void check_panel();

  const Gpio& gpio_;
  const PwmTimers& timers_;
  const LcdController& lcd_;
  std::function<Picos()> now_;
  std::vector<TimelineEvent> events_;
  bool streamed_ = false;
  std::function<void(const TimelineEvent&)> sink_;

  // Last observed pin state.
  unsigned leds_ = 0;  // bit per LED, lit
  double buzzer_hz_ = 0;
  Picos buzzer_since_ = 0;
  int backlight_percent_ = -1;
  bool panel_power_ = false, video_ = false;
};

}  // namespace vboard
