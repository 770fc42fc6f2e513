// The exit codes of the command-line tools, as --help and the README list them.
#pragma once

namespace vboard {

enum ExitCode : int {
  kExitSuccess = 0,     // every expectation met, the stop text seen (or, without either, the run's end reached)
  kExitNotMet = 1,      // an expectation or the stop text not met before its limit, sleep or the wall-clock limit
  kExitBoardError = 2,  // the board stopped with an error (reason on stderr)
  kExitFailOn = 3,      // a fail-on pattern was seen on the console
  kExitUsage = 64,      // a bad argument or input file, whoever found it
  kExitOutput = 74,     // an output file could not be written (its target is left as it was)
  kExitSignal = 128,    // + the signal's number: one of kEndingSignals (cli/run.hpp); stdout's reader gone is SIGPIPE
};

// For --help: one line per code.
inline constexpr const char* kExitCodesHelp =
    "Exit codes: 0 every expectation met or the stop text seen (without either: the run reached its end),\n"
    "1 an expectation or the stop text not met in time (which one, with the console's last bytes), sleep or\n"
    "the wall-clock limit, 2 board error, 3 a --fail-on pattern seen,\n"
    "64 bad argument or input file, 74 an output could not be written, 128+N ended by signal N\n"
    "(SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM) with every output written;\n"
    "stdout's reader going away (| head) is SIGPIPE, 141.";

}  // namespace vboard
