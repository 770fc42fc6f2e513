// vboard: boots a firmware image on the virtual S3C2440 board.
// The UARTs are on serial lines (stdio, a pty, a socket, a file); everything else the board does
// is reported in board time, so the same image and options give the same output on every run.
//
// The pieces, each in its own file: the command line into RunOptions and the board's
// configuration (run_options), the serial lines (host/serial_line), the scripted session
// (session/session), the output files (outputs), the run loop with its pacing, signals and
// wall-clock limit (run); the exit codes are in exit_codes.hpp.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "board/board.hpp"
#include "cli/exit_codes.hpp"
#include "cli/outputs.hpp"
#include "cli/run.hpp"
#include "cli/run_options.hpp"

namespace {

// Beyond this the console text is not kept: the stop text is looked for as bytes arrive.
constexpr std::size_t kConsoleHistory = 64 * 1024;

int fail(int exit_code, const std::string& reason) {
  std::fprintf(stderr, "vboard: %s\n", reason.c_str());
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vboard;
  // First of all: a signal during start-up (reading a large image, building the board) then ends
  // the run at its first slice, with every output written, instead of killing the process.
  catch_ending_signals();
  RunOptions options;
  const ParseResult parsed = parse_run_options(argc, argv, options);
  if (!parsed.run) {
    if (parsed.exit_code == kExitSuccess) {
      std::fputs(parsed.text.c_str(), stdout);
      return kExitSuccess;
    }
    return fail(parsed.exit_code, parsed.text);
  }
  std::string error;
  if (!check_run_files(options, error) || !load_images(options, error)) return fail(kExitUsage, error);

  std::unique_ptr<Board> board;
  try {
    board = std::make_unique<Board>(options.board);
  } catch (const std::invalid_argument& e) {  // the images or options do not make a board
    return fail(kExitUsage, e.what());
  } catch (const std::exception& e) {
    return fail(kExitBoardError, std::string("board error: ") + e.what());
  }
  std::vector<std::uint8_t> outputs_state;
  if (!options.load_state_path.empty()) {
    if (!load_snapshot(*board, options.board, options.load_state_path, outputs_state, error))
      return fail(kExitUsage, error);
    for (const PictureRequest& picture : options.pictures)
      if (picture.time && *picture.time < board->now())
        return fail(kExitUsage, "--lcd-png " + picture.path + "@" + format_time(*picture.time) +
                                    ": before the snapshot's board time " + format_time(board->now()));
  }
  Outputs outputs;
  if (!outputs.open(options, error)) return fail(kExitOutput, error);
  std::unique_ptr<UserNetwork> network;
  if (options.net.backend == NetOptions::Backend::User) {
    try {
      network = std::make_unique<UserNetwork>(options.net.forwards, [&board] { return board->now(); });
    } catch (const std::runtime_error& e) {
      return fail(kExitUsage, e.what());
    }
    network->on_receive = [&board](std::span<const std::uint8_t> frame) { board->cable_in(frame); };
    board->plug_cable([&network](std::span<const std::uint8_t> frame) { network->send(frame); },
                      [&network] { network->poll(); }, kNetworkPollPeriod);
  }
  Snapshots snapshots(options.save_states, options.board, [&outputs](StateWriter& out) { outputs.save(out); });
  snapshots.catch_signal();
  // SIGUSR1 is the snapshots' when --save-state asks for one on it; else it ends the run as the
  // other signals do.
  if (std::none_of(options.save_states.begin(), options.save_states.end(),
                   [](const StateRequest& request) { return !request.time; }))
    catch_ending_signal(SIGUSR1);

  SerialLines lines;
  for (int n = 0; n < Board::kSerialLines; ++n) {
    lines.push_back(std::make_unique<SerialLine>("serial" + std::to_string(n), options.serial[n]));
    if (!lines.back()->open(error)) return fail(kExitUsage, error);
  }
  Session session(*board, options.steps,
                  [&board](const std::string& path, std::string& why) { return write_panel_png(*board, path, why); });
  std::unique_ptr<view::LiveView> live;
  if (options.view_port) {
    try {
      live = std::make_unique<view::LiveView>(*board, *options.view_port);
    } catch (const std::runtime_error& e) {
      return fail(kExitUsage, e.what());
    }
    std::fprintf(stderr, "vboard: view on %s\n", live->url().c_str());
  }
  board->on_serial_byte = [&lines, &live](int channel, std::uint8_t byte) {
    lines[channel]->write(byte);
    if (live) live->serial_byte(channel, byte);
  };
  board->on_console_byte = [&session](std::uint8_t byte) { session.console_byte(byte); };
  board->limit_console_history(kConsoleHistory);
  if (!options.quiet)
    board->diagnostics().set_notice_sink([](Notice notice, const std::string& line) {
      std::fprintf(stderr, "vboard: %s: %s\n", notice_label(notice), line.c_str());
    });
  outputs.attach(*board);
  if (!outputs_state.empty()) {
    StateReader in(outputs_state, "--load-state " + options.load_state_path + ": the outputs' state");
    try {
      outputs.load(in);
    } catch (const StateError& e) {
      return fail(kExitUsage, e.what());
    }
  }
  // The changes before a snapshot are in its state.
  for (const KeyChange& change : options.key_changes)
    if (change.time >= board->now())
      board->scheduler().at(change.time, [&board, change] { board->set_key(change.key, change.held); });
  for (const PenChange& change : options.pen_changes)
    if (change.time >= board->now())
      board->scheduler().at(change.time, [&board, change] { board->set_pen(change.at); });

  board->type(options.input);
  board->stop_on_console(options.until);
  std::vector<std::string> failures;
  const auto conclude = [&](RunEnd& end) {
    if (!options.quiet) {
      for (const Notice notice : {Notice::GuestMistake, Notice::NotModelled})
        for (const std::string& line : board->diagnostics().summary(notice))
          std::fprintf(stderr, "vboard: %s: %s\n", notice_label(notice), line.c_str());
    }
    failures = outputs.finish(*board);
    std::string why;
    for (const auto& line : lines)
      if (!line->complete(why)) failures.push_back(why);
    if (!failures.empty()) {
      end.reason = EndReason::OutputFailed;
    } else if (outputs.reader_gone() && end.reason != EndReason::Signal) {
      end = stdout_reader_gone(board->now());
    }
  };
  RunEnd end;
  const WallClock::time_point wall_start = WallClock::now();
  const Picos board_start = board->now();
  const std::uint64_t instructions_start = board->cpu().instructions();
  if (wait_for_clients(lines, options, wall_start, end))
    end = run_board(*board, lines, session, snapshots, options, wall_start, conclude, live.get());
  else
    conclude(end);
  if (!end.message.empty()) std::fprintf(stderr, "vboard: %s\n", end.message.c_str());
  for (const std::string& failure : failures) std::fprintf(stderr, "vboard: %s\n", failure.c_str());
  if (options.stats) {
    const double wall = std::chrono::duration<double>(WallClock::now() - wall_start).count();
    const double board_seconds = static_cast<double>(board->now() - board_start) / kPicosPerSecond;
    std::fprintf(stderr, "vboard: stats: board time %s, %llu instructions, wall %.3f s, %.1f x real time\n",
                 format_time(board->now() - board_start).c_str(),
                 static_cast<unsigned long long>(board->cpu().instructions() - instructions_start), wall,
                 wall > 0 ? board_seconds / wall : 0.0);
  }
  return exit_code(end);
}
