// Linux's mini2440 kernel (mini2440_defconfig without its modules, with an early console, kernel
// times, a built-in command line and an initramfs, and fixes for Linux bugs only; see
// scripts/build-linux.sh), started with --kernel's boot-loader set-up and the default flags (an
// access to a block the board does not model is a board error): it must reach /init, with every
// driver finding its device (the Ethernet chip, the SD host, the LEDs, the USB host and device
// controllers) or, for one the board does not have, failing at once. The NAND
// flash holds mknand's image of the firmware with one bit flipped, and /init reads the first
// partition through MTD, where the driver checks every page against the hardware ECC in its spare
// area: the bit must be corrected and no page found uncorrectable.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/image.hpp"

namespace vboard {
namespace {

constexpr Picos kLimit = 4 * kPicosPerSecond;

// The boot logo, Tux in the top-left corner of the 240x320 panel: yellow feet and beak, white belly.
void expect_logo(const Picture& picture) {
  ASSERT_EQ(picture.width, 240u);
  ASSERT_EQ(picture.height, 320u);
  unsigned yellow = 0, white = 0;
  for (unsigned y = 0; y < 80; ++y) {
    for (unsigned x = 0; x < 80; ++x) {
      const std::uint32_t p = picture.at(x, y);
      const unsigned r = p >> 16 & 0xFF, g = p >> 8 & 0xFF, b = p & 0xFF;
      if (r > 0xC0 && g > 0x90 && b < 0x40) ++yellow;
      if (r > 0xE0 && g > 0xE0 && b > 0xE0) ++white;
    }
  }
  EXPECT_GT(yellow, 200u) << "no logo on the panel";
  EXPECT_GT(white, 500u) << "no logo on the panel";
}

constexpr std::size_t kFirstPartition = 256 * 1024;  // mtd0, "u-boot", in the board file's partitions
constexpr std::size_t kFlippedPage = 2, kFlippedByte = 100;
constexpr unsigned kFlippedBit = 3;

// What /init prints for the first partition: its size, the FNV-1a hash of its data bytes (pages
// past the flash image read erased) and the partition's ECC counts, in hex.
std::string mtd0_report(const std::vector<std::uint8_t>& flash, unsigned corrected) {
  std::uint32_t hash = 0x811C9DC5;
  for (std::size_t offset = 0; offset < kFirstPartition; ++offset) {
    const std::size_t page = offset / NandFlash::kPageData, column = offset % NandFlash::kPageData;
    const std::size_t at = page * NandFlash::kPageRaw + column;
    hash = (hash ^ (at < flash.size() ? flash[at] : 0xFF)) * 0x01000193;
  }
  char line[128];
  std::snprintf(line, sizeof line, "init: mtd0 bytes %08zx fnv1a %08x corrected %08x failed 00000000", kFirstPartition,
                hash, corrected);
  return line;
}

// One boot (about 25 s of wall time) for every check.
TEST(LinuxBoot, ReachesInitWithEveryDriverFindingItsDeviceOrFailingAtOnce) {
  ImageFile kernel, flash;
  std::string error;
  ASSERT_TRUE(read_image_file(LINUX_ZIMAGE, kernel, error)) << error;
  ASSERT_TRUE(read_image_file(FIRMWARE_NAND, flash, error)) << error;
  ASSERT_GT(flash.bytes.size(), (kFlippedPage + 1) * NandFlash::kPageRaw);
  BoardConfig config;
  config.kernel = KernelBoot{};
  // LED4 and the backlight (the panel's power on GPG4) on through the LED class: the LEDs bound.
  config.kernel->command_line = "-- led:led4:1:backlight:1";
  config.kernel->kernel = std::move(kernel.bytes);
  // The default flags: an access to a block the board does not model is a board error.
  config.unmodelled_warn = false;
  config.nand_image = flash.bytes;
  config.nand_image[kFlippedPage * NandFlash::kPageRaw + kFlippedByte] ^= 1u << kFlippedBit;
  Board board(std::move(config));
  board.stop_on_console("init: hello");
  const auto wall_start = std::chrono::steady_clock::now();
  const BoardStop stop = board.run_until(kLimit);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  // Figures, not a timed test: wall time depends on the host.
  std::printf("Linux to \"init: hello\": board time %s, wall %.1f s, %llu instructions\n",
              format_time(board.now()).c_str(), wall, static_cast<unsigned long long>(board.cpu().instructions()));
  const std::string& log = board.console();
  const auto logged = [&log](const std::string& text) { return log.find(text) != std::string::npos; };

  EXPECT_FALSE(board.diagnostics().stopped()) << board.diagnostics().error();
  ASSERT_EQ(stop, BoardStop::ConsoleText) << "the kernel log ends:\n"
                                          << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  board.stop_on_console("init: sleeping");
  ASSERT_EQ(board.run_until(kLimit), BoardStop::ConsoleText) << board.diagnostics().error() << "\n/init's output:\n"
                                                             << log.substr(log.find("init: hello"));
  EXPECT_TRUE(logged(mtd0_report(flash.bytes, 1)))
      << "/init should read the first partition as mknand wrote it, with the flipped bit corrected:\n"
      << log.substr(log.find("init: hello"));
  EXPECT_TRUE(logged("CPU: ARM920T [41129200] revision 0 (ARMv4T)"));
  EXPECT_TRUE(logged("Machine: MINI2440"));
  EXPECT_TRUE(logged("Run /init as init process"));
  for (const std::string& mistake : board.diagnostics().mistakes())
    EXPECT_EQ(mistake.find("busy"), std::string::npos) << "the NAND flash reported a cycle while busy: " << mistake;
  EXPECT_TRUE(logged("[    0.000000] Booting Linux on physical CPU 0x0")) << "kernel times on every line";
  for (const char* text : {"led: led4 1", "led: backlight 1", "init: led exit 0"})
    EXPECT_TRUE(logged(text)) << "/init's output lacks \"" << text << "\":\n" << log.substr(log.find("init: hello"));
  ASSERT_EQ(board.leds_lit().size(), 4u);
  EXPECT_TRUE(board.leds_lit()[3]) << "LED4 should be lit by Linux's LED class";
  // The board file's GPIO lookups match their chips and devices (tests/linux/patches), and no
  // module is built in for hardware the board does not have.
  for (const char* text : {"cannot find GPIO chip", "failed to get gpio", "error requesting GPIO", "zero gadget"})
    EXPECT_FALSE(logged(text)) << "the kernel log has \"" << text << "\"";
  // No driver misses a device the board has: the Ethernet chip, the SD host, the LEDs, the USB
  // host controller.
  for (const char* text :
       {"dm9000 dm9000: read wrong id", "dm9000: probe", "s3c-sdi s3c2440-sdi: probe failed", "not found (-19)",
        "s3c24xx_led", "deferring", "s3c2410-ohci s3c2410-ohci: init err", "startup error", "failed with error"})
    EXPECT_FALSE(logged(text)) << "the kernel log has \"" << text << "\"";
  EXPECT_TRUE(board.diagnostics().not_modelled().empty()) << board.diagnostics().not_modelled().front();
  for (const char* text : {"timed out", "timeout", "Timeout"})
    EXPECT_FALSE(logged(text)) << "a driver timed out: the log has \"" << text << "\"";
  for (const char* text :
       {"s3c-i2c s3c2440-i2c.0: i2c-0: S3C I2C adapter", "s3c24xx-nand s3c2440-nand: hardware ECC",
        "0x000000000000-0x000000040000 : \"u-boot\"", "at24 0-0050: 1024 byte 24c08 EEPROM, writable, 16 bytes/write",
        "nand: Samsung NAND 64MiB 3,3V 8-bit", "s3c2410-lcd s3c2410-lcd: fb0: s3c2410fb frame buffer device",
        "s3c2440-uart.0: ttySAC0 at MMIO 0x50000000", "MAC: 02:00:24:40:90:00 (chip)"})
    EXPECT_TRUE(logged(text)) << "the kernel log lacks \"" << text << "\"";
  expect_logo(board.panel_picture());
}

}  // namespace
}  // namespace vboard
