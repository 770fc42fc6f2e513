// Runs the board's command-line tools (vboard, mknand) from a test: the exit status and
// everything the tool printed, and scratch files private to the running test.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vboard {

struct CommandResult {
  int exit_code = -1;  // -1: the tool did not exit normally
  std::string output;  // stdout and stderr together
};

inline std::string shell_quoted(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

inline CommandResult run_command(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) line += shell_quoted(word) + ' ';
  line += "2>&1 </dev/null";
  CommandResult result;
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start: " << line;
    return result;
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A path for a scratch file of the running test (tests run in parallel processes).
inline std::string scratch_path(const std::string& name) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string unique = std::string(test->test_suite_name()) + "." + test->name() + "." + name;
  for (char& c : unique)
    if (c == '/') c = '_';
  return ::testing::TempDir() + unique;
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write the scratch file " << path;
}

// A load image that echoes every byte one UART receives, at the reset clocks (NOR boot, from 0):
//        mov  r1, #0x50000000    @ UART0
//        orr  r1, r1, #OFFSET    @ 0x4000 for UART1, 0x8000 for UART2 (mov r1, r1 for UART0)
//        mov  r0, #3             @ ULCON: 8N1
//        str  r0, [r1, #0x00]
//        mov  r0, #5             @ UCON: receive and transmit by polling
//        str  r0, [r1, #0x04]
//   rx:  ldr  r2, [r1, #0x10]    @ UTRSTAT: wait for a received byte
//        tst  r2, #1
//        beq  rx
//        ldrb r3, [r1, #0x24]    @ URXH
//   tx:  ldr  r2, [r1, #0x10]    @ wait for the holding register
//        tst  r2, #2
//        beq  tx
//        strb r3, [r1, #0x20]    @ UTXH
//        b    rx
inline std::string echo_program(int uart = 0) {
  constexpr std::uint32_t kSelect[] = {0xE1A01001, 0xE3811901, 0xE3811902};
  const std::uint32_t words[] = {0xE3A01205, kSelect[uart], 0xE3A00003, 0xE5810000, 0xE3A00005, 0xE5810004,
                                 0xE5912010, 0xE3120001, 0x0AFFFFFC, 0xE5D13024, 0xE5912010, 0xE3120002,
                                 0x0AFFFFFC, 0xE5C13020, 0xEAFFFFF6};
  std::string image;
  for (const std::uint32_t word : words)
    for (unsigned shift = 0; shift < 32; shift += 8) image += static_cast<char>(word >> shift);  // little-endian
  return image;
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vboard
