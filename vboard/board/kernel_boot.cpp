/*
 * Builds the list of tagged words that tells an ARM Linux kernel its memory, command line and
 * initrd, and checks that these and the kernel fit their fixed places. The two functions share
 * only the KernelBoot passed in. make_atags refuses nothing itself, so check_kernel_boot has to be
 * asked first.
 */
#include "board/kernel_boot.hpp"

#include <cstring>

namespace vboard {

namespace {

enum AtagTag : std::uint32_t {
  ATAG_NONE = 0x00000000,
  ATAG_CORE = 0x54410001,
  ATAG_MEM = 0x54410002,
  ATAG_INITRD2 = 0x54420005,
  ATAG_CMDLINE = 0x54410009,
};
constexpr std::uint32_t kPageSize = 4096;

}  // namespace

std::vector<std::uint32_t> make_atags(std::uint32_t memory_base, std::uint32_t memory_size, const KernelBoot& boot) {
  std::vector<std::uint32_t> tags;
  const auto tag = [&tags](std::uint32_t id, std::initializer_list<std::uint32_t> body) {
    tags.push_back(static_cast<std::uint32_t>(2 + body.size()));  // size in words, header included
    tags.push_back(id);
    tags.insert(tags.end(), body);
  };
  tag(ATAG_CORE, {1 /* read-only root */, kPageSize, 0 /* root device */});
  tag(ATAG_MEM, {memory_size, memory_base});
  if (!boot.command_line.empty()) {
    // Room for the characters and a NUL, rounded up to whole words: 3 characters take (3 + 1 + 3)
    // / 4 = 1 word, 4 take 2.
    const std::size_t words = (boot.command_line.size() + 1 + 3) / 4;
    tags.push_back(static_cast<std::uint32_t>(2 + words));
    tags.push_back(ATAG_CMDLINE);
    const std::size_t at = tags.size();
    // The zeros supply the terminator and the padding, as the copy below leaves out the NUL.
    tags.resize(at + words, 0);
    std::memcpy(&tags[at], boot.command_line.data(), boot.command_line.size());
  }
  if (!boot.initrd.empty()) tag(ATAG_INITRD2, {kInitrdAddress, static_cast<std::uint32_t>(boot.initrd.size())});
  // The closing tag has size 0 rather than 2, so it cannot go through `tag`.
  tags.push_back(0);
  tags.push_back(ATAG_NONE);
  return tags;
}

std::string check_kernel_boot(const KernelBoot& boot, std::uint32_t memory_size) {
  // 0x30008000 gives 0x30000000; with 64 MB the SDRAM ends at 0x34000000, which leaves the initrd
  // 16 MB.
  const std::uint32_t base = kKernelAddress & 0xF0000000u;
  if (boot.kernel.empty()) return "the kernel is empty";
  if (boot.kernel.size() > kInitrdAddress - kKernelAddress)
    return "the kernel of " + std::to_string(boot.kernel.size()) + " bytes does not fit below the initrd at 0x33000000";
  if (boot.initrd.size() > base + memory_size - kInitrdAddress)
    return "the initrd of " + std::to_string(boot.initrd.size()) +
           " bytes does not fit between 0x33000000 and the end of SDRAM";
  if (boot.command_line.size() > kMaxCommandLine)
    return "the kernel command line is longer than " + std::to_string(kMaxCommandLine) + " characters";
  if (boot.command_line.find('\0') != std::string::npos) return "the kernel command line holds a NUL character";
  return "";
}

}  // namespace vboard
