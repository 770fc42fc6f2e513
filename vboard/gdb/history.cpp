#include "gdb/history.hpp"

#include <algorithm>

namespace vboard::gdb {

namespace {

std::size_t bytes_of(const BoardState& state) {
  std::size_t bytes = 0;
  for (const BoardState::Section& section : state.sections) bytes += section.name.size() + section.data.size();
  return bytes;
}

}  // namespace

History::History(Board& board, PointCheck is_point) : board_(board), is_point_(std::move(is_point)) { restart(); }

History::~History() { board_.mute_outputs(false); }

Position History::now() const { return {board_.cpu().instructions(), board_.now()}; }

void History::restart() {
  snapshots_.clear();
  legs_.clear();
  bytes_ = 0;
  head_ = now();
  board_.mute_outputs(false);
  take_snapshot();
}

void History::ran(const Position& from, Leg kind, BoardStop stop) {
  const Position at = now();
  head_ = std::max(head_, at);
  if (at == from) return;
  // A step is replayed as a step from where it began; a free run stops where it stopped, except
  // at the end of a slice of board time, which changes nothing in the run.
  if (kind != Leg::Run) {
    if (from != (legs_.empty() ? begin() : legs_.back().end)) legs_.push_back({from, Leg::Run, std::nullopt});
    legs_.push_back({at, kind, std::nullopt});
  } else if (stop != BoardStop::TimeLimit) {
    std::optional<DebugStop> point;
    if (stop == BoardStop::Debug) point = board_.cpu().debug_stop();
    legs_.push_back({at, Leg::Run, point});
  }
  // Snapshots between stops of a free run or after a step: never where a breakpoint or
  // watchpoint stopped the board, which a rerun from there would not see again.
  if (stop != BoardStop::TimeLimit && kind == Leg::Run) return;
  const Position& last = snapshots_.back().at;
  if (at.time - last.time >= kSnapshotTime && at.instructions - last.instructions >= kSnapshotInstructions)
    take_snapshot();
}

void History::take_snapshot() {
  Snapshot snapshot{now(), board_.save_state(), 0};
  snapshot.bytes = bytes_of(snapshot.state);
  bytes_ += snapshot.bytes;
  snapshots_.push_back(std::move(snapshot));
  thin();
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
  board_.diagnostics().clear();  // a board error the rerun reaches again
  board_.load_state(snapshot.state);
}

void History::set_muted() { board_.mute_outputs(now() < head_); }

void History::go_to(Position to, const HitSink& hit) {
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
  // A hit where the board starts is behind it: the run resumes through it.
  Position reported = here;
  bool stopped = false;
  const HitSink on_hit = [&](const Hit& h) {
    if (h.at == reported || !hit) return false;
    reported = h.at;
    return stopped = hit(h);
  };
  const auto arrived = [&](const std::optional<DebugStop>& recorded) {
    if (const std::optional<DebugStop> point = point_at(recorded)) on_hit({now(), *point});
  };
  bool going = true;
  auto leg =
      std::upper_bound(legs_.begin(), legs_.end(), here, [](const Position& p, const LegEnd& l) { return p < l.end; });
  for (; going && leg != legs_.end(); ++leg) {
    if (to < leg->end) {  // within the leg: a step is not split
      if (leg->kind == Leg::Run && run_to(to, on_hit)) arrived(std::nullopt);
      going = false;
      break;
    }
    going = leg->kind == Leg::Run ? run_to(leg->end, on_hit) : step(leg->kind, leg->end, on_hit);
    if (going) arrived(leg->stop);
    going = going && !stopped && leg->end != to;
  }
  if (going && run_to(to, on_hit)) arrived(std::nullopt);
  set_muted();
}

std::optional<DebugStop> History::point_at(const std::optional<DebugStop>& recorded) const {
  const std::uint32_t pc = board_.cpu().pc();
  if (recorded && is_point_(*recorded, pc)) return recorded;
  const DebugStop breakpoint{DebugStop::Breakpoint};
  if (is_point_(breakpoint, pc)) return breakpoint;
  return std::nullopt;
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
    go_to(until, [&](const Hit& h) {
      if (h.at < here) hits.push_back(h);
      return false;
    });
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
