#include "cpu/loop_skipper.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>

#include "cpu/cpu.hpp"
#include "cpu/engine.hpp"
#include "cpu/instruction_set.hpp"

namespace vboard {

namespace {
constexpr std::uint32_t kIdleLoopInstruction = 0xEAFFFFFEu;  // b .
}  // namespace

bool LoopSkipper::before_block(std::uint32_t address, std::uint32_t size) {
  if (size == 4) {
    // The second one-instruction block in a row may start a run of instructions that fail their
    // condition (the engine ends a block after each one it would take as undefined).
    const bool follows_single = address == single_block_end_;
    single_block_end_ = address + 4;
    if (is_idle_loop(address)) {
      skip_idle_time();
      if (cpu_.attend(address)) return false;
    } else if (follows_single && skip_not_taken(address)) {
      return false;
    } else {
      plain_blocks_[(address >> 2) & 255] = address;
    }
  }
  if (size == 4 * PollLoop::kInstructions && poll_skipping_ && !cpu_.points_.watching() &&
      !cpu_.points_.breakpoint_within(address, address + size)) {
    skip_poll_passes(address);
    if ((clock_.instructions_ >= clock_.deadline_instructions_ || cpu_.lines_rose_) && cpu_.attend(address))
      return false;
  }
  return true;
}

void LoopSkipper::forget_code() {
  idle_loop_at_.clear();
  poll_sites_.clear();
  forget_plain_blocks();
}

void LoopSkipper::forget_plain_blocks() { std::fill(std::begin(plain_blocks_), std::end(plain_blocks_), ~0u); }

// Instructions whose condition fails change nothing but the PC and board time, one cycle each,
// whatever they are: a run of them under the current flags is skipped up to the first one that
// passes, the next event, the stop address or a breakpoint, or memory that cannot be fetched from,
// where the engine goes on. Uninitialised memory is such a run (the board's fill pattern is
// cdple), which the engine translates one block per instruction: 16 MB of it filled its code
// buffer and crashed it.
bool LoopSkipper::skip_not_taken(std::uint32_t address) {
  const std::uint32_t status = cpu_.cpsr();
  if ((status & kCpsrThumb) || clock_.instructions_ >= clock_.deadline_instructions_) return false;
  const std::uint64_t budget = std::min<std::uint64_t>(clock_.deadline_instructions_ - clock_.instructions_, 1u << 30);
  std::uint64_t end = std::min<std::uint64_t>(0x100000000ull, address + 4 * budget);
  if (cpu_.translated_stop_address_ && *cpu_.translated_stop_address_ >= address)
    end = std::min<std::uint64_t>(end, *cpu_.translated_stop_address_);
  if (const auto breakpoint = cpu_.points_.first_breakpoint_from(address))
    end = std::min<std::uint64_t>(end, *breakpoint);
  const MmuState mmu = cpu_.mmu_state();
  const auto read_word = [this](std::uint32_t a, std::uint32_t& word) {
    return cpu_.memory_.read_physical(a, &word, sizeof word);
  };
  std::uint64_t va = address;
  std::uint32_t pa = 0;
  const RamRegion* region = nullptr;
  while (va < end) {
    // The MMU maps pages of 1 KB at the least: translated again at each.
    if (va == address || (va & 0x3FFu) == 0) {
      const std::uint32_t at = static_cast<std::uint32_t>(va);
      const Translation t = translate(at, MemoryAccess::Fetch, mmu, read_word);
      // Where fetch_allowed() would not let the engine fetch, the engine goes on (and fails).
      region = t.ok ? cpu_.memory_.ram_at(t.physical) : nullptr;
      if (region == nullptr || !fetch_permitted(region->access)) break;
      pa = t.physical;
    }
    std::uint32_t word = 0;
    std::copy_n(region->host + (pa - region->base), sizeof word, reinterpret_cast<std::uint8_t*>(&word));
    if ((word >> 28) >= 0xE || condition_passes(word, status)) break;
    va += 4;
    pa += 4;
  }
  const std::uint64_t skipped = (va - address) / 4;
  if (skipped < 2) return false;  // the engine runs a lone one
  clock_.instructions_ += skipped;
  clock_.pc_ = static_cast<std::uint32_t>(va) - 4;              // the last one began
  cpu_.set_reg(UC_ARM_REG_PC, static_cast<std::uint32_t>(va));  // the block is abandoned before it runs
  return true;
}

// Passes of a polling loop whose register reads the same value and branches back are skipped,
// each counted as its three instructions, up to the pass whose read could see a change (a new
// value, an event due, the run's limit); that pass runs. A skipped pass would only have loaded
// the same value into the same register and set the same flags, which the pass that runs does
// again. Masked interrupts stay masked (the loop does not touch the CPSR), and no event fires
// within the skipped passes, so nothing else could have happened in them.
void LoopSkipper::skip_poll_passes(std::uint32_t address) {
  static constexpr int kRegs[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                                  UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                                  UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
  auto [site, fresh] = poll_sites_.try_emplace(address);
  // A block that was no loop when first seen is not looked at again (a skip missed is only
  // slower); one that was is read again on every visit, since it may have been rewritten.
  const auto plain = [&] { plain_blocks_[(address >> 2) & 255] = address | 1; };
  if (!fresh && !site->second.loop) return plain();
  if (site->second.loop && site->second.declined == cpu_.reg(kRegs[site->second.loop->base_reg]) +
                                                        static_cast<std::uint32_t>(site->second.loop->offset))
    return;
  std::uint32_t words[PollLoop::kInstructions];
  std::uint32_t code = 0;
  if (!cpu_.virtual_to_physical(address, code) || !cpu_.memory_.read_physical(code, words, sizeof words)) return;
  site->second.loop = decode_poll_loop(address, words);
  if (!site->second.loop) return plain();
  const PollLoop loop = *site->second.loop;
  const std::uint32_t status = cpu_.cpsr();
  if (status & kCpsrThumb) return;
  const std::uint32_t va = cpu_.reg(kRegs[loop.base_reg]) + static_cast<std::uint32_t>(loop.offset);
  std::uint32_t pa = 0;
  if ((va & (loop.size - 1)) != 0 || !cpu_.virtual_to_physical(va, pa)) return;
  IoRegion* region = cpu_.memory_.device_region_at(pa);
  if (region == nullptr) return;
  const std::uint32_t offset = pa - region->base;
  // The compare's other operands do not change while the loop runs.
  const std::uint32_t first = cpu_.reg(kRegs[loop.first_reg]),
                      second = loop.immediate ? 0 : cpu_.reg(kRegs[loop.second_reg]);
  const auto other_reg = [&](unsigned r) { return r == loop.first_reg ? first : second; };
  const auto continues = [&](std::uint32_t value) { return poll_loop_continues(loop, value, status, other_reg); };
  const bool report = cpu_.on_io_access && (!cpu_.io_reads_observed || cpu_.io_reads_observed());
  clock_.sync_scheduler();
  for (;;) {
    // The next pass reads at its first instruction.
    const std::uint64_t read_at = clock_.instructions_ + 1;
    const auto steady = region->device->steady_read(offset, loop.size, clock_.time_at(read_at));
    if (!steady) {
      site->second.declined = va;
      return;
    }
    if (!continues(steady->value)) return;
    const auto value_at_pass = [&](std::uint64_t pass) {
      return region->device->steady_read(offset, loop.size, clock_.time_at(read_at + pass * PollLoop::kInstructions))
          ->value;
    };
    // Passes whose reads come before `limit`.
    const auto passes_before = [read_at](std::uint64_t limit) {
      return limit <= read_at ? 0 : (limit - read_at - 1) / PollLoop::kInstructions + 1;
    };
    // Of the passes before the deadline, those that read a falling value, or the same value.
    const std::uint64_t falling =
        passes_before(std::min(clock_.deadline_instructions_, clock_.instructions_at(steady->falling_until)));
    std::uint64_t passes = 0;
    if (falling > 1 && !report && poll_loop_monotonic(loop, steady->value, value_at_pass(falling - 1))) {
      // A falling value against a bound: the passes that branch back come first; find the last.
      std::uint64_t low = 0, high = falling;  // pass `low` branches back, pass `high` does not (or is past)
      if (continues(value_at_pass(falling - 1))) low = falling - 1;
      while (high - low > 1) {
        const std::uint64_t middle = low + (high - low) / 2;
        (continues(value_at_pass(middle)) ? low : high) = middle;
      }
      passes = low + 1;
    } else {
      passes = passes_before(std::min(clock_.deadline_instructions_, clock_.instructions_at(steady->until)));
      if (passes == 0) return;
      if (report)
        for (std::uint64_t n = 0; n < passes; ++n)
          cpu_.on_io_access(IoAccess{clock_.time_at(read_at + n * PollLoop::kInstructions), address, pa, loop.size,
                                     steady->value, false});
    }
    clock_.instructions_ += passes * PollLoop::kInstructions;
    skipped_instructions_ += passes * PollLoop::kInstructions;
    if (clock_.instructions_ >= clock_.deadline_instructions_) return;
  }
}

bool LoopSkipper::is_idle_loop(std::uint32_t address) {
  const auto known = idle_loop_at_.find(address);
  if (known != idle_loop_at_.end() && !known->second) return false;
  // A branch to itself; looked at again on every hit, since code may have changed under it.
  std::uint32_t pa = 0, word = 0;
  const bool idle = cpu_.virtual_to_physical(address, pa) && cpu_.memory_.read_physical(pa, &word, sizeof word) &&
                    word == kIdleLoopInstruction && !(cpu_.cpsr() & kCpsrThumb);
  idle_loop_at_[address] = idle;
  return idle;
}

// A core spinning on `b .` changes nothing until the next event: board time jumps there.
void LoopSkipper::skip_idle_time() {
  const Picos target = std::min(cpu_.scheduler_.next_event_time(), clock_.time_limit_);
  if (target != kNever && target > clock_.now()) clock_.add_idle_time(target - clock_.now());
  cpu_.raise_attention();
}

}  // namespace vboard
