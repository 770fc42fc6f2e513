#include "cli/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vboard {

Console::~Console() {
  if (saved_fd_ >= 0) {
    fcntl(saved_fd_, F_SETFL, saved_flags_);
    if (saved_termios_valid_) tcsetattr(saved_fd_, TCSANOW, &saved_termios_);
  }
  if (pty_fd_ >= 0) close(pty_fd_);
}

void Console::save_terminal(int fd) {
  saved_flags_ = fcntl(fd, F_GETFL);
  if (saved_flags_ < 0) return;
  saved_fd_ = fd;
  saved_termios_valid_ = isatty(fd) && tcgetattr(fd, &saved_termios_) == 0;
}

bool Console::open_pty(std::string& error) {
  pty_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty_fd_ < 0 || grantpt(pty_fd_) != 0 || unlockpt(pty_fd_) != 0) {
    error = std::string("cannot create a pty: ") + std::strerror(errno);
    return false;
  }
  std::fprintf(stderr, "vboard: console on %s\n", ptsname(pty_fd_));
  // Never wait for the other side: with nobody attached, output is lost as on a serial line.
  fcntl(pty_fd_, F_SETFL, fcntl(pty_fd_, F_GETFL) | O_NONBLOCK);
  in_fd_ = out_fd_ = pty_fd_;
  return true;
}

void Console::use_stdio(bool echo) {
  out_fd_ = echo ? STDOUT_FILENO : -1;
  struct stat info;
  // A terminal or a pipe can type into the board; with no stdin (CI: /dev/null) nothing comes.
  const bool typing = isatty(STDIN_FILENO) || (fstat(STDIN_FILENO, &info) == 0 && S_ISFIFO(info.st_mode));
  if (!typing) return;
  in_fd_ = STDIN_FILENO;
  save_terminal(STDIN_FILENO);
}

void Console::write(std::uint8_t byte) {
  if (out_fd_ < 0) return;
  ssize_t n;
  while ((n = ::write(out_fd_, &byte, 1)) < 0 && errno == EINTR) {
  }
  // A pty nobody reads drops the byte (EAGAIN); a closed pipe or a failed terminal ends the output.
  if (n < 0 && errno != EAGAIN && out_fd_ != pty_fd_) {
    output_lost_ = true;
    out_fd_ = -1;
  }
}

std::string Console::typed(std::size_t room) {
  std::string bytes;
  // poll() rather than a non-blocking descriptor: stdin's file status flags are shared with the
  // shell and every other program on the terminal.
  while (in_fd_ >= 0 && bytes.size() < room) {
    pollfd ready{in_fd_, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0 || !(ready.revents & (POLLIN | POLLHUP))) break;
    char buffer[256];
    const ssize_t n = ::read(in_fd_, buffer, std::min(sizeof buffer, room - bytes.size()));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) break;
    if (n <= 0) {  // end of input (or the pty's other side closed): nothing more will be typed
      if (in_fd_ != pty_fd_) in_fd_ = -1;
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace vboard
