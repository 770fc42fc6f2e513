// The virtual board's speed figures: how fast the CPU layer runs a CPU-bound loop, and how long
// (wall time) the firmware takes to boot to "the end" in each boot case, beside the board time
// the boot takes. Prints figures; asserts nothing.
//
//   build/vboard/vboard-bench build/firmware/firmware.bin build/firmware/firmware.nand
#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/image.hpp"
#include "cpu/cpu.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// subs r0, r0, #1 ; bne .-4 ; b .   — run until board time ends.
void cpu_bound_loop() {
  using namespace vboard;
  constexpr std::uint64_t kCoreHz = 400'000'000;
  Scheduler scheduler;
  Diagnostics diagnostics(scheduler);
  Cpu cpu(scheduler, diagnostics);
  std::vector<std::uint8_t> ram(0x10000);
  cpu.map_ram(0, static_cast<std::uint32_t>(ram.size()), ram.data(), RamAccess::Full, "RAM");
  cpu.map_unassigned(static_cast<std::uint32_t>(ram.size()), 0x100000000ull - ram.size(), "");
  cpu.set_core_clock([](bool) { return kCoreHz; });
  const std::uint32_t program[] = {0xE2500001, 0x1AFFFFFD, 0xEAFFFFFE};
  std::memcpy(&ram[0x100], program, sizeof program);
  cpu.reset(0x100);
  cpu.set_reg(UC_ARM_REG_R0, 0xFFFFFFFF);
  const Picos board_time = 2 * kPicosPerSecond;
  const auto start = Clock::now();
  cpu.run(board_time);
  const double wall = seconds_since(start);
  std::printf("CPU-bound loop: %llu instructions in %.3f s wall time: %.0f MIPS\n",
              static_cast<unsigned long long>(cpu.instructions()), wall, cpu.instructions() / wall / 1e6);
}

void boot(const char* name, vboard::BootMode mode, const std::vector<std::uint8_t>& image,
          const std::vector<std::uint8_t>& nand) {
  using namespace vboard;
  BoardConfig config;
  config.boot = mode;
  config.image = image;
  if (mode == BootMode::Nand) config.nand_image = nand;
  const auto start = Clock::now();
  Board board(config);
  board.stop_on_console("the end");
  const BoardStop stop = board.run_until(10 * kPicosPerSecond);
  const double wall = seconds_since(start);
  std::printf("%-5s boot to \"the end\": %s board time, %.3f s wall time, %llu instructions%s\n", name,
              format_time(board.now()).c_str(), wall, static_cast<unsigned long long>(board.cpu().instructions()),
              stop == BoardStop::ConsoleText ? "" : "  (did not reach \"the end\")");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FIRMWARE.bin FIRMWARE.nand\n", argv[0]);
    return 2;
  }
  vboard::ImageFile bin, nand;
  std::string error;
  if (!vboard::read_image_file(argv[1], bin, error) || !vboard::read_image_file(argv[2], nand, error)) {
    std::fprintf(stderr, "vboard-bench: %s\n", error.c_str());
    return 1;
  }
  cpu_bound_loop();
  boot("NOR", vboard::BootMode::Nor, bin.bytes, nand.bytes);
  boot("SDRAM", vboard::BootMode::Sdram, bin.bytes, nand.bytes);
  boot("NAND", vboard::BootMode::Nand, bin.bytes, nand.bytes);
  return 0;
}
