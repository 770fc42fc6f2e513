// Linux's mini2440 kernel with an SD card in the socket: s3cmci (in PIO mode, as the test kernel
// is configured) finds it on the SD host interface as mmcblk0, and /init runs the disk guest
// program (tests/linux/programs/disk.c) on it: it mounts the card's ext2 file system, reads two
// files whose hashes the test knows and writes one, which the test then finds in the image. A
// card with its write-protect tab locked is mounted read-only and the write is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "linux_guest.hpp"

namespace vboard {
namespace {

constexpr Picos kLimit = 30 * kPicosPerSecond;
constexpr std::size_t kBigFile = 1024 * 1024;

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class LinuxSdCard : public testing::Test {
 protected:
  void SetUp() override {
    hello = "a file on the SD card\n";
    big = pattern_bytes(kBigFile, 40503u << 2);
    card = std::make_unique<Ext2Image>(
        "linux_sd_card", std::vector<std::pair<std::string, std::string>>{{"hello.txt", hello}, {"big.bin", big}});
    ASSERT_TRUE(card->made());
    image = card->path();
  }

  // The kernel's lines about the card that report a failure.
  static std::string failures(const std::string& log) {
    std::istringstream lines(log);
    std::string found;
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("[") && (line.find("sdi") != std::string::npos || line.find("mmc") != std::string::npos) &&
          (line.find("fail") != std::string::npos || line.find("error") != std::string::npos ||
           line.find("timeout") != std::string::npos))
        found += line + "\n";
    return found;
  }

  std::unique_ptr<Ext2Image> card;
  std::string image, hello, big;
};

TEST_F(LinuxSdCard, TheGuestReadsTheCardsFilesAndItsWriteReachesTheImage) {
  BoardConfig config = linux_config("-- disk:mmcblk0:hello.txt:big.bin");
  config.unmodelled_warn = true;
  config.sd_card = image;
  Board board(std::move(config));
  const std::string& log = board.console();
  const auto logged = [&log](const std::string& text) { return log.find(text) != std::string::npos; };

  ASSERT_TRUE(run_to(board, "disk: hello.txt bytes", kLimit));
  const Picos big_start = board.now();
  const auto wall_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_to(board, "disk: big.bin bytes", kLimit));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const Picos big_time = board.now() - big_start;
  ASSERT_TRUE(run_to(board, "disk: wrote", kLimit));
  char line[128];
  std::snprintf(line, sizeof line, "disk: hello.txt bytes %zu fnv1a %08x", hello.size(), fnv1a(hello));
  EXPECT_TRUE(logged(line)) << "expected \"" << line << "\" in:\n" << log.substr(log.find("disk:"));
  std::snprintf(line, sizeof line, "disk: big.bin bytes %zu fnv1a %08x us ", big.size(), fnv1a(big));
  const std::size_t big_line = log.find(line);
  ASSERT_NE(big_line, std::string::npos) << "expected \"" << line << "\" in:\n" << log.substr(log.find("disk:"));
  // Figures, not a timed test: the guest's time for the 1 MiB read, and the host's for the board.
  std::printf(
      "SD card: 1 MiB read in %s us of guest time; the board's run over it took %.2f s of wall time "
      "(%s of board time)\n",
      log.substr(big_line + std::strlen(line), log.find('\n', big_line) - big_line - std::strlen(line)).c_str(), wall,
      format_time(big_time).c_str());
  std::snprintf(line, sizeof line, "disk: copied %zu bytes us ", big.size());
  const std::size_t copy_line = log.find(line);
  ASSERT_NE(copy_line, std::string::npos) << "expected \"" << line << "\" in:\n" << log.substr(log.find("disk:"));
  std::printf(
      "SD card: 1 MiB copied (read from the page cache, written, synced) in %s us of guest time\n",
      log.substr(copy_line + std::strlen(line), log.find('\n', copy_line) - copy_line - std::strlen(line)).c_str());
  EXPECT_TRUE(logged("s3c-sdi s3c2440-sdi: mmc0 - using pio"));
  EXPECT_TRUE(logged("mmc0: new SD card at address 1234"));
  EXPECT_TRUE(logged("mmcblk0: mmc0:1234 VCARD 8.00 MiB \r\n")) << "a writable card of the image's size";
  EXPECT_EQ(failures(log), "");
  for (const std::string& mistake : board.diagnostics().mistakes())
    EXPECT_FALSE(mistake.starts_with("SDI") || mistake.starts_with("DMA")) << mistake;

  // The host finds the guest's file in the image (e2fsprogs' debugfs reads it).
  EXPECT_TRUE(run_command("debugfs -R 'cat /copy.bin' " + image + " 2>/dev/null") == big)
      << "the guest's copy of big.bin, written in multiple-block writes";
  EXPECT_EQ(run_command("debugfs -R 'cat /written.txt' " + image + " 2>/dev/null"),
            "written by the guest on mmcblk0\n");
}

TEST_F(LinuxSdCard, ALockedCardIsMountedReadOnlyAndTheWriteIsRefused) {
  const std::string before = file_bytes(image);
  BoardConfig config = linux_config("-- disk:mmcblk0:hello.txt");
  config.unmodelled_warn = true;
  config.sd_card = image;
  config.sd_card_read_only = true;
  Board board(std::move(config));
  const std::string& log = board.console();
  const auto logged = [&log](const std::string& text) { return log.find(text) != std::string::npos; };

  ASSERT_TRUE(run_to(board, "init: disk exit", kLimit));
  EXPECT_TRUE(logged("mmcblk0: mmc0:1234 VCARD 8.00 MiB (ro)")) << "the write-protect switch on GPH8";
  EXPECT_TRUE(logged("disk: mmcblk0 is read-only (mount error 30)")) << log.substr(log.find("disk:"));
  char line[128];
  std::snprintf(line, sizeof line, "disk: hello.txt bytes %zu fnv1a %08x", hello.size(), fnv1a(hello));
  EXPECT_TRUE(logged(line)) << "expected \"" << line << "\" in:\n" << log.substr(log.find("disk:"));
  EXPECT_TRUE(logged("disk: write refused: error 30")) << "EROFS: " << log.substr(log.find("disk:"));
  EXPECT_EQ(failures(log), "");
  EXPECT_TRUE(file_bytes(image) == before) << "the image is unchanged";
}

}  // namespace
}  // namespace vboard
