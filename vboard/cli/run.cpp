#include "cli/run.hpp"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "cli/exit_codes.hpp"
#include "gdb/server.hpp"
#include "gdb/session.hpp"
#include "host/pacer.hpp"

namespace vboard {
namespace {

volatile std::sig_atomic_t g_ending_signal = 0;

void note_signal(int signal) { g_ending_signal = signal; }

// Board time between looks at the host: typed input, signals, the wall clock, the pacing. Board
// time does not depend on it (the slices end at fixed board times). A session looks more often,
// so that a send follows the text it waited for within a millisecond of board time.
constexpr Picos kSlice = 10 * kPicosPerMilli;
constexpr Picos kSessionSlice = kPicosPerMilli;

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

RunEnd signal_end(const Board* board) {
  const int signal = g_ending_signal;
  return RunEnd{kExitSignal + signal, std::string("stopped by SIG") + sigabbrev_np(signal) +
                                          (board ? " at board time " + format_time(board->now()) : " at reset")};
}

}  // namespace

void catch_ending_signals() {
  struct sigaction action {};
  action.sa_handler = note_signal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGPIPE}) sigaction(signal, &action, nullptr);
}

bool wait_for_clients(SerialLines& lines, RunEnd& end) {
  for (const auto& line : lines) {
    if (line->wait_for_client([] { return g_ending_signal != 0; })) continue;
    end = signal_end(nullptr);
    return false;
  }
  return true;
}

namespace {

// The slices of board time, to the run's end.
RunEnd run_slices(Board& board, SerialLines& lines, Session& session, const RunOptions& options,
                  gdb::Session* debugger) {
  const std::string not_seen = options.until.empty() ? "" : " before the console showed '" + options.until + "'";
  const Picos limit = static_cast<Picos>(std::llround(options.time_limit_s * 1e12));
  const Picos slice = session.has_steps() ? kSessionSlice : kSlice;
  const auto wall_start = std::chrono::steady_clock::now();
  const auto wall_limit = std::chrono::duration<double>(options.wall_limit_s);
  Pacer pacer;
  pacer.start(board.now());
  BoardStop stop = BoardStop::TimeLimit;
  Session::State state = Session::State::Running;
  std::string ended;  // why the run ended before the session or the stop text were done
  for (;;) {
    state = session.advance();
    if (state != Session::State::Running && (state != Session::State::Done || session.ends_the_run())) break;
    bool quit = false, output_lost = false;
    for (std::size_t n = 0; n < lines.size(); ++n) {
      const std::size_t pending = board.input_pending(static_cast<int>(n));
      if (pending < kInputBound) board.type_into(static_cast<int>(n), lines[n]->take_input(kInputBound - pending));
      quit = quit || lines[n]->quit_requested();
      output_lost = output_lost || lines[n]->output_lost();
    }
    if (output_lost && g_ending_signal == 0) g_ending_signal = SIGPIPE;
    if (g_ending_signal != 0) return signal_end(&board);
    if (quit) {
      ended = "the run was ended by Ctrl-A x at board time " + format_time(board.now());
      break;
    }
    if (std::chrono::steady_clock::now() - wall_start >= wall_limit) {
      ended = "wall-clock limit of " + seconds_text(options.wall_limit_s) + " reached at board time " +
              format_time(board.now());
      break;
    }
    if (board.now() >= limit) {
      ended = "time limit of " + seconds_text(options.time_limit_s) + " reached";
      break;
    }
    const Picos slice_end = std::min({limit, board.now() + slice, session.deadline()});
    stop = debugger ? debugger->run_until(slice_end) : board.run_until(slice_end);
    if (debugger && debugger->killed()) return RunEnd{kExitSuccess, "killed by the debugger"};
    if (stop != BoardStop::TimeLimit) {
      state = session.advance();  // the last bytes before the stop
      break;
    }
    if (options.realtime) {
      std::vector<int> descriptors;
      for (const auto& line : lines) descriptors.push_back(line->wait_descriptor());
      pacer.wait_until(board.now(), descriptors);
    }
  }

  switch (state) {
    case Session::State::FailOnSeen: return RunEnd{kExitFailOn, session.reason()};
    case Session::State::ExpectTimedOut: return RunEnd{kExitNotMet, session.reason()};
    case Session::State::OutputFailed: return RunEnd{kExitOutput, session.reason()};
    case Session::State::Done:
      if (session.ends_the_run() && stop != BoardStop::BoardError) return RunEnd{kExitSuccess, ""};
      break;
    case Session::State::Running: break;
  }
  switch (stop) {
    case BoardStop::ConsoleText:
      if (!session.ends_the_run()) return RunEnd{kExitSuccess, ""};
      ended = "the console showed the --until text";
      break;
    case BoardStop::BoardError: return RunEnd{kExitBoardError, "board error: " + board.diagnostics().error()};
    case BoardStop::Sleep:
      if (options.until.empty() && !session.ends_the_run()) return RunEnd{kExitSuccess, "board entered sleep"};
      ended = "board entered sleep";
      break;
    case BoardStop::TimeLimit:
    case BoardStop::ReachedAddress:
    case BoardStop::Debug:  // (the debugging session serves these itself)
      break;
  }
  if (session.ends_the_run()) return RunEnd{kExitNotMet, ended + " before " + session.unfinished()};
  if (!options.until.empty()) return RunEnd{kExitNotMet, ended + not_seen};
  return RunEnd{ended.starts_with("wall-clock") ? kExitNotMet : kExitSuccess,
                ended.starts_with("time limit") ? "" : ended};
}

}  // namespace

RunEnd run_board(Board& board, SerialLines& lines, Session& session, const RunOptions& options,
                 const std::function<void(RunEnd&)>& conclude) {
  const Picos limit = static_cast<Picos>(std::llround(options.time_limit_s * 1e12));
  std::unique_ptr<gdb::Server> server;
  std::unique_ptr<gdb::Session> debugger;
  RunEnd end;
  if (options.gdb_port) {
    try {
      server = std::make_unique<gdb::Server>(*options.gdb_port);
    } catch (const std::runtime_error& e) {
      end = RunEnd{kExitUsage, e.what()};
      conclude(end);
      return end;
    }
    std::fprintf(stderr, "vboard: GDB server on 127.0.0.1:%u\n", server->port());
    debugger = std::make_unique<gdb::Session>(board, *server, options.gdb_wait, limit);
  }
  end = run_slices(board, lines, session, options, debugger.get());
  conclude(end);
  if (debugger)
    debugger->end_of_run(end.exit_code, end.exit_code > kExitSignal ? end.exit_code - kExitSignal : 0, end.message);
  return end;
}

}  // namespace vboard
