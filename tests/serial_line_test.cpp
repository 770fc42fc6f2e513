// The command-line board's serial lines through real clients: a pty opened as a terminal
// program opens it, a TCP client on 127.0.0.1, a file on stdin and a file as the line. The run
// is ended by the board (a stop text or the time limit), never by a wall-clock wait; the
// clients' waits only guard against a hang.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "console_board.hpp"

namespace vboard {
namespace {

// Everything a client reads until the other side ends the line (EOF, or EIO on a pty whose
// board has gone), or `enough` bytes have come.
std::string read_to_end(int fd, std::size_t enough = std::string::npos) {
  std::string bytes;
  char buffer[512];
  while (bytes.size() < enough && wait_readable(fd)) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, enough - bytes.size()));
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

int connect_tcp(const std::string& where) {
  const std::size_t colon = where.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(where.substr(colon + 1))));
  inet_pton(AF_INET, where.substr(0, colon).c_str(), &address.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot connect to " << where << ": " << std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// A client on a serial line: a program opening the pty, or a TCP client. On the pty it discards
// what waited there before it came, as a terminal program does when it takes the line (picocom
// applies its settings with TCSAFLUSH).
int attach(const std::string& kind, const std::string& where) {
  if (kind == "tcp") return connect_tcp(where);
  const int fd = open(where.c_str(), O_RDWR | O_NOCTTY);
  EXPECT_GE(fd, 0) << "cannot open the pty " << where << ": " << std::strerror(errno);
  if (fd >= 0) tcflush(fd, TCIFLUSH);
  return fd;
}

const std::string kBannerStart = "\r\n\r\n +" + std::string(60, '-') + "+\r\n";

class SerialLines : public ::testing::Test {
 protected:
  std::string path(const std::string& name) { return scratch_path(name); }
  std::string echo_image(int uart) {
    const std::string image = path("echo" + std::to_string(uart) + ".bin");
    const std::string program = echo_program(uart);
    write_file(image, std::vector<std::uint8_t>(program.begin(), program.end()));
    return image;
  }
};

// ---- A client types into a UART and reads what the board sends back -------------------------

struct EchoCase {
  const char* name;
  int uart;
  const char* kind;  // pty or tcp
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class SerialEcho : public SerialLines, public ::testing::WithParamInterface<EchoCase> {};

// The echo image sends back what it receives; the run stops once the line has carried "ping\r"
// back. A cooked line would turn the CR into LF on the way in and echo every byte on its own.
TEST_P(SerialEcho, BytesPassRawBothWays) {
  const EchoCase& c = GetParam();
  const std::string line = "--serial" + std::to_string(c.uart);
  const std::string kind = c.kind;
  std::vector<std::string> args{echo_image(c.uart), line, kind + (kind == "tcp" ? ":0" : "") + ",wait"};
  if (c.uart != 0) args.insert(args.end(), {"--serial0", "none"});
  // The stop text is looked for on UART0 only; on the other lines the run ends at the time
  // limit (paced, so after the echo has come back).
  if (c.uart == 0)
    args.insert(args.end(), {"--until", "ping\r", "--time-limit", "20"});
  else
    args.insert(args.end(), {"--time-limit", "1"});
  VboardProcess board(args, "/dev/null", path("stdout"));
  const std::string where = board.where(c.uart);
  const int client = attach(c.kind, where);
  ASSERT_GE(client, 0);
  if (kind == "pty") {
    termios settings{};
    ASSERT_EQ(tcgetattr(client, &settings), 0);
    EXPECT_EQ(settings.c_lflag & (ECHO | ICANON | ISIG), 0u) << "the pty echoes, edits lines or takes signal keys";
    EXPECT_EQ(settings.c_iflag & (ICRNL | INLCR | IXON), 0u) << "the pty translates CR or takes flow-control keys";
    EXPECT_EQ(settings.c_oflag & OPOST, 0u) << "the pty post-processes output";
  }
  ASSERT_EQ(write(client, "ping\r", 5), 5);
  EXPECT_EQ(console::escaped(read_to_end(client, 5)), console::escaped("ping\r"))
      << "what came back over " << c.kind << " " << where;
  close(client);
  EXPECT_EQ(board.exit_code(), 0) << board.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Lines, SerialEcho,
                         ::testing::Values(EchoCase{"Uart0OnAPty", 0, "pty"}, EchoCase{"Uart0OnTcp", 0, "tcp"},
                                           EchoCase{"Uart1OnTcp", 1, "tcp"}, EchoCase{"Uart2OnAPty", 2, "pty"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- ",wait" holds the board at reset until a client is on the line -------------------------

class SerialWait : public SerialLines, public ::testing::WithParamInterface<const char*> {};

// Bytes sent with nobody on the line are lost, so a client that gets the banner from its first
// line feed on was there before the board started.
TEST_P(SerialWait, TheClientSeesTheWholeBanner) {
  const std::string kind = GetParam();
  VboardProcess board({FIRMWARE_BIN, "--serial0", kind + (kind == "tcp" ? ":0" : "") + ",wait", "--until", "the end"},
                      "/dev/null", path("stdout"));
  const std::string where = board.where(0);
  const int client = attach(kind, where);
  ASSERT_GE(client, 0);
  const std::string seen = read_to_end(client, kBannerStart.size());
  EXPECT_EQ(console::escaped(seen), console::escaped(kBannerStart)) << "the first bytes on " << where;
  close(client);
  EXPECT_EQ(board.exit_code(), 0) << board.stderr_text();
  EXPECT_NE(board.stderr_text().find("waits at reset"), std::string::npos) << board.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Lines, SerialWait, ::testing::Values("pty", "tcp"));

// ---- stdin and files ----------------------------------------------------------------------

TEST_F(SerialLines, ARegularFileOnStdinIsTyped) {
  const std::string keys = path("keys");
  write_file(keys, {'p', 'i', 'n', 'g', '\r'});
  VboardProcess board({echo_image(0), "--until", "ping\r", "--time-limit", "1"}, keys, path("stdout"));
  EXPECT_EQ(board.exit_code(), 0) << board.stderr_text();
  const std::vector<std::uint8_t> out = read_file(path("stdout"));
  EXPECT_EQ(console::escaped(std::string(out.begin(), out.end())), console::escaped("ping\r"));
}

TEST_F(SerialLines, AFileLineGetsTheBannerAndStdoutNothing) {
  const CommandResult result =
      run_command({VBOARD_EXE, FIRMWARE_BIN, "--serial0", "file:" + path("console"), "--until", "the end"});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output, "") << "the console went to stdout or stderr";
  const std::vector<std::uint8_t> console = read_file(path("console"));
  const std::string text(console.begin(), console.end());
  EXPECT_TRUE(text.starts_with(kBannerStart) && text.ends_with("the end")) << console::escaped(text);
}

// ---- Refusals -----------------------------------------------------------------------------

TEST_F(SerialLines, BadLineOptionsAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--serial0", "serial"},     {"--serial1", "tcp:70000"}, {"--serial2", "tcp:"},       {"--serial0", "file:"},
      {"--serial0", "stdio,wait"}, {"--serial1", "stdio"},     {"--realtime", "sometimes"},
  };
  for (const std::vector<std::string>& options : cases) {
    std::vector<std::string> words{VBOARD_EXE, FIRMWARE_BIN};
    words.insert(words.end(), options.begin(), options.end());
    const CommandResult result = run_command(words);
    EXPECT_EQ(result.exit_code, 64) << options[0] << " " << options[1] << ": " << result.output;
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1)
        << options[0] << " " << options[1] << " did not explain itself in one line: " << result.output;
  }
}

}  // namespace
}  // namespace vboard
