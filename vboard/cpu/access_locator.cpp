#include "cpu/access_locator.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>

#include "cpu/cpu.hpp"
#include "cpu/engine.hpp"

namespace vboard {

// Decoded from the code the engine translated (a virtual address may map other code later: the
// physical address and the state are part of the key).
const MemoryInstruction* AccessLocator::instruction_at(std::uint32_t address, std::uint32_t status) {
  const bool thumb = status & kCpsrThumb;
  std::uint32_t pa = address;
  const MmuState mmu = cpu_.mmu_state(status);
  if (mmu.control & kControlMmu) {
    const Translation t = translate(address, MemoryAccess::Fetch, mmu, [this](std::uint32_t a, std::uint32_t& w) {
      return cpu_.memory_.read_physical(a, &w, sizeof w);
    });
    if (!t.ok) return nullptr;
    pa = t.physical;
  }
  RecentDecode& recent = recent_[recent_slot(address)];
  if (!recent.valid || recent.address != address || recent.decoded.physical != pa || recent.decoded.thumb != thumb) {
    const DecodedInstruction* d = decoded(address, pa, thumb);
    if (d == nullptr) return nullptr;
    recent = RecentDecode{true, address, *d};
  }
  return recent.decoded.instruction ? &*recent.decoded.instruction : nullptr;
}

const AccessLocator::DecodedInstruction* AccessLocator::decoded(std::uint32_t address, std::uint32_t pa, bool thumb) {
  std::vector<DecodedInstruction>& known = decoded_[address];
  for (const DecodedInstruction& d : known)
    if (d.physical == pa && d.thumb == thumb) return &d;
  std::uint8_t code[4];
  const std::uint32_t size = thumb ? 2 : 4;
  if (!cpu_.memory_.read_physical(pa, code, size)) return nullptr;
  const BlockMemoryInstructions decode = decode_memory_instructions(address, code, size, thumb);
  known.push_back(DecodedInstruction{pa, thumb, std::nullopt});
  if (!decode.instructions.empty()) known.back().instruction = decode.instructions.front();
  return &known.back();
}

// The instruction making the access in progress is at the engine's PC (the engine recovers it for
// its callbacks and hooks): settles there and finds which of its accesses this one is, by its
// address within the smallest page, size and direction, from the registers as they were when it
// began (the engine writes a base back after the accesses).
void AccessLocator::settle_access() {
  clock_.settle_at(cpu_.reg(UC_ARM_REG_PC));
  located_ = false;
}

void AccessLocator::locate_access(std::uint32_t address, unsigned size, bool is_write) {
  const std::uint32_t at = cpu_.reg(UC_ARM_REG_PC);
  clock_.settle_at(at);
  located_ = false;
  const std::uint32_t status = cpu_.cpsr();
  const MemoryInstruction* found = instruction_at(at, status);
  if (found == nullptr) return;
  const auto reg_of = [this](unsigned r) { return cpu_.reg(core_register_id(r)); };
  for (unsigned k = 0; k < found->accesses(); ++k) {
    const bool write = found->kind == MemoryInstruction::Swap ? k == 1 : !found->load;
    const unsigned bytes = found->kind == MemoryInstruction::Multiple ? 4u : found->size;
    // The ARMv4T makes a misaligned access at the aligned address.
    if (write == is_write && bytes == size &&
        ((access_address(*found, k, status, reg_of) & ~(bytes - 1)) & 0x3FFu) == (address & 0x3FFu)) {
      located_ = true;
      located_instruction_ = *found;
      located_index_ = k;
      break;
    }
  }
}

// The engine's own access goes ahead after a hook that wrote the PC (a load only does not reach
// its register): what it stores is put back before the next block runs, and a register window
// sees neither a store nor a load.
void AccessLocator::keep_from_engine(int type, std::uint32_t address, unsigned size) {
  if (type == UC_MEM_WRITE) {
    for (std::uint32_t byte = address; byte != address + size; ++byte) {
      std::uint32_t pa = 0;
      std::uint8_t old = 0;
      if (cpu_.virtual_to_physical(byte, pa) && cpu_.memory_.read_physical(pa, &old, 1))
        overwritten_.push_back({byte, pa, old});
    }
    suppress_io_writes_ = true;
  } else {
    suppress_io_reads_ = true;
  }
}

void AccessLocator::undo_refused_store() {
  put_back(overwritten_);
  suppress_io_writes_ = suppress_io_reads_ = false;
}

// Inside a run, by virtual address: the engine looks the code it discards up through the MMU,
// and the guest's own store has just used that translation. (A physical address given to it
// under a kernel's mapping fails its translation, which the engine then delivers to the guest as
// a prefetch abort at the next instruction.)
void AccessLocator::put_back(std::vector<StoredByte>& bytes) {
  for (const StoredByte& b : bytes) {
    if (RamRegion* region = cpu_.memory_.ram_at(b.physical)) region->host[b.physical - region->base] = b.value;
    uc_ctl_remove_cache(cpu_.uc_, b.virtual_address, std::uint64_t{b.virtual_address} + 1);
  }
  if (!bytes.empty()) cpu_.forget_translated_code();
  bytes.clear();
}

// A line rose during the access: the core looks at it before the next instruction, as the
// ARM920T samples nIRQ and nFIQ at every instruction boundary. After the instruction's last access
// the instruction is completed here and the interrupt entered (the PC written from a register
// callback abandons the rest of the block and the engine's own completion of the instruction).
void AccessLocator::take_interrupt_after_access(std::uint32_t value) {
  if (cpu_.points_.board_held()) return;
  const MemoryInstruction& m = located_instruction_;
  if (located_index_ + 1 < m.accesses()) return;
  const std::uint32_t status = cpu_.cpsr();
  const bool fiq = cpu_.fiq_line_ && !(status & kCpsrFiqDisable);
  if (!fiq && !(cpu_.irq_line_ && !(status & kCpsrIrqDisable))) {
    cpu_.lines_rose_ = false;
    return;
  }
  if (!complete_on_host(m, value)) return;
  cpu_.take_interrupt(m.address + (m.thumb ? 2 : 4));
}

// The register write-back and loaded registers of a load or store whose accesses are done (`value`:
// what the last one loaded). LDM/STM of the User-mode registers are left to the engine.
bool AccessLocator::complete_on_host(const MemoryInstruction& m, std::uint32_t value) {
  if (m.user_bank) return false;
  const auto reg_of = [this](unsigned r) { return cpu_.reg(core_register_id(r)); };
  const std::optional<std::uint32_t> base = written_back_base(m, cpu_.cpsr(), reg_of);
  if (base) cpu_.set_general_register(m.rn, *base);
  if (!m.load && m.kind != MemoryInstruction::Swap) return true;
  switch (m.kind) {
    case MemoryInstruction::Single: cpu_.set_general_register(m.rd, loaded_value(m, value)); break;
    case MemoryInstruction::Swap: cpu_.set_general_register(m.rd, loaded_value(m, instruction_loads_[0])); break;
    case MemoryInstruction::Multiple: {
      const unsigned last = 31 - static_cast<unsigned>(__builtin_clz(m.list));
      cpu_.set_general_register(last, value);
      // A base loaded before the last register: the engine holds its value until the end.
      if (((m.list >> m.rn) & 1) && m.rn != last)
        cpu_.set_general_register(m.rn, instruction_loads_[__builtin_popcount(m.list & ((1u << m.rn) - 1)) & 15]);
      break;
    }
  }
  return true;
}

void AccessLocator::instruction_translated(std::uint32_t address) {
  decoded_.erase(address);
  if (RecentDecode& recent = recent_[recent_slot(address)]; recent.address == address) recent.valid = false;
}

void AccessLocator::forget_code() {
  ++code_generation_;
  decoded_.clear();
  for (RecentDecode& recent : recent_) recent.valid = false;
}

}  // namespace vboard
