// vboard's snapshots of the board: --save-state FILE@TIME writes one when board time reaches TIME
// (the run goes on), --save-state FILE one on every SIGUSR1 (at the next slice of the run), and
// --load-state FILE starts the run from one (board/snapshot_file.hpp).
#pragma once
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "sim/time.hpp"

namespace vboard {

// --save-state PATH@TIME (at that board time) or PATH (on SIGUSR1).
struct StateRequest {
  std::string path;
  std::optional<Picos> time;
};

class Snapshots {
 public:
  // `config`: what the board was built from, which the files record; `save_outputs` writes the
  // outputs' own state (their section "outputs").
  Snapshots(std::vector<StateRequest> requests, BoardConfig config, std::function<void(StateWriter&)> save_outputs);

  // SIGUSR1 asks for a snapshot when a request without a time is given (else it keeps its
  // default action).
  void catch_signal() const;
  // The board time of the next timed snapshot (kNever: none).
  Picos next_time() const;
  // Writes the snapshots now due (their time reached, or SIGUSR1 seen); false with "cannot
  // write PATH: reason" when one cannot be written.
  bool take_due(const Board& board, std::string& error);
  // A snapshot now (the debugger's `monitor save`), and one loaded into the board (`monitor
  // load`); "" or the reason.
  std::string save_now(const Board& board, const std::string& path) const;
  std::string load_now(Board& board, const std::string& path) const;

 private:
  bool write(const Board& board, const std::string& path, std::string& error) const;

  std::vector<StateRequest> requests_;  // timed ones in time order; taken ones removed
  BoardConfig config_;
  std::function<void(StateWriter&)> save_outputs_;
  std::string on_signal_;  // the path written on SIGUSR1, empty: none
};

// The board's state from the snapshot file at `path`, loaded into `board` (built from `config`),
// and the outputs' own state into `outputs`; false with a one-line reason (a usage error) and
// nothing loaded when the file is not a snapshot of this board.
bool load_snapshot(Board& board, const BoardConfig& config, const std::string& path, std::vector<std::uint8_t>& outputs,
                   std::string& error);

}  // namespace vboard
