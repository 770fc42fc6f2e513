// Keeps board time in step with wall time for a person on a serial line: delays, the beep and the
// LEDs' blinking take their real time, and while the board is ahead (the firmware idles and the
// board has skipped to its next event) the host sleeps instead of spinning. A board slower than
// real time runs flat out; once it is more than a moment behind, it does not race to catch up
// but continues at the real rate from where it is.
#pragma once
#include <poll.h>

#include <chrono>
#include <vector>

#include "sim/time.hpp"

namespace vboard {

class Pacer {
 public:
  // Board time `board_now` is wall time now.
  void start(Picos board_now);
  // Sleeps until wall time reaches board time `board_time`, or until one of `looks` (fd -1
  // entries are skipped) shows what it waits for, or a signal. Returns at once when the board
  // is behind.
  void wait_until(Picos board_time, std::vector<pollfd> looks);

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point wall_start_{};
  Picos board_start_ = 0;
};

}  // namespace vboard
