// The board's event queue. A model that will change state at a future board time schedules an
// event; the CPU layer runs the core until the next event is due and then fires it. Events due
// at the same time fire in the order they were scheduled, so runs are deterministic.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "sim/state.hpp"
#include "sim/time.hpp"

namespace vboard {

class Scheduler {
 public:
  using EventId = std::uint64_t;
  using Action = std::function<void()>;

  Picos now() const { return now_; }

  // Schedules `action` at board time `when` (clamped to now). Returns an id for cancel().
  EventId at(Picos when, Action action);
  EventId after(Picos delay, Action action) { return at(now_ + delay, std::move(action)); }
  // Cancelling an event that already fired or was cancelled is harmless.
  void cancel(EventId id);

  Picos next_event_time() const { return events_.empty() ? kNever : events_.begin()->first.first; }

  // Moves time forward to `t` (never backward), firing every event due at or before `t` in
  // order; an event's action sees now() equal to its own time.
  void advance_to(Picos t);

  // Back to time 0 with no events (board reset).
  void reset();

  // Saved state: the time and the ids still to come. load() drops every event: each model then
  // puts back its own with load_event(), under its old id, so that events due at the same time
  // fire in the same order as in the run that was saved.
  void save(StateWriter& out) const;
  void load(StateReader& in);
  // A model's event `id` (0 or one that fired or was cancelled: none), with its board time.
  void save_event(StateWriter& out, EventId id) const;
  // The event save_event() wrote, scheduled again with `action`; 0 when there was none.
  EventId load_event(StateReader& in, Action action);

 private:
  using Key = std::pair<Picos, EventId>;
  std::map<Key, Action> events_;
  std::map<EventId, Picos> pending_;
  Picos now_ = 0;
  EventId next_id_ = 1;
};

}  // namespace vboard
