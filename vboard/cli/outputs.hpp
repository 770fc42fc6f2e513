// The files a run writes. Each is opened before the board starts (a path that cannot be written
// is refused before any board time runs), fed while the board runs (streamed: nothing of the
// trace or the timeline stays in memory) and completed when the run ends, however it ends: the
// final picture taken, the file renamed over its target, a failure reported in one line. A new
// output is one more Output and one more line in open_outputs().
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/output_file.hpp"
#include "cli/run_options.hpp"

namespace vboard {

// The panel's picture now, as PNG bytes, or written to `path` whole or not at all; false with a
// one-line reason.
bool encode_panel_png(const Board& board, std::string& png, std::string& error);
bool write_panel_png(const Board& board, const std::string& path, std::string& error);

// A file a tool reads or writes, with the option that names it ("--trace", "IMAGE").
struct NamedPath {
  std::string option, path;
};

// Refuses, before anything is written, an output that is the same file as an input (writing it
// would destroy the input) or as another output (one of the two would be lost), symbolic links
// followed; "-" and character devices (/dev/null) may be given more than once. False with a
// one-line reason.
bool check_distinct_files(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs,
                          std::string& error);
// The same for the files of a vboard run; png steps may share a path among themselves, since a
// script may take the picture to one file more than once.
bool check_run_files(const RunOptions& options, std::string& error);

class Output {
 public:
  virtual ~Output() = default;
  // Starts observing the board, before its first instruction.
  virtual void attach(Board& board) = 0;
  // The run has ended: whatever comes at the end is written, then the file completed. False
  // with "cannot write PATH: reason".
  virtual bool finish(const Board& board, std::string& error);
  // What the output holds of the run so far that a run started from a snapshot goes on from.
  virtual void save(StateWriter&) const {}
  virtual void load(StateReader&) {}

 protected:
  OutputFile file_;
  friend class Outputs;
};

class Outputs {
 public:
  // Opens every output `options` asks for; false with the reason of the first that cannot be.
  bool open(const RunOptions& options, std::string& error);
  void attach(Board& board);
  // Completes every output; the reasons of those that failed, one line each. An output whose
  // reader went away is not among them: reader_gone() tells.
  std::vector<std::string> finish(const Board& board);
  bool reader_gone() const;
  // Every output's own state (the register trace's fold), for a snapshot file's "outputs"
  // section; load() after attach(), from a run with the same outputs.
  void save(StateWriter& out) const;
  void load(StateReader& in);

 private:
  std::vector<std::unique_ptr<Output>> outputs_;
};

}  // namespace vboard
