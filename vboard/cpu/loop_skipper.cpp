#include "cpu/loop_skipper.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "cpu/cpu.hpp"
#include "cpu/engine.hpp"
#include "cpu/instruction_set.hpp"

namespace vboard {

namespace {
constexpr std::uint32_t kIdleLoopInstruction = 0xEAFFFFFEu;  // b .
}  // namespace

bool LoopSkipper::before_block(std::uint32_t address, std::uint32_t size) {
  if (copy_head_) {
    const std::uint32_t head = *copy_head_;
    copy_head_.reset();
    if (address == head) return copy_in_closed_form(address);
  }
  if (!loop_.following) return skip_plain_loops(address, size);
  const std::uint64_t count = clock_.instructions_;
  if (!follow_loop(address, size)) return false;
  if (clock_.instructions_ != count) return true;  // passes skipped: the loop's head runs
  // A loop skipped otherwise within the pass leaves it with another length.
  const Picos time = clock_.now();
  const bool runs = skip_plain_loops(address, size);
  if (!runs || clock_.instructions_ != count || clock_.now() != time) stop_following();
  return runs;
}

bool LoopSkipper::skip_plain_loops(std::uint32_t address, std::uint32_t size) {
  if (size != 4 && size != 4 * PollLoop::kInstructions)
    return fill_bodies_[(address >> 2) & 255] != address || fill_in_closed_form(address, size);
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
  stop_following();
  declined_reads_.clear();
  copy_sites_.clear();
  copy_head_.reset();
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
  clock_.set_instructions(clock_.instructions_ + skipped);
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
    clock_.set_instructions(clock_.instructions_ + passes * PollLoop::kInstructions);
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

// ---------------------------------------------------------------------------------------------
// Polling loops of a few blocks, followed pass by pass

void LoopSkipper::note_io_access(IoRegion& region, std::uint32_t offset, unsigned size, std::uint32_t value,
                                 bool is_write, bool located) {
  const std::uint32_t pc = clock_.pc_;
  if (loop_.following) {
    const bool the_read = !is_write && located && pc == loop_.read_pc && &region == loop_.region &&
                          offset == loop_.offset && size == loop_.size && loop_.reads == 0;
    if (!the_read) return stop_following();
    loop_.reads = 1;
    if (value != loop_.value) loop_.have_previous = false;  // the loop may go on with another value
    loop_.value = value;
    loop_.read_offset = clock_.instructions_ - loop_.pass_start;
    return;
  }
  std::uint32_t head = 0, head_size = 0;
  if (is_write || !located || !poll_skipping_ || region.device == nullptr || !cpu_.executing_block(head, head_size))
    return;
  if (head_size == 4 * CopyLoop::kInstructions && pc == head && copy_loop_at(pc).has_value()) {
    copy_head_ = pc;
    copy_region_ = &region;
    copy_offset_ = offset;
    cpu_.raise_attention();
    return;
  }
  if (const auto declined = declined_reads_.find(pc);
      declined != declined_reads_.end() && declined->second.ignore > 0) {
    --declined->second.ignore;
    return;
  }
  if ((cpu_.cpsr() & kCpsrThumb) || !region.device->steady_read(offset, size, clock_.now())) return;
  loop_ = FollowedLoop{};
  loop_.following = true;
  loop_.head = head;
  loop_.region = &region;
  loop_.read_pc = pc;
  loop_.offset = offset;
  loop_.size = size;
  loop_.value = value;
  loop_.reads = 1;
  cpu_.raise_attention();  // every block boundary of the loop is looked at
}

void LoopSkipper::stop_following() {
  if (!loop_.following) return;
  loop_.following = false;
  Declined& declined = declined_reads_[loop_.read_pc];
  declined.failures = std::min(declined.failures + 1, 10u);
  declined.ignore = 1u << declined.failures;
}

std::array<std::uint32_t, 16> LoopSkipper::core_registers() const {
  std::array<std::uint32_t, 16> registers;
  for (unsigned r = 0; r < 15; ++r) registers[r] = cpu_.reg(core_register_id(r));
  registers[15] = cpu_.cpsr();
  return registers;
}

bool LoopSkipper::follow_loop(std::uint32_t address, std::uint32_t size) {
  FollowedLoop& loop = loop_;
  if (address != loop.head) {
    if (loop.block_count == kMaxLoopBlocks) {
      stop_following();
      return true;
    }
    // Blocks of the pass the read began in are only counted.
    if (loop.pass_started)
      loop.blocks[loop.block_count] = LoopBlock{address, size, clock_.instructions_ - loop.pass_start};
    ++loop.block_count;
    return true;
  }
  if (loop.pass_started) {
    if (loop.reads != 1) {
      stop_following();
      return true;
    }
    const std::uint64_t length = clock_.instructions_ - loop.pass_start;
    const std::array<std::uint32_t, 16> registers = core_registers();
    const bool fixed =
        loop.have_previous && clock_.deadline_instructions_ == loop.pass_deadline && registers == loop.registers &&
        length == loop.previous_length && loop.read_offset == loop.previous_read_offset &&
        loop.block_count == loop.previous_block_count &&
        std::equal(loop.blocks.begin(), loop.blocks.begin() + loop.block_count, loop.previous_blocks.begin());
    if (!fixed) {
      if (++loop.passes > kMaxLoopPasses) {
        stop_following();
        return true;
      }
      loop.have_previous = true;
      loop.registers = registers;
      loop.previous_length = length;
      loop.previous_read_offset = loop.read_offset;
      loop.previous_block_count = loop.block_count;
      loop.previous_blocks = loop.blocks;
    } else if (!skip_fixed_point(address)) {
      return false;
    }
  }
  loop.pass_started = true;
  loop.pass_start = clock_.instructions_;
  loop.pass_deadline = clock_.deadline_instructions_;
  loop.reads = 0;
  loop.block_count = 0;
  loop.blocks[loop.block_count++] = LoopBlock{address, size, 0};
  return true;
}

// Whether every instruction of the pass changes nothing but core registers and flags.
bool LoopSkipper::loop_changes_only_registers() const {
  for (unsigned b = 0; b < loop_.previous_block_count; ++b) {
    const LoopBlock& block = loop_.previous_blocks[b];
    if (cpu_.points_.breakpoint_within(block.address, block.address + block.size)) return false;
    if (cpu_.translated_stop_address_ && *cpu_.translated_stop_address_ - block.address < block.size) return false;
    for (std::uint32_t at = block.address; at - block.address < block.size; at += 4) {
      std::uint32_t pa = 0, word = 0;
      if (!cpu_.virtual_to_physical(at, pa) || !cpu_.memory_.read_physical(pa, &word, sizeof word) ||
          !changes_only_registers(word))
        return false;
    }
  }
  return true;
}

// At the head of a loop at its fixed point, before the pass that starts here: the passes whose
// read would give the same value and that end before the next event is due are counted as run,
// with their reads reported. False when the block does not run.
bool LoopSkipper::skip_fixed_point(std::uint32_t head) {
  FollowedLoop& loop = loop_;
  if (cpu_.points_.watching() || !loop_changes_only_registers()) {
    stop_following();
    return true;
  }
  const std::uint64_t length = loop.previous_length;
  // No block boundary and no read of a skipped pass may come at or after the deadline, where the
  // board's events fall due.
  const std::uint64_t latest = std::max(loop.previous_blocks[loop.previous_block_count - 1].offset, loop.read_offset);
  const std::uint32_t pa = loop.region->base + loop.offset;
  const bool report = cpu_.on_io_access && (!cpu_.io_reads_observed || cpu_.io_reads_observed());
  for (;;) {
    const std::uint64_t start = clock_.instructions_, deadline = clock_.deadline_instructions_;
    const std::uint64_t read_at = start + loop.read_offset;
    if (deadline <= start + latest) break;
    const auto steady = loop.region->device->steady_read(loop.offset, loop.size, clock_.time_at(read_at));
    if (!steady || steady->value != loop.value) break;
    const std::uint64_t changes_at = clock_.instructions_at(steady->until);
    if (changes_at <= read_at) break;
    const std::uint64_t by_value = (changes_at - read_at - 1) / length + 1;
    const std::uint64_t by_deadline = (deadline - start - latest - 1) / length + 1;
    const std::uint64_t passes = std::min({by_value, by_deadline, ((std::uint64_t{1} << 62) - start) / length});
    if (passes == 0) break;
    if (report)
      for (std::uint64_t n = 0; n < passes; ++n)
        cpu_.on_io_access(
            IoAccess{clock_.time_at(read_at + n * length), loop.read_pc, pa, loop.size, loop.value, false});
    clock_.set_instructions(clock_.instructions_ + passes * length);
    skipped_instructions_ += passes * length;
    declined_reads_.erase(loop.read_pc);
    if (passes == by_deadline) break;
  }
  return !((clock_.instructions_ >= clock_.deadline_instructions_ || cpu_.lines_rose_) && cpu_.attend(head));
}

// ---------------------------------------------------------------------------------------------
// Copies from a register into memory

std::optional<CopyLoop> LoopSkipper::copy_loop_at(std::uint32_t address) {
  auto [site, fresh] = copy_sites_.try_emplace(address);
  if (!fresh && !site->second) return std::nullopt;  // no copy loop when first seen
  // One that was is read again, since it may have been rewritten.
  std::uint32_t words[CopyLoop::kInstructions];
  std::uint32_t pa = 0;
  if ((cpu_.cpsr() & kCpsrThumb) || !cpu_.virtual_to_physical(address, pa) ||
      !cpu_.memory_.read_physical(pa, words, sizeof words))
    site->second.reset();
  else
    site->second = decode_copy_loop(address, words);
  return site->second;
}

// The passes are made here one by one, as the engine would make them: the read at its board time
// (no event is due before it), reported; the value stored; the destination advanced. An interrupt
// a read raises is taken after the load, as after a register access in a block. What the engine
// translated from the memory written is discarded.
bool LoopSkipper::copy_in_closed_form(std::uint32_t head) {
  const std::optional<CopyLoop> found = copy_loop_at(head);
  if (!found || cpu_.points_.watching() || cpu_.points_.breakpoint_within(head, head + 4 * CopyLoop::kInstructions) ||
      !poll_skipping_)
    return true;
  const CopyLoop loop = *found;
  const auto reg = [this](unsigned r) { return cpu_.reg(core_register_id(r)); };
  std::uint32_t dest = reg(loop.dest_reg);
  const std::uint32_t end = reg(loop.end_reg);
  if ((end - dest) % loop.size != 0 || end == dest) return true;
  // The destination's smallest page, plain memory the guest may write.
  std::uint32_t pa = 0;
  if ((dest & (loop.size - 1)) != 0 || !cpu_.virtual_to_physical(dest, pa)) return true;
  RamRegion* ram = cpu_.memory_.ram_at(pa);
  if (ram == nullptr || ram->access != RamAccess::Full || ram->engine != RamAccess::Full ||
      pa - ram->base > ram->size - 0x400 || ((reg(loop.base_reg) + loop.offset) & (loop.size - 1)) != 0)
    return true;
  // Not over the loop itself.
  if (dest - head < 4 * CopyLoop::kInstructions || head - dest < 0x400) return true;
  const std::uint32_t status = cpu_.cpsr();
  const std::uint64_t passes_left = (end - dest) / loop.size;
  const std::uint64_t in_page = (0x400 - (dest & 0x3FF)) / loop.size;
  const std::uint32_t first = dest;
  std::uint64_t passes = 0;
  std::uint32_t value = 0;
  bool interrupted = false;
  while (passes < std::min(passes_left, in_page)) {
    const std::uint64_t read_at = clock_.instructions_ + 1;
    if (read_at >= clock_.deadline_instructions_ || cpu_.diag_.stopped()) break;
    clock_.instructions_ = read_at;  // at the load, as a register callback finds it
    clock_.pc_ = head;
    // The load takes the access's bytes of what the register window returns.
    clock_.sync_scheduler();
    value = cpu_.register_access(*copy_region_, copy_offset_, loop.size, 0, false) &
            static_cast<std::uint32_t>((std::uint64_t{1} << (8 * loop.size)) - 1);
    if (cpu_.lines_rose_) {
      const bool fiq = cpu_.fiq_line_ && !(status & kCpsrFiqDisable);
      interrupted = fiq || (cpu_.irq_line_ && !(status & kCpsrIrqDisable));
      if (interrupted) break;
      cpu_.lines_rose_ = false;
    }
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&value), loop.size, ram->host + (pa - ram->base));
    pa += loop.size;
    dest += loop.size;
    clock_.instructions_ += CopyLoop::kInstructions - 1;
    ++passes;
  }
  if (passes == 0 && !interrupted) return true;
  clock_.set_instructions(clock_.instructions_);  // the engine counts on from the passes made here
  skipped_instructions_ += passes * CopyLoop::kInstructions;
  cpu_.discard_code_written(first, dest);
  cpu_.set_general_register(loop.value_reg, value);
  cpu_.set_general_register(loop.dest_reg, dest);
  if (passes > 0) cpu_.set_reg(UC_ARM_REG_CPSR, subtraction_flags(dest, end, status));  // CMP rd, rm
  if (interrupted) {  // after the load of the pass that raised it, before its store
    skipped_instructions_ += 1;
    cpu_.take_interrupt(head + 4);
    return false;
  }
  clock_.pc_ = head + 12;  // the last instruction begun: the branch
  if (dest == end) {       // the loop is done: the block after it is next
    cpu_.set_reg(UC_ARM_REG_PC, head + 4 * CopyLoop::kInstructions);
    return false;
  }
  return !((clock_.instructions_ >= clock_.deadline_instructions_ || cpu_.lines_rose_) && cpu_.attend(head));
}

// ---------------------------------------------------------------------------------------------
// Fills of memory with a register

bool LoopSkipper::is_fill_body(std::uint32_t address, std::uint32_t size) {
  if (size < 16 || size > 4 * (FillLoop::kMaxStores + 3) || !fill_loop_at(address, size)) return false;
  fill_bodies_[(address >> 2) & 255] = address;
  return true;
}

std::optional<FillLoop> LoopSkipper::fill_loop_at(std::uint32_t body, std::uint32_t size) {
  std::uint32_t words[FillLoop::kMaxStores + 3];
  const unsigned count = size / 4;
  std::uint32_t pa = 0;
  if ((cpu_.cpsr() & kCpsrThumb) || count > std::size(words) || !cpu_.virtual_to_physical(body, pa) ||
      !cpu_.memory_.read_physical(pa, words, size))
    return std::nullopt;
  std::optional<FillLoop> loop = decode_fill_body(body, words, count);
  std::uint32_t head[2];
  if (!loop || (!loop->block_stores() &&
                (!cpu_.virtual_to_physical(loop->head, pa) || !cpu_.memory_.read_physical(pa, head, sizeof head) ||
                 !decode_fill_head(*loop, body, head))))
    return std::nullopt;
  return loop;
}

// The passes that branch back to the body are made here at once: each stores the same value over
// the next elements (the stores cover rb to rb + rs, each element once) and moves rb and rc on;
// the head's compare sets the flags last. None of them may end after the next event is due, so no
// event sees memory half-filled, and the pass that leaves the loop runs in the engine. What the
// engine translated from the memory written is discarded.
bool LoopSkipper::fill_in_closed_form(std::uint32_t body, std::uint32_t size) {
  if (!poll_skipping_ || cpu_.points_.watching()) return true;
  const std::optional<FillLoop> found = fill_loop_at(body, size);
  if (!found || cpu_.points_.breakpoint_within(body, body + size) ||
      cpu_.points_.breakpoint_within(found->head, found->head + 8))
    return true;
  const FillLoop& loop = *found;
  if (cpu_.translated_stop_address_ &&
      (*cpu_.translated_stop_address_ - body < size || *cpu_.translated_stop_address_ - loop.head < 8))
    return true;
  const auto reg = [this](unsigned r) { return cpu_.reg(core_register_id(r)); };
  const std::uint64_t counter = reg(loop.counter_reg), count = loop.count;
  const std::uint32_t dest = reg(loop.base_reg);
  std::array<std::uint8_t, 256> pattern;  // what one pass stores
  std::uint32_t step = 0;
  std::uint64_t passes = 0;
  std::uint32_t compared_with = 0;  // the operand rc is compared with last in a pass
  if (loop.block_stores()) {
    // Pass i starts with rc = counter - i * count, stores whenever its SUBS leaves rc at 0 or
    // more and branches back when above 0: all as signed values that do not overflow.
    if (count == 0 || counter <= count || counter > 0x7FFFFFFFu) return true;
    passes = (counter - count - 1) / count + 1;
    for (unsigned i = 0; i < loop.stores; ++i)
      for (unsigned r = 0; r < 15; ++r)
        if (loop.block_registers >> r & 1u) {
          if (step + 4 > pattern.size()) return true;
          const std::uint32_t value = reg(r);
          std::memcpy(&pattern[step], &value, 4);
          step += 4;
        }
    compared_with = loop.count;
  } else {
    const auto operand = [&reg](const FillLoop::Operand& o) { return o.is_register ? reg(o.reg) : o.immediate; };
    step = operand(loop.step);
    if (step != loop.stores * loop.size) return true;
    std::uint32_t elements = 0;  // the stores' offsets, as elements of the pass
    for (unsigned i = 0; i < loop.stores; ++i) {
      const std::uint32_t offset = operand(loop.offsets[i]);
      if (offset % loop.size != 0 || offset >= step || (elements >> (offset / loop.size) & 1u)) return true;
      elements |= 1u << (offset / loop.size);
    }
    // Pass i starts with rc = counter - i * count and branches back when its SUBS leaves rc above
    // the limit (so not zero, and without wrapping).
    if (count == 0 || counter <= std::uint64_t{loop.limit} + count) return true;
    passes = (counter - loop.limit - count - 1) / count + 1;
    const std::uint32_t value = reg(loop.value_reg);
    for (std::uint32_t at = 0; at < step; at += loop.size) std::memcpy(&pattern[at], &value, loop.size);
    compared_with = loop.limit;
  }
  const std::uint64_t length = loop.instructions();
  if (clock_.instructions_ >= clock_.deadline_instructions_ || (dest & (loop.size - 1)) != 0) return true;
  passes = std::min<std::uint64_t>(passes, (clock_.deadline_instructions_ - clock_.instructions_) / length);
  std::uint32_t body_pa = 0, head_pa = 0;
  if (!cpu_.virtual_to_physical(body, body_pa) || !cpu_.virtual_to_physical(loop.head, head_pa)) return true;
  // Page by page (the MMU's smallest is 1 KB), each plain memory the guest may write, holding
  // neither block: first how many whole passes such pages take, then those passes stored.
  const MmuState mmu = cpu_.mmu_state();
  const auto page_at = [&](std::uint32_t va, std::uint32_t bytes) -> std::uint8_t* {
    const Translation t = translate(va, MemoryAccess::Write, mmu, [this](std::uint32_t a, std::uint32_t& word) {
      return cpu_.memory_.read_physical(a, &word, sizeof word);
    });
    RamRegion* ram = t.ok ? cpu_.memory_.ram_at(t.physical) : nullptr;
    const auto overlaps = [&](std::uint32_t pa, std::uint32_t n) {
      return pa - t.physical < bytes || t.physical - pa < n;
    };
    if (ram == nullptr || ram->access != RamAccess::Full || ram->engine != RamAccess::Full ||
        std::uint64_t{t.physical - ram->base} + bytes > ram->size || overlaps(body_pa, size) || overlaps(head_pa, 8))
      return nullptr;
    return ram->host + (t.physical - ram->base);
  };
  // Not into the last page of the address space: the range written ends within it.
  constexpr std::uint32_t kLastPage = 0xFFFFFC00u;
  if (dest >= kLastPage) return true;
  const std::uint64_t wanted = std::min<std::uint64_t>(passes * step, kLastPage - dest);
  std::uint64_t plain = 0;  // bytes from dest on in such pages
  while (plain < wanted) {
    const auto va = static_cast<std::uint32_t>(dest + plain);
    const std::uint32_t bytes =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(0x400 - (va & 0x3FF), wanted - plain));
    if (page_at(va, bytes) == nullptr) break;
    plain += bytes;
  }
  passes = plain / step;
  if (passes == 0) return true;
  const std::uint64_t total = passes * step;
  for (std::uint64_t done = 0; done < total;) {
    const auto va = static_cast<std::uint32_t>(dest + done);
    const std::uint32_t bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(0x400 - (va & 0x3FF), total - done));
    std::uint8_t* host = page_at(va, bytes);
    // One pass's bytes from where the page starts in the pattern, then doubled: whole passes
    // stored so far, copied on.
    const std::uint32_t phase = static_cast<std::uint32_t>(done % step);
    const std::uint32_t seed = std::min(step, bytes);
    for (std::uint32_t i = 0; i < seed; ++i) host[i] = pattern[(phase + i) % step];
    for (std::uint32_t filled = seed; filled < bytes; filled *= 2)
      std::memcpy(host + filled, host, std::min(filled, bytes - filled));
    cpu_.discard_code_written(va, va + bytes);
    done += bytes;
  }
  const std::uint32_t at = static_cast<std::uint32_t>(dest + total);
  const std::uint32_t left = static_cast<std::uint32_t>(counter - passes * count);
  // The flags of the pass's last compare: the head's CMP of rc, or the SUBS that left rc.
  const std::uint32_t compared = loop.block_stores() ? left + loop.count : left;
  cpu_.set_general_register(loop.base_reg, at);
  cpu_.set_general_register(loop.counter_reg, left);
  cpu_.set_reg(UC_ARM_REG_CPSR, subtraction_flags(compared, compared_with, cpu_.cpsr()));
  clock_.set_instructions(clock_.instructions_ + passes * length);
  skipped_instructions_ += passes * length;
  // The last instruction begun: the branch back.
  clock_.pc_ = loop.block_stores() ? body + size - 4 : loop.head + 4;
  return !((clock_.instructions_ >= clock_.deadline_instructions_ || cpu_.lines_rose_) && cpu_.attend(body));
}

}  // namespace vboard
