/*
 * Formats register accesses as text lines and folds repeated reads by one instruction into a
 * single line. access() filters, then either extends the run held in run_ or writes that run out
 * and starts another. A folded read is thus written only when a different traced access arrives or
 * finish() is called, so finish() has to follow the last access.
 */
#include "board/register_trace.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "sim/format.hpp"

namespace vboard {

RegisterTrace::RegisterTrace(RegisterTraceOptions options, Sink sink)
    : options_(std::move(options)), sink_(std::move(sink)) {
  sink_(
      "# board time, PC <symbol+offset>, R/W, BLOCK.REGISTER, address, size, value; "
      "(xN to TIME, last VALUE): N reads in a row by one instruction of one register, the last at TIME\n");
}

bool RegisterTrace::traced(std::uint32_t address) const {
  if (options_.blocks.empty()) return true;
  const BoardBlock* window = register_window_at(address);
  // Compares pointers, so the options must hold the same BoardBlock objects that
  // register_window_at() returns.
  return std::find(options_.blocks.begin(), options_.blocks.end(), window) != options_.blocks.end();
}

void RegisterTrace::access(const IoAccess& access) {
  if (!traced(access.address)) return;
  // The value is not compared: a status bit that changes during polling stays within the run.
  if (run_ && options_.fold_polls && !access.is_write && !run_->first.is_write && access.pc == run_->first.pc &&
      access.address == run_->first.address && access.size == run_->first.size) {
    ++run_->count;
    run_->last_time = access.time;
    run_->last_value = access.value;
    return;
  }
  if (run_) write(*run_);
  run_ = Run{access, 1, access.time, access.value};
  // Nothing can join a write or an unfolded read, so its line goes out at once.
  if (!options_.fold_polls || access.is_write) {
    write(*run_);
    run_.reset();
  }
}

void RegisterTrace::finish() {
  if (run_) write(*run_);
  run_.reset();
}

void RegisterTrace::write(const Run& run) {
  const IoAccess& a = run.first;
  // The longest text put here has 33 characters: two of 11 for address and value, and up to 11 for
  // the size.
  char number[48];
  std::string text = format_time(a.time);
  std::snprintf(number, sizeof number, " 0x%08X", a.pc);
  text += number;
  text += instruction_name(a.pc);
  text += a.is_write ? " W " : " R ";
  text += register_name(a.address);
  std::snprintf(number, sizeof number, " 0x%08X %u 0x%08X", a.address, a.size, a.value);
  text += number;
  if (run.count > 1) {
    text += " (x" + std::to_string(run.count) + " to " + format_time(run.last_time);
    // Compared with the first value only, so reads of 2, 6, 2 show no "last".
    if (run.last_value != a.value) text += ", last " + hex(run.last_value, 8);
    text += ")";
  }
  text += '\n';
  sink_(text);
}

const std::string& RegisterTrace::instruction_name(std::uint32_t pc) {
  // An empty name is cached too, so a failed lookup is not repeated. The returned reference
  // survives later insertions, as unordered_map does not move its elements.
  auto [it, fresh] = instruction_names_.try_emplace(pc);
  if (fresh && options_.symbols != nullptr) {
    // With copy_size 0x1000 and link_address 0x30000000, PC 0x100 is looked up as 0x30000100,
    // while PC 0x1000 is looked up unchanged.
    const std::uint32_t linked = pc < options_.copy_size ? options_.link_address + pc : pc;
    if (const auto name = options_.symbols->name_at(linked)) it->second = " <" + *name + ">";
  }
  return it->second;
}

const std::string& RegisterTrace::register_name(std::uint32_t address) {
  auto [it, fresh] = register_names_.try_emplace(address);
  if (fresh) {
    it->second = register_trace_name_at(address);
    if (it->second.empty()) it->second = "-";
  }
  return it->second;
}

void RegisterTrace::save(StateWriter& out) const {
  out.boolean(run_.has_value());
  if (!run_) return;
  save_access(out, run_->first);
  out.u64(run_->count);
  out.u64(run_->last_time);
  out.u32(run_->last_value);
}

void RegisterTrace::load(StateReader& in) {
  // Cleared first, so a snapshot without a run also ends the one held here.
  run_.reset();
  if (!in.boolean()) return;
  Run run;
  run.first = load_access(in);
  run.count = in.u64();
  run.last_time = in.u64();
  run.last_value = in.u32();
  run_ = run;
}

}  // namespace vboard
