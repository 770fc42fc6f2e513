// The board-wide channel for what goes wrong. Guest mistakes (a write to a read-only register,
// an access of the wrong width, an unknown offset) and, apart from them, uses of what a model does
// not cover (a clock source, a DMA mode) are recorded and the run goes on, as the chip would; board
// errors (SDRAM used before it is programmed, an access to unassigned space, a jump into nowhere)
// stop the run with a one-line reason.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/time.hpp"

namespace vboard {

class Scheduler;

// What kind of thing a board error is, for a debugger that reports it as a signal.
enum class BoardErrorKind {
  Access,       // a memory access or instruction fetch the board cannot serve
  Instruction,  // the core cannot execute what it fetched
  Board,        // anything else (a clock stopped, a block misconfigured)
};

// What a notice says about the run: the firmware did something the chip does not allow, or it
// asked for something sound that the board does not model.
enum class Notice {
  GuestMistake,
  NotModelled,
};

// "guest mistake", "not modelled": how the front end labels a notice.
const char* notice_label(Notice notice);

class Diagnostics {
 public:
  explicit Diagnostics(const Scheduler& scheduler) : scheduler_(scheduler) {}

  // The CPU layer tells where the guest is, so that every message can name its PC.
  void set_pc_source(std::function<std::uint32_t()> pc) { pc_ = std::move(pc); }

  // The firmware did what the chip does not allow (a write to a read-only register, a wrong
  // access size); the run goes on as the chip would.
  void guest_mistake(const std::string& block, const std::string& what);
  // The firmware asks for something sound that the model does not cover (a clock source, a DMA
  // mode): a gap in the board, not the firmware's fault. The run goes on.
  void not_modelled(const std::string& block, const std::string& what);
  // `pc`: the instruction that failed, when it is not the one executing (a fetch that failed).
  void board_error(const std::string& what, BoardErrorKind kind = BoardErrorKind::Board,
                   std::optional<std::uint32_t> pc = std::nullopt);

  bool stopped() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  BoardErrorKind error_kind() const { return error_kind_; }
  std::uint32_t error_pc() const { return error_pc_; }
  // Memory does not grow with the number of notices: they are counted by kind (the notice and
  // its message with the numbers left out), and only the first kKeptPerKind of each kind are
  // kept, listed here and passed to the sink; the kinds beyond kMaxKinds are counted as one per
  // notice.
  static constexpr std::uint64_t kKeptPerKind = 3;
  static constexpr std::size_t kMaxKinds = 512;
  const std::vector<std::string>& mistakes() const { return kept_[index(Notice::GuestMistake)]; }
  const std::vector<std::string>& not_modelled() const { return kept_[index(Notice::NotModelled)]; }
  struct NoticeKind {
    Notice notice = Notice::GuestMistake;
    std::string first;  // the first message of the kind
    std::uint64_t count = 0;
  };
  const std::vector<NoticeKind>& kinds() const { return kinds_; }
  std::uint64_t count(Notice notice) const { return totals_[index(notice)]; }
  // One line per kind of `notice` seen more often than it was kept ("... (and 812 more like
  // it)"), empty when every one was kept.
  std::vector<std::string> summary(Notice notice) const;
  // Notices also go to this sink as they happen (the front end prints them on stderr).
  void set_notice_sink(std::function<void(Notice, const std::string&)> sink) { sink_ = std::move(sink); }
  void clear();

 private:
  static constexpr std::size_t index(Notice notice) { return static_cast<std::size_t>(notice); }
  std::string where() const;
  void note(Notice notice, const std::string& block, const std::string& what);

  const Scheduler& scheduler_;
  std::function<std::uint32_t()> pc_;
  std::function<void(Notice, const std::string&)> sink_;
  std::vector<std::string> kept_[2];
  std::uint64_t totals_[2] = {};
  std::vector<NoticeKind> kinds_;
  std::unordered_map<std::string, std::size_t> kind_of_;  // kind key -> index into kinds_
  std::string error_;
  BoardErrorKind error_kind_ = BoardErrorKind::Board;
  std::uint32_t error_pc_ = 0;
};

}  // namespace vboard
