#include "sim/diagnostics.hpp"

#include <cstdio>

#include "sim/scheduler.hpp"

namespace vboard {

std::string Diagnostics::where() const {
  std::string text = "at " + format_time(scheduler_.now());
  if (pc_) {
    char pc[24];
    std::snprintf(pc, sizeof pc, ", PC 0x%08X", pc_());
    text += pc;
  }
  return text;
}

void Diagnostics::guest_mistake(const std::string& block, const std::string& what) {
  std::string line = block + ": " + what + " (" + where() + ")";
  if (sink_) sink_(line);
  mistakes_.push_back(std::move(line));
}

void Diagnostics::board_error(const std::string& what) {
  if (!error_.empty()) return;  // the first error is the reason the run stops
  error_ = what + " (" + where() + ")";
}

void Diagnostics::clear() {
  mistakes_.clear();
  error_.clear();
}

}  // namespace vboard
