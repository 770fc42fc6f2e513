// vboard's run loop: the board runs in slices of board time; between slices typed input reaches
// UART0, and the run ends on a signal (SIGINT, SIGTERM, SIGPIPE) or at the wall-clock limit by
// the same path as at the board-time limit, so that every output is still completed.
#pragma once
#include <string>

#include "board/board.hpp"
#include "cli/console.hpp"
#include "cli/run_options.hpp"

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

RunEnd run_board(Board& board, Console& console, const RunOptions& options);

}  // namespace vboard
