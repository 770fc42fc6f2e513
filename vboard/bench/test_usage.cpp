// Runs one test's command, the launcher in front of every test of the suite. With
// VBOARD_TEST_USAGE naming a file it waits for the command and appends one JSON line to that file:
// the command, its wall time, its processor time and the peak resident size of the largest process
// it ran (wait4's rusage covers the descendants the command waited for: a board or browser a test
// starts counts).
// Without it, it only replaces itself by the command. The exit status is the command's; a command
// killed by a signal kills the launcher by the same signal.
//   test-usage COMMAND [ARGUMENT...]
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
volatile pid_t command = 0;
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMMAND [ARGUMENT...]\n", argv[0]);
    return 64;
  }
  const char* log = std::getenv("VBOARD_TEST_USAGE");
  if (log == nullptr || *log == '\0') {
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "test-usage: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
  }
  const pid_t launcher = getpid();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "test-usage: cannot start %s: %s\n", argv[1], std::strerror(errno));
    return 127;
  }
  if (pid == 0) {
    // A launcher killed by a test timeout takes its command with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != launcher) _exit(127);
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "test-usage: cannot run %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  // A stop request from the test driver reaches the command, whose end is then waited for.
  command = pid;
  struct sigaction forward {};
  forward.sa_handler = [](int signal) {
    if (command > 0) kill(command, signal);
  };
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &forward, nullptr);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  nlohmann::json line{{"command", std::vector<std::string>(argv + 1, argv + argc)},
                      {"wall_s", wall},
                      {"cpu_s", seconds(usage.ru_utime) + seconds(usage.ru_stime)},
                      {"peak_kb", usage.ru_maxrss}};
  const std::string text = line.dump() + "\n";
  // One write to a file opened for appending: the lines of tests that end together do not mix.
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    std::fprintf(stderr, "test-usage: cannot append to %s: %s\n", log, std::strerror(errno));
  if (fd >= 0) close(fd);

  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
