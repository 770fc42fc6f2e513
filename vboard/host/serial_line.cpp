#include "host/serial_line.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/host_waits.hpp"

namespace vboard {

namespace {

constexpr char kEscape = '\x01';  // Ctrl-A
constexpr std::size_t kMaxStdinFile = 16u << 20;
constexpr int kClientBuffer = 64 * 1024;
constexpr int kDrainLooks = 50, kDrainLookMs = 10;  // at most half a second for a pty's client
constexpr char kHelp[] =
    "\r\nCtrl-A h        these keys\r\n"
    "Ctrl-A x        quit the board (every output is written, as at the time limit)\r\n"
    "Ctrl-A Ctrl-A   type Ctrl-A\r\n";

// Terminals put in raw mode, for restore_terminals(): fixed slots, so that a signal handler can
// walk them without taking a lock or allocating.
struct SavedTerminal {
  volatile sig_atomic_t used = 0;
  int fd = -1;
  termios settings{};
};
SavedTerminal saved_terminals[4];

bool make_raw(int fd, bool keep_output_processing, std::string& error) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) {
    error = std::string("cannot read the terminal settings: ") + std::strerror(errno);
    return false;
  }
  for (SavedTerminal& slot : saved_terminals) {
    if (slot.used) continue;
    slot.fd = fd;
    slot.settings = settings;
    slot.used = 1;
    break;
  }
  const tcflag_t output_flags = settings.c_oflag;
  cfmakeraw(&settings);
  if (keep_output_processing) settings.c_oflag = output_flags;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &settings) != 0) {
    error = std::string("cannot put the terminal in raw mode: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void restore_terminal(int fd) {
  for (SavedTerminal& slot : saved_terminals) {
    if (!slot.used || slot.fd != fd) continue;
    tcsetattr(slot.fd, TCSANOW, &slot.settings);
    slot.used = 0;
  }
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool parse_port(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::atoi(text.c_str());
  return port <= 65535;
}

}  // namespace

void restore_terminals() {
  for (SavedTerminal& slot : saved_terminals)
    if (slot.used) {
      tcsetattr(slot.fd, TCSANOW, &slot.settings);
      slot.used = 0;
    }
}

bool parse_serial_spec(const std::string& text, SerialSpec& spec, std::string& error) {
  spec = SerialSpec{};
  std::string kind = text;
  if (kind.ends_with(",wait")) {
    spec.wait = true;
    kind.resize(kind.size() - 5);
  }
  if (kind == "none") {
    spec.kind = SerialSpec::Kind::None;
  } else if (kind == "stdio") {
    spec.kind = SerialSpec::Kind::Stdio;
  } else if (kind == "pty") {
    spec.kind = SerialSpec::Kind::Pty;
  } else if (kind.starts_with("tcp:")) {
    spec.kind = SerialSpec::Kind::Tcp;
    if (!parse_port(kind.substr(4), spec.port)) {
      error = "'" + text + "': the port must be a number from 0 to 65535";
      return false;
    }
  } else if (kind.starts_with("file:") && kind.size() > 5) {
    spec.kind = SerialSpec::Kind::File;
    spec.path = kind.substr(5);
    if (spec.path == "-") {  // an output's name for stdout
      error = "'" + text + "': stdout is stdio";
      return false;
    }
  } else {
    error = "'" + text + "' is not stdio, pty, tcp:PORT, file:PATH or none";
    return false;
  }
  if (spec.wait && spec.kind != SerialSpec::Kind::Pty && spec.kind != SerialSpec::Kind::Tcp) {
    error = "'" + text + "': only pty and tcp can wait for a client";
    return false;
  }
  return true;
}

SerialLine::SerialLine(std::string name, SerialSpec spec) : name_(std::move(name)), spec_(std::move(spec)) {}

SerialLine::~SerialLine() {
  if (spec_.kind == SerialSpec::Kind::Pty) drain_pty();
  if (terminal_) restore_terminal(in_fd_);
  if (spec_.kind == SerialSpec::Kind::Pty) restore_terminal(out_fd_);
  drop_client();
  if (owns_in_ && in_fd_ >= 0) close(in_fd_);
  if (owns_out_ && out_fd_ >= 0 && out_fd_ != in_fd_) close(out_fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool SerialLine::open(std::string& error) {
  switch (spec_.kind) {
    case SerialSpec::Kind::None: return true;
    case SerialSpec::Kind::Stdio: return open_stdio(error);
    case SerialSpec::Kind::Pty: return open_pty(error);
    case SerialSpec::Kind::Tcp: return open_tcp(error);
    case SerialSpec::Kind::File: return open_file(error);
  }
  return true;
}

bool SerialLine::open_stdio(std::string& error) {
  if (!output_.open("-", error)) return false;
  struct stat info {};
  if (fstat(STDIN_FILENO, &info) != 0) return true;  // no stdin at all: nothing is typed
  if (S_ISREG(info.st_mode)) {
    if (static_cast<std::size_t>(info.st_size) > kMaxStdinFile) {
      error = name_ + ": the file on stdin is larger than 16 MB";
      return false;
    }
    char buffer[65536];
    for (ssize_t n; (n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0;)
      pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  in_fd_ = STDIN_FILENO;
  if (isatty(STDIN_FILENO)) {
    // Output processing stays on, so that the board's own lines on stderr still start at the
    // left margin; the firmware's CR LF pairs look the same either way.
    if (!make_raw(STDIN_FILENO, /*keep_output_processing=*/true, error)) {
      error = name_ + ": " + error;
      return false;
    }
    terminal_ = escapes_ = true;
    std::fprintf(stderr, "vboard: %s on this terminal (Ctrl-A h: keys, Ctrl-A x: quit)\n", name_.c_str());
  }
  return true;
}

bool SerialLine::open_pty(std::string& error) {
  const int fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
    error = name_ + ": cannot create a pty: " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  in_fd_ = out_fd_ = fd;
  owns_in_ = owns_out_ = true;
  // A master whose other side has never been opened shows no hang-up (Linux 6): it looks as if a
  // client were there, and ",wait" would not wait. Opened and closed once, it shows one until a
  // client opens it.
  const int other_side = ::open(ptsname(fd), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (other_side >= 0) close(other_side);
  // The master's settings are the pty's: raw here means raw for whoever opens the other side.
  if (!make_raw(fd, /*keep_output_processing=*/false, error)) {
    error = name_ + ": " + error;
    return false;
  }
  set_nonblocking(fd);
  escapes_ = true;
  std::fprintf(stderr, "vboard: %s on %s\n", name_.c_str(), ptsname(fd));
  return true;
}

bool SerialLine::open_tcp(std::string& error) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    error = name_ + ": cannot create a socket: " + std::strerror(errno);
    return false;
  }
  const int yes = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(spec_.port));
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listen_fd_, 1) != 0) {
    error = name_ + ": cannot listen on 127.0.0.1:" + std::to_string(spec_.port) + ": " + std::strerror(errno);
    return false;
  }
  socklen_t length = sizeof address;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  set_nonblocking(listen_fd_);
  std::fprintf(stderr, "vboard: %s on tcp 127.0.0.1:%u\n", name_.c_str(), ntohs(address.sin_port));
  return true;
}

bool SerialLine::open_file(std::string& error) {
  if (output_.open(spec_.path, error)) return true;
  error = name_ + ": " + error;
  return false;
}

bool SerialLine::output_lost() const {
  return spec_.kind == SerialSpec::Kind::Stdio && output_.failed() && !output_.gave_up();
}

bool SerialLine::complete(std::string& error) {
  if (spec_.kind == SerialSpec::Kind::Stdio) output_.flush();
  if (spec_.kind != SerialSpec::Kind::File || output_.commit(error)) return true;
  error = name_ + ": " + error;
  return false;
}

// With no process holding the other side open, the master reports a hang-up.
bool SerialLine::pty_client_attached() const {
  pollfd look{in_fd_, POLLIN, 0};
  return poll(&look, 1, 0) >= 0 && !(look.revents & POLLHUP);
}

void SerialLine::accept_client() {
  if (listen_fd_ < 0 || in_fd_ >= 0) return;
  const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (client < 0) return;
  // The kernel's buffer for what the client has not read yet stays that of a few seconds of a
  // fast serial line, instead of growing to megabytes on loopback.
  const int buffer = kClientBuffer;
  setsockopt(client, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  in_fd_ = out_fd_ = client;
  owns_in_ = owns_out_ = true;
  unread_ = 0;
}

// Closing the master hangs the pty up, and a hang-up discards what the client has not read yet:
// the board's last bytes ("the end") would be lost. So the client gets a moment to read them.
void SerialLine::drain_pty() {
  if (in_fd_ < 0 || !pty_client_attached()) return;
  const int client_side = ::open(ptsname(in_fd_), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (client_side < 0) return;
  // Bytes written a moment ago may still be on their way into the client's queue: it counts as
  // read once it has been empty at two looks in a row.
  int unread = 0, empty_looks = 0;
  for (int look = 0;
       look < kDrainLooks && empty_looks < 2 && !giving_up_waiting() && ioctl(client_side, FIONREAD, &unread) == 0;
       ++look) {
    empty_looks = unread == 0 ? empty_looks + 1 : 0;
    poll(nullptr, 0, kDrainLookMs);
  }
  close(client_side);
}

void SerialLine::drop_client() {
  if (spec_.kind != SerialSpec::Kind::Tcp || in_fd_ < 0) return;
  shutdown(in_fd_, SHUT_WR);  // what was sent arrives before the end of the stream
  close(in_fd_);
  in_fd_ = out_fd_ = -1;
}

bool SerialLine::wait_for_client(const std::function<bool()>& interrupted) {
  if (!spec_.wait) return true;
  std::fprintf(stderr, "vboard: %s: the board waits at reset for a client\n", name_.c_str());
  for (;;) {
    if (interrupted()) return false;
    if (spec_.kind == SerialSpec::Kind::Pty && pty_client_attached()) return true;
    if (spec_.kind == SerialSpec::Kind::Tcp) {
      accept_client();
      if (in_fd_ >= 0) return true;
      pollfd look{listen_fd_, POLLIN, 0};
      poll(&look, 1, 100);
    } else {
      poll(nullptr, 0, 20);  // a pty shows no event when the other side opens
    }
  }
}

void SerialLine::write(std::uint8_t byte) {
  if (spec_.kind == SerialSpec::Kind::Tcp) {
    accept_client();
    if (out_fd_ < 0) return;
    if (send(out_fd_, &byte, 1, MSG_NOSIGNAL) == 1) {
      unread_ = 0;
    } else if (errno != EAGAIN) {
      drop_client();
    } else if (++unread_ > kMaxUnread) {  // lost, as on a serial line, but not for ever
      std::fprintf(stderr, "vboard: %s: the tcp client does not read (%zu bytes dropped): disconnected\n",
                   name_.c_str(), kMaxUnread);
      drop_client();
    }
    return;
  }
  if (output_.is_open()) {
    output_.write(std::string_view(reinterpret_cast<const char*>(&byte), 1));
    if (spec_.kind == SerialSpec::Kind::Stdio) output_.flush();  // a person may be watching
    return;
  }
  if (out_fd_ >= 0) (void)!::write(out_fd_, &byte, 1);  // nobody reading: the byte is lost, as on a serial line
}

std::string SerialLine::take_input(std::size_t room) {
  const std::size_t from_file = std::min(room, pending_.size());
  std::string typed = pending_.substr(0, from_file);
  pending_.erase(0, from_file);
  if (spec_.kind == SerialSpec::Kind::Tcp) accept_client();
  // poll() rather than a non-blocking descriptor: stdin's file status flags are shared with the
  // shell and every other program on the terminal.
  while (in_fd_ >= 0 && typed.size() < room) {
    pollfd ready{in_fd_, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0 || !(ready.revents & (POLLIN | POLLHUP | POLLERR))) break;
    if (spec_.kind == SerialSpec::Kind::Pty && !(ready.revents & POLLIN)) break;  // nobody on the other side
    char buffer[256];
    const ssize_t n = ::read(in_fd_, buffer, std::min(sizeof buffer, room - typed.size()));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) break;
    if (n <= 0) {
      // End of the input: a socket's client left (another may come); stdin is done.
      if (spec_.kind == SerialSpec::Kind::Tcp) drop_client();
      if (spec_.kind == SerialSpec::Kind::Stdio) in_fd_ = -1;
      break;
    }
    typed += escapes_ ? filter_escapes(buffer, static_cast<std::size_t>(n))
                      : std::string(buffer, static_cast<std::size_t>(n));
  }
  if (spec_.kind == SerialSpec::Kind::Tcp && typed.size() >= room) keep_what_a_leaving_client_typed();
  return typed;
}

// A client's end of the stream or reset shows as a hang-up even while its typed bytes wait
// unread: what it typed is kept for the firmware, and the line is free for the next client.
void SerialLine::keep_what_a_leaving_client_typed() {
  pollfd look{in_fd_, POLLRDHUP, 0};
  if (in_fd_ < 0 || poll(&look, 1, 0) <= 0 || !(look.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
  std::size_t dropped = 0;
  char buffer[4096];
  for (ssize_t n; (n = ::read(in_fd_, buffer, sizeof buffer)) > 0;) {
    const std::size_t kept =
        std::min(static_cast<std::size_t>(n), kMaxLeftInput - std::min(kMaxLeftInput, pending_.size()));
    pending_.append(buffer, kept);
    dropped += static_cast<std::size_t>(n) - kept;
  }
  drop_client();
  if (dropped != 0)
    std::fprintf(stderr, "vboard: %s: the tcp client left; %zu bytes it typed were more than the line keeps, dropped\n",
                 name_.c_str(), dropped);
}

std::string SerialLine::filter_escapes(const char* bytes, std::size_t size) {
  std::string typed;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = bytes[i];
    if (!after_escape_) {
      if (c == kEscape)
        after_escape_ = true;
      else
        typed += c;
      continue;
    }
    after_escape_ = false;
    switch (c) {
      case 'x':
      case 'X': quit_requested_ = true; break;
      case 'h':
      case 'H':
      case '?': say(kHelp); break;
      case kEscape: typed += kEscape; break;
      default: break;  // not a key of the host's
    }
  }
  return typed;
}

// Text for the person on the line: on the pty itself, or on the terminal.
void SerialLine::say(const std::string& text) {
  const int fd = spec_.kind == SerialSpec::Kind::Pty ? out_fd_ : STDERR_FILENO;
  (void)!::write(fd, text.data(), text.size());
}

bool SerialLine::interactive() const {
  switch (spec_.kind) {
    case SerialSpec::Kind::Stdio: return terminal_;
    case SerialSpec::Kind::Pty:
    case SerialSpec::Kind::Tcp: return true;
    default: return false;
  }
}

pollfd SerialLine::wait_for(bool room) const {
  if (spec_.kind == SerialSpec::Kind::Tcp && in_fd_ < 0) return pollfd{listen_fd_, POLLIN, 0};
  if (in_fd_ < 0 || (spec_.kind == SerialSpec::Kind::Pty && !pty_client_attached()))  // a hang-up is no input
    return pollfd{-1, 0, 0};
  if (room) return pollfd{in_fd_, POLLIN, 0};
  if (spec_.kind == SerialSpec::Kind::Tcp) return pollfd{in_fd_, POLLRDHUP, 0};  // only its leaving
  return pollfd{-1, 0, 0};  // nothing happens here until the firmware takes input
}

}  // namespace vboard
