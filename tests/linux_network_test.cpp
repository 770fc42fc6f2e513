// Linux on the board's DM9000 through user-mode networking, against real clients on the host's
// 127.0.0.1 only: the kernel takes its address by DHCP (ip=dhcp), /bin/net sends 1 MiB to an echo
// server the test runs and checks what comes back, then listens on a port that a forward
// connects a host client to; every frame goes to a pcap file that tcpdump reads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "board/board.hpp"
#include "board/image.hpp"
#include "host/net_backend.hpp"
#include "host/pcap.hpp"

namespace vboard {
namespace {

// Board time, not wall time: each of the two runs below gets up to 60 s of it.
constexpr Picos kLimit = 60 * kPicosPerSecond;
// 1 << 20 is 1048576 bytes, which the guest's net program sends and checks as 64 pieces of 16384.
constexpr int kEchoBytes = 1 << 20, kForwardBytes = 65536;
constexpr std::uint16_t kGuestPort = 7000;

// A listening socket on 127.0.0.1 at a port the kernel chooses.
int listen_on_loopback(std::uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  // The port in `a` is still 0 here, which asks bind for a free one, so getsockname has to come
  // after bind to learn the number. On a failure `port` keeps the caller's value.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
    return -1;
  port = ntohs(a.sin_port);
  return fd;
}

// A port on 127.0.0.1 that nothing listens on now.
std::uint16_t free_loopback_port() {
  std::uint16_t port = 0;
  // Listening makes the kernel pick the number; closing the socket again leaves the port for the
  // forward to take.
  const int fd = listen_on_loopback(port);
  close(fd);
  return port;
}

// The echo server: one connection, every byte back until the client closes.
void echo_one(int listener, std::size_t& echoed) {
  // Blocks until the guest connects, so this runs on its own thread while the test's thread runs
  // the board.
  const int fd = accept(listener, nullptr, nullptr);
  char buffer[65536];
  // The read returns 0 once the guest's tcp() has checked its last piece and closed its socket.
  for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;) {
    // A write may take only part of the data, so the rest is offered again from `done`.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(fd, buffer + done, static_cast<std::size_t>(n - done));
      if (w <= 0) break;
      done += w;
    }
    echoed += static_cast<std::size_t>(n);
  }
  if (fd >= 0) close(fd);
}

// The host client through the forward: sends `bytes`, closes its side, reads everything back.
void forward_client(std::uint16_t port, int bytes, std::vector<std::uint8_t>& received) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  std::vector<std::uint8_t> data(static_cast<std::size_t>(bytes));
  // The byte at i = 20 is 265 mod 256 = 9. The test computes the same formula again to check what
  // comes back, so the two must change together.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 5);
  // The guest echoes while data is still arriving. Sending everything before reading anything
  // could fill the buffers in both directions and leave both ends blocked in write.
  std::thread writer([&] {
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t w = write(fd, data.data() + done, data.size() - done);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    // Closes the sending direction only. The guest's listen_once echoes until its read returns 0,
    // so without this neither side would finish, while a full close would lose the bytes still to
    // come back.
    shutdown(fd, SHUT_WR);
  });
  std::uint8_t buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) received.insert(received.end(), buffer, buffer + n);
  // The writer uses fd, so it must end before the close.
  writer.join();
  close(fd);
}

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, p)) out += line;
    pclose(p);
  }
  return out;
}

TEST(LinuxNetwork, DhcpTcpRoundTripAndAForwardIntoTheGuestThroughUserNetworking) {
  ImageFile kernel;
  std::string error;
  ASSERT_TRUE(read_image_file(LINUX_ZIMAGE, kernel, error)) << error;
  std::uint16_t echo_port = 0;
  // The port has to be known before the command line is built. As the socket already listens, a
  // guest that connects before accept is called waits in the backlog.
  const int listener = listen_on_loopback(echo_port);
  ASSERT_GE(listener, 0);
  const std::uint16_t forward_port = free_loopback_port();

  BoardConfig config;
  config.kernel = KernelBoot{};
  config.kernel->kernel = std::move(kernel.bytes);
  // What stands before `--` is for the kernel, what follows is for /init, whose words carry the
  // arguments of net separated by colons.
  config.kernel->command_line = "ip=dhcp -- net:tcp:10.0.2.2:" + std::to_string(echo_port) + ":" +
                                std::to_string(kEchoBytes) + " net:listen:" + std::to_string(kGuestPort);
  config.unmodelled_warn = true;
  Board board(std::move(config));
  UserNetwork network({{false, forward_port, kGuestPort}}, [&board] { return board.now(); });
  std::string pcap = pcap_file_header();
  // Records are stamped with board time and gathered in memory after the file header; the file is
  // written at the end.
  board.on_cable_frame = [&](std::span<const std::uint8_t> frame) { pcap += pcap_record(board.now(), frame); };
  network.on_receive = [&](std::span<const std::uint8_t> frame) { board.cable_in(frame); };
  // Frames from the guest go to network.send, and those for it return through on_receive to
  // cable_in. The poll callback gives the network its regular turn while the board runs.
  board.plug_cable([&](std::span<const std::uint8_t> frame) { network.send(frame); }, [&] { network.poll(); },
                   kNetworkPollPeriod);

  std::size_t echoed = 0;
  std::thread echo([&] { echo_one(listener, echoed); });
  // net prints this line only after its listen call has succeeded, so a client started at this
  // stop finds the guest's port open.
  board.stop_on_console("net: listening on " + std::to_string(kGuestPort));
  const auto wall_start = std::chrono::steady_clock::now();
  const BoardStop first = board.run_until(kLimit);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const std::string& log = board.console();
  // Joined before the assertion below, which may return from the test: destroying a thread that is
  // still joinable ends the process. The join also makes the plain counter `echoed` readable here
  // without a lock.
  echo.join();
  close(listener);
  ASSERT_EQ(first, BoardStop::ConsoleText) << board.diagnostics().error() << "\nthe log ends:\n"
                                           << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  std::vector<std::uint8_t> received;
  std::thread client([&] { forward_client(forward_port, kForwardBytes, received); });
  board.stop_on_console("init: sleeping");
  // run_until takes an absolute board time, so the limit is counted from now.
  const BoardStop second = board.run_until(board.now() + kLimit);
  client.join();
  ASSERT_EQ(second, BoardStop::ConsoleText) << board.diagnostics().error() << "\n"
                                            << log.substr(log.find("init: hello"));

  const auto logged = [&log](const std::string& text) { return log.find(text) != std::string::npos; };
  EXPECT_TRUE(logged("IP-Config: Got DHCP answer from 10.0.2.2, my address is 10.0.2.15")) << log;
  EXPECT_TRUE(logged("hwaddr=02:00:24:40:90:00")) << "the address in the DM9000's EEPROM, through PAR";
  const std::string intact = "net: tcp " + std::to_string(kEchoBytes) + " bytes intact in ";
  ASSERT_TRUE(logged(intact)) << log.substr(log.find("init: hello"));
  EXPECT_EQ(echoed, static_cast<std::size_t>(kEchoBytes)) << "the echo server's count";
  // stol stops at the first character that is no digit, so the " us" after the number does no
  // harm.
  const long micros = std::stol(log.substr(log.find(intact) + intact.size()));
  // Bytes per microsecond equal MB/s: 1048576 bytes in 500000 us would print 2.10.
  std::printf("TCP round trip of %d bytes: %ld us of kernel time (%.2f MB/s each way), wall %.1f s to it\n", kEchoBytes,
              micros, kEchoBytes / static_cast<double>(micros), wall);
  EXPECT_TRUE(logged("net: listen echoed " + std::to_string(kForwardBytes) + " bytes")) << log;
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kForwardBytes)) << "through the forward";
  for (std::size_t i = 0; i < received.size(); ++i)
    ASSERT_EQ(received[i], static_cast<std::uint8_t>(i * 13 + 5)) << "byte " << i << " through the forward";
  // The message is built only when the text was found, so log.find(text) is a real position there;
  // it shows up to 1000 characters before the match.
  for (const char* text : {"dm9000 dm9000: not found", "read wrong id", "NETDEV WATCHDOG", "status check fail"})
    EXPECT_FALSE(logged(text)) << "the kernel log has \"" << text << "\":\n"
                               << log.substr(log.find(text) > 1000 ? log.find(text) - 1000 : 0, 2500);

  // The pcap file as tcpdump reads it: the DHCP exchange and the TCP stream.
  const std::string path = std::string(getenv("TEST_TMPDIR") ? getenv("TEST_TMPDIR") : "/tmp") + "/linux-network.pcap";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // tcpdump opens it.
  std::ofstream(path, std::ios::binary) << pcap;
  const std::string dump = command_output(std::string(TCPDUMP_EXE) + " -n -r " + path + " 2>&1");
  for (const std::string& text : std::vector<std::string>{"BOOTP/DHCP, Request from", "BOOTP/DHCP, Reply",
                                                          "> 10.0.2.2." + std::to_string(echo_port) + ": Flags [S]"})
    EXPECT_NE(dump.find(text), std::string::npos) << "tcpdump -r lacks \"" << text << "\":\n" << dump.substr(0, 3000);
  for (const std::string& mistake : board.diagnostics().mistakes())
    EXPECT_EQ(mistake.find("DM9000"), std::string::npos) << mistake;
  EXPECT_EQ(network.refused_frames(), 0u) << "the guest sent frames for addresses other than the gateway";
}

}  // namespace
}  // namespace vboard
