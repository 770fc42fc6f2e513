/*
 * Checks that advance_to fires due actions in a fixed order, stops at the requested time, and
 * copes with actions that schedule further events and with ids cancelled twice.
 */
#include "sim/scheduler.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vboard {
namespace {

TEST(Scheduler, FiresEventsInTimeOrderThenSchedulingOrder) {
  Scheduler s;
  std::vector<int> fired;
  s.at(200, [&] { fired.push_back(3); });
  s.at(100, [&] { fired.push_back(1); });
  s.at(100, [&] { fired.push_back(2); });
  s.advance_to(150);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_EQ(s.now(), 150u);
  s.advance_to(300);
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST(Scheduler, ActionSeesItsOwnTimeAndMayScheduleMore) {
  Scheduler s;
  std::vector<Picos> times;
  s.at(10, [&] {
    times.push_back(s.now());
    // The nested event is due at 10 + 5 = 15, still inside the running advance_to(100), so that
    // same call must fire it.
    s.after(5, [&] { times.push_back(s.now()); });
  });
  s.advance_to(100);
  EXPECT_EQ(times, (std::vector<Picos>{10, 15}));
}

TEST(Scheduler, CancelledEventNeverFires) {
  Scheduler s;
  bool fired = false;
  const auto id = s.at(10, [&] { fired = true; });
  s.cancel(id);
  s.cancel(id);
  s.advance_to(100);
  EXPECT_FALSE(fired);
  EXPECT_EQ(s.next_event_time(), kNever);
}

}  // namespace
}  // namespace vboard
