// vboard's run loop: the board runs in slices of board time; between slices typed bytes reach
// the UARTs, the session takes its steps and, when paced, the host sleeps until wall time has
// caught up with board time. The run ends on a signal (kEndingSignals), on Ctrl-A x or at the
// wall-clock limit by the same path as at the board-time limit, so that every output is still
// completed. Whatever the host waits on (a slow reader of stdout, a pty's client, the pacing)
// comes back within a few tens of milliseconds once the run must end. A reader of stdout that
// goes away (`vboard ... --trace - | head`), whether stdout carries the console or an output,
// ends the run as SIGPIPE does: exit 141, every other output written.
#pragma once
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "cli/run_options.hpp"
#include "cli/snapshots.hpp"
#include "host/serial_line.hpp"
#include "session/session.hpp"
#include "view/live_view.hpp"

namespace vboard {

// Why a run ended, chosen where it ends; exit_code() maps it, once, to the exit code.
enum class EndReason {
  StepsDone,       // every --expect/--send/--script step done
  StopText,        // the console showed the --until text
  TimeLimit,       // the board-time limit
  Sleep,           // the board entered sleep
  WallLimit,       // the wall-clock limit (a ",wait" for a client included)
  Quit,            // Ctrl-A x on a serial line
  DebuggerKill,    // the debugger killed the board
  ExpectTimedOut,  // an expectation's own limit passed
  FailOn,          // a --fail-on pattern seen
  PictureFailed,   // a session's png step could not be written
  OutputFailed,    // an output could not be completed when the run ended
  BoardError,      // the board stopped with an error
  ServerFailed,    // the GDB server could not start
  Signal,          // SIGINT, SIGTERM or SIGPIPE (a reader of stdout that went away is SIGPIPE)
};

// How a run ended: why, whether an expectation or the stop text was still awaited, the signal
// for EndReason::Signal, and the one line that says why (empty when there is nothing to say).
struct RunEnd {
  EndReason reason = EndReason::TimeLimit;
  bool unmet = false;
  int signal = 0;
  std::string message;
};

// The exit code of a run's end (cli/exit_codes.hpp).
int exit_code(const RunEnd& end);

// The end of a run whose stdout lost its reader (the SIGPIPE rule), at this board time.
RunEnd stdout_reader_gone(Picos board_time);

// The signals that end a run, each the same way: every output completed, the terminal put
// back, one line naming the signal, exit 128 + its number. SIGUSR1 joins them once the options
// are known, when --save-state does not take it for snapshots (cli/snapshots).
inline constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGALRM, SIGUSR2};

// Catches kEndingSignals for run_board (a second signal then ends the process at once, should
// the run not come back), and makes every wait for a slow reader ask run_must_end(), the
// board's messages on stderr included.
void catch_ending_signals();
// One more signal that ends a run the same way.
void catch_ending_signal(int signal);

// An ending signal has come, or the wall-clock limit of the run has passed.
bool run_must_end();

// Typed bytes are taken from a line only while fewer than this many wait for the firmware, so
// a writer into a pipe, pty or socket is slowed instead of the board queueing without end.
constexpr std::size_t kInputBound = 4096;

using SerialLines = std::vector<std::unique_ptr<SerialLine>>;

// The wall clock of a run, from the start of its first wait for a client: --wall-limit counts
// from there.
using WallClock = std::chrono::steady_clock;

// Holds the board at reset until every ",wait" line has a client; false (and the RunEnd) when a
// signal or the wall-clock limit came first.
bool wait_for_clients(SerialLines& lines, const RunOptions& options, WallClock::time_point wall_start, RunEnd& end);

// `conclude` completes the run's outputs once it has ended (it may change the end): a debugger
// that is attached hears the final exit code after that. `snapshots` are written as they fall due.
// `view`, when not null, is served after every slice and may hold the board (paused) or end a
// slice early (a step).
RunEnd run_board(Board& board, SerialLines& lines, Session& session, Snapshots& snapshots, const RunOptions& options,
                 WallClock::time_point wall_start, const std::function<void(RunEnd&)>& conclude,
                 view::LiveView* view = nullptr);

}  // namespace vboard
