#include "sim/scheduler.hpp"

#include <cstdio>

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
    auto node = events_.extract(events_.begin());
    pending_.erase(node.key().second);
    if (node.key().first > now_) now_ = node.key().first;
    node.mapped()();
  }
  if (t > now_) now_ = t;
}

void Scheduler::reset() {
  events_.clear();
  pending_.clear();
  now_ = 0;
}

std::string format_time(Picos t) {
  char text[48];
  std::snprintf(text, sizeof text, "%llu.%06llu ms", static_cast<unsigned long long>(t / kPicosPerMilli),
                static_cast<unsigned long long>((t % kPicosPerMilli) / kPicosPerNano));
  return text;
}

}  // namespace vboard
