// vboard's run loop: the board runs in slices of board time; between slices typed bytes reach
// the UARTs, the session takes its steps and, when paced, the host sleeps until wall time has
// caught up with board time. The run ends on a signal (SIGINT, SIGTERM, SIGPIPE), on Ctrl-A x or
// at the wall-clock limit by the same path as at the board-time limit, so that every output is
// still completed.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "cli/run_options.hpp"
#include "host/serial_line.hpp"
#include "session/session.hpp"

namespace vboard {

// How a run ended: its exit code (cli/exit_codes.hpp) and the one line that says why (empty
// when there is nothing to say).
struct RunEnd {
  int exit_code = 0;
  std::string message;
};

// Catches SIGINT, SIGTERM and SIGPIPE for run_board (a second signal of the same kind then
// ends the process at once, should the run not come back).
void catch_ending_signals();

// Typed bytes are taken from a line only while fewer than this many wait for the firmware, so
// a writer into a pipe, pty or socket is slowed instead of the board queueing without end.
constexpr std::size_t kInputBound = 4096;

using SerialLines = std::vector<std::unique_ptr<SerialLine>>;

// Holds the board at reset until every ",wait" line has a client; false (and the RunEnd) when a
// signal came first.
bool wait_for_clients(SerialLines& lines, RunEnd& end);

// `conclude` completes the run's outputs once it has ended (it may change the exit code): a
// debugger that is attached hears the final exit code after that.
RunEnd run_board(Board& board, SerialLines& lines, Session& session, const RunOptions& options,
                 const std::function<void(RunEnd&)>& conclude);

}  // namespace vboard
