// The debugged run's history, for reverse execution. The board is deterministic: a point of the
// run is reached again by restoring an in-memory snapshot taken before it and running on to it.
// While a debugger is attached the history keeps snapshots taken now and then (at intervals of
// board time and instructions, and far enough apart in wall time that taking them costs the run
// a third of its speed at most; compressed; the older ones thinned so that their spacing grows
// with their age and their memory stays bounded), and where the debugger stepped the core. A
// rerun makes the same steps, and a free run goes on from a stop exactly as without one (see
// Cpu::run), so the rerun is the run the debugger saw, instruction for instruction.
// Outputs: what the board sends out (console, serial lines, traces, timeline, waveform, frames) has
// already been written up to the furthest point the run reached (the head); a rerun behind the head
// is muted, and output goes on from the head.
// History begins again, at the board as it is, whenever something a rerun would not repeat
// changes the board: the debugger writes registers or memory, a monitor command changes the
// board, or input comes from outside (typed bytes, keys, frames).
#pragma once
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"

namespace vboard::gdb {

// A point of the run: the instructions executed and board time (the core may wait for an
// interrupt without executing). Points of one run are ordered by both.
struct Position {
  std::uint64_t instructions = 0;
  Picos time = 0;
  auto operator<=>(const Position&) const = default;
};

// A breakpoint or watchpoint hit on the way through history.
struct Hit {
  Position at;
  DebugStop stop;
};

class History {
 public:
  // A leg of the run, from the end of the one before: a free run, or one step with the board held
  // or not (as set_single_step() takes it).
  enum class Leg { Run, HeldStep, Step };

  // Snapshots: none closer than kSnapshotTime of board time and kSnapshotInstructions
  // instructions, nor closer in wall time than twice what the last one took unless
  // kLongestSpan instructions have run since (a rerun with a watchpoint set runs every
  // instruction, loops too); at most kMaxSnapshots of them and kMaxBytes in all.
  static constexpr Picos kSnapshotTime = 10 * kPicosPerMilli;
  static constexpr std::uint64_t kSnapshotInstructions = 2'000'000;
  static constexpr std::uint64_t kLongestSpan = 16'000'000;
  static constexpr std::size_t kMaxSnapshots = 64;
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

  // Whether a debugger stop is one of the debugger's points now: a breakpoint at `pc`, or a
  // watchpoint of the stop's kind over its data address.
  using PointCheck = std::function<bool(const DebugStop& stop, std::uint32_t pc)>;
  History(Board& board, PointCheck is_point);
  ~History();

  // History begins at the board as it is now.
  void restart();
  // The board ran from `from` (a leg of `kind`) and stopped for `stop`, at the head.
  void ran(const Position& from, Leg kind, BoardStop stop);

  Position now() const;
  Position begin() const { return snapshots_.front().at; }
  Position head() const { return head_; }
  bool behind() const { return now() < head_; }

  // Takes the board along history to `to` (begin() <= to <= head()): to the last point of the
  // run with no more instructions than to.instructions and no later than to.time. Each breakpoint
  // or watchpoint hit on the way goes to `hit`, which stops the board there by returning true.
  // The board runs on from where it is when that is before `to` and hits are wanted, or no
  // snapshot is nearer; else from the latest snapshot before `to`.
  // A hit where the board is when it starts (a stop it resumes from) counts only with
  // `hit_where_it_starts`.
  using HitSink = std::function<bool(const Hit&)>;
  void go_to(Position to, const HitSink& hit = nullptr, bool hit_where_it_starts = false);
  // The instruction after the board's point, along history (the step, where a leg is one).
  Position next_instruction() const;
  // The last breakpoint or watchpoint hit before the board's point, the board taken there; or
  // nullopt, the board taken to the beginning of history.
  std::optional<Hit> last_hit_before();

  std::size_t snapshots() const { return snapshots_.size(); }
  std::size_t snapshot_bytes() const { return bytes_; }

 private:
  struct Snapshot {
    Position at;
    struct Section {
      std::string name;
      std::size_t size;
      std::vector<std::uint8_t> packed;
    };
    std::vector<Section> sections;
    std::size_t bytes = 0;
  };
  struct LegEnd {
    Position end;
    Leg kind;
    // The point a step began at, which a rerun to there stops short of.
    std::optional<DebugStop> point;
  };

  void take_snapshot();
  void thin();
  void restore(const Snapshot& snapshot);
  // Runs one leg (or a free run's part) to `to`; false when the board can go no further.
  bool run_to(Position to, const HitSink& hit);
  bool step(Leg kind, Position end, const HitSink& hit);
  void set_muted();

  Board& board_;
  PointCheck is_point_;
  std::vector<Snapshot> snapshots_;  // by position; the first is where history begins
  std::vector<LegEnd> legs_;         // by position, the legs after the first snapshot
  std::size_t bytes_ = 0;
  Position head_;
  std::optional<Hit> last_stop_;  // where the last free run stopped for a breakpoint or watchpoint
  struct Compressor;
  std::unique_ptr<Compressor> compressor_;
  std::chrono::steady_clock::time_point last_taken_;
  std::chrono::steady_clock::duration taking_{};  // what the last snapshot took
};

}  // namespace vboard::gdb
