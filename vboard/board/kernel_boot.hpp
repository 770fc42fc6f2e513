// Starting a Linux kernel as a boot loader does (the board's --kernel): the watchdog off, the
// memory controller and the clocks set up as the firmware's reset sequence sets them, UART0 at
// 115200 8N1, the kernel
// (Image or zImage) at 0x30008000, the initrd at 0x33000000, an ATAG list at 0x30000100 (core,
// memory, command line, initrd), and the core entering the kernel in SVC mode with IRQ and FIQ
// masked, MMU and caches off, r0 = 0, r1 = the machine number, r2 = the ATAG list.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vboard {

struct KernelBoot {
  std::vector<std::uint8_t> kernel;  // Image or zImage
  std::string command_line;          // empty: no command-line tag
  std::vector<std::uint8_t> initrd;  // empty: no initrd tag
  std::uint32_t machine_id = 1999;   // the mini2440's machine number
};

constexpr std::uint32_t kKernelAddress = 0x30008000;
constexpr std::uint32_t kAtagsAddress = 0x30000100;
constexpr std::uint32_t kInitrdAddress = 0x33000000;
constexpr std::size_t kMaxCommandLine = 1023;  // the kernel keeps 1024 bytes with the terminator

// The ATAG list for SDRAM at `memory_base` of `memory_size` bytes, as 32-bit words.
std::vector<std::uint32_t> make_atags(std::uint32_t memory_base, std::uint32_t memory_size, const KernelBoot& boot);

// The one-line reason why `boot` cannot be placed in SDRAM of `memory_size` bytes, or empty.
std::string check_kernel_boot(const KernelBoot& boot, std::uint32_t memory_size);

}  // namespace vboard
