/*
 * Produces time-ordered level changes for a sink from two sources. refresh() samples the wires at
 * one moment, while PWM edges and serial bits wait in pwm_ and line_bits_ until flush() emits
 * those that are due, earliest first. refresh() and line_frame() flush before they do anything
 * else, so older edges go out ahead of newer ones; callers must therefore pass times that do not
 * run backwards. All levels leave through set(), which drops those already drawn.
 */
#include "board/pin_waves.hpp"

#include <algorithm>

#include "board/board_inputs.hpp"
#include "board/pin_timeline.hpp"

namespace vboard {
namespace {

constexpr unsigned kFunctionTout = 2;  // GPB0 TOUT0, GPB1 TOUT1
// Indexed by timer number, which is also the GPB pin number in look_at_tout().
constexpr Wire kToutWire[2] = {Wire::Buzzer, Wire::Backlight};

}  // namespace

const char* wire_name(Wire wire) {
  static constexpr const char* kNames[] = {
      "LED1", "LED2", "LED3", "LED4", "BUZZER_TOUT0", "BACKLIGHT_TOUT1", "LCD_POWER", "KEY_GPF0", "UART0_TX"};
  const int n = static_cast<int>(wire);
  // Entry 0 of kBoardKeys is not one of these wires, hence the + 1: wire 9 (KeyK1) takes entry 1
  // and wire 14 takes entry 6.
  if (n >= static_cast<int>(Wire::KeyK1)) return kBoardKeys[n - static_cast<int>(Wire::KeyK1) + 1].pin_name;
  return kNames[n];
}

PinWaves::PinWaves(const Gpio& gpio, const PwmTimers& timers, const PinTimeline& timeline, Sink sink)
    : gpio_(gpio), timers_(timers), timeline_(timeline), sink_(std::move(sink)) {
  // Only the level is preset. known_ stays false, so the first refresh() still draws the idle
  // line.
  level_[static_cast<int>(Wire::Uart0Tx)] = true;  // the line idles high
}

void PinWaves::set(Picos time, Wire wire, bool level) {
  const int n = static_cast<int>(wire);
  // known_ lets the first level of a wire through even when it equals the initial value in level_.
  if (known_[n] && level_[n] == level) return;
  known_[n] = true;
  level_[n] = level;
  sink_(time, wire, level);
}

void PinWaves::refresh(Picos now) {
  flush(now);
  const std::vector<bool> lit = timeline_.leds_lit();
  for (int i = 0; i < 4; ++i) set(now, static_cast<Wire>(static_cast<int>(Wire::Led1) + i), lit[i]);
  look_at_tout(now, 0);
  look_at_tout(now, 1);
  set(now, Wire::LcdPower, timeline_.panel_powered());
  set(now, Wire::Key, gpio_.pin_level('F', 0));
  for (int k = 1; k < kBoardKeyCount; ++k)
    set(now, static_cast<Wire>(static_cast<int>(Wire::KeyK1) + k - 1),
        gpio_.pin_level(kBoardKeys[k].port, kBoardKeys[k].pin));
  // Passes the wire its own last level, which draws the idle state the first time and does nothing
  // later. While bits are queued, flush() alone moves this wire.
  if (line_bits_.empty()) set(now, Wire::Uart0Tx, level_[static_cast<int>(Wire::Uart0Tx)]);
}

// GPB0 and GPB1: the timer's waveform while the pin is TOUT, else the pin's own level. A
// waveform that has not changed keeps its phase.
void PinWaves::look_at_tout(Picos now, int timer) {
  Pwm& pwm = pwm_[timer];
  const bool tout = gpio_.pin_function('B', timer) == kFunctionTout;
  const PwmWaveform wave = tout ? timers_.output(timer) : PwmWaveform{};
  // A high time of 0 or of the whole period has no edges and is drawn as a constant level.
  const bool toggles = tout && wave.running && wave.period > 0 && wave.high > 0 && wave.high < wave.period;
  // Returning before next_edge is touched is what keeps the phase of an unchanged waveform.
  if (toggles && pwm.running && pwm.period == wave.period && pwm.high == wave.high) return;
  pwm.running = toggles;
  // Takes the timer out of next_synthesized(); a toggling waveform gets its real edge below.
  pwm.next_edge = kNever;
  if (!toggles) {
    set(now, kToutWire[timer], !tout ? gpio_.pin_level('B', timer) : wave.running ? wave.high > 0 : wave.level);
    return;
  }
  pwm.period = wave.period;
  pwm.high = wave.high;
  set(now, kToutWire[timer], false);
  // With period 500 and high 200 the wire is low now, rises at now + 300 and falls at now + 500,
  // after which flush() repeats the cycle.
  pwm.next_edge = now + (wave.period - wave.high);
  pwm.next_level = true;
}

void PinWaves::line_frame(Picos start, Picos bit_time, const std::vector<bool>& bits) {
  flush(start);
  // What is still queued after the flush lies beyond `start`, so the new frame is placed after the
  // last queued entry. line_bits_ must stay in time order, because only its front is examined.
  Picos t = std::max(start, line_bits_.empty() ? start : line_bits_.back().first + bit_time);
  for (const bool bit : bits) {
    line_bits_.emplace_back(t, bit);
    t += bit_time;
  }
  line_bits_.emplace_back(t, true);  // back to idle after the last stop bit
}

Picos PinWaves::next_synthesized() const {
  Picos next = line_bits_.empty() ? kNever : line_bits_.front().first;
  for (const Pwm& pwm : pwm_) next = std::min(next, pwm.next_edge);
  return next;
}

void PinWaves::flush(Picos now) {
  // Each pass emits one edge and then looks for the earliest again. At equal times the serial bit
  // goes first, then timer 0, then timer 1.
  for (Picos t; (t = next_synthesized()) <= now;) {
    if (!line_bits_.empty() && line_bits_.front().first == t) {
      set(t, Wire::Uart0Tx, line_bits_.front().second);
      line_bits_.pop_front();
      continue;
    }
    for (int timer = 0; timer < 2; ++timer) {
      Pwm& pwm = pwm_[timer];
      if (pwm.next_edge != t) continue;
      set(t, kToutWire[timer], pwm.next_level);
      // The new level lasts for its own part of the period: `high` after a rise, the remainder
      // after a fall.
      pwm.next_edge = t + (pwm.next_level ? pwm.high : pwm.period - pwm.high);
      pwm.next_level = !pwm.next_level;
      break;
    }
  }
}

void PinWaves::save(StateWriter& out) const {
  for (int n = 0; n < kWires; ++n) {
    out.boolean(level_[n]);
    out.boolean(known_[n]);
  }
  for (const Pwm& pwm : pwm_) {
    out.boolean(pwm.running);
    out.u64(pwm.period);
    out.u64(pwm.high);
    out.u64(pwm.next_edge);
    out.boolean(pwm.next_level);
  }
  out.u64(line_bits_.size());
  for (const auto& [time, level] : line_bits_) {
    out.u64(time);
    out.boolean(level);
  }
}

// Nothing is sent to the sink here. With level_ and known_ restored, the next refresh() draws only
// what differs from the saved levels.
void PinWaves::load(StateReader& in) {
  for (int n = 0; n < kWires; ++n) {
    level_[n] = in.boolean();
    known_[n] = in.boolean();
  }
  for (Pwm& pwm : pwm_) {
    pwm.running = in.boolean();
    pwm.period = in.u64();
    pwm.high = in.u64();
    pwm.next_edge = in.u64();
    pwm.next_level = in.boolean();
  }
  const std::uint64_t bits = in.u64();
  if (bits > in.left()) in.fail("more frame bits than bytes");
  line_bits_.clear();
  for (std::uint64_t i = 0; i < bits; ++i) {
    // Read into a local first: the order in which call arguments are evaluated is unspecified, so
    // two reads inside emplace_back() could swap time and level.
    const Picos time = in.u64();
    line_bits_.emplace_back(time, in.boolean());
  }
}

}  // namespace vboard
