/*
 * Turns each notice into a kind key, counts it, and stores and passes on its full text only for
 * the first few of that kind. Both public notice methods end in note(), which updates the totals,
 * the kind table and the kept lines together; summary() later reads that table. Board errors take
 * a separate path: the first one is stored, and its non-empty text is what marks the run as
 * stopped.
 */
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
    // Tested before plain digits: otherwise 0x1F and 0x2A would become "#x#F" and "#x#A", two
    // kinds instead of one "#".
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

const char* notice_label(Notice notice) {
  switch (notice) {
    case Notice::GuestMistake: return "guest mistake";
    case Notice::NotModelled: return "not modelled";
  }
  return "";
}

void Diagnostics::note(Notice notice, const std::string& block, const std::string& what) {
  ++totals_[index(notice)];
  std::string key = std::to_string(index(notice)) + ":";
  // A known kind keeps its own key even when the table is full; a new one then falls back to the
  // bare "0:" or "1:", so kinds_ holds at most 512 + 2 entries.
  if (const std::string full = key + kind_key(block, what); kind_of_.count(full) || kinds_.size() < kMaxKinds)
    key = full;  // else one kind for all the rest of this notice
  auto [found, added] = kind_of_.emplace(key, kinds_.size());
  if (added) kinds_.push_back(NoticeKind{notice, "", 0});
  NoticeKind& kind = kinds_[found->second];
  // From the fourth of a kind on, only the counts change: the return comes before the text and PC
  // are worked out.
  if (++kind.count > kKeptPerKind) return;
  std::string line = block + ": " + what + " (" + where() + ")";
  if (kind.first.empty()) kind.first = line;
  if (sink_) sink_(notice, line);
  kept_[index(notice)].push_back(std::move(line));
}

void Diagnostics::guest_mistake(const std::string& block, const std::string& what) {
  note(Notice::GuestMistake, block, what);
}

void Diagnostics::not_modelled(const std::string& block, const std::string& what) {
  note(Notice::NotModelled, block, what);
}

std::vector<std::string> Diagnostics::summary(Notice notice) const {
  std::vector<std::string> lines;
  for (const NoticeKind& kind : kinds_)
    if (kind.notice == notice && kind.count > kKeptPerKind)
      lines.push_back(kind.first + " (and " + std::to_string(kind.count - kKeptPerKind) + " more like it)");
  return lines;
}

void Diagnostics::board_error(const std::string& what, BoardErrorKind kind, std::optional<std::uint32_t> pc) {
  if (!error_.empty()) return;  // the first error is the reason the run stops
  error_ = what + " (" + where() + ")";
  error_kind_ = kind;
  error_pc_ = pc ? *pc : pc_ ? pc_() : 0;
}

// kind_of_ holds indexes into kinds_, so the two must be emptied together; the PC source and the
// sink stay set.
void Diagnostics::clear() {
  for (std::vector<std::string>& kept : kept_) kept.clear();
  for (std::uint64_t& total : totals_) total = 0;
  kinds_.clear();
  kind_of_.clear();
  error_.clear();
}

}  // namespace vboard
