#include "cli/run.hpp"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "board/output_file.hpp"
#include "cli/exit_codes.hpp"
#include "gdb/server.hpp"
#include "gdb/session.hpp"
#include "host/pacer.hpp"
#include "sim/host_waits.hpp"

namespace vboard {
namespace {

volatile std::sig_atomic_t g_ending_signal = 0;
// When the wall-clock limit ends the run (steady clock), for waits outside the run loop.
std::chrono::steady_clock::time_point g_wall_deadline = std::chrono::steady_clock::time_point::max();

// The first signal ends the run by its usual path. A second one, should the run not come back,
// ends the process at once, the terminal put back first. SIGPIPE comes with every write to a
// reader that left, whose failure the write itself reports: it never ends the process.
void note_signal(int signal) {
  if (g_ending_signal == 0) {
    g_ending_signal = signal;
    return;
  }
  if (signal == SIGPIPE) return;
  restore_terminals();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Board time between looks at the host: typed input, signals, the wall clock, the pacing. Board
// time does not depend on it (the slices end at fixed board times). A session looks more often,
// so that a send follows the text it waited for within a millisecond of board time, and so does
// the live view, so that a frame or a key press waits for no more than that.
constexpr Picos kSlice = 10 * kPicosPerMilli;
constexpr Picos kSessionSlice = kPicosPerMilli;

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

RunEnd signal_end(int signal, const std::string& when) {
  return RunEnd{EndReason::Signal, false, signal, std::string("stopped by SIG") + sigabbrev_np(signal) + " " + when};
}

RunEnd signal_end(const Board* board) {
  return signal_end(g_ending_signal, board ? "at board time " + format_time(board->now()) : "at reset");
}

std::string wall_limit_text(const RunOptions& options) {
  return "wall-clock limit of " + seconds_text(options.wall_limit_s) + " reached";
}

bool past_wall_limit(const RunOptions& options, WallClock::time_point wall_start) {
  return WallClock::now() - wall_start >= std::chrono::duration<double>(options.wall_limit_s);
}

}  // namespace

int exit_code(const RunEnd& end) {
  switch (end.reason) {
    case EndReason::Signal: return kExitSignal + end.signal;
    case EndReason::ServerFailed: return kExitUsage;
    case EndReason::BoardError: return kExitBoardError;
    case EndReason::FailOn: return kExitFailOn;
    case EndReason::PictureFailed:
    case EndReason::OutputFailed: return kExitOutput;
    case EndReason::ExpectTimedOut:
    case EndReason::WallLimit: return kExitNotMet;
    case EndReason::StepsDone:
    case EndReason::StopText:
    case EndReason::TimeLimit:
    case EndReason::Sleep:
    case EndReason::Quit:
    case EndReason::DebuggerKill: break;
  }
  return end.unmet ? kExitNotMet : kExitSuccess;
}

RunEnd stdout_reader_gone(Picos board_time) {
  return signal_end(SIGPIPE, "at board time " + format_time(board_time) + " (stdout's reader went away)");
}

namespace {

// The board's messages on stderr wait for a slow reader as the outputs do: stderr may be the
// pipe of stdout (`vboard ... 2>&1 | reader`), and a reader that stops reading must not hold
// the run's last line, and with it the exit, for ever. Once the run must end, a message that
// cannot be written is dropped.
ssize_t write_message(void*, const char* bytes, std::size_t size) {
  write_fully(STDERR_FILENO, std::string_view(bytes, size), /*waits=*/true);
  return static_cast<ssize_t>(size);
}

void bound_stderr_writes() {
  const cookie_io_functions_t io{nullptr, write_message, nullptr, nullptr};
  FILE* bounded = fopencookie(nullptr, "w", io);
  if (bounded == nullptr) return;
  setvbuf(bounded, nullptr, _IONBF, 0);
  stderr = bounded;  // glibc's stderr is a plain variable, for this
}

}  // namespace

void catch_ending_signal(int signal) {
  struct sigaction action {};
  action.sa_handler = note_signal;
  // No SA_RESTART: a wait in poll() or write() comes back with EINTR and looks at the signal.
  action.sa_flags = 0;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void catch_ending_signals() {
  for (const int signal : kEndingSignals) catch_ending_signal(signal);
  give_up_waiting_when(run_must_end);
  bound_stderr_writes();
}

bool run_must_end() { return g_ending_signal != 0 || WallClock::now() >= g_wall_deadline; }

bool wait_for_clients(SerialLines& lines, const RunOptions& options, WallClock::time_point wall_start, RunEnd& end) {
  g_wall_deadline =
      wall_start + std::chrono::duration_cast<WallClock::duration>(std::chrono::duration<double>(options.wall_limit_s));
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const auto interrupted = [&] { return g_ending_signal != 0 || past_wall_limit(options, wall_start); };
    if (lines[n]->wait_for_client(interrupted)) continue;
    end = g_ending_signal != 0
              ? signal_end(nullptr)
              : RunEnd{EndReason::WallLimit, true, 0,
                       wall_limit_text(options) + " while serial" + std::to_string(n) + " waited for a client"};
    return false;
  }
  return true;
}

namespace {

// The slices of board time, to the run's end.
RunEnd run_slices(Board& board, SerialLines& lines, Session& session, Snapshots& snapshots, const RunOptions& options,
                  WallClock::time_point wall_start, gdb::Session* debugger, view::LiveView* view) {
  const std::string not_seen = options.until.empty() ? "" : " before the console showed '" + options.until + "'";
  const Picos limit = static_cast<Picos>(std::llround(options.time_limit_s * 1e12));
  const Picos slice = session.has_steps() || view ? kSessionSlice : kSlice;
  Pacer pacer;
  pacer.start(board.now());
  BoardStop stop = BoardStop::TimeLimit;
  Session::State state = Session::State::Running;
  EndReason reason = EndReason::TimeLimit;
  std::string ended;  // why the run ended before the session or the stop text were done
  for (;;) {
    if (std::string why; !snapshots.take_due(board, why)) return RunEnd{EndReason::OutputFailed, false, 0, why};
    state = session.advance();
    if (state != Session::State::Running && (state != Session::State::Done || session.ends_the_run())) break;
    bool quit = false, output_lost = false;
    for (std::size_t n = 0; n < lines.size(); ++n) {
      const std::size_t pending = board.input_pending(static_cast<int>(n));
      board.type_into(static_cast<int>(n), lines[n]->take_input(kInputBound - std::min(pending, kInputBound)));
      quit = quit || lines[n]->quit_requested();
      output_lost = output_lost || lines[n]->output_lost();
    }
    if (output_lost && g_ending_signal == 0) g_ending_signal = SIGPIPE;
    if (g_ending_signal != 0) return signal_end(&board);
    if (quit) {
      reason = EndReason::Quit;
      ended = "the run was ended by Ctrl-A x at board time " + format_time(board.now());
      break;
    }
    if (past_wall_limit(options, wall_start)) {
      reason = EndReason::WallLimit;
      ended = wall_limit_text(options) + " at board time " + format_time(board.now());
      break;
    }
    if (board.now() >= limit) {
      ended = "time limit of " + seconds_text(options.time_limit_s) + " reached";
      break;
    }
    if (view) {
      view->serve();
      bool held = false;
      while (view->holds() && g_ending_signal == 0 && !past_wall_limit(options, wall_start)) {
        view->wait();
        held = true;
      }
      if (held) {
        pacer.start(board.now());  // the pause is no time the board must catch up
        continue;
      }
    }
    // At whole slices of board time: a run started from a snapshot stops where the saved run did.
    const Picos slice_end = std::min({limit, (board.now() / slice + 1) * slice, session.deadline(),
                                      snapshots.next_time(), view ? view->run_limit() : kNever});
    stop = debugger ? debugger->run_until(slice_end) : board.run_until(slice_end);
    if (debugger && debugger->killed()) return RunEnd{EndReason::DebuggerKill, false, 0, "killed by the debugger"};
    if (stop != BoardStop::TimeLimit) {
      state = session.advance();  // the last bytes before the stop
      break;
    }
    if (options.realtime) {
      std::vector<pollfd> looks;
      for (std::size_t n = 0; n < lines.size(); ++n)
        looks.push_back(lines[n]->wait_for(board.input_pending(static_cast<int>(n)) < kInputBound));
      pacer.wait_until(board.now(), std::move(looks));
    }
  }

  switch (state) {
    case Session::State::FailOnSeen: return RunEnd{EndReason::FailOn, false, 0, session.reason()};
    case Session::State::ExpectTimedOut: return RunEnd{EndReason::ExpectTimedOut, true, 0, session.reason()};
    case Session::State::OutputFailed: return RunEnd{EndReason::PictureFailed, false, 0, session.reason()};
    case Session::State::Done:
      if (session.ends_the_run() && stop != BoardStop::BoardError) return RunEnd{EndReason::StepsDone, false, 0, ""};
      break;
    case Session::State::Running: break;
  }
  switch (stop) {
    case BoardStop::ConsoleText:
      if (!session.ends_the_run()) return RunEnd{EndReason::StopText, false, 0, ""};
      reason = EndReason::StopText;
      ended = "the console showed the --until text";
      break;
    case BoardStop::BoardError:
      return RunEnd{EndReason::BoardError, false, 0, "board error: " + board.diagnostics().error()};
    case BoardStop::Sleep:
      reason = EndReason::Sleep;
      ended = "board entered sleep";
      if (options.until.empty() && !session.ends_the_run()) return RunEnd{reason, false, 0, ended};
      break;
    case BoardStop::TimeLimit:
    case BoardStop::ReachedAddress:
    case BoardStop::Debug:  // (the debugging session serves these itself)
      break;
  }
  if (session.ends_the_run()) return RunEnd{reason, true, 0, ended + " before " + session.unfinished()};
  if (!options.until.empty()) return RunEnd{reason, true, 0, ended + not_seen};
  return RunEnd{reason, false, 0, reason == EndReason::TimeLimit ? "" : ended};
}

}  // namespace

RunEnd run_board(Board& board, SerialLines& lines, Session& session, Snapshots& snapshots, const RunOptions& options,
                 WallClock::time_point wall_start, const std::function<void(RunEnd&)>& conclude, view::LiveView* view) {
  const Picos limit = static_cast<Picos>(std::llround(options.time_limit_s * 1e12));
  std::unique_ptr<gdb::Server> server;
  std::unique_ptr<gdb::Session> debugger;
  RunEnd end;
  if (options.gdb_port) {
    try {
      server = std::make_unique<gdb::Server>(*options.gdb_port);
    } catch (const std::runtime_error& e) {
      end = RunEnd{EndReason::ServerFailed, false, 0, e.what()};
      conclude(end);
      return end;
    }
    std::fprintf(stderr, "vboard: GDB server on 127.0.0.1:%u\n", server->port());
    debugger = std::make_unique<gdb::Session>(board, *server, options.gdb_wait, limit);
    debugger->set_state_files([&board, &snapshots](bool save, const std::string& path) {
      return save ? snapshots.save_now(board, path) : snapshots.load_now(board, path);
    });
  }
  end = run_slices(board, lines, session, snapshots, options, wall_start, debugger.get(), view);
  conclude(end);
  if (debugger) debugger->end_of_run(exit_code(end), end.reason == EndReason::Signal ? end.signal : 0, end.message);
  return end;
}

}  // namespace vboard
