// The board-wide channel for what goes wrong. Guest mistakes (a write to a read-only register,
// an access of the wrong width, an unknown offset) and uses of what a model does not cover (a
// clock source, a DMA mode) are recorded and the run goes on, as the chip would; board errors (SDRAM used before it is
// programmed, an access to unassigned space, a jump into nowhere) stop the run with a one-line reason.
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

class Diagnostics {
 public:
  explicit Diagnostics(const Scheduler& scheduler) : scheduler_(scheduler) {}

  // The CPU layer tells where the guest is, so that every message can name its PC.
  void set_pc_source(std::function<std::uint32_t()> pc) { pc_ = std::move(pc); }

  void guest_mistake(const std::string& block, const std::string& what);
  // The guest asks for something sound that the model does not cover. Recorded with the
  // mistakes (the run goes on) and also listed in not_modelled().
  void not_modelled(const std::string& block, const std::string& what);
  // `pc`: the instruction that failed, when it is not the one executing (a fetch that failed).
  void board_error(const std::string& what, BoardErrorKind kind = BoardErrorKind::Board,
                   std::optional<std::uint32_t> pc = std::nullopt);

  bool stopped() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  BoardErrorKind error_kind() const { return error_kind_; }
  std::uint32_t error_pc() const { return error_pc_; }
  // Memory does not grow with the number of mistakes: they are counted by kind (the message with
  // its numbers left out), and only the first kKeptPerKind of each kind are kept, listed here and
  // passed to the sink; the kinds beyond kMaxKinds are counted as one.
  static constexpr std::uint64_t kKeptPerKind = 3;
  static constexpr std::size_t kMaxKinds = 512;
  const std::vector<std::string>& mistakes() const { return mistakes_; }
  struct MistakeKind {
    std::string first;  // the first message of the kind
    std::uint64_t count = 0;
  };
  const std::vector<MistakeKind>& mistake_kinds() const { return kinds_; }
  std::uint64_t mistake_count() const { return total_; }
  // One line per kind seen more often than it was kept ("... (and 812 more like it)"), empty
  // when every mistake was kept.
  std::vector<std::string> summary() const;
  const std::vector<std::string>& not_modelled() const { return not_modelled_; }
  // Mistakes also go to this sink as they happen (the front end prints them on stderr).
  void set_mistake_sink(std::function<void(const std::string&)> sink) { sink_ = std::move(sink); }
  void clear();

 private:
  std::string where() const;

  const Scheduler& scheduler_;
  std::function<std::uint32_t()> pc_;
  std::function<void(const std::string&)> sink_;
  std::vector<std::string> mistakes_;
  std::vector<MistakeKind> kinds_;
  std::unordered_map<std::string, std::size_t> kind_of_;  // kind key -> index into kinds_
  std::uint64_t total_ = 0;
  MistakeKind* count(const std::string& block, const std::string& what);
  std::vector<std::string> not_modelled_;
  std::string error_;
  BoardErrorKind error_kind_ = BoardErrorKind::Board;
  std::uint32_t error_pc_ = 0;
};

}  // namespace vboard
