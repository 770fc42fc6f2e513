#include "cli/run.hpp"

#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "cli/exit_codes.hpp"
#include "gdb/server.hpp"
#include "gdb/session.hpp"

namespace vboard {
namespace {

volatile std::sig_atomic_t g_ending_signal = 0;

void note_signal(int signal) { g_ending_signal = signal; }

// Board time between looks at the host: typed input, signals, the wall clock. Board time does
// not depend on it (the slices end at fixed board times).
constexpr Picos kSlice = 10 * kPicosPerMilli;

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

}  // namespace

void catch_ending_signals() {
  struct sigaction action {};
  action.sa_handler = note_signal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGPIPE}) sigaction(signal, &action, nullptr);
}

RunEnd run_board(Board& board, Console& console, const RunOptions& options) {
  const std::string not_seen = options.until.empty() ? "" : " before the console showed '" + options.until + "'";
  const Picos limit = static_cast<Picos>(std::llround(options.time_limit_s * 1e12));
  const auto wall_start = std::chrono::steady_clock::now();
  const auto wall_limit = std::chrono::duration<double>(options.wall_limit_s);
  std::unique_ptr<gdb::Server> server;
  std::unique_ptr<gdb::Session> session;
  if (options.gdb_port) {
    try {
      server = std::make_unique<gdb::Server>(*options.gdb_port);
    } catch (const std::runtime_error& e) {
      return RunEnd{kExitUsage, e.what()};
    }
    std::fprintf(stderr, "vboard: GDB server on 127.0.0.1:%u\n", server->port());
    session = std::make_unique<gdb::Session>(board, *server, options.gdb_wait, limit);
  }
  BoardStop stop = BoardStop::TimeLimit;
  while (board.now() < limit) {
    const std::size_t pending = board.console_input_pending();
    if (console.interactive() && pending < kConsoleInputBound) board.type(console.typed(kConsoleInputBound - pending));
    const Picos slice_end = std::min(limit, board.now() + kSlice);
    stop = session ? session->run_until(slice_end) : board.run_until(slice_end);
    if (session && session->killed()) return RunEnd{kExitSuccess, "killed by the debugger"};
    if (stop != BoardStop::TimeLimit) break;
    if (console.output_lost() && g_ending_signal == 0) g_ending_signal = SIGPIPE;
    if (g_ending_signal != 0) {
      const int signal = g_ending_signal;
      return RunEnd{kExitSignal + signal, std::string("stopped by SIG") + sigabbrev_np(signal) + " at board time " +
                                              format_time(board.now())};
    }
    if (std::chrono::steady_clock::now() - wall_start >= wall_limit)
      return RunEnd{kExitNotMet, "wall-clock limit of " + seconds_text(options.wall_limit_s) + " reached at board time " +
                                     format_time(board.now()) + not_seen};
  }
  switch (stop) {
    case BoardStop::ConsoleText: return RunEnd{kExitSuccess, ""};
    case BoardStop::BoardError: return RunEnd{kExitBoardError, "board error: " + board.diagnostics().error()};
    case BoardStop::Sleep:
      if (!options.until.empty()) return RunEnd{kExitNotMet, "board entered sleep" + not_seen};
      return RunEnd{kExitSuccess, "board entered sleep"};
    case BoardStop::TimeLimit:
    case BoardStop::ReachedAddress:
    case BoardStop::Debug:  // (the debugging session serves these itself)
      if (!options.until.empty())
        return RunEnd{kExitNotMet, "time limit of " + seconds_text(options.time_limit_s) + " reached" + not_seen};
      return RunEnd{kExitSuccess, ""};
  }
  return RunEnd{kExitSuccess, ""};
}

}  // namespace vboard
