// The exception trace (--trace-exceptions) of a boot: the firmware's timer interrupts, each entry
// with its return, at the board times where the timeline shows the LEDs the handler drives; and
// a Linux boot's interrupts named by the kernel's symbols (--symbols vmlinux), to /init's system
// calls.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "command_line.hpp"

namespace vboard {
namespace {

struct ExceptionLine {
  double time_ms;
  std::string vector;  // "IRQ", ... or "return"
  std::string mode, pc, symbol, cause;
};

std::vector<ExceptionLine> read_exceptions(const std::string& path) {
  static const std::regex kLine(
      R"(^(\d+\.\d{6}) ms  (RESET|UND|SWI|PABT|DABT|IRQ|FIQ|return) +(entry  )?(usr|fiq|irq|svc|abt|und|sys)  )"
      R"((from|to  ) (0x[0-9A-F]{8})(?: <([^>]+)>)?(.*)$)");
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  EXPECT_TRUE(line.starts_with("# board time")) << path << " starts with: " << line;
  std::vector<ExceptionLine> lines;
  while (std::getline(file, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      ADD_FAILURE() << "not an exception trace line: " << line;
      continue;
    }
    lines.push_back({std::stod(m[1]), m[2], m[4], m[6], m[7], m[8]});
  }
  return lines;
}

TEST(ExceptionTrace, TheTimerInterruptsOfABootAtTheTimelinesTimes) {
  const std::string trace = scratch_path("exceptions"), timeline = scratch_path("timeline");
  const CommandResult run = run_command({VBOARD_EXE, "--quiet", "--time-limit", "0.6", "--trace-exceptions", trace,
                                         "--timeline", timeline, FIRMWARE_ELF});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::vector<ExceptionLine> lines = read_exceptions(trace);
  ASSERT_GE(lines.size(), 10u);
  // Each timer 0 interrupt, from Main's loop, comes back to where it came from.
  for (std::size_t n = 0; n + 1 < lines.size(); n += 2) {
    SCOPED_TRACE("line " + std::to_string(n + 2));
    EXPECT_EQ(lines[n].vector, "IRQ");
    EXPECT_EQ(lines[n].mode, "irq");
    EXPECT_EQ(lines[n].cause, "  INTOFFSET 10 SUBSRCPND 0x00000092") << "timer 0";
    EXPECT_EQ(lines[n + 1].vector, "return");
    EXPECT_EQ(lines[n + 1].mode, "svc");
    EXPECT_EQ(lines[n + 1].pc, lines[n].pc) << "back at the interrupted instruction";
    EXPECT_EQ(lines[n + 1].symbol, lines[n].symbol);
    EXPECT_FALSE(lines[n].symbol.empty());
  }
  // Every LED change from the first interrupt on is the handler's: inside an entry and its return.
  std::ifstream events(timeline);
  unsigned changes = 0;
  for (std::string event; std::getline(events, event);) {
    if (event.find("LEDs lit") == std::string::npos) continue;
    const double t = std::stod(event);
    if (t < lines[0].time_ms) continue;
    ++changes;
    bool inside = false;
    for (std::size_t n = 0; n + 1 < lines.size(); n += 2) inside |= lines[n].time_ms <= t && t <= lines[n + 1].time_ms;
    EXPECT_TRUE(inside) << event;
  }
  EXPECT_GE(changes, 5u) << "the LEDs blink from the timer interrupt";
}

TEST(ExceptionTrace, ALinuxBootsInterruptsNamedByTheKernelsSymbols) {
  const std::string trace = scratch_path("linux-exceptions");
  const CommandResult run = run_command({VBOARD_EXE, "--quiet", "--kernel", LINUX_ZIMAGE, "--unmodelled", "warn",
                                         "--time-limit", "3", "--symbols", LINUX_VMLINUX, "--trace-exceptions", trace});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::vector<ExceptionLine> lines = read_exceptions(trace);
  unsigned irqs = 0, named = 0, system_calls = 0;
  for (const ExceptionLine& line : lines) {
    system_calls += line.vector == "SWI" && line.mode == "svc";
    if (line.vector != "IRQ") continue;
    ++irqs;
    if (!line.symbol.empty()) ++named;
    EXPECT_EQ(line.mode, "irq");
  }
  EXPECT_GE(irqs, 10u) << "the kernel's timer ticks";
  EXPECT_GE(named, irqs / 2) << "interrupted in the kernel's functions (or in /init, which has no symbols here)";
  EXPECT_GT(system_calls, 0u) << "/init's system calls";
  EXPECT_EQ(run_command({VBOARD_EXE, "--kernel", LINUX_ZIMAGE, "--symbols", FIRMWARE_BIN}).exit_code, 64)
      << "--symbols takes an ELF file";
}

}  // namespace
}  // namespace vboard
