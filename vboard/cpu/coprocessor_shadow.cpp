#include "cpu/coprocessor_shadow.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>

#include "cpu/cpu.hpp"
#include "cpu/engine.hpp"
#include "cpu/instruction_set.hpp"

namespace vboard {

namespace {
// MCR or MRC (cond 1110 opc1 L CRn Rd cp# opc2 1 CRm); condition 1111 is not one on ARMv4.
bool is_coprocessor_transfer(std::uint32_t word) { return (word >> 28) != 0xF && (word & 0x0F000010u) == 0x0E000010u; }
}  // namespace

const CoprocessorShadow::MmuRegisters& CoprocessorShadow::mmu_registers() const {
  if (!mmu_registers_) {
    const auto read = [this](unsigned crn) {
      uc_arm_cp_reg cp{};
      cp.cp = 15;
      cp.crn = crn;
      uc_reg_read(cpu_.uc_, UC_ARM_REG_CP_REG, &cp);
      return static_cast<std::uint32_t>(cp.val);
    };
    mmu_registers_ = MmuRegisters{read(1), read(2), read(3)};
  }
  return *mmu_registers_;
}

void CoprocessorShadow::watch_coprocessor(std::function<void(const CoprocessorAccess&)> watcher) {
  const bool was_watched = static_cast<bool>(coprocessor_watcher_);
  coprocessor_watcher_ = std::move(watcher);
  if (was_watched == static_cast<bool>(coprocessor_watcher_)) return;
  if (coprocessor_watcher_) {
    // Code translated so far has no transfer hooks: all of it is translated again as it runs.
    cpu_.memory_.retranslate_all();
  } else {
    for (const auto& [address, hook] : coprocessor_hooks_) uc_hook_del(cpu_.uc_, hook);
    coprocessor_hooks_.clear();
    executing_transfer_.reset();
  }
}

// Before the instruction at `address` executes: the transfer before it has completed, and the
// one here (when it is one and its condition passes) begins.
void CoprocessorShadow::coprocessor_site(std::uint32_t address) {
  // The engine counts up to the hooked instruction; the transfer's time is the one it executes at.
  clock_.settle_at(address);
  ++clock_.instructions_;
  if (executing_transfer_ && executing_transfer_->pc + 4 == address) finish_coprocessor_access();
  // An interrupt taken before this instruction has moved the PC: the instruction does not run now.
  if (cpu_.reg(UC_ARM_REG_PC) != address) return;
  const std::uint32_t status = cpu_.cpsr();
  std::uint32_t pa = 0, word = 0;
  if ((status & kCpsrThumb) || !cpu_.virtual_to_physical(address, pa) ||
      !cpu_.memory_.read_physical(pa, &word, sizeof word) || !is_coprocessor_transfer(word) ||
      !condition_passes(word, status))
    return;
  CoprocessorAccess op;
  op.time = clock_.now();
  op.pc = address;
  op.coprocessor = (word >> 8) & 0xF;
  op.opc1 = (word >> 21) & 0x7;
  op.crn = (word >> 16) & 0xF;
  op.crm = word & 0xF;
  op.opc2 = (word >> 5) & 0x7;
  op.is_write = !(word & (1u << 20));
  executing_transfer_rd_ = (word >> 12) & 0xF;
  if (op.is_write)
    op.value = executing_transfer_rd_ == 15 ? address + 8 : cpu_.reg(core_register_id(executing_transfer_rd_));
  executing_transfer_ = op;
  cpu_.raise_attention();  // finished at the next block boundary when the next instruction starts a block
}

void CoprocessorShadow::finish_coprocessor_access() {
  if (!executing_transfer_) return;
  CoprocessorAccess op = *executing_transfer_;
  executing_transfer_.reset();
  // An MRC into r15 sets the condition flags from the value's top four bits.
  if (!op.is_write)
    op.value =
        executing_transfer_rd_ == 15 ? cpu_.cpsr() & 0xF0000000u : cpu_.reg(core_register_id(executing_transfer_rd_));
  coprocessor_watcher_(op);
}

// A coprocessor transfer gets a code hook of its own while transfers are watched, decided as the
// engine translates it; the hook also covers the next instruction, where the transfer has completed.
void CoprocessorShadow::note_coprocessor_transfer(std::uint32_t address, std::uint32_t pa) {
  std::uint32_t word = 0;
  if (!cpu_.memory_.read_physical(pa, &word, sizeof word) || !is_coprocessor_transfer(word) ||
      coprocessor_hooks_.count(address))
    return;
  uc_hook hook;
  check(uc_hook_add(cpu_.uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::hook_coprocessor), &cpu_, address,
                    address + 4),
        "coprocessor hook");
  coprocessor_hooks_[address] = hook;
}

// The engine ends a translated block after each of these instructions (they write the PC, a
// coprocessor register or the CPSR's control byte), so one is the last instruction of its block.
void CoprocessorShadow::note_held_state_writer(std::uint32_t address, std::uint32_t pa) {
  std::uint32_t word = 0;
  if (!cpu_.memory_.read_physical(pa, &word, sizeof word)) return;
  const unsigned writes =
      (writes_mmu_register(word) ? kWritesMmuRegister : 0u) | (may_write_cpsr_control(word) ? kWritesCpsrControl : 0u);
  if (writes == 0) return;
  held_state_writers_[address] = writes;
  held_state_filter_[(address >> 2) / 64 % held_state_filter_.size()] |= std::uint64_t{1} << (address >> 2) % 64;
}

// Before a block that ends at `last` runs, when an instruction that writes held state may be there.
void CoprocessorShadow::note_held_state_block(std::uint32_t last) {
  const auto writer = held_state_writers_.find(last);
  if (writer == held_state_writers_.end()) return;
  // A CPSR write matters only to a line that is asserted now (one that rises raises attention)
  // and to the exception trace.
  const unsigned writes =
      writer->second & ((cpu_.irq_line_ || cpu_.fiq_line_ || cpu_.on_exception) ? ~0u : kWritesMmuRegister);
  if (writes == 0) return;
  held_state_written_ |= writes;
  held_state_last_ = last;
  cpu_.raise_attention();
}

void CoprocessorShadow::held_state_written(std::uint32_t next) {
  if (held_state_written_ & kWritesMmuRegister) mmu_registers_.reset();
  if ((held_state_written_ & kWritesCpsrControl) && cpu_.on_exception) note_exception_return(next);
  held_state_written_ = 0;
}

// The block ended with a CPSR writer at held_state_last_; execution goes on at `resumed_at`.
void CoprocessorShadow::note_exception_return(std::uint32_t resumed_at) {
  std::uint32_t pa = 0, word = 0;
  if (resumed_at == held_state_last_ + 4 || !cpu_.virtual_to_physical(held_state_last_, pa) ||
      !cpu_.memory_.read_physical(pa, &word, sizeof word) || !is_exception_return(word))
    return;  // its condition failed, or it is no return
  cpu_.on_exception(ExceptionEvent{clock_.now(), false, 0, cpu_.cpsr() & 0x1Fu, resumed_at});
}

void CoprocessorShadow::exception_entered(std::uint32_t mode, std::uint32_t return_address) {
  // A transfer the core takes as undefined never happened; any other exception comes after it.
  if (executing_transfer_ && mode == kModeUndefined && return_address == executing_transfer_->pc + 4)
    executing_transfer_.reset();
  finish_coprocessor_access();
}

void CoprocessorShadow::note_translated(std::uint32_t address, std::uint32_t pa) {
  note_held_state_writer(address, pa);
  if (coprocessor_watcher_) note_coprocessor_transfer(address, pa);
}

void CoprocessorShadow::forget_writers() {
  held_state_writers_.clear();
  held_state_filter_.fill(0);
}

}  // namespace vboard
