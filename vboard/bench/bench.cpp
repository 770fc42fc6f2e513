// The virtual board's speed figures, each beside its goal, measured in one run:
//   - boot to "the end", wall time of the whole vboard process, per boot case (median of 5);
//   - idle after the banner (timer 0 blinking the LEDs): board time over wall time;
//   - firmware code on the board against the bare engine in this process (plain RAM, no hooks,
//     the same SDRAM contents): CPU-bound (__aeabi_uidiv) and store-heavy (Lcd_ClearScr);
//   - the whole test suite on two cores: taskset -c 0,1 ctest --test-dir BUILD -j2.
// Prints figures; asserts nothing. Run from the build tree:
//
//   build/vboard/vboard-bench build/firmware/firmware.elf build/firmware/firmware.nand [--no-suite]
#include <sys/wait.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/image.hpp"
#include "cpu/cpu.hpp"

namespace {

using namespace vboard;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void print_figure(const char* what, const std::string& figure, const char* goal) {
  std::printf("%-58s %14s   goal %s\n", what, figure.c_str(), goal);
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Wall time of a child process with its output discarded; negative when it could not run.
double run_process(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr)
      _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double wall = seconds_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? wall : -1;
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

void boot_walls(const std::string& vboard, const std::string& elf, const std::string& nand) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"boot to \"the end\", NOR, whole process (median of 5)", {vboard, "--boot", "nor", elf}},
      {"boot to \"the end\", SDRAM, whole process (median of 5)", {vboard, "--boot", "sdram", elf}},
      {"boot to \"the end\", NAND, whole process (median of 5)", {vboard, "--boot", "nand", nand}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.args;
    for (const char* a : {"--until", "the end", "--quiet"}) argv.push_back(a);
    std::vector<double> walls;
    for (int i = 0; i < 5; ++i) walls.push_back(run_process(argv));
    std::sort(walls.begin(), walls.end());
    print_figure(c.what, walls.front() < 0 ? "failed" : format("%.3f s", walls[2]), "<= 0.050 s (chip: 0.141 s)");
  }
}

BoardConfig config_of(const std::vector<std::uint8_t>& image) {
  BoardConfig config;
  config.image = image;
  return config;
}

void idle(const std::vector<std::uint8_t>& image) {
  Board board(config_of(image));
  board.stop_on_console("the end");
  board.run_until(kPicosPerSecond);
  board.stop_on_console("");
  const Picos from = board.now();
  const auto start = Clock::now();
  board.run_until(from + 60 * kPicosPerSecond);
  const double wall = seconds_since(start);
  print_figure("idle after the banner, board time / wall time (60 s)",
               format("%.0f x", static_cast<double>(board.now() - from) / kPicosPerSecond / wall), ">= 10000 x");
}

// Calls `routine` `count` times with four argument words, from a loop placed in unused SDRAM:
//   push {r4-r10,lr}; mov r4,r0; mov r10,r1; ldm r10,{r5-r9}
//   loop: mov r0,r6; mov r1,r7; mov r2,r8; mov r3,r9; mov lr,pc; bx r5; subs r4,r4,#1; bne loop
//   pop {r4-r10,pc}
constexpr std::uint32_t kDriver = 0x33F00000, kDriverTable = 0x33F00100, kMarker = 0x33FFFFA0;
constexpr std::uint32_t kDriverCode[] = {0xe92d47f0, 0xe1a04000, 0xe1a0a001, 0xe89a03e0, 0xe1a00006,
                                         0xe1a01007, 0xe1a02008, 0xe1a03009, 0xe1a0e00f, 0xe12fff15,
                                         0xe2544001, 0x1afffff7, 0xe8bd87f0};

struct Workload {
  const char* what;
  const char* routine;
  std::uint32_t args[4];
  std::uint32_t count;
  const char* goal;
};

// The same calls on the engine alone: SDRAM as the board left it, MMU off (the firmware maps
// SDRAM onto itself), no hooks.
double bare_engine_wall(const std::vector<std::uint8_t>& sdram, std::uint32_t sp, std::uint32_t count) {
  std::vector<std::uint8_t> ram = sdram;
  uc_engine* uc = nullptr;
  uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc);
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_926);
  uc_mem_map_ptr(uc, Board::kSdramBase, Board::kSdramSize, UC_PROT_ALL, ram.data());
  const std::uint32_t regs[] = {count, kDriverTable, sp, kMarker, kModeSvc | kCpsrIrqDisable | kCpsrFiqDisable};
  const int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_CPSR};
  for (std::size_t i = 0; i < std::size(ids); ++i) uc_reg_write(uc, ids[i], &regs[i]);
  const auto start = Clock::now();
  const uc_err err = uc_emu_start(uc, kDriver, kMarker, 0, 0);
  const double wall = seconds_since(start);
  uc_close(uc);
  return err == UC_ERR_OK ? wall : -1;
}

void board_against_engine(const std::vector<std::uint8_t>& image, const std::string& elf_path) {
  ElfSymbols symbols;
  std::string error;
  if (!symbols.load(elf_path, error)) {
    std::printf("board/engine ratios: %s\n", error.c_str());
    return;
  }
  const Workload workloads[] = {
      // 1e9 / 7 by the firmware's division routine: ALU work and branches, no memory.
      {"CPU-bound firmware code (__aeabi_uidiv), board / bare engine",
       "__aeabi_uidiv",
       {1'000'000'000, 7, 0, 0},
       2'000'000,
       "<= 1.25 x"},
      {"store-heavy firmware code (Lcd_ClearScr), board / bare engine",
       "Lcd_ClearScr",
       {0x1234, 0, 0, 0},
       40,
       "<= 1.10 x"},
  };
  for (const Workload& w : workloads) {
    Board board(config_of(image));
    board.stop_on_console("the end");
    board.run_until(kPicosPerSecond);
    const auto routine = symbols.find(w.routine);
    if (!routine) {
      print_figure(w.what, "no symbol", w.goal);
      continue;
    }
    const std::uint32_t table[] = {*routine, w.args[0], w.args[1], w.args[2], w.args[3]};
    board.write_memory(kDriver, kDriverCode, sizeof kDriverCode);
    board.write_memory(kDriverTable, table, sizeof table);
    Cpu& cpu = board.cpu();
    cpu.set_reg(UC_ARM_REG_CPSR, cpu.cpsr() | kCpsrIrqDisable | kCpsrFiqDisable);  // no timer interrupts
    const std::uint32_t sp = cpu.reg(UC_ARM_REG_SP);
    std::vector<std::uint8_t> sdram(Board::kSdramSize);
    board.read_memory(Board::kSdramBase, sdram.data(), sdram.size());

    const std::uint64_t before = cpu.instructions();
    const auto start = Clock::now();
    const Cpu::CallResult result =
        cpu.call(kDriver, {w.count, kDriverTable}, kMarker, board.now() + 100 * kPicosPerSecond);
    const double board_wall = seconds_since(start);
    const double bare_wall = bare_engine_wall(sdram, sp, w.count);
    if (!result.returned || bare_wall <= 0) {
      print_figure(w.what, "failed", w.goal);
      continue;
    }
    const double instructions = static_cast<double>(cpu.instructions() - before);
    char figure[64];
    std::snprintf(figure, sizeof figure, "%.2f x", board_wall / bare_wall);
    print_figure(w.what, figure, w.goal);
    std::printf("    %.0f instructions: board %.1f MIPS, bare engine %.1f MIPS\n", instructions,
                instructions / board_wall / 1e6, instructions / bare_wall / 1e6);
  }
}

void suite(const std::string& build_dir) {
  const double wall = run_process({"taskset", "-c", "0,1", "ctest", "--test-dir", build_dir, "-j2"});
  print_figure("whole suite on 2 cores (taskset -c 0,1 ctest -j2)", wall < 0 ? "failed" : format("%.1f s", wall),
               "<= 30 s");
}

}  // namespace

int main(int argc, char** argv) {
  const bool run_suite = !(argc == 4 && std::strcmp(argv[3], "--no-suite") == 0);
  if (argc != 3 && !(argc == 4 && !run_suite)) {
    std::fprintf(stderr, "usage: %s FIRMWARE.elf FIRMWARE.nand [--no-suite]\n", argv[0]);
    return 64;
  }
  ImageFile elf;
  std::string error;
  if (!read_image_file(argv[1], elf, error)) {
    std::fprintf(stderr, "vboard-bench: %s\n", error.c_str());
    return 64;
  }
  const std::string bench_dir = directory_of(argv[0]);
  boot_walls(bench_dir + "/vboard", argv[1], argv[2]);
  idle(elf.bytes);
  board_against_engine(elf.bytes, argv[1]);
  if (run_suite) suite(directory_of(bench_dir));
  return 0;
}
