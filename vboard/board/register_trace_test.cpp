// The register trace's lines: names, the block filter and the folding of polling reads.
#include "board/register_trace.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vboard {
namespace {

// Registers of three blocks (UART0, TIMERS, INTERRUPT), so a case can change the register within a
// block or the block itself.
constexpr std::uint32_t kUtrstat0 = 0x50000010, kUtxh0 = 0x50000020, kTcnto3 = 0x51000038, kSrcpnd = 0x4A000000;
// Two instruction addresses, for runs that another instruction interrupts. The test passes no
// symbols, so the expected lines show the bare address.
constexpr std::uint32_t kPoll = 0x30000100, kHandler = 0x30000200;

// A 4-byte read at a time in microseconds: read(1, ...) appears as 0.001000 ms.
IoAccess read(Picos us, std::uint32_t pc, std::uint32_t address, std::uint32_t value) {
  return IoAccess{us * kPicosPerMicro, pc, address, 4, value, false};
}
// Writes are one byte wide, which the size column of the expected lines shows as 1.
IoAccess write(Picos us, std::uint32_t pc, std::uint32_t address, std::uint32_t value) {
  return IoAccess{us * kPicosPerMicro, pc, address, 1, value, true};
}

struct TraceCase {
  const char* name;
  std::vector<IoAccess> accesses;
  // Block names, turned into pointers by the test; an empty list traces every access.
  std::vector<const char*> blocks;
  bool fold = true;
  // Given without the newline, which the test appends.
  std::vector<std::string> lines;  // after the header
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

// The cases cover what extends a run, what ends it and what passes it by. In the first, the reads
// 2, 2, 6 fold to a count of 3 with the time of the third read, and "last" appears because 6
// differs from the first value.
const TraceCase kCases[] = {
    {"ARunOfReadsIsOneLineWithItsLastValue",
     {read(1, kPoll, kUtrstat0, 2), read(2, kPoll, kUtrstat0, 2), read(3, kPoll, kUtrstat0, 6)},
     {},
     true,
     {"0.001000 ms 0x30000100 R UART0.UTRSTAT 0x50000010 4 0x00000002 (x3 to 0.003000 ms, last 0x00000006)"}},
    {"AnUnchangedValueIsNotRepeated",
     {read(1, kPoll, kTcnto3, 9), read(2, kPoll, kTcnto3, 9)},
     {},
     true,
     {"0.001000 ms 0x30000100 R TIMERS.TCNTO3 0x51000038 4 0x00000009 (x2 to 0.002000 ms)"}},
    {"WritesAreNeverFolded",
     {write(1, kPoll, kUtxh0, 0x41), write(2, kPoll, kUtxh0, 0x41)},
     {},
     true,
     {"0.001000 ms 0x30000100 W UART0.UTXH 0x50000020 1 0x00000041",
      "0.002000 ms 0x30000100 W UART0.UTXH 0x50000020 1 0x00000041"}},
    {"AnotherAccessInBetweenEndsTheRun",
     {read(1, kPoll, kUtrstat0, 2), read(2, kHandler, kSrcpnd, 0x400), read(3, kPoll, kUtrstat0, 2)},
     {},
     true,
     {"0.001000 ms 0x30000100 R UART0.UTRSTAT 0x50000010 4 0x00000002",
      "0.002000 ms 0x30000200 R INTERRUPT.SRCPND 0x4A000000 4 0x00000400",
      "0.003000 ms 0x30000100 R UART0.UTRSTAT 0x50000010 4 0x00000002"}},
    {"AnotherRegisterEndsTheRun",
     {read(1, kPoll, kUtrstat0, 2), read(2, kPoll, kTcnto3, 2)},
     {},
     true,
     {"0.001000 ms 0x30000100 R UART0.UTRSTAT 0x50000010 4 0x00000002",
      "0.002000 ms 0x30000100 R TIMERS.TCNTO3 0x51000038 4 0x00000002"}},
    {"EveryReadWithoutFolding",
     {read(1, kPoll, kUtrstat0, 2), read(2, kPoll, kUtrstat0, 6)},
     {},
     false,
     {"0.001000 ms 0x30000100 R UART0.UTRSTAT 0x50000010 4 0x00000002",
      "0.002000 ms 0x30000100 R UART0.UTRSTAT 0x50000010 4 0x00000006"}},
    // What is filtered out neither shows nor ends a run.
    {"OnlyTheBlocksAskedFor",
     {read(1, kPoll, kUtrstat0, 2), read(2, kHandler, kSrcpnd, 0x400), read(3, kPoll, kUtrstat0, 6),
      write(4, kPoll, kUtxh0, 0x41)},
     {"UART0"},
     true,
     {"0.001000 ms 0x30000100 R UART0.UTRSTAT 0x50000010 4 0x00000002 (x2 to 0.003000 ms, last 0x00000006)",
      "0.004000 ms 0x30000100 W UART0.UTXH 0x50000020 1 0x00000041"}},
    {"AddressesWithoutARegister",
     {read(1, kPoll, 0x5000800C, 0), read(2, kPoll, 0x4F000000, 0)},
     {},
     true,
     {"0.001000 ms 0x30000100 R UART2+0xC 0x5000800C 4 0x00000000",
      "0.002000 ms 0x30000100 R - 0x4F000000 4 0x00000000"}},
};

// Needs no state of its own; it only carries the parameter.
class RegisterTraceLines : public ::testing::TestWithParam<TraceCase> {};

TEST_P(RegisterTraceLines, AsTheAccessesGive) {
  const TraceCase& c = GetParam();
  RegisterTraceOptions options;
  options.fold_polls = c.fold;
  // traced() compares block pointers, so the names are looked up in the board's own table.
  for (const char* block : c.blocks) options.blocks.push_back(register_window_named(block));
  std::vector<std::string> lines;
  {
    // The sink copies the text, because the view refers to a string local to
    // RegisterTrace::write() that is gone after the call.
    RegisterTrace trace(options, [&lines](std::string_view text) { lines.emplace_back(text); });
    for (const IoAccess& a : c.accesses) trace.access(a);
    // Writes the run still held. Without it the first case would yield only the header.
    trace.finish();
  }
  // An ASSERT, not an EXPECT, because front() and begin() + 1 below need at least one element.
  ASSERT_FALSE(lines.empty());
  // Only the start of the header is checked, so its wording can change without touching the cases.
  EXPECT_TRUE(lines.front().starts_with("# board time"));
  std::vector<std::string> expected;
  for (const std::string& line : c.lines) expected.push_back(line + "\n");
  // Comparing whole vectors also catches a missing, extra or misplaced line.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RegisterTraceLines, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboard
