// Stand-ins for the board's signals in the chip-block unit tests: an interrupt line recorder and
// a clock tree whose frequencies the test sets.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "sim/scheduler.hpp"
#include "soc/signals.hpp"

namespace vboard {

// Test code passes these objects to a chip block in place of the real interrupt controller and
// clock block. Requests are appended to a log stamped with the scheduler's current time, which the
// query methods filter afterwards; the pending and masked answers come from bit masks the test
// sets and do not follow from logged requests. Clock frequencies are plain fields, read afresh on
// every call.
class RecordedRequests : public InterruptRequests {
 public:
  struct Request {
    Picos time;
    int number;
    bool sub;
  };
  explicit RecordedRequests(const Scheduler& scheduler) : scheduler_(scheduler) {}
  void request(int source) override { log.push_back({scheduler_.now(), source, false}); }
  void request_sub(int subsource) override { log.push_back({scheduler_.now(), subsource, true}); }
  // Bit n answers for source n, so 0x20 makes source 5 pending; source must be 0 to 31.
  bool pending(int source) const override { return (pending_sources >> source & 1u) != 0; }
  bool masked(int source) const override { return (masked_sources >> source & 1u) != 0; }

  std::vector<Picos> times_of(int source) const { return times(source, false); }
  std::vector<Picos> times_of_sub(int subsource) const { return times(subsource, true); }
  std::size_t count(int source) const { return times_of(source).size(); }

  std::vector<Request> log;
  std::uint32_t pending_sources = 0;  // what pending() answers
  std::uint32_t masked_sources = 0;   // what masked() answers

 private:
  std::vector<Picos> times(int number, bool sub) const {
    std::vector<Picos> out;
    for (const Request& r : log) {
      // Both fields must match, because source 3 and sub-source 3 share a number.
      if (r.number == number && r.sub == sub) out.push_back(r.time);
    }
    return out;
  }
  const Scheduler& scheduler_;
};

struct FixedClocks : ClockTree {
  std::uint64_t fclk = 400'000'000, hclk = 100'000'000, pclk = 50'000'000, uclk = 48'000'000;
  std::uint64_t fclk_hz() const override { return fclk; }
  std::uint64_t hclk_hz() const override { return hclk; }
  std::uint64_t pclk_hz() const override { return pclk; }
  std::uint64_t uclk_hz() const override { return uclk; }
};

}  // namespace vboard
