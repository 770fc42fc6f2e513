// The board's resident memory stays bounded however long a run lasts: a long run with its
// timeline streamed to a file peaks no higher than a short one, and both stay far below 256 MB.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "command_line.hpp"

namespace vboard {
namespace {

// Peak resident size of a vboard run in kilobytes (-1 when it did not run to its end).
long peak_resident_kb(const std::vector<std::string>& args) {
  std::vector<std::string> words = {VBOARD_EXE};
  words.insert(words.end(), args.begin(), args.end());
  const pid_t pid = fork();
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr)
      _exit(127);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  return usage.ru_maxrss;
}

TEST(ResidentSize, DoesNotGrowWithTheLengthOfAnIdleRun) {
  const auto run = [](const char* seconds) {
    return peak_resident_kb({FIRMWARE_BIN, "--time-limit", seconds, "--quiet", "--timeline", scratch_path("timeline")});
  };
  const long short_run = run("300"), long_run = run("3000");  // board seconds of LED blinking
  ASSERT_GT(short_run, 0);
  ASSERT_GT(long_run, 0);
  EXPECT_LE(long_run, short_run + 8 * 1024)
      << "peak resident size grew from " << short_run << " kB to " << long_run << " kB";
  EXPECT_LE(long_run, 256 * 1024);
}

// A guest that lets the watchdog reset the chip every 0.34 ms (256 ticks of 12 MHz / 16 from
// reset): about 88,000 resets in 30 board seconds, each a timeline event and a fresh start.
TEST(ResidentSize, DoesNotGrowWithTheLengthOfAWatchdogResetStorm) {
  const std::vector<std::uint32_t> code = {
      0xe3a00453,  // mov r0,#0x53000000   WTCON
      0xe3a01c01,  // mov r1,#256
      0xe5801004,  // str r1,[r0,#4]       WTDAT
      0xe5801008,  // str r1,[r0,#8]       WTCNT
      0xe3a01021,  // mov r1,#0x21         enabled, reset on time-out
      0xe5801000,  // str r1,[r0]
      0xeafffffe,  // b .
  };
  std::vector<std::uint8_t> image;
  for (const std::uint32_t word : code)
    for (int byte = 0; byte < 4; ++byte) image.push_back(static_cast<std::uint8_t>(word >> (8 * byte)));
  const std::string image_path = scratch_path("storm.bin");
  write_file(image_path, image);
  const auto run = [&](const char* seconds) {
    return peak_resident_kb({image_path, "--time-limit", seconds, "--quiet", "--timeline", scratch_path("timeline")});
  };
  const long short_run = run("3"), long_run = run("30");
  ASSERT_GT(short_run, 0);
  ASSERT_GT(long_run, 0);
  EXPECT_LE(long_run, short_run + 8 * 1024)
      << "peak resident size grew from " << short_run << " kB to " << long_run << " kB";
  EXPECT_LE(long_run, 256 * 1024);
  std::ifstream timeline(scratch_path("timeline"));
  std::size_t resets = 0;
  for (std::string line; std::getline(timeline, line);) resets += line.find("watchdog reset") != std::string::npos;
  EXPECT_GT(resets, 80'000u) << "the watchdog did not reset the chip over and over";
}

}  // namespace
}  // namespace vboard
