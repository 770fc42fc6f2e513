// Where UART0's bytes go and typed bytes come from: stdio, or a pseudo-terminal. The terminal
// is left as it was found, on every way the run ends (its mode flags and termios are put back).
//
// Typed input is bounded: the board takes new bytes from the host only while fewer than
// kConsoleInputBound typed bytes wait for the firmware. Beyond that nothing more is read, so a
// writer into the pipe or pty waits (its pipe fills) instead of the board queueing without end.
#pragma once
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vboard {

constexpr std::size_t kConsoleInputBound = 4096;

class Console {
 public:
  Console() = default;
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  bool open_pty(std::string& error);
  // `echo`: UART0's output on stdout. Input comes from a terminal or a pipe on stdin.
  void use_stdio(bool echo);

  void write(std::uint8_t byte);
  bool interactive() const { return in_fd_ >= 0; }
  // Bytes typed since the last look, at most `room` of them; never waits.
  std::string typed(std::size_t room);
  // True once writing the output failed for good (its reader went away).
  bool output_lost() const { return output_lost_; }

 private:
  void save_terminal(int fd);

  int pty_fd_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool output_lost_ = false;
  // The terminal on stdin as found, put back by the destructor.
  int saved_fd_ = -1;
  int saved_flags_ = 0;
  bool saved_termios_valid_ = false;
  termios saved_termios_{};
};

}  // namespace vboard
