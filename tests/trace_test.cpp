// The register trace of the firmware's boot as vboard writes it: registers and instructions by
// name, the block filter, and polling reads folded into lines that stand for exactly the reads
// of the unfolded trace (those the board skipped in closed form included).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "command_line.hpp"

namespace vboard {
namespace {

struct TraceLine {
  std::string time, pc, symbol, rw, reg, address, size, value;
  std::uint64_t count = 1;
  std::string last_time, last_value;  // of a folded run
};

// The lines of a trace file after its header; a test failure for a line of any other form.
std::vector<TraceLine> read_trace(const std::string& path) {
  static const std::regex kLine(
      R"(^(\d+\.\d{6} ms) (0x[0-9A-F]{8})(?: <([^>]+)>)? ([RW]) (\S+) (0x[0-9A-F]{8}) ([124]) (0x[0-9A-F]{8}))"
      R"((?: \(x(\d+) to (\d+\.\d{6} ms)(?:, last (0x[0-9A-F]{8}))?\))?$)");
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  EXPECT_TRUE(line.starts_with("# board time")) << path << " starts with: " << line;
  std::vector<TraceLine> lines;
  while (std::getline(file, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      ADD_FAILURE() << "not a trace line: " << line;
      continue;
    }
    TraceLine t{m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]};
    if (m[9].matched) {
      t.count = std::stoull(m[9]);
      t.last_time = m[10];
      t.last_value = m[11].matched ? std::string(m[11]) : t.value;
    }
    lines.push_back(t);
  }
  return lines;
}

const TraceLine* find_line(const std::vector<TraceLine>& lines, const std::function<bool(const TraceLine&)>& wanted) {
  for (const TraceLine& line : lines)
    if (wanted(line)) return &line;
  return nullptr;
}

std::vector<TraceLine> trace_of(const std::vector<std::string>& options, const std::string& name) {
  const std::string path = scratch_path(name);
  std::vector<std::string> command{VBOARD_EXE, "--quiet", "--trace", path};
  command.insert(command.end(), options.begin(), options.end());
  const CommandResult result = run_command(command);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  std::vector<TraceLine> lines = read_trace(path);
  std::remove(path.c_str());  // the unfolded trace is large
  return lines;
}

struct BootTraceCase {
  const char* name;
  std::vector<std::string> options;
  std::function<void(const std::vector<TraceLine>&)> check;
};

void PrintTo(const BootTraceCase& c, std::ostream* os) { *os << c.name; }

const BootTraceCase kBootTraces[] = {
    // The whole boot in a few hundred lines; before folding it was 17 million reads.
    {"BootByNameAndFolded",
     {FIRMWARE_ELF, "--until", "the end"},
     [](const std::vector<TraceLine>& lines) {
       EXPECT_LT(lines.size(), 2000u);
       ASSERT_FALSE(lines.empty());
       // The first instruction runs from NOR flash at 0: named by the image's link address.
       const TraceLine& first = lines.front();
       EXPECT_TRUE(first.rw == "W" && first.reg == "WATCHDOG.WTCON" && first.pc < "0x00001000" &&
                   first.symbol.starts_with("Reset_Start+0x"))
           << first.time << " " << first.pc << " <" << first.symbol << "> " << first.reg;
       // Each half millisecond of Delay is one run of TCNTO3 reads falling by half its count.
       const TraceLine* delay = find_line(lines, [](const TraceLine& l) {
         return l.symbol.starts_with("Delay+0x") && l.reg == "TIMERS.TCNTO3" && l.count > 10000;
       });
       ASSERT_NE(delay, nullptr) << "no folded TCNTO3 poll by Delay";
       EXPECT_LT(std::stoul(delay->last_value, nullptr, 16), std::stoul(delay->value, nullptr, 16));
       EXPECT_NE(find_line(lines, [](const TraceLine& l) { return l.reg == "UART0.UTXH" && !l.symbol.empty(); }),
                 nullptr)
           << "no named UTXH write";
       // C++ names without their parameters, template arguments or return type.
       static const std::regex kPlainName(R"(^[A-Za-z_][A-Za-z0-9_:.]*(\+0x[0-9A-F]+)?$)");
       for (const TraceLine& l : lines)
         EXPECT_TRUE(l.symbol.empty() || std::regex_match(l.symbol, kPlainName)) << l.pc << " <" << l.symbol << ">";
     }},
    {"OnlyTheBlocksAskedFor",
     {FIRMWARE_ELF, "--until", "the end", "--trace-blocks", "uart0,Timers"},
     [](const std::vector<TraceLine>& lines) {
       bool uart = false, timers = false;
       for (const TraceLine& l : lines) {
         uart = uart || l.reg.starts_with("UART0.");
         timers = timers || l.reg.starts_with("TIMERS.");
         EXPECT_TRUE(l.reg.starts_with("UART0.") || l.reg.starts_with("TIMERS.")) << l.reg;
       }
       EXPECT_TRUE(uart && timers);
     }},
    {"ALoadImageHasNoSymbols",
     {FIRMWARE_BIN, "--time-limit", "0.012"},
     [](const std::vector<TraceLine>& lines) {
       ASSERT_FALSE(lines.empty());
       for (const TraceLine& l : lines) EXPECT_EQ(l.symbol, "") << l.time << " " << l.pc;
       EXPECT_EQ(lines.front().reg, "WATCHDOG.WTCON");
     }},
};

class BootTrace : public ::testing::TestWithParam<BootTraceCase> {};

TEST_P(BootTrace, Lines) { GetParam().check(trace_of(GetParam().options, "trace")); }

INSTANTIATE_TEST_SUITE_P(Cases, BootTrace, ::testing::ValuesIn(kBootTraces),
                         [](const auto& info) { return std::string(info.param.name); });

// Through 13 ms, two and a half milliseconds of them in Delay's polling of TCNTO3 (which the
// board skips in closed form): each folded line is its count of reads in the unfolded trace, by
// the same instruction of the same register, from its first read's time and value to its last's.
TEST(FoldedTrace, StandsForTheUnfoldedReads) {
  const std::vector<std::string> boot{FIRMWARE_ELF, "--time-limit", "0.013"};
  const std::vector<TraceLine> folded = trace_of(boot, "folded");
  std::vector<std::string> every_read = boot;
  every_read.insert(every_read.end(), {"--trace-polls", "all"});
  const std::vector<TraceLine> all = trace_of(every_read, "all");
  std::size_t at = 0;
  std::uint64_t longest = 0;
  for (const TraceLine& run : folded) {
    ASSERT_LE(at + run.count, all.size()) << "the folded trace has more reads, at " << run.time;
    const TraceLine& first = all[at];
    const TraceLine& last = all[at + run.count - 1];
    bool same_access = true;
    for (std::size_t n = at; n < at + run.count; ++n)
      same_access = same_access && all[n].pc == run.pc && all[n].reg == run.reg && all[n].rw == run.rw &&
                    all[n].size == run.size && (run.count == 1 || all[n].rw == "R");
    ASSERT_TRUE(same_access && first.time == run.time && first.value == run.value &&
                last.time == (run.count > 1 ? run.last_time : run.time) &&
                last.value == (run.count > 1 ? run.last_value : run.value))
        << "the folded line at " << run.time << " (x" << run.count << ") is not the reads from " << first.time << " to "
        << last.time;
    at += run.count;
    longest = std::max(longest, run.count);
  }
  EXPECT_EQ(at, all.size()) << "the unfolded trace has reads the folded one does not";
  EXPECT_GT(longest, 10000u) << "no polling run was folded";
}

}  // namespace
}  // namespace vboard
