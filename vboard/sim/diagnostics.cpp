#include "sim/diagnostics.hpp"

#include <cctype>

#include "sim/format.hpp"
#include "sim/scheduler.hpp"

namespace vboard {

std::string Diagnostics::where() const {
  std::string text = "at " + format_time(scheduler_.now());
  if (pc_) text += ", PC " + hex(pc_(), 8);
  return text;
}

namespace {

// The message with its numbers (decimal or 0x hexadecimal) as '#': the same mistake with other
// values is the same kind.
std::string kind_key(const std::string& block, const std::string& what) {
  std::string key = block + ": ";
  for (std::size_t i = 0; i < what.size();) {
    if (what[i] == '0' && i + 1 < what.size() && (what[i + 1] == 'x' || what[i + 1] == 'X')) {
      i += 2;
      while (i < what.size() && std::isxdigit(static_cast<unsigned char>(what[i]))) ++i;
      key += '#';
    } else if (std::isdigit(static_cast<unsigned char>(what[i]))) {
      while (i < what.size() && std::isdigit(static_cast<unsigned char>(what[i]))) ++i;
      key += '#';
    } else {
      key += what[i++];
    }
  }
  return key;
}

}  // namespace

// Counts the mistake; its kind when it is among the first of the kind (to be kept), else null.
Diagnostics::MistakeKind* Diagnostics::count(const std::string& block, const std::string& what) {
  ++total_;
  std::string key = kind_key(block, what);
  if (!kind_of_.count(key) && kinds_.size() >= kMaxKinds) key.clear();  // one kind for all the rest
  auto [found, added] = kind_of_.emplace(key, kinds_.size());
  if (added) kinds_.push_back(MistakeKind{});
  MistakeKind& kind = kinds_[found->second];
  return ++kind.count <= kKeptPerKind ? &kind : nullptr;
}

void Diagnostics::guest_mistake(const std::string& block, const std::string& what) {
  MistakeKind* kind = count(block, what);
  if (kind == nullptr) return;
  std::string line = block + ": " + what + " (" + where() + ")";
  if (kind->first.empty()) kind->first = line;
  if (sink_) sink_(line);
  mistakes_.push_back(std::move(line));
}

void Diagnostics::not_modelled(const std::string& block, const std::string& what) {
  const std::size_t kept = mistakes_.size();
  guest_mistake(block, what);
  if (mistakes_.size() != kept) not_modelled_.push_back(mistakes_.back());
}

std::vector<std::string> Diagnostics::summary() const {
  std::vector<std::string> lines;
  for (const MistakeKind& kind : kinds_)
    if (kind.count > kKeptPerKind)
      lines.push_back(kind.first + " (and " + std::to_string(kind.count - kKeptPerKind) + " more like it)");
  return lines;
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
  kinds_.clear();
  kind_of_.clear();
  total_ = 0;
  error_.clear();
}

}  // namespace vboard
