// The register accesses of a firmware run as the start-up and timer tests read them: every write
// and every read except the polls of the UART status registers and of TCNTO3 (millions in a boot,
// and only status), each with whether the MMU was on when the access was made.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "harness/harness.hpp"

namespace vboard::record {

// The registers these tests look at, by the chip's names.
#define RECORDED_REGISTERS(X)                                                                    \
  X(BWSCON, 0x48000000)                                                                          \
  X(SRCPND, 0x4A000000) X(INTMOD, 0x4A000004) X(INTMSK, 0x4A000008) X(PRIORITY, 0x4A00000C)      \
  X(INTPND, 0x4A000010) X(INTOFFSET, 0x4A000014) X(INTSUBMSK, 0x4A00001C)                        \
  X(LOCKTIME, 0x4C000000)                                                                        \
  X(MPLLCON, 0x4C000004) X(UPLLCON, 0x4C000008) X(CLKCON, 0x4C00000C) X(CLKDIVN, 0x4C000014)     \
  X(CAMDIVN, 0x4C000018)                                                                         \
  X(UTRSTAT0, 0x50000010) X(UTXH0, 0x50000020) X(UBRDIV0, 0x50000028) X(UTRSTAT1, 0x50004010)    \
  X(UBRDIV1, 0x50004028) X(UTRSTAT2, 0x50008010) X(UBRDIV2, 0x50008028)                          \
  X(TCFG0, 0x51000000) X(TCFG1, 0x51000004) X(TCON, 0x51000008) X(TCNTB0, 0x5100000C)            \
  X(TCMPB0, 0x51000010) X(TCNTB3, 0x51000030) X(TCMPB3, 0x51000034) X(TCNTO3, 0x51000038)        \
  X(NFCONF, 0x4E000000) X(NFCONT, 0x4E000004) X(WTCON, 0x53000000) X(GPFDAT, 0x56000054)         \
  X(GPACON, 0x56000000) X(GPBCON, 0x56000010) X(GPBDAT, 0x56000014) X(GPBUP, 0x56000018)         \
  X(GPCCON, 0x56000020) X(GPCUP, 0x56000028) X(GPDCON, 0x56000030) X(GPDUP, 0x56000038)          \
  X(GPECON, 0x56000040) X(GPEUP, 0x56000048) X(GPFCON, 0x56000050) X(GPFUP, 0x56000058)          \
  X(GPGCON, 0x56000060) X(GPGUP, 0x56000068) X(GPHCON, 0x56000070) X(GPHUP, 0x56000078)          \
  X(MISCCR, 0x56000080) X(EXTINT0, 0x56000088) X(EXTINT1, 0x5600008C) X(EXTINT2, 0x56000090)     \
  X(DSC0, 0x560000C4) X(DSC1, 0x560000C8) X(GPJCON, 0x560000D0) X(GPJUP, 0x560000D8)

#define RECORDED_REGISTER_ENUM(name, address) name = address,
enum RegisterAddress : std::uint32_t { RECORDED_REGISTERS(RECORDED_REGISTER_ENUM) };
#undef RECORDED_REGISTER_ENUM

inline std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// A register by its name, or its address when it has none here.
inline std::string register_text(std::uint32_t address) {
#define RECORDED_REGISTER_NAME(name, address_of_name) \
  if (address == address_of_name) return #name;
  RECORDED_REGISTERS(RECORDED_REGISTER_NAME)
#undef RECORDED_REGISTER_NAME
  return hex(address);
}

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
