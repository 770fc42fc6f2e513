// The board's pins as a logic analyser sees them, for the --vcd waveform: the four LEDs (1 while
// lit), the buzzer pin GPB0 (TOUT0), the backlight pin GPB1 (TOUT1), the LCD panel's power (1
// while powered), the key pin GPF0 (0 while the key is held), UART0's TXD line (idle high) and
// the pins of the keys K1-K6 (GPG0, 3, 5, 6, 7, 11; 0 while held).
//
// Levels come in board-time order. A PWM output that runs is drawn edge by edge: low for the
// part of the period the output is not high, then high, from the moment its waveform took effect
// (the counter's reload), until the waveform changes. A character on TXD is drawn bit by bit from
// the moment the transmitter starts to shift it out: a low start bit, the data bits from bit 0,
// the parity bit, the stop bits. Both are produced lazily, when board time passes their edges
// (flush()), so a 2 kHz tone costs nothing until it is written.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/state.hpp"
#include "sim/time.hpp"
#include "soc/gpio.hpp"
#include "soc/pwm_timers.hpp"

namespace vboard {

class PinTimeline;

enum class Wire : int { Led1, Led2, Led3, Led4, Buzzer, Backlight, LcdPower, Key, Uart0Tx, KeyK1 };  // to K6
constexpr int kWires = 15;
const char* wire_name(Wire wire);  // "LED1", ..., "UART0_TX"

class PinWaves {
 public:
  using Sink = std::function<void(Picos time, Wire wire, bool level)>;
  PinWaves(const Gpio& gpio, const PwmTimers& timers, const PinTimeline& timeline, Sink sink);

  // Every wire looked at again at `now` (a pin, a timer output or the panel changed, a reset,
  // the key); only changes are drawn.
  void refresh(Picos now);
  // A character frame on TXD0 from `start`: one level per bit, each `bit_time` long.
  void line_frame(Picos start, Picos bit_time, const std::vector<bool>& bits);
  // Draws every PWM edge and frame bit up to `now`.
  void flush(Picos now);

  // The levels drawn so far, the PWM edges and frame bits still to draw.
  void save(StateWriter& out) const;
  void load(StateReader& in);

 private:
  struct Pwm {
    bool running = false;
    Picos period = 0, high = 0;
    Picos next_edge = kNever;
    bool next_level = false;
  };

  void set(Picos time, Wire wire, bool level);
  void look_at_tout(Picos now, int timer);
  Picos next_synthesized() const;

  const Gpio& gpio_;
  const PwmTimers& timers_;
  const PinTimeline& timeline_;
  Sink sink_;
  bool level_[kWires] = {};
  bool known_[kWires] = {};
  Pwm pwm_[2];  // TOUT0 (buzzer), TOUT1 (backlight)
  std::deque<std::pair<Picos, bool>> line_bits_;
};

}  // namespace vboard
