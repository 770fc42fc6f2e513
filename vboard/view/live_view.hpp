// `vboard --view`: the board as a page in the browser, live. The LCD panel as the controller
// scans it out (sent only when the picture changed, at most once per panel frame of board time
// and of wall time, and 60 times a second), the LEDs, the buzzer, the backlight and the panel's
// power, the keys as buttons, the pen on the touch panel, each UART's line as a terminal (raw
// bytes both ways, as a pty client sees them; a page that opens late first gets each line's last
// bytes), run / pause / step over board time, the speed, and each block's registers as peeks,
// which have no side effects. Everything happens between slices of board time on the board's
// thread: the run loop calls serve() after each slice, so a page changes the board only where a
// slice ends, and only by a key, the pen, typed bytes or a run control.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "soc/picture.hpp"
#include "view/server.hpp"

namespace vboard::view {

class LiveView {
 public:
  // Serves on 127.0.0.1:`port` (0: a free one); throws std::runtime_error with a reason.
  LiveView(Board& board, std::uint16_t port);
  ~LiveView();

  std::string url() const { return server_.url(); }
  std::size_t pages() const { return server_.pages(); }

  // Every byte a UART sends (with the serial lines' own).
  void serial_byte(int line, std::uint8_t byte);
  // Takes what the pages sent and sends them what changed.
  void serve();
  // A page paused the board: it must not run (until run or a step).
  bool holds() const { return paused_ && board_.now() >= step_end_; }
  // The board time the next slice must not pass (the end of a step), kNever when running.
  Picos run_limit() const { return paused_ ? step_end_ : kNever; }
  // While held: waits up to 20 ms of wall time for a page.
  void wait();

  static constexpr std::size_t kMaxTypedPending = 64 * 1024;  // per line, not yet taken by the UART

 private:
  bool take(int page, std::string_view text, std::string& error);
  void send_hello(int page);
  void send_state(bool force);
  void send_frame_if_changed(bool force);
  std::string registers_reply(const std::string& block) const;
  // What the page shows of the board besides the time, to send only what changed.
  struct Shown {
    std::vector<bool> leds;
    double buzzer_hz;
    int backlight;
    bool panel_power, video;
    std::vector<bool> key_pins;  // each key's pin level, in the order of keys_
    bool running;
    std::uint32_t frames;
    std::size_t pages;
    bool operator==(const Shown&) const = default;
  };
  Shown shown_now() const;
  std::vector<bool> key_pins() const;
  std::string state_text() const;

  using WallClock = std::chrono::steady_clock;
  Board& board_;
  WallClock::time_point last_serve_{};
  Server server_;
  std::vector<std::string> keys_;
  std::vector<std::string> typed_;     // per line, waiting for room in the UART
  std::vector<std::string> received_;  // per line, sent by the UART since the last serve()
  // Per line, the last bytes the UART sent, for a page that opens later (as a terminal's
  // scrollback would have them).
  std::vector<std::string> history_;
  static constexpr std::size_t kHistory = 16 * 1024;
  bool paused_ = false;
  Picos step_end_ = 0;
  std::optional<Shown> last_shown_;
  WallClock::time_point last_state_wall_{};
  // Frames.
  Picture last_picture_;
  std::uint32_t frames_sent_ = 0;
  Picos last_frame_board_ = 0;
  WallClock::time_point last_frame_wall_{};
  bool frame_wanted_ = true;
  // Speed: board time over wall time in the last window.
  Picos speed_board_start_ = 0;
  WallClock::time_point speed_wall_start_{};
  double speed_ = 0;
};

}  // namespace vboard::view
