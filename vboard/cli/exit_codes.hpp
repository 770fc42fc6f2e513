// The exit codes of the command-line tools, as --help and the README list them.
#pragma once

namespace vboard {

enum ExitCode : int {
  kExitSuccess = 0,     // the stop text seen (or, without one, the run's end reached)
  kExitNotMet = 1,      // the stop text not seen before the time limit, sleep or the wall-clock limit
  kExitBoardError = 2,  // the board stopped with an error (reason on stderr)
  kExitFailOn = 3,      // a fail-on pattern was seen on the console (reserved for it)
  kExitUsage = 64,      // a bad argument or input file, whoever found it
  kExitOutput = 74,     // an output file could not be written (its target is left as it was)
  kExitSignal = 128,    // + the signal's number: the run ended by SIGINT, SIGTERM or SIGPIPE
};

// For --help: one line per code.
inline constexpr const char* kExitCodesHelp =
    "Exit codes: 0 the stop text seen (without --until: the run reached its end), 1 the stop text not\n"
    "seen before the time limit, sleep or the wall-clock limit, 2 board error, 3 a fail-on pattern seen,\n"
    "64 bad argument or input file, 74 an output could not be written, 128+N ended by signal N\n"
    "(SIGINT, SIGTERM, SIGPIPE) with every output written.";

}  // namespace vboard
