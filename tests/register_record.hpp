// The register accesses of a firmware run as the start-up and timer tests read them: every write
// and every read except the polls of the UART status registers and of TCNTO3 (millions in a boot,
// and only status), each with whether the MMU was on when the access was made.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chip_registers.hpp"
#include "harness/harness.hpp"

namespace vboard::record {

using namespace chip;

struct Access {
  IoAccess io;
  bool mmu_on = false;
};

// "TCNTB0 written 0x14584 at 112.296350 ms (pc 0x30001D70, MMU off)"
inline std::string describe(const Access& a) {
  return register_text(a.io.address) + (a.io.is_write ? " written " : " read ") + hex(a.io.value) + " at " +
         format_time(a.io.time) + " (pc " + hex(a.io.pc) + ", MMU " + (a.mmu_on ? "on" : "off") + ")";
}

class RegisterRecord {
 public:
  // Records `board`'s accesses from now on; `observer`, when given, sees each recorded access as
  // it happens (to act on the board at that moment). The record must stay where it is while the
  // board runs.
  explicit RegisterRecord(Harness& board, std::function<void(const Access&)> observer = {})
      : board_(board.board()), observer_(std::move(observer)) {
    board_.on_io_access = [this](const IoAccess& io) {
      if (!io.is_write && is_poll(io.address)) return;
      accesses_.push_back(Access{io, (board_.cpu().cp15(1) & kControlMmu) != 0});
      if (observer_) observer_(accesses_.back());
    };
  }
  ~RegisterRecord() { board_.on_io_access = nullptr; }
  RegisterRecord(const RegisterRecord&) = delete;
  RegisterRecord& operator=(const RegisterRecord&) = delete;

  const std::vector<Access>& accesses() const { return accesses_; }

  // Index of the first access from `from` on to `address` (a write when `write`), or size().
  std::size_t find(std::uint32_t address, bool write, std::size_t from = 0) const {
    for (std::size_t i = from; i < accesses_.size(); ++i)
      if (accesses_[i].io.address == address && accesses_[i].io.is_write == write) return i;
    return accesses_.size();
  }
  std::size_t find_write(std::uint32_t address, std::uint32_t value, std::size_t from = 0) const {
    for (std::size_t i = find(address, true, from); i < accesses_.size(); i = find(address, true, i + 1))
      if (accesses_[i].io.value == value) return i;
    return accesses_.size();
  }
  std::vector<Access> writes(std::uint32_t address) const {
    std::vector<Access> found;
    for (std::size_t i = find(address, true); i < accesses_.size(); i = find(address, true, i + 1))
      found.push_back(accesses_[i]);
    return found;
  }
  std::size_t size() const { return accesses_.size(); }
  const Access& operator[](std::size_t i) const { return accesses_[i]; }

 private:
  static bool is_poll(std::uint32_t address) {
    return address == UTRSTAT0 || address == UTRSTAT1 || address == UTRSTAT2 || address == TCNTO3;
  }

  Board& board_;
  std::function<void(const Access&)> observer_;
  std::vector<Access> accesses_;
};

// Board time of the first timeline event that starts with `prefix` at or after `from`, and its
// text; kNever when there is none.
inline Picos timeline_event(const Harness& board, const std::string& prefix, Picos from = 0,
                            std::string* what = nullptr) {
  for (const TimelineEvent& e : board.timeline()) {
    if (e.time >= from && e.what.compare(0, prefix.size(), prefix) == 0) {
      if (what) *what = e.what;
      return e.time;
    }
  }
  return kNever;
}

}  // namespace vboard::record
