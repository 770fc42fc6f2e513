/*
 * Keeps pending events in two maps that must change together: events_, ordered by time and then
 * id, and pending_, from id to time, which lets cancel() and save_event() find an event by its id
 * alone. advance_to() takes events from the front and runs them. Actions are not saved, so a
 * restore is load() first, then load_event() with a fresh action for each event.
 */
#include "sim/scheduler.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vboard {

Scheduler::EventId Scheduler::at(Picos when, Action action) {
  if (when < now_) when = now_;
  const EventId id = next_id_++;
  events_.emplace(Key{when, id}, std::move(action));
  pending_.emplace(id, when);
  return id;
}

void Scheduler::cancel(EventId id) {
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;
  events_.erase(Key{it->second, id});
  pending_.erase(it);
}

void Scheduler::advance_to(Picos t) {
  while (!events_.empty() && events_.begin()->first.first <= t) {
    // Taken out of both maps before it runs, so the action may cancel its own id or schedule more;
    // an event it adds at or before t fires in this same loop.
    auto node = events_.extract(events_.begin());
    pending_.erase(node.key().second);
    if (node.key().first > now_) now_ = node.key().first;
    node.mapped()();
  }
  if (t > now_) now_ = t;
}

// next_id_ runs on, so an id held from before the reset cannot cancel a later event.
void Scheduler::reset() {
  events_.clear();
  pending_.clear();
  now_ = 0;
}

void Scheduler::save(StateWriter& out) const {
  out.u64(now_);
  out.u64(next_id_);
}

void Scheduler::load(StateReader& in) {
  events_.clear();
  pending_.clear();
  now_ = in.u64();
  next_id_ = in.u64();
}

void Scheduler::save_event(StateWriter& out, EventId id) const {
  const auto it = pending_.find(id);
  out.u64(it == pending_.end() ? 0 : id);
  out.u64(it == pending_.end() ? 0 : it->second);
}

Scheduler::EventId Scheduler::load_event(StateReader& in, Action action) {
  const EventId id = in.u64();
  const Picos when = in.u64();
  if (id == 0) return 0;
  // Relies on load() having set next_id_ and now_: an id at or above next_id_ would be handed out
  // a second time later.
  if (id >= next_id_ || pending_.contains(id) || when < now_)
    in.fail("event " + std::to_string(id) + " at " + format_time(when) + " does not fit the saved queue");
  events_.emplace(Key{when, id}, std::move(action));
  pending_.emplace(id, when);
  return id;
}

bool parse_duration(const std::string& text, Picos& duration) {
  // "s" comes last because "5ms" ends in it too and would leave "5m", which is refused.
  static constexpr struct {
    const char* suffix;
    double picos;
  } kUnits[] = {{"ms", 1e9}, {"us", 1e6}, {"ns", 1e3}, {"s", 1e12}};
  for (const auto& unit : kUnits) {
    if (!text.ends_with(unit.suffix)) continue;
    const std::string number = text.substr(0, text.size() - std::strlen(unit.suffix));
    if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos) return false;
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (*end != '\0' || value * unit.picos > 1e18) return false;
    duration = static_cast<Picos>(std::llround(value * unit.picos));
    return true;
  }
  return false;
}

// Cuts off below a nanosecond: 1234567890 ps gives "1.234567 ms".
std::string format_time(Picos t) {
  char text[48];
  std::snprintf(text, sizeof text, "%llu.%06llu ms", static_cast<unsigned long long>(t / kPicosPerMilli),
                static_cast<unsigned long long>((t % kPicosPerMilli) / kPicosPerNano));
  return text;
}

}  // namespace vboard
