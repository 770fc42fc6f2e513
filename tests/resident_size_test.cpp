// The board's resident memory stays bounded however long a run lasts: a long idle run with its
// timeline streamed to a file peaks no higher than a short one, and both stay far below 256 MB.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

}  // namespace
}  // namespace vboard
