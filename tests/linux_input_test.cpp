// Linux's mini2440 kernel with the board's inputs: a USB storage device on the USB host port, the
// buttons and the touch screen. /init runs two guest programs (tests/linux/programs): disk
// mounts the stick's ext2 file system, reads two files whose hashes the test knows and writes one
// that the test then finds in the image; inputs reads gpio-keys' and the touch screen's event
// devices and K6's GPIO line while the test presses K1 and K6 and touches, drags and lifts the pen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "linux_guest.hpp"

namespace vboard {
namespace {

constexpr Picos kLimit = 30 * kPicosPerSecond;
constexpr std::size_t kBigFile = 1024 * 1024;
constexpr int kKeyF1 = 59;  // K1's code in the board file
constexpr std::uint32_t kAdcdat0 = 0x5800000C;

class LinuxInputs : public testing::Test {
 protected:
  void SetUp() override {
    hello = "a file on the USB stick\n";
    big = pattern_bytes(kBigFile, 2654435761u);
    disk = std::make_unique<Ext2Image>(
        "linux_input", std::vector<std::pair<std::string, std::string>>{{"hello.txt", hello}, {"big.bin", big}});
    ASSERT_TRUE(disk->made());
    image = disk->path();
  }

  ::testing::AssertionResult run_to(Board& board, const std::string& text) {
    return vboard::run_to(board, text, kLimit);
  }

  std::unique_ptr<Ext2Image> disk;
  std::string image, hello, big;
};

// One boot (about five seconds of wall time) for every check.
TEST_F(LinuxInputs, UsbStorageKeysAndTouchReachTheGuest) {
  BoardConfig config = linux_config("-- disk:sda:hello.txt:big.bin inputs:6");
  config.unmodelled_warn = true;
  config.usb_storage = image;
  Board board(std::move(config));
  const std::string& log = board.console();
  const auto logged = [&log](const std::string& text) { return log.find(text) != std::string::npos; };

  ASSERT_TRUE(run_to(board, "disk: hello.txt bytes"));
  char line[128];
  std::snprintf(line, sizeof line, "disk: hello.txt bytes %zu fnv1a %08x", hello.size(), fnv1a(hello));
  // The guest reads big.bin between its line for hello.txt and its own.
  const Picos big_start = board.now();
  const auto wall_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_to(board, "disk: big.bin bytes"));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const Picos big_time = board.now() - big_start;
  ASSERT_TRUE(run_to(board, "disk: wrote"));
  EXPECT_TRUE(logged(line)) << "expected \"" << line << "\" in:\n" << log.substr(log.find("disk:"));
  std::snprintf(line, sizeof line, "disk: big.bin bytes %zu fnv1a %08x us ", big.size(), fnv1a(big));
  const std::size_t big_line = log.find(line);
  ASSERT_NE(big_line, std::string::npos) << "expected \"" << line << "\" in:\n" << log.substr(log.find("disk:"));
  // Figures, not a timed test: the guest's time for the 1 MiB read, and the host's for the board.
  std::printf(
      "USB storage: 1 MiB read in %s us of guest time; the board's run over it took %.2f s of wall time "
      "(%s of board time)\n",
      log.substr(big_line + std::strlen(line), log.find('\n', big_line) - big_line - std::strlen(line)).c_str(), wall,
      format_time(big_time).c_str());
  EXPECT_TRUE(logged("usb-storage 1-1:1.0: USB Mass Storage device detected"));
  EXPECT_TRUE(logged("[sda] Attached SCSI removable disk"));
  EXPECT_FALSE(logged("s3c2410-ohci s3c2410-ohci: init err"));
  EXPECT_FALSE(logged("startup error"));

  // The host finds the guest's file in the image (e2fsprogs' debugfs reads it).
  EXPECT_EQ(run_command("debugfs -R 'cat /written.txt' " + image + " 2>/dev/null"), "written by the guest on sda\n");
  EXPECT_TRUE(run_command("debugfs -R 'cat /copy.bin' " + image + " 2>/dev/null") == big)
      << "the guest's copy of big.bin";

  ASSERT_TRUE(run_to(board, "inputs: ready"));
  const Picos t0 = board.now();
  const Picos ms = kPicosPerMilli;
  Scheduler& s = board.scheduler();
  const Picos k1_press = t0 + 50 * ms;
  s.at(k1_press, [&] { board.set_key(BoardKey::K1, true); });
  s.at(t0 + 150 * ms, [&] { board.set_key(BoardKey::K1, false); });
  s.at(t0 + 250 * ms, [&] { board.set_key(BoardKey::K6, true); });
  s.at(t0 + 350 * ms, [&] { board.set_key(BoardKey::K6, false); });
  const Picos pen_down = t0 + 450 * ms;
  s.at(pen_down, [&] { board.set_pen(PanelPoint{100, 50}); });
  // For the press's figures: the driver's ADCDAT0 reads and the console's bytes after it.
  std::vector<Picos> adcdat0_reads;
  board.on_io_access = [&](const IoAccess& a) {
    if (!a.is_write && a.address == kAdcdat0 && a.time >= pen_down && adcdat0_reads.size() < 6)
      adcdat0_reads.push_back(a.time);
  };
  std::string console_after;
  std::vector<Picos> console_times;
  board.on_console_byte = [&](std::uint8_t byte) {
    if (s.now() < pen_down) return;
    console_after.push_back(static_cast<char>(byte));
    console_times.push_back(s.now());
  };
  s.at(t0 + 650 * ms, [&] { board.set_pen(PanelPoint{200, 150}); });
  s.at(t0 + 850 * ms, [&] { board.set_pen(std::nullopt); });
  char key_down[64];
  std::snprintf(key_down, sizeof key_down, "inputs: key %d 1", kKeyF1);
  ASSERT_TRUE(run_to(board, key_down));
  std::printf("K1 pressed at %s, its event printed by the guest at %s (%s later)\n", format_time(k1_press).c_str(),
              format_time(board.now()).c_str(), format_time(board.now() - k1_press).c_str());
  ASSERT_TRUE(run_to(board, "init: inputs exit 0"));
  board.on_io_access = nullptr;
  board.on_console_byte = nullptr;
  // Figures, not a timed test: where the time from the press to the guest's line goes. The
  // driver reads ADCDAT0 in its pen interrupt, after each of the four conversions it averages,
  // and in its timer before it reports (set for jiffies + 1, which the kernel's timer wheel
  // rounds up: the second tick after); the guest's line starts one character after its write.
  const std::size_t touch_line = console_after.find("inputs: touch down");
  if (touch_line != std::string::npos && adcdat0_reads.size() == 6) {
    const auto after = [&](Picos t) { return format_time(t - pen_down); };
    std::printf(
        "Touch press at %s: pen interrupt served +%s; conversions read +%s +%s +%s +%s; the driver's timer "
        "+%s; the guest's line +%s\n",
        format_time(pen_down).c_str(), after(adcdat0_reads[0]).c_str(), after(adcdat0_reads[1]).c_str(),
        after(adcdat0_reads[2]).c_str(), after(adcdat0_reads[3]).c_str(), after(adcdat0_reads[4]).c_str(),
        after(adcdat0_reads[5]).c_str(), after(console_times[touch_line]).c_str());
  }
  const std::string events = log.substr(log.find("inputs: ready"));
  std::snprintf(line, sizeof line, "inputs: key %d 0", kKeyF1);
  EXPECT_TRUE(logged(line)) << events;
  EXPECT_TRUE(logged("inputs: gpio GPG11 falling\r\n")) << "K6 pressed pulls GPG11 low:\n" << events;
  EXPECT_TRUE(logged("inputs: gpio GPG11 rising\r\n")) << events;
  // The stated calibration: (100, 50) reads X 100 + 100 * 823 / 319, Y 100 + 50 * 823 / 239; (200, 150)
  // reads 615, 616. The driver averages four conversions of a pen that stands still.
  const AdcTouch::Contact first = touch_contact({100, 50}), moved = touch_contact({200, 150});
  std::snprintf(line, sizeof line, "inputs: touch down %u %u\r\n", first.x_count, first.y_count);
  EXPECT_EQ(events.find("inputs: touch down"), events.find(line)) << "the first report is the press:\n" << events;
  std::snprintf(line, sizeof line, "inputs: touch down %u %u\r\ninputs: touch up\r\n", moved.x_count, moved.y_count);
  EXPECT_TRUE(logged(line)) << "the drag's last report, then the release:\n" << events;
  EXPECT_FALSE(board.diagnostics().stopped()) << board.diagnostics().error();
}

}  // namespace
}  // namespace vboard
