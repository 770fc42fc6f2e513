#include "gdb/history.hpp"

#include <zstd.h>

#include <algorithm>

namespace vboard::gdb {

namespace {

using Clock = std::chrono::steady_clock;

// zstd's fastest level: a booted board's state packs to about a tenth.
constexpr int kCompressionLevel = 1;

}  // namespace

struct History::Compressor {
  ZSTD_CCtx* packing = ZSTD_createCCtx();
  ZSTD_DCtx* unpacking = ZSTD_createDCtx();
  ~Compressor() {
    ZSTD_freeCCtx(packing);
    ZSTD_freeDCtx(unpacking);
  }
};

History::History(Board& board, PointCheck is_point)
    : board_(board), is_point_(std::move(is_point)), compressor_(std::make_unique<Compressor>()) {
  restart();
}

History::~History() { board_.mute_outputs(false); }

Position History::now() const { return {board_.cpu().instructions(), board_.now()}; }

void History::restart() {
  snapshots_.clear();
  legs_.clear();
  last_stop_.reset();
  bytes_ = 0;
  head_ = now();
  board_.mute_outputs(false);
  take_snapshot();
}

void History::ran(const Position& from, Leg kind, BoardStop stop) {
  const Position at = now();
  head_ = std::max(head_, at);
  if (kind == Leg::Run && stop == BoardStop::Debug)
    last_stop_ = Hit{at, board_.cpu().debug_stop()};
  else if (kind == Leg::Run && at != from)
    last_stop_.reset();
  if (at == from) return;
  // A step is rerun as a step from where it began. Where a free run stopped needs no note: it
  // goes on from a stop exactly as it would have without it.
  if (kind != Leg::Run) {
    if (from != (legs_.empty() ? begin() : legs_.back().end)) {
      std::optional<DebugStop> point;
      if (last_stop_ && last_stop_->at == from) point = last_stop_->stop;
      legs_.push_back({from, Leg::Run, point});
    }
    legs_.push_back({at, kind, std::nullopt});
    last_stop_.reset();
  }
  // Snapshots between stops of a free run or after a step: never where a breakpoint or
  // watchpoint stopped the board, which a rerun from there would not see again.
  if (stop != BoardStop::TimeLimit && kind == Leg::Run) return;
  const Position& last = snapshots_.back().at;
  const std::uint64_t instructions = at.instructions - last.instructions;
  if (at.time - last.time >= kSnapshotTime && instructions >= kSnapshotInstructions &&
      (Clock::now() - last_taken_ >= 2 * taking_ || instructions >= kLongestSpan))
    take_snapshot();
}

void History::take_snapshot() {
  const Clock::time_point start = Clock::now();
  Snapshot snapshot;
  snapshot.at = now();
  for (BoardState::Section& section : board_.save_state().sections) {
    // Compressed into memory left uninitialised, so that only the bytes written take memory: a
    // zeroed buffer of the bound would commit as much again as the section itself.
    const std::size_t bound = ZSTD_compressBound(section.data.size());
    const std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[bound]);
    const std::size_t size = ZSTD_compressCCtx(compressor_->packing, scratch.get(), bound, section.data.data(),
                                               section.data.size(), kCompressionLevel);
    if (ZSTD_isError(size)) throw StateError("cannot compress the section " + section.name);
    std::vector<std::uint8_t> packed(scratch.get(), scratch.get() + size);
    snapshot.bytes += section.name.size() + packed.size();
    snapshot.sections.push_back({std::move(section.name), section.data.size(), std::move(packed)});
  }
  bytes_ += snapshot.bytes;
  snapshots_.push_back(std::move(snapshot));
  thin();
  last_taken_ = Clock::now();
  taking_ = last_taken_ - start;
}

// Of the snapshots between the first and the last, the one whose loss leaves the gap that is
// smallest for its age goes, until the count and the memory are within bounds: the spacing of
// those that stay grows with their distance from the head, a logarithmic spread.
void History::thin() {
  while (snapshots_.size() > 2 && (snapshots_.size() > kMaxSnapshots || bytes_ > kMaxBytes)) {
    std::size_t victim = 1;
    double smallest = 0;
    for (std::size_t i = 1; i + 1 < snapshots_.size(); ++i) {
      const double gap = static_cast<double>(snapshots_[i + 1].at.instructions - snapshots_[i - 1].at.instructions) + 1;
      const double age = static_cast<double>(head_.instructions - snapshots_[i].at.instructions) + 1;
      if (i == 1 || gap / age < smallest) {
        smallest = gap / age;
        victim = i;
      }
    }
    bytes_ -= snapshots_[victim].bytes;
    snapshots_.erase(snapshots_.begin() + static_cast<std::ptrdiff_t>(victim));
  }
}

void History::restore(const Snapshot& snapshot) {
  BoardState state;
  for (const Snapshot::Section& section : snapshot.sections) {
    std::vector<std::uint8_t> data(section.size);
    const std::size_t size = ZSTD_decompressDCtx(compressor_->unpacking, data.data(), data.size(),
                                                 section.packed.data(), section.packed.size());
    if (ZSTD_isError(size) || size != section.size) throw StateError("cannot unpack the section " + section.name);
    state.sections.push_back({section.name, std::move(data)});
  }
  board_.diagnostics().clear();  // a board error the rerun reaches again
  board_.load_state(state);
}

void History::set_muted() { board_.mute_outputs(now() < head_); }

void History::go_to(Position to, const HitSink& hit, bool hit_where_it_starts) {
  to = std::min(to, head_);
  board_.mute_outputs(true);
  board_.cpu().set_single_step(false);  // the legs say where the run stepped
  Position here = now();
  // Without hits to see on the way, from the latest snapshot before `to` where that is nearer.
  const auto after = std::upper_bound(snapshots_.begin(), snapshots_.end(), to,
                                      [](const Position& p, const Snapshot& s) { return p < s.at; });
  const Snapshot& from = *std::prev(after);
  if (here > to || (!hit && from.at > here)) {
    restore(from);
    here = from.at;
  }
  // Each hit once; one where the board is (a stop it resumes from) only when asked.
  std::optional<Position> reported;
  if (!hit_where_it_starts) reported = here;
  bool stopped = false;
  const HitSink on_hit = [&](const Hit& h) {
    if (!hit || h.at == reported) return false;
    reported = h.at;
    return stopped = hit(h);
  };
  // Where a step ends or the run stops at its limit, no point has stopped it: a breakpoint
  // there, or the point the run stopped at before a step, is a hit all the same.
  const auto arrived = [&](const std::optional<DebugStop>& point = std::nullopt) {
    const DebugStop breakpoint{DebugStop::Breakpoint};
    const std::uint32_t pc = board_.cpu().pc();
    if (point && is_point_(*point, pc))
      on_hit({now(), *point});
    else if (is_point_(breakpoint, pc))
      on_hit({now(), breakpoint});
  };
  if (hit_where_it_starts) arrived();
  bool going = !stopped;
  auto leg =
      std::upper_bound(legs_.begin(), legs_.end(), here, [](const Position& p, const LegEnd& l) { return p < l.end; });
  for (; going && leg != legs_.end(); ++leg) {
    if (to < leg->end) {  // within the leg: a step is not split
      if (leg->kind == Leg::Run && run_to(to, on_hit)) arrived();
      going = false;
      break;
    }
    going = leg->kind == Leg::Run ? run_to(leg->end, on_hit) : step(leg->kind, leg->end, on_hit);
    if (going) arrived(leg->point);
    going = going && !stopped && leg->end != to;
  }
  if (going && run_to(to, on_hit)) arrived();
  set_muted();
}

bool History::run_to(Position to, const HitSink& hit) {
  for (;;) {
    const BoardStop stop = board_.run_until(to.time, to.instructions);
    if (stop == BoardStop::TimeLimit) return true;
    if (stop != BoardStop::Debug) return false;
    if (hit && hit({now(), board_.cpu().debug_stop()})) return false;
  }
}

bool History::step(Leg kind, Position end, const HitSink& hit) {
  Cpu& cpu = board_.cpu();
  cpu.set_single_step(true, kind == Leg::HeldStep);
  bool going = true;
  for (;;) {
    const BoardStop stop = board_.run_until(end.time);
    if (stop == BoardStop::Debug && cpu.debug_stop().kind != DebugStop::Step) {
      // A point before the step's instruction: the step goes on through it.
      if (hit && hit({now(), cpu.debug_stop()})) {
        going = false;
        break;
      }
      continue;
    }
    if (stop == BoardStop::Debug || now() >= end) break;
    if (stop != BoardStop::TimeLimit) {
      going = false;
      break;
    }
  }
  cpu.set_single_step(false);
  return going;
}

Position History::next_instruction() const {
  const Position here = now();
  const auto leg =
      std::upper_bound(legs_.begin(), legs_.end(), here, [](const Position& p, const LegEnd& l) { return p < l.end; });
  Position next{here.instructions + 1, head_.time};
  if (leg != legs_.end()) next = std::min(next, leg->end);
  return std::min(next, head_);
}

std::optional<Hit> History::last_hit_before() {
  const Position here = now();
  Position until = here;
  // Snapshot by snapshot backwards, each span run with its hits noted, until one has any.
  auto snapshot = std::lower_bound(snapshots_.begin(), snapshots_.end(), here,
                                   [](const Snapshot& s, const Position& p) { return s.at < p; });
  while (snapshot != snapshots_.begin()) {
    --snapshot;
    restore(*snapshot);
    std::vector<Hit> hits;
    go_to(
        until,
        [&](const Hit& h) {
          if (h.at < here) hits.push_back(h);
          return false;
        },
        /*hit_where_it_starts=*/true);
    if (!hits.empty()) {
      go_to(hits.back().at);
      return hits.back();
    }
    until = snapshot->at;
  }
  go_to(begin());
  return std::nullopt;
}

}  // namespace vboard::gdb
