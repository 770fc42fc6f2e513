// The board-wide channel for what goes wrong. Guest mistakes (a write to a read-only register,
// an access of the wrong width, an unknown offset) and uses of what a model does not cover (a
// clock source, a DMA mode) are recorded and the run goes on, as the chip would; board errors (SDRAM used before it is programmed, an access to unassigned space, a jump
// into nowhere) stop the run with a one-line reason.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "sim/time.hpp"

namespace vboard {

class Scheduler;

class Diagnostics {
 public:
  explicit Diagnostics(const Scheduler& scheduler) : scheduler_(scheduler) {}

  // The CPU layer tells where the guest is, so that every message can name its PC.
  void set_pc_source(std::function<std::uint32_t()> pc) { pc_ = std::move(pc); }

  void guest_mistake(const std::string& block, const std::string& what);
  // The guest asks for something sound that the model does not cover. Recorded with the
  // mistakes (the run goes on) and also listed in not_modelled().
  void not_modelled(const std::string& block, const std::string& what);
  void board_error(const std::string& what);

  bool stopped() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  const std::vector<std::string>& mistakes() const { return mistakes_; }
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
  std::vector<std::string> not_modelled_;
  std::string error_;
};

}  // namespace vboard
