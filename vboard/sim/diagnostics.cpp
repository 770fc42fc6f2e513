#include "sim/diagnostics.hpp"

#include "sim/format.hpp"
#include "sim/scheduler.hpp"

namespace vboard {

std::string Diagnostics::where() const {
  std::string text = "at " + format_time(scheduler_.now());
  if (pc_) text += ", PC " + hex(pc_(), 8);
  return text;
}

void Diagnostics::guest_mistake(const std::string& block, const std::string& what) {
  std::string line = block + ": " + what + " (" + where() + ")";
  if (sink_) sink_(line);
  mistakes_.push_back(std::move(line));
}

void Diagnostics::not_modelled(const std::string& block, const std::string& what) {
  guest_mistake(block, what);
  not_modelled_.push_back(mistakes_.back());
}

void Diagnostics::board_error(const std::string& what, BoardErrorKind kind, std::optional<std::uint32_t> pc) {
  if (!error_.empty()) return;  // the first error is the reason the run stops
  error_ = what + " (" + where() + ")";
  error_kind_ = kind;
  error_pc_ = pc ? *pc : pc_ ? pc_() : 0;
}

void Diagnostics::clear() {
  mistakes_.clear();
  not_modelled_.clear();
  error_.clear();
}

}  // namespace vboard
