// The command-line board used carelessly or with hostile intent: clients that stop reading or
// leave, readers that do not read, patterns built to explode, scripts that never end, outputs
// over inputs and links, the signals a terminal or a shell sends, ELF files that lie. Each row
// is one way of doing it: what the board must answer (exit code, message) and what must become
// of the files. Every case has a wall-clock bound from the test harness (this executable's
// TIMEOUT): a board that hangs fails by it, so no case times anything itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "board/test_elf.hpp"

namespace {

namespace fs = std::filesystem;

// ---- The scratch directory of a case ---------------------------------------------------------

class Scratch {
 public:
  explicit Scratch(const std::string& name) : dir_(fs::path(::testing::TempDir()) / ("hostile." + name)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) const {
    std::ifstream file(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  // The names in the directory, sorted: a temporary file left behind shows here.
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path dir_;
};

std::string file_of(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// ---- A started tool -------------------------------------------------------------------------

// A tool started with stdin and stdout on the given descriptors (-1: /dev/null) and stderr on a
// pipe that the case reads line by line (or on `err_fd`, not read).
class Started {
 public:
  explicit Started(const std::vector<std::string>& args, int in_fd = -1, int out_fd = -1, int err_fd = -1) {
    int err[2] = {-1, -1};
    if (err_fd < 0 && pipe(err) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (in_fd < 0)
      posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&files, in_fd, STDIN_FILENO);
    if (out_fd < 0)
      posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&files, out_fd, STDOUT_FILENO);
    if (err_fd >= 0) {
      posix_spawn_file_actions_adddup2(&files, err_fd, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_adddup2(&files, err[1], STDERR_FILENO);
      posix_spawn_file_actions_addclose(&files, err[0]);
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (err[1] >= 0) close(err[1]);
    err_fd_ = err[0];
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(spawned);
      pid_ = 0;
    }
  }
  ~Started() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) close(err_fd_);
  }

  // Reads stderr up to a line that holds `part`; that line ("" when stderr ended first).
  std::string line_with(const std::string& part) {
    for (std::string line; next_line(line);)
      if (line.find(part) != std::string::npos) return line;
    ADD_FAILURE() << "no line with '" << part << "' on stderr: " << err_;
    return "";
  }
  void signal(int signal) const { kill(pid_, signal); }
  // Reads stderr to its end and waits for the exit: the exit code, -1 when a signal ended it.
  int exit_code() {
    for (std::string line; next_line(line);) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& stderr_text() const { return err_; }

 private:
  bool next_line(std::string& line) {
    line.clear();
    char c;
    while (err_fd_ >= 0 && ::read(err_fd_, &c, 1) == 1) {
      err_ += c;
      if (c == '\n') return true;
      line += c;
    }
    return !line.empty();
  }

  pid_t pid_ = 0;
  int err_fd_ = -1;
  std::string err_;
};

// What a case saw: the tool's exit code and stderr, and anything wrong it noticed on the way.
struct Outcome {
  int exit_code = -1;
  std::string err;
  std::string wrong;
};

Outcome ended(Started& tool, std::string wrong = "") {
  const int code = tool.exit_code();
  return {code, tool.stderr_text(), std::move(wrong)};
}

Outcome run(const std::vector<std::string>& args, int in_fd = -1, int out_fd = -1) {
  Started tool(args, in_fd, out_fd);
  return ended(tool);
}

// Waits for something the board does, looking every millisecond: the harness's bound ends the
// wait should it never happen.
void wait_until(const std::function<bool()>& happened) {
  while (!happened()) poll(nullptr, 0, 1);
}

// ---- Clients --------------------------------------------------------------------------------

int port_in(const std::string& line) { return std::stoi(line.substr(line.rfind(':') + 1)); }

// A TCP connection to 127.0.0.1:`port`; a small receive buffer makes a client that does not
// read fill up soon.
int connect_to(int port, int receive_buffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  return fd;
}

std::string gdb_packet(const std::string& payload) {
  unsigned sum = 0;
  for (const char c : payload) sum += static_cast<unsigned char>(c);
  char checksum[3];
  std::snprintf(checksum, sizeof checksum, "%02x", sum & 0xFF);
  return "$" + payload + "#" + checksum;
}

void send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Bytes typed at a firmware that does not read them: more than the board's own bound.
const std::string kTooMuchTyped(6000, 'k');

// A load image that never reads a UART and sends an 'x' on UART0 every 180 ms or so (reset
// clocks, NOR boot, from 0):
//        mov  r1, #0x50000000    @ UART0
//        mov  r0, #3             @ ULCON: 8N1
//        str  r0, [r1, #0x00]
//        mov  r0, #5             @ UCON: receive and transmit by polling
//        str  r0, [r1, #0x04]
//  loop: mov  r2, #0x100000
//  wait: subs r2, r2, #1
//        bne  wait
//    tx: ldr  r3, [r1, #0x10]    @ UTRSTAT: wait for the holding register
//        tst  r3, #2
//        beq  tx
//        mov  r3, #'x'
//        strb r3, [r1, #0x20]    @ UTXH
//        b    loop
std::string ticker_program() {
  const std::uint32_t words[] = {0xE3A01205, 0xE3A00003, 0xE5810000, 0xE3A00005, 0xE5810004, 0xE3A02601, 0xE2522001,
                                 0x1AFFFFFD, 0xE5913010, 0xE3130002, 0x0AFFFFFC, 0xE3A03078, 0xE5C13020, 0xEAFFFFF6};
  std::string image;
  for (const std::uint32_t word : words)
    for (unsigned shift = 0; shift < 32; shift += 8) image += static_cast<char>(word >> shift);
  return image;
}

// A load image that sends 'x' on UART0 as fast as the line takes it (reset clocks, NOR boot):
//        mov  r1, #0x50000000    @ UART0
//        mov  r0, #3             @ ULCON: 8N1
//        str  r0, [r1, #0x00]
//        mov  r0, #5             @ UCON: receive and transmit by polling
//        str  r0, [r1, #0x04]
//    tx: ldr  r3, [r1, #0x10]    @ UTRSTAT: wait for the holding register
//        tst  r3, #2
//        beq  tx
//        mov  r3, #'x'
//        strb r3, [r1, #0x20]    @ UTXH
//        b    tx
std::string chatter_program() {
  const std::uint32_t words[] = {0xE3A01205, 0xE3A00003, 0xE5810000, 0xE3A00005, 0xE5810004, 0xE5913010,
                                 0xE3130002, 0x0AFFFFFC, 0xE3A03078, 0xE5C13020, 0xEAFFFFF9};
  std::string image;
  for (const std::uint32_t word : words)
    for (unsigned shift = 0; shift < 32; shift += 8) image += static_cast<char>(word >> shift);
  return image;
}

// A load image that echoes every byte UART0 receives (as the command-line tests' echo program).
std::string echo_program() {
  const std::uint32_t words[] = {0xE3A01205, 0xE1A01001, 0xE3A00003, 0xE5810000, 0xE3A00005,
                                 0xE5810004, 0xE5912010, 0xE3120001, 0x0AFFFFFC, 0xE5D13024,
                                 0xE5912010, 0xE3120002, 0x0AFFFFFC, 0xE5C13020, 0xEAFFFFF6};
  std::string image;
  for (const std::uint32_t word : words)
    for (unsigned shift = 0; shift < 32; shift += 8) image += static_cast<char>(word >> shift);
  return image;
}

// The board time in "... at board time 1234.5 ms" / "... reached at board time ...", in seconds.
double board_seconds(const std::string& err) {
  const std::size_t at = err.find("at board time ");
  return at == std::string::npos ? -1 : std::stod(err.substr(at + 14)) / 1000;
}

// ---- 1: a debugger that stops reading --------------------------------------------------------

// The board is held for the debugger, which asks for memory again and again and reads none of
// the replies.
Outcome gdb_client_that_stops_reading(const Scratch& s) {
  Started board({VBOARD_EXE, FIRMWARE_BIN, "--quiet", "--gdb", "0", "--gdb-wait", "--realtime", "on", "--time-limit",
                 "100000", "--vcd", s.path("board.vcd")});
  const int client = connect_to(port_in(board.line_with("GDB server on 127.0.0.1:")), 4096);
  const std::string requests = "+" + std::string(200, ' ') + [] {
    std::string many;
    for (int i = 0; i < 200; ++i) many += gdb_packet("m30000000,800");
    return many;
  }();
  // Until the board lets the connection go (a send then fails).
  while (send(client, requests.data(), requests.size(), MSG_NOSIGNAL) > 0) {
  }
  board.line_with("disconnected");
  board.signal(SIGTERM);
  close(client);
  return ended(board);
}

// A debugger that asks for the registers again and again as fast as it can, and reads every
// reply: SIGTERM comes while it is still at it.
Outcome gdb_client_that_keeps_asking(const Scratch& s) {
  Started board({VBOARD_EXE, FIRMWARE_BIN, "--quiet", "--gdb", "0", "--gdb-wait", "--realtime", "on", "--time-limit",
                 "100000", "--vcd", s.path("board.vcd")});
  const int client = connect_to(port_in(board.line_with("GDB server on 127.0.0.1:")));
  std::atomic<std::size_t> replied{0};
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = recv(client, buffer, sizeof buffer, 0)) > 0;) replied += static_cast<std::size_t>(n);
  });
  std::string requests = "+";
  for (int i = 0; i < 100; ++i) requests += gdb_packet("g");
  // Until the board has gone (a send then fails).
  for (bool signalled = false; send(client, requests.data(), requests.size(), MSG_NOSIGNAL) > 0;) {
    if (signalled || replied < (1u << 20)) continue;
    board.signal(SIGTERM);
    signalled = true;
  }
  Outcome outcome = ended(board);
  shutdown(client, SHUT_RDWR);
  reader.join();
  close(client);
  return outcome;
}

// ---- 2: stdout into a reader that does not read ----------------------------------------------

// The trace on stdout, into a pipe of one page that nobody reads; the run ends by SIGTERM once
// the pipe is full, or by the wall-clock limit. With `stderr_too`, stderr is that pipe as well
// (`2>&1 | reader`): the board's last messages cannot be written either.
Outcome trace_into_a_reader_that_does_not_read(const Scratch& s, bool by_signal, bool stderr_too = false) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  fcntl(out[1], F_SETPIPE_SZ, 4096);
  std::vector<std::string> args{VBOARD_EXE,      FIRMWARE_BIN, "--quiet",          "--trace", "-",
                                "--trace-polls", "all",        "--realtime",       "on",      "--time-limit",
                                "100000",        "--vcd",      s.path("board.vcd")};
  if (!by_signal) args.insert(args.end(), {"--wall-limit", "1"});
  Started board(args, -1, out[1], stderr_too ? out[1] : -1);
  close(out[1]);
  if (by_signal) {
    wait_until([&] {
      int unread = 0;
      return ioctl(out[0], FIONREAD, &unread) == 0 && unread >= 4096;
    });
    board.signal(SIGTERM);
  }
  Outcome outcome = ended(board);
  close(out[0]);
  return outcome;
}

// ---- 3, 4: typed input that waits ------------------------------------------------------------

// More typed on a tcp line than the firmware (which never reads) takes; the run is paced and
// ends at its wall-clock limit.
Outcome typed_on_tcp_and_not_read(const Scratch& s) {
  s.write("ticker.bin", ticker_program());
  Started board({VBOARD_EXE, s.path("ticker.bin"), "--serial0", "tcp:0,wait", "--realtime", "on", "--wall-limit", "1",
                 "--time-limit", "100000"});
  const int client = connect_to(port_in(board.line_with("serial0 on tcp 127.0.0.1:")));
  send_all(client, kTooMuchTyped);
  Outcome outcome = ended(board);
  close(client);
  return outcome;
}

Outcome typed_on_a_pty_and_not_read(const Scratch& s) {
  s.write("ticker.bin", ticker_program());
  Started board({VBOARD_EXE, s.path("ticker.bin"), "--serial0", "pty,wait", "--realtime", "on", "--wall-limit", "1",
                 "--time-limit", "100000"});
  const std::string line = board.line_with("serial0 on /dev/pts/");
  const int client = open(line.substr(line.find("/dev/pts/")).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(client, 0) << line;
  for (std::size_t typed = 0; client >= 0 && typed < kTooMuchTyped.size();) {
    pollfd room{client, POLLOUT, 0};
    poll(&room, 1, -1);
    const ssize_t n = write(client, kTooMuchTyped.data() + typed, kTooMuchTyped.size() - typed);
    if (n > 0) typed += static_cast<std::size_t>(n);
  }
  Outcome outcome = ended(board);
  close(client);
  return outcome;
}

// A tcp client types more than the firmware takes and leaves (as `nc -N` does); the board must
// let it go, and then take the next client.
Outcome tcp_client_leaves_while_its_input_waits(const Scratch& s) {
  s.write("ticker.bin", ticker_program());
  Started board({VBOARD_EXE, s.path("ticker.bin"), "--serial0", "tcp:0,wait", "--realtime", "on", "--time-limit",
                 "100000", "--vcd", s.path("board.vcd")});
  const int port = port_in(board.line_with("serial0 on tcp 127.0.0.1:"));
  const int first = connect_to(port);
  send_all(first, kTooMuchTyped);
  shutdown(first, SHUT_WR);
  char byte;
  while (recv(first, &byte, 1, 0) > 0) {  // the board's 'x's, until it closes its end
  }
  close(first);
  const int second = connect_to(port);
  std::string wrong;
  if (recv(second, &byte, 1, 0) != 1 || byte != 'x') wrong = "the second client was not served";
  board.signal(SIGTERM);
  close(second);
  return ended(board, wrong);
}

// A tcp client of the console that never reads what the firmware sends (as fast as it can).
Outcome tcp_client_that_stops_reading(const Scratch& s) {
  s.write("chatter.bin", chatter_program());
  Started board(
      {VBOARD_EXE, s.path("chatter.bin"), "--serial0", "tcp:0,wait", "--realtime", "off", "--time-limit", "4"});
  const int client = connect_to(port_in(board.line_with("serial0 on tcp 127.0.0.1:")), 4096);
  Outcome outcome = ended(board);
  close(client);
  return outcome;
}

// ---- 5, 6: patterns --------------------------------------------------------------------------

const std::string kNested = std::string(30000, '(') + "a" + std::string(30000, ')');

Outcome nested_pattern_in_a_script(const Scratch& s) {
  s.write("nested.script", "expect " + kNested + "\n");
  return run({VBOARD_EXE, FIRMWARE_BIN, "--quiet", "--script", s.path("nested.script")});
}

// Each search of this pattern backtracks over the whole text it looks at: 4000 echoed bytes.
Outcome backtracking_pattern(const Scratch& s) {
  s.write("echo.bin", echo_program());
  return run({VBOARD_EXE, s.path("echo.bin"), "--quiet", "--input", std::string(4000, 'a'), "--expect", "(.|\\s)*NEVER",
              "--expect-timeout", "500ms", "--time-limit", "1"});
}

// ---- 7: scripts that never end ---------------------------------------------------------------

Outcome script_from(const std::string& path, int in_fd = -1) {
  return run({VBOARD_EXE, FIRMWARE_BIN, "--quiet", "--script", path}, in_fd);
}

Outcome script_from_a_fifo_without_a_writer(const Scratch& s) {
  EXPECT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
  return script_from(s.path("fifo"));
}

// stdin a pipe that is full and never closed (as `yes 'send y' |` would keep it).
Outcome script_from_stdin_that_never_ends(const Scratch&) {
  int in[2];
  EXPECT_EQ(pipe(in), 0);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  const std::string lines(4096, '\n');
  while (write(in[1], lines.data(), lines.size()) > 0) {
  }
  Outcome outcome = script_from("/dev/stdin", in[0]);
  close(in[0]);
  close(in[1]);
  return outcome;
}

Outcome script_larger_than_the_cap(const Scratch& s) {
  s.write("huge.script", "");
  fs::resize_file(s.path("huge.script"), 2u << 20);
  return script_from(s.path("huge.script"));
}

// ---- 8: the serial line's file ---------------------------------------------------------------

// The echoed console into file:PATH, PATH a link to an earlier log, with a file size limit of
// 512 bytes that makes its writes fail (EFBIG, the signal ignored).
Outcome serial_file_write_fails(const Scratch& s) {
  s.write("echo.bin", echo_program());
  s.write("console.log", "an earlier log\n");
  fs::create_symlink("console.log", s.path("link.log"));
  return run({"/bin/sh", "-c", "ulimit -f 1; trap '' XFSZ; exec \"$@\"", "sh", VBOARD_EXE, s.path("echo.bin"),
              "--serial0", "file:" + s.path("link.log"), "--input", std::string(2000, 'e') + "END", "--until", "END",
              "--time-limit", "5"});
}

Outcome serial_file_on_a_full_disk(const Scratch&) {
  return run({VBOARD_EXE, FIRMWARE_BIN, "--serial0", "file:/dev/full", "--until", "the end", "--time-limit", "2"});
}

// ---- 9: an output on an input, two outputs on one file ---------------------------------------

Outcome trace_over_the_image(const Scratch& s) {
  s.write("image.elf", file_of(FIRMWARE_ELF));
  return run({VBOARD_EXE, s.path("image.elf"), "--quiet", "--time-limit", "0.01", "--trace", s.path("image.elf")});
}

Outcome mknand_over_its_input(const Scratch& s) {
  s.write("image.bin", file_of(FIRMWARE_BIN));
  return run({MKNAND_EXE, s.path("image.bin"), "-o", s.path("image.bin")});
}

Outcome two_outputs_on_one_file(const Scratch& s) {
  return run({VBOARD_EXE, FIRMWARE_BIN, "--quiet", "--time-limit", "0.01", "--trace", s.path("out.txt"), "--timeline",
              s.path(".") + "/out.txt"});
}

Outcome output_through_a_link_to_the_image(const Scratch& s) {
  s.write("image.bin", file_of(FIRMWARE_BIN));
  fs::create_symlink("image.bin", s.path("waves.vcd"));
  return run({VBOARD_EXE, s.path("image.bin"), "--quiet", "--time-limit", "0.01", "--vcd", s.path("waves.vcd")});
}

// ---- 10: the other signals that end a process ------------------------------------------------

// A run with a terminal on stdin (put in raw mode) ended by `signal`: the terminal must be as it
// was.
Outcome ended_by(const Scratch& s, int signal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_TRUE(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  termios before{}, after{};
  tcgetattr(terminal, &before);
  Started board({VBOARD_EXE, FIRMWARE_BIN, "--vcd", s.path("board.vcd"), "--time-limit", "100000"}, terminal);
  board.line_with("serial0 on this terminal");
  board.signal(signal);
  const int code = board.exit_code();
  tcgetattr(terminal, &after);
  const bool restored = before.c_iflag == after.c_iflag && before.c_oflag == after.c_oflag &&
                        before.c_lflag == after.c_lflag && before.c_cflag == after.c_cflag;
  close(terminal);
  close(master);
  return {code, board.stderr_text(), restored ? "" : "the terminal was left in raw mode"};
}

// ---- 11: outputs that are links or have their own mode ---------------------------------------

Outcome trace_to(const Scratch& s, const std::string& name) {
  return run({VBOARD_EXE, FIRMWARE_BIN, "--quiet", "--time-limit", "0.01", "--trace", s.path(name)});
}

Outcome trace_through_a_symlink(const Scratch& s) {
  s.write("trace.txt", "an earlier trace\n");
  fs::create_symlink("trace.txt", s.path("link.txt"));
  return trace_to(s, "link.txt");
}

Outcome trace_over_a_private_file(const Scratch& s) {
  s.write("trace.txt", "an earlier trace\n");
  chmod(s.path("trace.txt").c_str(), 0600);
  return trace_to(s, "trace.txt");
}

Outcome trace_over_a_hard_link(const Scratch& s) {
  s.write("trace.txt", "an earlier trace\n");
  fs::create_hard_link(s.path("trace.txt"), s.path("other-name.txt"));
  return trace_to(s, "trace.txt");
}

// ---- 12: ELF files that lie ------------------------------------------------------------------

Outcome elf_image(const Scratch& s, const vboard::TestElf& elf) {
  s.write("lying.elf", vboard::build_elf(elf));
  return run({VBOARD_EXE, s.path("lying.elf"), "--quiet", "--time-limit", "0.01"});
}

// ---- The table -------------------------------------------------------------------------------

struct HostileCase {
  const char* name;
  std::function<Outcome(const Scratch&)> attack;
  int exit_code;
  std::vector<std::string> says;   // parts of stderr, in this order
  std::vector<std::string> files;  // the scratch directory's names afterwards (none left over)
  std::function<void(const Scratch&, const Outcome&)> check = nullptr;  // what else must hold
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileUse : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileUse, IsAnsweredWithItsExitCodeAndMessageAndNoFileHarmed) {
  const HostileCase& c = GetParam();
  const Scratch scratch(c.name);
  const auto old_handler = std::signal(SIGPIPE, SIG_IGN);  // a board that left must not end the test
  const Outcome outcome = c.attack(scratch);
  std::signal(SIGPIPE, old_handler);
  EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.err;
  std::size_t at = 0;
  for (const std::string& part : c.says) {
    const std::size_t found = outcome.err.find(part, at);
    EXPECT_NE(found, std::string::npos) << "stderr does not say '" << part
                                        << "' (after what came before): " << outcome.err;
    if (found != std::string::npos) at = found + part.size();
  }
  EXPECT_EQ(outcome.wrong, "");
  EXPECT_EQ(scratch.names(), c.files);
  if (c.check) c.check(scratch, outcome);
}

bool is_vcd(const std::string& text) { return text.find("$enddefinitions") != std::string::npos; }

void board_vcd_written(const Scratch& s, const Outcome&) {
  EXPECT_TRUE(is_vcd(s.read("board.vcd"))) << "the run's waveform was not written";
}

// A paced board is never ahead of the wall clock by more than a slice of board time.
void paced(const Scratch&, const Outcome& outcome) {
  EXPECT_GT(board_seconds(outcome.err), 0) << outcome.err;
  EXPECT_LT(board_seconds(outcome.err), 1.5)
      << "1 s of wall time ran " << board_seconds(outcome.err) << " s of board time: the pacing was lost";
}

void unchanged(const std::string& name, const std::string& original, const Scratch& s) {
  EXPECT_TRUE(s.read(name) == file_of(original)) << name << " was changed";
}

bool is_trace(const std::string& text) { return text.starts_with("# board time, PC"); }

HostileCase signal_case(const char* name, int signal) {
  return {name,          [signal](const Scratch& s) { return ended_by(s, signal); },
          128 + signal,  {std::string("vboard: stopped by SIG") + sigabbrev_np(signal) + " at board time "},
          {"board.vcd"}, board_vcd_written};
}

vboard::TestElf elf_with_segment(vboard::TestSegment segment) {
  vboard::TestElf elf;
  elf.segments = {segment};
  return elf;
}

vboard::TestElf elf_with_phentsize(std::uint16_t size) {
  vboard::TestElf elf;
  elf.phentsize = size;
  return elf;
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, HostileUse,
    ::testing::Values(
        // 1
        HostileCase{"GdbClientThatStopsReading",
                    gdb_client_that_stops_reading,
                    128 + SIGTERM,
                    {"GDB attached", "GDB does not read its replies", "disconnected", "stopped by SIGTERM"},
                    {"board.vcd"},
                    board_vcd_written},
        HostileCase{"GdbClientThatKeepsTheBoardServingIt",
                    gdb_client_that_keeps_asking,
                    128 + SIGTERM,
                    {"GDB attached", "stopped by SIGTERM"},
                    {"board.vcd"},
                    board_vcd_written},
        // 2
        HostileCase{"StdoutReaderThatDoesNotReadThenSigterm",
                    [](const Scratch& s) { return trace_into_a_reader_that_does_not_read(s, true); },
                    74,
                    {"vboard: stopped by SIGTERM at board time ",
                     "vboard: cannot write -: its reader stopped reading before the run ended"},
                    {"board.vcd"},
                    board_vcd_written},
        HostileCase{"StdoutReaderThatDoesNotReadThenTheWallLimit",
                    [](const Scratch& s) { return trace_into_a_reader_that_does_not_read(s, false); },
                    74,
                    {"vboard: wall-clock limit of 1 s reached at board time ",
                     "vboard: cannot write -: its reader stopped reading before the run ended"},
                    {"board.vcd"},
                    board_vcd_written},
        HostileCase{"StdoutAndStderrIntoAReaderThatDoesNotReadThenSigterm",
                    [](const Scratch& s) { return trace_into_a_reader_that_does_not_read(s, true, true); },
                    74,
                    {},
                    {"board.vcd"},
                    board_vcd_written},
        // 3
        HostileCase{"TypedOnTcpAndNotReadKeepsThePacing",
                    typed_on_tcp_and_not_read,
                    1,
                    {"vboard: wall-clock limit of 1 s reached at board time "},
                    {"ticker.bin"},
                    paced},
        HostileCase{"TypedOnAPtyAndNotReadKeepsThePacing",
                    typed_on_a_pty_and_not_read,
                    1,
                    {"vboard: wall-clock limit of 1 s reached at board time "},
                    {"ticker.bin"},
                    paced},
        // 4
        HostileCase{"TcpClientThatLeavesWhileItsInputWaitsIsLetGo",
                    tcp_client_leaves_while_its_input_waits,
                    128 + SIGTERM,
                    {"vboard: stopped by SIGTERM at board time "},
                    {"board.vcd", "ticker.bin"},
                    board_vcd_written},
        HostileCase{"TcpClientThatStopsReadingIsDisconnected",
                    tcp_client_that_stops_reading,
                    0,
                    {"vboard: serial0: the tcp client does not read (65536 bytes dropped): disconnected\n"},
                    {"chatter.bin"}},
        // 5
        HostileCase{"PatternNested30000Deep",
                    [](const Scratch&) {
                      return run({VBOARD_EXE, FIRMWARE_BIN, "--quiet", "--expect", kNested});
                    },
                    64,
                    {"vboard: --expect 1: a pattern of 60001 characters is longer than 4096\n"},
                    {}},
        HostileCase{"PatternNested30000DeepInAScript",
                    nested_pattern_in_a_script,
                    64,
                    {"nested.script:1: a pattern of 60001 characters is longer than 4096\n"},
                    {"nested.script"}},
        // 6
        HostileCase{"PatternThatBacktracks",
                    backtracking_pattern,
                    1,
                    {"vboard: expectation '(.|\\s)*NEVER' (--expect 1) not met within 500.000000 ms"},
                    {"echo.bin"}},
        // 7
        HostileCase{"ScriptFromDevZero",
                    [](const Scratch&) { return script_from("/dev/zero"); },
                    64,
                    {"vboard: the script '/dev/zero' is not a regular file (a device, pipe or socket)\n"},
                    {}},
        HostileCase{"ScriptFromAFifoWithoutAWriter",
                    script_from_a_fifo_without_a_writer,
                    64,
                    {"fifo' is not a regular file (a device, pipe or socket)\n"},
                    {"fifo"}},
        HostileCase{"ScriptFromStdinThatNeverEnds",
                    script_from_stdin_that_never_ends,
                    64,
                    {"vboard: the script '/dev/stdin' is not a regular file (a device, pipe or socket)\n"},
                    {}},
        HostileCase{"ScriptLargerThanTheCap",
                    script_larger_than_the_cap,
                    64,
                    {"huge.script' of 2097152 bytes is larger than 1 MB\n"},
                    {"huge.script"}},
        // 8
        HostileCase{"SerialFileWhoseWritesFail",
                    serial_file_write_fails,
                    74,
                    {"link.log: File too large\n"},
                    {"console.log", "echo.bin", "link.log"},
                    [](const Scratch& s, const Outcome&) {
                      EXPECT_EQ(s.read("console.log"), "an earlier log\n");
                      EXPECT_TRUE(fs::is_symlink(s.path("link.log")));
                    }},
        HostileCase{"SerialFileOnAFullDisk",
                    serial_file_on_a_full_disk,
                    74,
                    {"vboard: serial0: cannot write /dev/full: No space left on device\n"},
                    {}},
        // '-' names stdout for every output; a serial line on stdout is stdio.
        HostileCase{"SerialFileNamedAsStdout",
                    [](const Scratch&) {
                      return run({VBOARD_EXE, FIRMWARE_BIN, "--serial1", "file:-"});
                    },
                    64,
                    {"vboard: --serial1: 'file:-': stdout is stdio\n"},
                    {}},
        // 9
        HostileCase{"TraceOverTheImage",
                    trace_over_the_image,
                    64,
                    {"image.elf' is the file of IMAGE '", "image.elf': writing it would destroy it\n"},
                    {"image.elf"},
                    [](const Scratch& s, const Outcome&) { unchanged("image.elf", FIRMWARE_ELF, s); }},
        HostileCase{"MknandOverItsInput",
                    mknand_over_its_input,
                    64,
                    {"mknand: --output '", "image.bin' is the file of IMAGE '"},
                    {"image.bin"},
                    [](const Scratch& s, const Outcome&) { unchanged("image.bin", FIRMWARE_BIN, s); }},
        HostileCase{
            "TwoOutputsOnOneFile",
            two_outputs_on_one_file,
            64,
            {"vboard: --trace '", "out.txt' and --timeline '", "out.txt' are one file: one of the two would be lost\n"},
            {}},
        HostileCase{"OutputThroughALinkToTheImage",
                    output_through_a_link_to_the_image,
                    64,
                    {"vboard: --vcd '", "waves.vcd' is the file of IMAGE '"},
                    {"image.bin", "waves.vcd"},
                    [](const Scratch& s, const Outcome&) { unchanged("image.bin", FIRMWARE_BIN, s); }},
        // 10
        signal_case("Sighup", SIGHUP), signal_case("Sigquit", SIGQUIT), signal_case("Sigalrm", SIGALRM),
        signal_case("Sigusr1", SIGUSR1), signal_case("Sigusr2", SIGUSR2),
        // 11
        HostileCase{"TraceThroughASymlinkReplacesItsTarget",
                    trace_through_a_symlink,
                    0,
                    {},
                    {"link.txt", "trace.txt"},
                    [](const Scratch& s, const Outcome&) {
                      EXPECT_TRUE(fs::is_symlink(s.path("link.txt"))) << "the link was replaced";
                      EXPECT_TRUE(is_trace(s.read("trace.txt"))) << "the link's target was not written";
                    }},
        HostileCase{"TraceOverAPrivateFileKeepsItsMode",
                    trace_over_a_private_file,
                    0,
                    {},
                    {"trace.txt"},
                    [](const Scratch& s, const Outcome&) {
                      EXPECT_EQ(fs::status(s.path("trace.txt")).permissions(),
                                fs::perms::owner_read | fs::perms::owner_write);
                      EXPECT_TRUE(is_trace(s.read("trace.txt")));
                    }},
        // As an editor's save: the name given gets the new contents, the other keeps the old.
        HostileCase{"TraceOverAHardLinkReplacesThatNameOnly",
                    trace_over_a_hard_link,
                    0,
                    {},
                    {"other-name.txt", "trace.txt"},
                    [](const Scratch& s, const Outcome&) {
                      EXPECT_TRUE(is_trace(s.read("trace.txt")));
                      EXPECT_EQ(s.read("other-name.txt"), "an earlier trace\n");
                    }},
        // 12
        HostileCase{"ElfWhoseMemorySizeRunsPastSdram",
                    [](const Scratch& s) {
                      return elf_image(s, elf_with_segment({0x30000000, 0x100, 0x10, 0x04000001}));
                    },
                    64,
                    {"lying.elf': loadable segment 0 at 0x30000000 (67108865 bytes) lies outside the 64 MB SDRAM"},
                    {"lying.elf"}},
        HostileCase{"ElfWithProgramHeadersOfSizeZero",
                    [](const Scratch& s) { return elf_image(s, elf_with_phentsize(0)); },
                    64,
                    {"lying.elf' has program headers of 0 bytes, not the 32 of an ELF32 file\n"},
                    {"lying.elf"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
