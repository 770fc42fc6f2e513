// Starting a kernel as a boot loader does: the ATAG list, and the state the kernel finds.
#include "board/kernel_boot.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "board/board.hpp"

namespace vboard {
namespace {

constexpr std::uint32_t kCore = 0x54410001, kMem = 0x54410002, kCmdline = 0x54410009, kInitrd2 = 0x54420005;

TEST(KernelBoot, AtagsListCoreMemoryCommandLineInitrdAndEnd) {
  KernelBoot boot;
  boot.command_line = "console=ttySAC0";  // 15 characters and the terminator: 4 words
  boot.initrd.assign(5000, 0);
  const std::vector<std::uint32_t> tags = make_atags(0x30000000, 0x04000000, boot);
  // A tag opens with its length in words, header included: 5 for core (flags 1, page size 4096,
  // root device 0), 4 for memory (size, then base), 6 for the command line, which is 2 header
  // words and 4 of text.
  const std::vector<std::uint32_t> expected_head = {5, kCore, 1, 4096, 0, 4, kMem, 0x04000000, 0x30000000, 6, kCmdline};
  // The head ends with the command line's header, so 4 text words, 4 initrd words and the 2 of the
  // end tag follow: 21 in all.
  ASSERT_EQ(tags.size(), expected_head.size() + 4 + 4 + 2);
  EXPECT_EQ(std::vector<std::uint32_t>(tags.begin(), tags.begin() + 11), expected_head);
  char text[16];
  std::memcpy(text, &tags[11], sizeof text);
  EXPECT_STREQ(text, "console=ttySAC0");
  EXPECT_EQ(std::vector<std::uint32_t>(tags.begin() + 15, tags.end()),
            (std::vector<std::uint32_t>{4, kInitrd2, kInitrdAddress, 5000, 0, 0}));
}

TEST(KernelBoot, WithoutCommandLineOrInitrdOnlyCoreAndMemory) {
  const std::vector<std::uint32_t> tags = make_atags(0x30000000, 0x04000000, KernelBoot{});
  EXPECT_EQ(tags, (std::vector<std::uint32_t>{5, kCore, 1, 4096, 0, 4, kMem, 0x04000000, 0x30000000, 0, 0}));
}

// The "kernel" stores what it finds: r0-r2, CPSR, the control register, then idles.
TEST(KernelBoot, KernelStartsWithTheRegistersAndClocksOfABootLoader) {
  // The load is relative to a pc two instructions ahead: 8 + 24 = 32 bytes, the ninth word, which
  // holds the store address. That address lies between the tag list and the kernel, so the stores
  // overwrite neither.
  const std::uint32_t program[] = {
      0xe59f4018,  // ldr r4,=0x30001000
      0xe8840007,  // stm r4,{r0-r2}
      0xe10f3000,  // mrs r3,cpsr
      0xe584300c,  // str r3,[r4,#12]
      0xee113f10,  // mrc p15,0,r3,c1,c0,0
      0xe5843010,  // str r3,[r4,#16]
      0xeafffffe,  // b .
      0xe1a00000,  // nop
      0x30001000,
  };
  KernelBoot boot;
  boot.kernel.resize(sizeof program);
  std::memcpy(boot.kernel.data(), program, sizeof program);
  boot.machine_id = 1999;
  boot.command_line = "root=/dev/ram";
  BoardConfig config;
  config.kernel = boot;
  Board board(config);
  // Counted from the board's present time, and far longer than the six instructions before the
  // idle loop need.
  board.run_until(board.now() + kPicosPerMilli);
  ASSERT_FALSE(board.diagnostics().stopped()) << board.diagnostics().error();
  std::uint32_t seen[5] = {};
  ASSERT_TRUE(board.read_memory(0x30001000, seen, sizeof seen));
  EXPECT_EQ(seen[0], 0u) << "r0";
  EXPECT_EQ(seen[1], 1999u) << "r1: machine number";
  EXPECT_EQ(seen[2], kAtagsAddress) << "r2: ATAG list";
  // 0xD3 is I (0x80) and F (0x40) set, T (0x20) clear and mode 0x13.
  EXPECT_EQ(seen[3] & 0xFFu, 0xD3u) << "SVC mode, IRQ and FIQ masked, ARM state";
  // Bits 0, 2 and 12 are the enables of the MMU, the data cache and the instruction cache.
  EXPECT_EQ(seen[4] & 0x1005u, 0u) << "MMU, data cache and instruction cache off";
  EXPECT_EQ(seen[4] >> 30, 3u) << "asynchronous bus mode: the core on FCLK";
  // The branch to itself is the seventh word, 6 * 4 = 24 bytes in.
  EXPECT_EQ(board.cpu().pc(), kKernelAddress + 24);
  std::uint32_t tag[2] = {};
  ASSERT_TRUE(board.read_memory(kAtagsAddress, tag, sizeof tag));
  EXPECT_EQ(tag[1], kCore);
  // The 1 ms ran at 400 MHz after the PLL lock.
  EXPECT_EQ(*board.read_register(0x4C000004), 0x0005C011u) << "MPLLCON";
  // HCLK is FCLK / 4 and PCLK half of that: 400, 100 and 50 MHz.
  EXPECT_EQ(*board.read_register(0x4C000014), 0x5u) << "CLKDIVN";
  // 50000000 / (16 * 115200) - 1 = 26.1, kept as 26.
  EXPECT_EQ(*board.read_register(0x50000028), 26u) << "UBRDIV0: 115200 baud from PCLK 50 MHz";
}

TEST(KernelBoot, RefusesWhatDoesNotFit) {
  KernelBoot boot;
  EXPECT_EQ(check_kernel_boot(boot, 0x04000000), "the kernel is empty");
  boot.kernel.assign(16, 0);
  // The initrd starts 48 MB into 64 MB of SDRAM, which leaves 0x01000000 bytes; this is one byte
  // more.
  boot.initrd.assign(0x01000001, 0);
  EXPECT_NE(check_kernel_boot(boot, 0x04000000).find("initrd of 16777217 bytes"), std::string::npos);
  boot.initrd.clear();
  boot.command_line = std::string(kMaxCommandLine + 1, 'x');
  EXPECT_NE(check_kernel_boot(boot, 0x04000000).find("command line"), std::string::npos);
  boot.command_line = "ok";
  EXPECT_EQ(check_kernel_boot(boot, 0x04000000), "");
}

}  // namespace
}  // namespace vboard
