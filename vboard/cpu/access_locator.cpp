#include "cpu/access_locator.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>

#include "cpu/cpu.hpp"
#include "cpu/engine.hpp"

namespace vboard {

// The decoded memory instructions of the open block, from the code the engine translated (a
// virtual address may map other code later: the physical address is part of the key).
const BlockMemoryInstructions* AccessLocator::block_decode() {
  if (decode_serial_ == clock_.block_serial_) return block_decode_;
  std::uint8_t code[4096];  // a block is within a page, or two
  if (clock_.block_size_ > sizeof code) return nullptr;
  const std::uint32_t control = cpu_.cp15(1);
  const bool mmu = control & kControlMmu;
  const MmuState mmu_now =
      mmu ? MmuState{control, cpu_.cp15(2), cpu_.cp15(3), (cpu_.cpsr() & 0x1Fu) != kModeUser} : MmuState{};
  const auto read_word = [this](std::uint32_t a, std::uint32_t& word) {
    return cpu_.memory_.read_physical(a, &word, sizeof word);
  };
  std::uint32_t physical = clock_.block_address_;
  for (std::uint32_t offset = 0; offset < clock_.block_size_;) {  // page by page
    const std::uint32_t va = clock_.block_address_ + offset;
    const std::uint32_t chunk = std::min<std::uint32_t>(clock_.block_size_ - offset, 0x1000 - (va & 0xFFF));
    std::uint32_t pa = va;
    if (mmu) {
      const Translation t = translate(va, MemoryAccess::Fetch, mmu_now, read_word);
      if (!t.ok) return nullptr;
      pa = t.physical;
    }
    if (offset == 0) physical = pa;
    if (!cpu_.memory_.read_physical(pa, code + offset, chunk)) return nullptr;
    offset += chunk;
  }
  std::vector<DecodedBlock>& blocks = decoded_blocks_[clock_.block_address_];
  decode_serial_ = clock_.block_serial_;
  for (DecodedBlock& b : blocks)
    if (b.size == clock_.block_size_ && b.physical == physical && b.shift == clock_.block_shift_)
      return block_decode_ = &b.decode;
  blocks.push_back(DecodedBlock{
      clock_.block_size_, physical, clock_.block_shift_,
      decode_memory_instructions(clock_.block_address_, code, clock_.block_size_, clock_.block_shift_ == 1)});
  return block_decode_ = &blocks.back().decode;
}

// The instruction making the access in progress is at the engine's PC (the engine recovers it for
// its callbacks and hooks): settles there and finds which of its accesses this one is, by its
// address within the smallest page, size and direction, from the registers as they were when it
// began (the engine writes a base back after the accesses). False when the PC is not in the block.
bool AccessLocator::locate_access(std::uint32_t address, unsigned size, bool is_write) {
  if (!clock_.block_open_) return false;
  const std::uint32_t at = cpu_.reg(UC_ARM_REG_PC);
  if (at - clock_.block_address_ >= clock_.block_size_) return false;
  clock_.settle_at(at);
  located_ = false;
  const BlockMemoryInstructions* decode = block_decode();
  if (decode == nullptr) return true;
  const std::vector<MemoryInstruction>& ms = decode->instructions;
  const auto found = std::find_if(ms.begin(), ms.end(), [at](const MemoryInstruction& m) { return m.address == at; });
  if (found == ms.end()) return true;
  const auto reg_of = [this](unsigned r) { return cpu_.reg(core_register_id(r)); };
  const std::uint32_t status = cpu_.cpsr();
  for (unsigned k = 0; k < found->accesses(); ++k) {
    const bool write = found->kind == MemoryInstruction::Swap ? k == 1 : !found->load;
    const unsigned bytes = found->kind == MemoryInstruction::Multiple ? 4u : found->size;
    // The ARMv4T makes a misaligned access at the aligned address.
    if (write == is_write && bytes == size &&
        ((access_address(*found, k, status, reg_of) & ~(bytes - 1)) & 0x3FFu) == (address & 0x3FFu)) {
      located_ = true;
      located_instruction_ = static_cast<unsigned>(found - ms.begin());
      located_index_ = k;
      break;
    }
  }
  return true;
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
// and before the end of its block, the instruction is completed here and the interrupt entered
// (the PC written from a register callback abandons the rest of the block and the engine's own
// completion of the instruction); after the block's last instruction, the block hook takes it.
void AccessLocator::take_interrupt_after_access(std::uint32_t value) {
  // An event the access brought due may have written memory (a DMA) and so discarded the
  // block's decode: the block boundary takes the interrupt then.
  if (cpu_.points_.board_held() || decode_serial_ != clock_.block_serial_) return;
  const MemoryInstruction& m = block_decode_->instructions[located_instruction_];
  if (located_index_ + 1 < m.accesses()) return;
  if (m.slot + 1u >= clock_.block_size_ >> clock_.block_shift_) return;
  const std::uint32_t status = cpu_.cpsr();
  const bool fiq = cpu_.fiq_line_ && !(status & kCpsrFiqDisable);
  if (!fiq && !(cpu_.irq_line_ && !(status & kCpsrIrqDisable))) {
    cpu_.lines_rose_ = false;
    return;
  }
  if (!complete_on_host(m, value)) return;
  clock_.leave_block();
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

void AccessLocator::block_translated(std::uint32_t address) {
  if (const auto decoded = decoded_blocks_.find(address); decoded != decoded_blocks_.end()) {
    decoded_blocks_.erase(decoded);  // a block starting here is translated again
    decode_serial_ = ~0u;
  }
}

void AccessLocator::forget_code() {
  ++code_generation_;
  decoded_blocks_.clear();
  decode_serial_ = ~0u;
}

}  // namespace vboard
