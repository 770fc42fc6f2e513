// The host end of a serial line: where a UART's transmitted bytes go and where typed bytes come
// from. A line is one of
//   stdio        stdout, and stdin: a terminal (put in raw mode), a pipe, or a regular file (read
//                whole at the start, so a batch run with a file of keys is deterministic)
//   pty          a new pseudo-terminal in raw mode (its path is printed on stderr)
//   tcp:PORT     a listening socket on 127.0.0.1 (port 0: the kernel picks one; the port is
//                printed), one client at a time, raw bytes both ways
//   file:PATH    the transmitted bytes are written to PATH as every output is (board/output_file:
//                whole when the run ends, a link followed, a device or FIFO written in place);
//                nothing is typed
//   none         the bytes go nowhere
// ",wait" after pty or tcp holds the board at reset until a client is on the line.
//
// Raw mode: no echo, no line editing, CR stays CR, Ctrl-C and Ctrl-Z reach the board as bytes.
// On a terminal and on a pty the escape key Ctrl-A is the host's: Ctrl-A x quits, Ctrl-A h
// prints the keys, Ctrl-A Ctrl-A types one Ctrl-A. Every terminal put in raw mode is restored
// when the line is destroyed and by restore_terminals(), which a signal handler may call.
// Output never blocks the board on a pty or a socket: with nobody attached, or a reader that is
// too slow, bytes are lost as on a real serial line (a tcp client that stops reading is
// disconnected after kMaxUnread of them, with one line saying so). On stdout every byte is kept: a slow reader
// holds the board back, until the run must end (OutputFile's give-up question).
// Typed input that the firmware does not take stays with the writer, and the line is then not
// looked at for input (which would show it ready at once and end every wait of the pacing);
// a tcp client that leaves meanwhile is still seen, its last bytes kept (up to kMaxLeftInput),
// and the next client accepted.
#pragma once
#include <poll.h>

#include <cstdint>
#include <functional>
#include <string>

#include "board/output_file.hpp"

namespace vboard {

struct SerialSpec {
  enum class Kind { None, Stdio, Pty, Tcp, File };
  Kind kind = Kind::None;
  int port = 0;       // tcp
  std::string path;   // file
  bool wait = false;  // pty, tcp: hold the board at reset until a client is on the line
};

// "stdio", "pty,wait", "tcp:5555", "file:out.txt", "none"; false with a one-line reason.
bool parse_serial_spec(const std::string& text, SerialSpec& spec, std::string& error);

class SerialLine {
 public:
  // `name` ("serial0") prefixes what the line prints on stderr.
  SerialLine(std::string name, SerialSpec spec);
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // Creates the pty, the listening socket or the file; puts a terminal in raw mode. False with
  // a one-line reason.
  bool open(std::string& error);
  // For ",wait": blocks until a client is on the line, asking `interrupted` between looks (a
  // signal ends the wait). False when interrupted.
  bool wait_for_client(const std::function<bool()>& interrupted);

  void write(std::uint8_t byte);
  // Bytes typed since the last call, at most about `room` of them, the escape key already
  // handled (never blocks). What is not taken stays with the writer, whose pipe then fills.
  // With `room` 0, only looks whether a tcp client has left.
  std::string take_input(std::size_t room);
  // True once writing to stdout failed for good (its reader went away).
  bool output_lost() const;
  // The run has ended: a file's bytes are completed (false with "serialN: cannot write PATH:
  // reason"); stdout is flushed.
  bool complete(std::string& error);

  // A person may be on the line (a terminal, a pty, a socket): the board is paced to wall time
  // by default, and input is looked at while the board runs.
  bool interactive() const;
  // What to wait on for input, a client or a client's leaving (fd -1: nothing); `room`: whether
  // typed bytes would be taken now.
  pollfd wait_for(bool room) const;
  bool quit_requested() const { return quit_requested_; }
  const SerialSpec& spec() const { return spec_; }

 private:
  bool open_stdio(std::string& error);
  bool open_pty(std::string& error);
  bool open_tcp(std::string& error);
  bool open_file(std::string& error);
  bool pty_client_attached() const;
  void drain_pty();
  void accept_client();
  void drop_client();
  void keep_what_a_leaving_client_typed();
  std::string filter_escapes(const char* bytes, std::size_t size);
  void say(const std::string& text);

  std::string name_;
  SerialSpec spec_;
  int in_fd_ = -1;      // where typed bytes are read
  int out_fd_ = -1;     // where transmitted bytes are written on a pty or socket
  int listen_fd_ = -1;  // tcp
  bool owns_in_ = false, owns_out_ = false;
  OutputFile output_;      // stdout, or the file: every byte kept
  bool terminal_ = false;  // stdin is a terminal (raw mode, escape key)
  bool escapes_ = false;
  bool after_escape_ = false;
  bool quit_requested_ = false;
  // Typed bytes not yet taken: a regular file's on stdin, or what a tcp client typed before it
  // left.
  std::string pending_;
  std::size_t unread_ = 0;  // bytes dropped in a row since the tcp client last took one
};

// The most of what a leaving tcp client typed that the line keeps for the firmware.
constexpr std::size_t kMaxLeftInput = 64 * 1024;
// A tcp client that takes none of this many bytes in a row (its socket full) has stopped
// reading: it is disconnected, and the line is free for the next one.
constexpr std::size_t kMaxUnread = 64 * 1024;

// Puts every terminal a SerialLine made raw back as it was. Async-signal-safe.
void restore_terminals();

}  // namespace vboard
