// Runs the board's command-line tools (vboard, mknand) from a test: the exit status and
// everything the tool printed, and scratch files private to the running test.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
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

// Long enough for any run here; only reached when something hangs.
constexpr int kHangGuardMs = 30'000;

inline bool wait_readable(int fd) {
  pollfd look{fd, POLLIN, 0};
  return poll(&look, 1, kHangGuardMs) == 1;
}

// vboard started with stdin from `stdin_path`, stdout into a file (or, with an empty
// `stdout_path`, on a pipe) and stderr on a pipe, so that the test can read what the board
// prints (where each serial line is, the timeline) while it runs.
class VboardProcess {
 public:
  VboardProcess(const std::vector<std::string>& args, const std::string& stdin_path, const std::string& stdout_path) {
    int err_pipe[2], out_pipe[2] = {-1, -1};
    if (pipe(err_pipe) != 0 || (stdout_path.empty() && pipe(out_pipe) != 0)) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, stdin_path.c_str(), O_RDONLY, 0);
    if (stdout_path.empty()) {
      posix_spawn_file_actions_adddup2(&files, out_pipe[1], STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&files, out_pipe[0]);
    } else {
      posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_adddup2(&files, err_pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&files, err_pipe[0]);
    std::vector<char*> argv{const_cast<char*>(VBOARD_EXE)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, VBOARD_EXE, &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    close(err_pipe[1]);
    err_fd_ = err_pipe[0];
    if (out_pipe[1] >= 0) close(out_pipe[1]);
    out_fd_ = out_pipe[0];
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << VBOARD_EXE << ": " << std::strerror(spawned);
      pid_ = 0;
    }
  }
  // Sends `signal` to the running board.
  void signal(int signal) const { kill(pid_, signal); }
  ~VboardProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {err_fd_, out_fd_})
      if (fd >= 0) close(fd);
  }

  // The next line vboard writes on stderr, or on stdout when that is a pipe ("" at its end).
  std::string stderr_line() { return next_line(err_fd_, stderr_); }
  std::string stdout_line() { return next_line(out_fd_, stdout_); }
  // The line that names where serial line `n` is: "/dev/pts/3", "127.0.0.1:41234".
  std::string where(int n) {
    const std::regex named("vboard: serial" + std::to_string(n) + " on (tcp )?(\\S+)");
    for (std::string line; !(line = stderr_line()).empty();) {
      std::smatch match;
      if (std::regex_search(line, match, named)) return match[2];
    }
    ADD_FAILURE() << "vboard did not say where serial" << n << " is; stderr: " << stderr_;
    return "";
  }
  // Waits for vboard to exit; its exit code (-1 when it did not exit normally). Stdout is read
  // to its end first: what stderr gets is a few lines, which never fill its pipe.
  int exit_code() {
    while (out_fd_ >= 0 && !stdout_line().empty()) {
    }
    while (!stderr_line().empty()) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& stderr_text() const { return stderr_; }
  const std::string& stdout_text() const { return stdout_; }

 private:
  static std::string next_line(int fd, std::string& seen) {
    std::string line;
    char c;
    while (fd >= 0 && wait_readable(fd) && ::read(fd, &c, 1) == 1) {
      seen += c;
      if (c == '\n') break;
      line += c;
    }
    return line;
  }

  pid_t pid_ = 0;
  int err_fd_ = -1, out_fd_ = -1;
  std::string stderr_, stdout_;
};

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
  const std::uint32_t words[] = {0xE3A01205, kSelect[uart], 0xE3A00003, 0xE5810000, 0xE3A00005,
                                 0xE5810004, 0xE5912010,    0xE3120001, 0x0AFFFFFC, 0xE5D13024,
                                 0xE5912010, 0xE3120002,    0x0AFFFFFC, 0xE5C13020, 0xEAFFFFF6};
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
