// The core's state for a snapshot of the board.
// Engine facts: there are no per-mode register ids; a host write of the CPSR switches the banked
// registers, so each mode's are read and written with the CPSR in that mode. A change of the MMU
// bit in CP15 c1 flushes the engine's TLB, which load() does on the way to the saved c1.
#include <unicorn/unicorn.h>

#include "cpu/cpu.hpp"

namespace vboard {

namespace {

constexpr std::uint32_t kStateVersion = 1;

// The banked registers of each mode: User (and System) R8-R14, FIQ R8-R14 and SPSR, the other
// exception modes R13, R14 and SPSR.
constexpr struct {
  std::uint32_t mode;
  int first;
  bool spsr;
} kBanks[] = {
    {kModeSystem, UC_ARM_REG_R8, false}, {kModeFiq, UC_ARM_REG_R8, true},    {kModeIrq, UC_ARM_REG_R13, true},
    {kModeSvc, UC_ARM_REG_R13, true},    {kModeAbort, UC_ARM_REG_R13, true}, {kModeUndefined, UC_ARM_REG_R13, true},
};

int register_id(int first, int n) {
  static constexpr int kIds[] = {UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                 UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
  return kIds[(first == UC_ARM_REG_R8 ? 0 : 5) + n];
}

int bank_size(int first) { return first == UC_ARM_REG_R8 ? 7 : 2; }

// The CP15 registers that hold state on the ARM920T (c10, TLB lockdown, is not held: see cp15()).
constexpr struct {
  unsigned crn, crm, opc2;
} kCp15[] = {{2, 0, 0}, {3, 0, 0}, {5, 0, 0}, {5, 0, 1}, {6, 0, 0}, {13, 0, 0}};

std::uint32_t read_register(uc_struct* uc, int id) {
  std::uint32_t value = 0;
  uc_reg_read(uc, id, &value);
  return value;
}

void write_register(uc_struct* uc, int id, std::uint32_t value) { uc_reg_write(uc, id, &value); }

}  // namespace

void Cpu::save(StateWriter& out) const {
  if (running_) throw StateError("the core's state is saved between runs only");
  out.u32(kStateVersion);
  const std::uint32_t cpsr = reg(UC_ARM_REG_CPSR);
  out.u32(cpsr);
  out.u32(reg(UC_ARM_REG_PC));
  for (int n = 0; n < 8; ++n) out.u32(reg(UC_ARM_REG_R0 + n));
  for (const auto& bank : kBanks) {
    write_register(uc_, UC_ARM_REG_CPSR, bank.mode | kCpsrIrqDisable | kCpsrFiqDisable);
    for (int n = 0; n < bank_size(bank.first); ++n) out.u32(read_register(uc_, register_id(bank.first, n)));
    if (bank.spsr) out.u32(read_register(uc_, UC_ARM_REG_SPSR));
  }
  write_register(uc_, UC_ARM_REG_CPSR, cpsr);
  out.u32(cp15(1));
  for (const auto& r : kCp15) out.u32(cp15(r.crn, r.crm, r.opc2));

  out.u64(clock_.instructions_);
  out.u64(loops_.skipped_instructions_);
  out.u64(clock_.base_time_);
  out.u64(clock_.base_instructions_);
  out.u64(clock_.core_hz_);
  out.u64(clock_.cycle_picos_);
  for (bool b : {clock_.async_bus_mode_, halted_, idle_requested_, irq_line_, fiq_line_, lines_rose_}) out.boolean(b);
  out.u32(exception_chain_.vector);
  out.u32(exception_chain_.repeats);
  out.u64(exception_chain_.instructions);
  out.u32(exception_chain_.raised_at);
  out.u32(clock_.pc_);
  out.u32(loops_.single_block_end_);
  out.boolean(points_.stopped_at_.has_value());
  out.u32(points_.stopped_at_.value_or(0));
}

void Cpu::load(StateReader& in) {
  if (running_) throw StateError("the core's state is loaded between runs only");
  if (in.u32() != kStateVersion) in.fail("another version of the core's state");
  const std::uint32_t cpsr = in.u32();
  const std::uint32_t pc = in.u32();
  std::uint32_t low[8];
  for (std::uint32_t& r : low) r = in.u32();
  for (const auto& bank : kBanks) {
    write_register(uc_, UC_ARM_REG_CPSR, bank.mode | kCpsrIrqDisable | kCpsrFiqDisable);
    for (int n = 0; n < bank_size(bank.first); ++n) write_register(uc_, register_id(bank.first, n), in.u32());
    if (bank.spsr) write_register(uc_, UC_ARM_REG_SPSR, in.u32());
  }
  write_register(uc_, UC_ARM_REG_CPSR, cpsr);
  for (int n = 0; n < 8; ++n) write_register(uc_, UC_ARM_REG_R0 + n, low[n]);
  write_register(uc_, UC_ARM_REG_PC, pc);
  const std::uint32_t control = in.u32();
  // Through c1 with the MMU off and back: each change of the MMU bit flushes the engine's TLB.
  set_cp15(1, 0, 0, (cp15(1) | kControlMmu) & ~kControlMmu);
  for (const auto& r : kCp15) set_cp15(r.crn, r.crm, r.opc2, in.u32());
  set_cp15(1, 0, 0, control ^ kControlMmu);
  set_cp15(1, 0, 0, control);

  clock_.set_instructions(in.u64());
  loops_.skipped_instructions_ = in.u64();
  clock_.base_time_ = in.u64();
  clock_.base_instructions_ = in.u64();
  clock_.core_hz_ = in.u64();
  clock_.cycle_picos_ = in.u64();
  if (clock_.core_hz_ == 0 || (clock_.cycle_picos_ != 0 && clock_.cycle_picos_ * clock_.core_hz_ != kPicosPerSecond))
    in.fail("the core clock does not fit its period");
  for (bool* b : {&clock_.async_bus_mode_, &halted_, &idle_requested_, &irq_line_, &fiq_line_, &lines_rose_})
    *b = in.boolean();
  exception_chain_.vector = in.u32();
  exception_chain_.repeats = in.u32();
  exception_chain_.instructions = in.u64();
  exception_chain_.raised_at = in.u32();
  clock_.pc_ = in.u32();
  loops_.single_block_end_ = in.u32();
  const bool stopped = in.boolean();
  const std::uint32_t stopped_at = in.u32();
  points_.stopped_at_ = stopped ? std::optional<std::uint32_t>(stopped_at) : std::nullopt;
  coprocessor_.held_state_written_ = 0;

  // The memory under translated code may differ: all of it is translated afresh.
  memory_.retranslate_all();
  coprocessor_.forget_writers();
  accesses_.forget_code();
  loops_.forget_code();
  translated_stop_address_.reset();
  if (irq_line_ || fiq_line_ || halted_) raise_attention();
}

}  // namespace vboard
