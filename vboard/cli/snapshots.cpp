/*
 * Saves the board's state to files and restores it. The constructor splits the requests into a
 * queue sorted by time and a single path for SIGUSR1; take_due serves both, and the signal handler
 * only leaves a flag for it. Timed, signalled and immediate saves share write, which appends the
 * outputs' section last, and load_snapshot relies on that position to take it off again before the
 * board gets the rest.
 */
#include "cli/snapshots.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "board/output_file.hpp"
#include "board/snapshot_file.hpp"

namespace vboard {
namespace {

// Set in the handler and cleared in take_due. Several signals before the next take_due give one
// snapshot.
volatile std::sig_atomic_t g_save_requested = 0;

void note_save_request(int) { g_save_requested = 1; }

// SDRAM and the largest NAND device, uncompressed, with room for the rest.
constexpr char kOutputsSection[] = "outputs";

// 512 << 20 is 536870912 bytes; a file of exactly that size is still accepted.
constexpr off_t kMaxSnapshotFile = off_t{512} << 20;

}  // namespace

Snapshots::Snapshots(std::vector<StateRequest> requests, BoardConfig config,
                     std::function<void(StateWriter&)> save_outputs)
    : config_(std::move(config)), save_outputs_(std::move(save_outputs)) {
  // Of several requests without a time, the last one's path is kept.
  for (StateRequest& request : requests) {
    if (request.time)
      requests_.push_back(std::move(request));
    else
      on_signal_ = request.path;
  }
  // Stable, so requests for the same time are written in the order given.
  std::stable_sort(requests_.begin(), requests_.end(),
                   [](const StateRequest& a, const StateRequest& b) { return *a.time < *b.time; });
}

void Snapshots::catch_signal() const {
  if (on_signal_.empty()) return;
  struct sigaction action {};
  action.sa_handler = note_save_request;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
}

Picos Snapshots::next_time() const { return requests_.empty() ? kNever : *requests_.front().time; }

bool Snapshots::take_due(const Board& board, std::string& error) {
  // One call may write several snapshots when board time has passed more than one request. A
  // request is erased only after its write succeeds, so a failed one stays at the front.
  while (!requests_.empty() && board.now() >= *requests_.front().time) {
    if (!write(board, requests_.front().path, error)) return false;
    requests_.erase(requests_.begin());
  }
  if (g_save_requested != 0 && !on_signal_.empty()) {
    // Cleared before the write, so a signal that arrives during it asks for another snapshot.
    g_save_requested = 0;
    if (!write(board, on_signal_, error)) return false;
  }
  return true;
}

std::string Snapshots::save_now(const Board& board, const std::string& path) const {
  std::string error;
  return write(board, path, error) ? "" : error;
}

// The outputs go on as they are: their state in the file is the saving run's.
std::string Snapshots::load_now(Board& board, const std::string& path) const {
  std::vector<std::uint8_t> outputs;
  std::string error;
  if (load_snapshot(board, config_, path, outputs, error)) return "";
  // Drops the 13 characters of the option's name and its space, leaving "PATH: reason", since here
  // the load was not asked for on the command line.
  return error.starts_with("--load-state ") ? error.substr(13) : error;
}

bool Snapshots::write(const Board& board, const std::string& path, std::string& error) const {
  BoardState state = board.save_state();
  StateWriter outputs;
  save_outputs_(outputs);
  state.sections.push_back({kOutputsSection, outputs.take()});
  const std::vector<std::uint8_t> bytes = encode_snapshot(state, config_);
  OutputFile file;
  if (!file.open(path, error)) return false;
  file.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return file.commit(error);
}

bool load_snapshot(Board& board, const BoardConfig& config, const std::string& path, std::vector<std::uint8_t>& outputs,
                   std::string& error) {
  const std::string what = "--load-state " + path + ": ";
  struct stat info {};
  // When stat fails, the || stops before info is read.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxSnapshotFile) {
    error = what + (stat(path.c_str(), &info) != 0 ? "no such file"
                    : !S_ISREG(info.st_mode)       ? "not a regular file"
                                                   : "larger than any snapshot");
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // A failed open sets failbit without eofbit and is refused here; an empty file goes on to the
  // decoder.
  if (!file.good() && !file.eof()) {
    error = what + "cannot read it";
    return false;
  }
  std::optional<BoardState> state = decode_snapshot(bytes, config, error);
  if (!state) {
    error = what + error;
    return false;
  }
  // Checked before the board is touched.
  if (state->sections.empty() || state->sections.back().name != kOutputsSection) {
    error = what + "the snapshot has no section " + kOutputsSection;
    return false;
  }
  outputs = std::move(state->sections.back().data);
  state->sections.pop_back();
  try {
    board.load_state(*state);
  } catch (const StateError& e) {
    error = what + e.what();
    return false;
  }
  return true;
}

}  // namespace vboard
