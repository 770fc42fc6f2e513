#include "cpu/cpu.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "cpu/engine.hpp"
#include "sim/format.hpp"

namespace vboard {

namespace {

// The engine's buffer of translated code (its default is 1 GB, committed whole by the first flush).
constexpr std::uint32_t kCodeBufferBytes = 128u << 20;

enum ExceptionVector : std::uint32_t {
  kVectorUndefined = 0x04,
  kVectorSwi = 0x08,
  kVectorPrefetchAbort = 0x0C,
  kVectorDataAbort = 0x10,
  kVectorIrq = 0x18,
  kVectorFiq = 0x1C,
};

// The engine's exception numbers in UC_HOOK_INTR.
enum EngineException : std::uint32_t {
  kEngineUndefined = 1,
  kEngineSwi = 2,
  kEnginePrefetchAbort = 3,
  kEngineDataAbort = 4,
  kEngineBreakpoint = 7,
};

}  // namespace

Cpu::Cpu(Scheduler& scheduler, Diagnostics& diagnostics) : scheduler_(scheduler), diag_(diagnostics) {
  check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), "open");
  // Before anything maps: the engine sets its code buffer up on first use.
  check(uc_ctl_set_tcg_buffer_size(uc_, kCodeBufferBytes), "size the code buffer");
  // Must come before the first map.
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_920T), "select CPU model");
  check(uc_ctl_set_insn_limit_callback(uc_, &Cpu::hook_limit, this), "instruction limit callback");
  // The stop address as the engine's list of exits, not uc_emu_start's `until`: after every run
  // the engine drops the code translated to stop at each exit, looking its address up through
  // the MMU. With `until` there is always one, and with no stop address it was the last word of
  // the address space: a table walk for VA 0xFFFFFFFF the guest never made, read from whatever
  // its table holds there (an unassigned-space error when the last entry is not a section).
  check(uc_ctl_exits_enable(uc_), "list of exits");
  // The block hook only for the blocks the loop skipper and the coprocessor shadow look at.
  check(uc_ctl_set_block_hook_filter(uc_, &Cpu::hook_filter, this), "block hook filter");
  uc_hook hook;
  check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Cpu::hook_block), this, 1, 0), "block hook");
  check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Cpu::hook_protection), this, 1, 0),
        "protection hook");
  check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&Cpu::hook_interrupt), this, 1, 0),
        "exception hook");
  reset_control_ = cp15(1);
  reset();
}

Cpu::~Cpu() { uc_close(uc_); }

// ---------------------------------------------------------------------------------------------
// Memory map (memory_map.cpp) and translated code

void Cpu::map_ram(std::uint32_t base, std::uint32_t size, std::uint8_t* host, RamAccess access, std::string name) {
  memory_.map_ram(base, size, host, access, std::move(name));
}

void Cpu::map_device(std::uint32_t base, std::uint32_t size, Device& device) { memory_.map_device(base, size, device); }

void Cpu::map_unassigned(std::uint32_t base, std::uint64_t size, std::string what) {
  memory_.map_unassigned(base, size, std::move(what));
}

void Cpu::set_ram_access(std::uint32_t base, RamAccess access, std::string reason) {
  memory_.set_ram_access(base, access, std::move(reason));
}

bool Cpu::read_physical(std::uint32_t address, void* data, std::size_t size) const {
  return memory_.read_physical(address, data, size);
}

bool Cpu::write_physical(std::uint32_t address, const void* data, std::size_t size) {
  return memory_.write_physical(address, data, size);
}

// Outside uc_emu_start: the engine's own flush of a full code buffer, inside it, crashes.
void Cpu::discard_translations() {
  uc_ctl_flush_tb(uc_);
  forget_translated_code();
  coprocessor_.forget_writers();
  code_buffer_full_ = false;
  ++translations_discarded_;
}

// The engine fails when its code buffer fills: the front flushes, between runs, well before.
bool Cpu::executing_block(std::uint32_t& address, std::uint32_t& size) const {
  std::uint64_t block = 0;
  if (uc_ctl_get_insn_block(uc_, &block, &size) != UC_ERR_OK) return false;
  address = static_cast<std::uint32_t>(block);
  return true;
}

// Looked at as the engine translates (the buffer grows only then).
bool Cpu::code_buffer_full() {
  std::uint64_t used = 0;
  uc_ctl_get_tcg_buffer_used(uc_, &used);
  code_buffer_full_ = used >= code_buffer_limit_;
  return code_buffer_full_;
}

void Cpu::invalidate_code(std::uint32_t begin, std::uint32_t end) {
  memory_.remove_physical_cache(begin, end);
  forget_translated_code();
}

void Cpu::forget_translated_code() {
  accesses_.forget_code();
  loops_.forget_code();
}

// ---------------------------------------------------------------------------------------------
// Registers

std::uint32_t Cpu::reg(int uc_reg) const {
  std::uint32_t value = 0;
  uc_reg_read(uc_, uc_reg, &value);
  return value;
}

void Cpu::set_reg(int uc_reg, std::uint32_t value) {
  uc_reg_write(uc_, uc_reg, &value);
  if (uc_reg == UC_ARM_REG_CPSR && (irq_line_ || fiq_line_)) raise_attention();  // may unmask one
}

void Cpu::set_general_register(unsigned n, std::uint32_t value) {
  static constexpr int kIds[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                 UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                 UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                 UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
  if (n < std::size(kIds)) set_reg(kIds[n], value);
}

std::uint32_t Cpu::cpsr() const { return reg(UC_ARM_REG_CPSR); }

std::uint32_t Cpu::pc() const { return running_ ? clock_.pc_ : reg(UC_ARM_REG_PC); }

std::uint32_t Cpu::cp15(unsigned crn, unsigned crm, unsigned opc2) const {
  // The engine ignores writes to the TLB lockdown registers (c10) and keeps no value for them;
  // reading one through it fails an assertion inside the engine and ends the process.
  if (crn == 10) return 0;
  if (crm == 0 && opc2 == 0 && crn >= 1 && crn <= 3) {
    const CoprocessorShadow::MmuRegisters& held = coprocessor_.mmu_registers();
    return crn == 1 ? held.control : crn == 2 ? held.translation_base : held.domain_access;
  }
  uc_arm_cp_reg cp{};
  cp.cp = 15;
  cp.crn = crn;
  cp.crm = crm;
  cp.opc2 = opc2;
  uc_reg_read(uc_, UC_ARM_REG_CP_REG, &cp);
  return static_cast<std::uint32_t>(cp.val);
}

void Cpu::set_cp15(unsigned crn, unsigned crm, unsigned opc2, std::uint32_t value) {
  uc_arm_cp_reg cp{};
  cp.cp = 15;
  cp.crn = crn;
  cp.crm = crm;
  cp.opc2 = opc2;
  cp.val = value;
  uc_reg_write(uc_, UC_ARM_REG_CP_REG, &cp);
  // The engine writes CP15 from the host as raw values, without the flush of its TLB that the
  // guest's own MCR to c1-c3 makes: translations made under the old value would stay in use.
  if (crn >= 1 && crn <= 3) uc_ctl_flush_tlb(uc_);
  coprocessor_.host_wrote_cp15();
}

template <class Access>
void Cpu::in_mode(std::uint32_t mode, Access access) const {
  std::uint32_t status = cpsr();
  if ((status & 0x1Fu) == mode) return access();
  std::uint32_t other = (status & ~0x1Fu) | mode;
  uc_reg_write(uc_, UC_ARM_REG_CPSR, &other);  // banks the current mode's registers
  access();
  uc_reg_write(uc_, UC_ARM_REG_CPSR, &status);
}

std::uint32_t Cpu::banked_register(std::uint32_t mode, unsigned n) const {
  std::uint32_t value = 0;
  in_mode(mode, [&] { value = reg(core_register_id(n)); });
  return value;
}

void Cpu::set_banked_register(std::uint32_t mode, unsigned n, std::uint32_t value) {
  in_mode(mode, [&] { uc_reg_write(uc_, core_register_id(n), &value); });
}

std::uint32_t Cpu::spsr(std::uint32_t mode) const {
  std::uint32_t value = 0;
  in_mode(mode, [&] { value = reg(UC_ARM_REG_SPSR); });
  return value;
}

void Cpu::set_spsr(std::uint32_t mode, std::uint32_t value) {
  in_mode(mode, [&] { uc_reg_write(uc_, UC_ARM_REG_SPSR, &value); });
}

MmuState Cpu::mmu_state() const { return mmu_state(cpsr()); }

MmuState Cpu::mmu_state(std::uint32_t status) const {
  const CoprocessorShadow::MmuRegisters& held = coprocessor_.mmu_registers();
  return MmuState{held.control, held.translation_base, held.domain_access, (status & 0x1Fu) != kModeUser};
}

bool Cpu::virtual_to_physical(std::uint32_t va, std::uint32_t& pa) const {
  const Translation t =
      translate(va, MemoryAccess::Read, mmu_state(), [this](std::uint32_t address, std::uint32_t& word) {
        return memory_.read_physical(address, &word, sizeof word);
      });
  pa = t.physical;
  return t.ok;
}

// ---------------------------------------------------------------------------------------------
// Board time (board_clock.cpp)

void Cpu::set_core_clock(std::function<std::uint64_t(bool)> core_hz) { clock_.set_core_clock(std::move(core_hz)); }

Picos Cpu::now() const { return clock_.now(); }

void Cpu::clock_changed() { clock_.refresh_core_clock(); }

void Cpu::stall(Picos duration) { clock_.add_idle_time(duration); }

// ---------------------------------------------------------------------------------------------
// Signals

void Cpu::set_interrupt_lines(bool irq, bool fiq) {
  irq_line_ = irq;
  fiq_line_ = fiq;
  if (irq || fiq) {
    lines_rose_ = true;
    raise_attention();
  }
}

void Cpu::enter_idle() {
  idle_requested_ = true;
  raise_attention();
}

void Cpu::request_stop() {
  stop_requested_ = true;
  raise_attention();
}

void Cpu::stop_engine() {
  engine_stopping_ = true;
  uc_emu_stop(uc_);
}

// ---------------------------------------------------------------------------------------------
// Running

void Cpu::reset(std::uint32_t pc) {
  set_cp15(1, 0, 0, reset_control_);  // an MMU change flushes the engine's TLB itself
  set_reg(UC_ARM_REG_CPSR, kCpsrReset);
  set_reg(UC_ARM_REG_PC, pc);
  halted_ = idle_requested_ = false;
  exception_chain_ = ExceptionChain{};
  points_.forget_stop();
  clock_.refresh_core_clock();
}

StopReason Cpu::run(Picos time_limit, std::optional<std::uint32_t> stop_address, std::uint64_t instruction_limit) {
  // Code translated while the engine had another stop address runs through this one.
  if (stop_address && stop_address != translated_stop_address_) memory_.retranslate(*stop_address, *stop_address + 4);
  translated_stop_address_ = stop_address;
  if (stop_address != engine_exit_) {
    const std::uint64_t exit = stop_address.value_or(0);
    check(uc_ctl_set_exits(uc_, &exit, stop_address ? 1 : 0), "set the exit");
    engine_exit_ = stop_address;
  }
  clock_.time_limit_ = time_limit;
  stop_requested_ = false;
  points_.start_run(reg(UC_ARM_REG_PC), instruction_limit);
  attended_at_ = {1, 0};  // the boundary a run starts at is attended to afresh (its limit may be new)
  running_ = true;
  clock_.update_deadline();
  raise_attention();
  StopReason reason;
  for (;;) {
    if (diag_.stopped()) {
      reason = StopReason::BoardError;
      break;
    }
    if (stop_requested_) {
      reason = StopReason::Requested;
      break;
    }
    if (clock_.now() >= clock_.time_limit_) {
      reason = StopReason::TimeLimit;
      break;
    }
    if (halted_) {
      if (points_.board_held()) {  // the core waits for an interrupt the step holds: the step ends
        points_.step_ends_waiting();
        reason = StopReason::Debug;
        break;
      }
      wait_for_interrupt();
      continue;
    }
    const std::uint32_t begin = reg(UC_ARM_REG_PC) | ((cpsr() & kCpsrThumb) ? 1u : 0u);
    clock_.pc_ = begin & ~1u;
    engine_stopping_ = false;
    resume_pc_.reset();
    points_.before_engine_run();
    const uc_err err = uc_emu_start(uc_, begin, 0, 0, 0);  // `until` unused: the exits
    clock_.settle();
    if (coprocessor_.held_state_pending())
      coprocessor_.held_state_written(resume_pc_.value_or(reg(UC_ARM_REG_PC)));  // stopped before the next block
    if (!points_.stopped_mid_block()) clock_.sync_scheduler();
    // After a stop from the block hook the engine's PC may be stale (a chained block does not
    // update it on entry); the block that did not run is where execution resumes.
    if (resume_pc_) set_reg(UC_ARM_REG_PC, *resume_pc_);
    if (accesses_.refusing()) accesses_.undo_refused_store();
    if (code_buffer_full_) discard_translations();
    if (err != UC_ERR_INSN_INVALID) coprocessor_.finish_coprocessor_access();
    if (points_.stopped()) {
      reason = StopReason::Debug;
      break;
    }
    if (points_.limit_reached()) {
      reason = StopReason::TimeLimit;
      break;
    }
    if (err == UC_ERR_OK) {
      if (stop_address && reg(UC_ARM_REG_PC) == *stop_address) {
        reason = StopReason::ReachedAddress;
        break;
      }
      // Returning on its own, with no stop asked for, is how the engine ends at a
      // wait-for-interrupt (CP15 c7,c0,4): PC is the next instruction.
      if (!engine_stopping_) halted_ = true;
      continue;
    }
    if (err == UC_ERR_INSN_INVALID) {
      const std::uint32_t at = reg(UC_ARM_REG_PC);
      take_exception(kModeUndefined, kVectorUndefined, at, at + ((cpsr() & kCpsrThumb) ? 2 : 4));
      continue;
    }
    if (!diag_.stopped()) {
      const bool access = err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_FETCH_UNMAPPED ||
                          err == UC_ERR_READ_PROT || err == UC_ERR_WRITE_PROT || err == UC_ERR_FETCH_PROT ||
                          err == UC_ERR_READ_UNALIGNED || err == UC_ERR_WRITE_UNALIGNED ||
                          err == UC_ERR_FETCH_UNALIGNED;
      diag_.board_error(std::string("CPU engine stopped: ") + uc_strerror(err),
                        access ? BoardErrorKind::Access : BoardErrorKind::Instruction);
    }
    reason = StopReason::BoardError;
    break;
  }
  running_ = false;
  points_.end_run();
  return reason;
}

void Cpu::wait_for_interrupt() {
  while (!irq_line_ && !fiq_line_) {
    if (diag_.stopped() || stop_requested_ || clock_.now() >= clock_.time_limit_) return;
    const Picos target = std::min(scheduler_.next_event_time(), clock_.time_limit_);
    if (target > clock_.now()) clock_.add_idle_time(target - clock_.now());
    clock_.sync_scheduler();
  }
  halted_ = false;
  raise_attention();  // the first block takes the interrupt if the CPSR lets it
}

Cpu::CallResult Cpu::call(std::uint32_t entry, const std::vector<std::uint32_t>& args, std::uint32_t marker,
                          Picos time_limit) {
  static constexpr int kCoreRegs[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                      UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                      UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                      UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
  std::uint32_t saved[std::size(kCoreRegs)];
  for (std::size_t i = 0; i < std::size(kCoreRegs); ++i) saved[i] = reg(kCoreRegs[i]);
  const std::uint32_t saved_cpsr = cpsr();
  const bool saved_halted = halted_;

  for (std::size_t i = 0; i < args.size() && i < 4; ++i) set_reg(kCoreRegs[i], args[i]);
  if (args.size() > 4) {
    // The fifth argument on, at the stack pointer, as the procedure call standard passes them.
    const std::uint32_t sp = (saved[13] - 4 * static_cast<std::uint32_t>(args.size() - 4)) & ~7u;
    for (std::size_t i = 4; i < args.size(); ++i) {
      std::uint32_t pa = 0;
      if (!virtual_to_physical(sp + 4 * static_cast<std::uint32_t>(i - 4), pa) ||
          !memory_.write_physical(pa, &args[i], sizeof args[i])) {
        diag_.board_error("host call: the stack at " + hex(sp, 8) + " is not writable RAM", BoardErrorKind::Access);
        return CallResult{false, 0, StopReason::BoardError};
      }
    }
    set_reg(UC_ARM_REG_SP, sp);
  }
  set_reg(UC_ARM_REG_LR, marker);
  set_reg(UC_ARM_REG_CPSR, (saved_cpsr & ~kCpsrThumb) | ((entry & 1u) ? kCpsrThumb : 0u));
  set_reg(UC_ARM_REG_PC, entry & ~1u);
  halted_ = false;

  CallResult result;
  result.reason = run(time_limit, marker);
  result.returned = result.reason == StopReason::ReachedAddress;
  if (!result.returned) return result;  // left where it is, for the caller to look at
  result.r0 = reg(UC_ARM_REG_R0);

  const std::uint32_t interrupt_bits = cpsr() & (kCpsrIrqDisable | kCpsrFiqDisable);
  set_reg(UC_ARM_REG_CPSR, saved_cpsr);  // back to the caller's mode and register bank
  for (std::size_t i = 0; i < std::size(kCoreRegs); ++i) set_reg(kCoreRegs[i], saved[i]);
  set_reg(UC_ARM_REG_CPSR, (saved_cpsr & ~(kCpsrIrqDisable | kCpsrFiqDisable)) | interrupt_bits);
  halted_ = saved_halted;
  return result;
}

// ---------------------------------------------------------------------------------------------
// Hooks

// The blocks the filter picked (hook_filter), before each runs.
inline void Cpu::block(std::uint32_t address, std::uint32_t size) {
  clock_.settle();
  // What this raises is for the boundary after the block, not for the limit's call before it.
  attended_at_ = {address, clock_.instructions_};
  if (attention_ || clock_.instructions_ >= clock_.deadline_instructions_ || loops_.may_skip(address, size))
      [[unlikely]] {
    if (!block_boundary(address, size)) return;
  }
  // The boundary after this block looks again at what its last instruction may write.
  coprocessor_.note_block(address + size - 4);
}

void Cpu::hook_block(uc_struct*, std::uint64_t address, std::uint32_t size, void* self) {
  static_cast<Cpu*>(self)->block(static_cast<std::uint32_t>(address), size);
}

// Any block, when the count reached the deadline or the front has work (BoardClock::push_limit).
void Cpu::limit_reached(std::uint32_t address, std::uint32_t size) {
  clock_.settle();
  // A picked block's hook has attended to this boundary already.
  if (attended_at_ == std::pair{address, clock_.instructions_}) return;
  attended_at_ = {address, clock_.instructions_};
  block_boundary(address, size);
}

void Cpu::hook_limit(uc_struct*, std::uint64_t address, std::uint32_t size, void* self) {
  static_cast<Cpu*>(self)->limit_reached(static_cast<std::uint32_t>(address), size);
}

// As the engine translates a block: the blocks of one or three instructions (idle, polling and
// not-taken runs), those that end with an instruction that writes held state, and fill loop bodies.
bool Cpu::hook_filter(uc_struct*, std::uint64_t address, std::uint32_t size, void* self) {
  Cpu& cpu = *static_cast<Cpu*>(self);
  return LoopSkipper::may_be_loop(size) ||
         cpu.coprocessor_.may_end_with_writer(static_cast<std::uint32_t>(address + size - 4)) ||
         cpu.loops_.is_fill_body(static_cast<std::uint32_t>(address), size);
}

// The block before ran to its end (where it was left early, its count was settled then); this
// block has not run. Work at the boundary is rare and out of line.
bool Cpu::block_boundary(std::uint32_t address, std::uint32_t size) {
  if (coprocessor_.held_state_pending())
    coprocessor_.held_state_written(address);  // the block before ended with a writer
  if (accesses_.refusing()) accesses_.undo_refused_store();
  if (const std::optional<bool> runs = points_.before_block(address, lines_rose_))
    return *runs && points_.within_instruction_limit(address, size);
  if ((attention_ || clock_.instructions_ >= clock_.deadline_instructions_) && attend(address)) return false;
  // A single step executes one pass of a loop; skipped passes would pass a breakpoint or a
  // watched access by.
  if (points_.stepping()) return points_.within_instruction_limit(address, size);
  return loops_.before_block(address, size) && points_.within_instruction_limit(address, size);
}

// Work at a block boundary, before the block at `block_address` runs: due events, stop
// conditions, pending protection changes and interrupt entry. True when the block will not run.
bool Cpu::attend(std::uint32_t block_address) {
  coprocessor_.finish_coprocessor_access();  // one whose next instruction starts this block
  clock_.sync_scheduler();
  const bool idle = idle_requested_;
  const bool translations_full = code_buffer_full_;
  if (diag_.stopped() || stop_requested_ || clock_.now() >= clock_.time_limit_ || idle || translations_full) {
    if (idle) {
      idle_requested_ = false;
      halted_ = true;
    }
    resume_pc_ = block_address;
    stop_engine();
    return true;
  }
  if (memory_.access_pending()) memory_.apply_ram_access();
  // The block has not run: the interrupted instruction is its first one.
  if ((irq_line_ || fiq_line_) && take_interrupt(block_address)) {
    points_.interrupt_taken();
    return true;
  }
  if (points_.at_instruction_limit()) {  // after an interrupt entry: before the vector's instruction
    resume_pc_ = block_address;
    stop_engine();
    return true;
  }
  // A debugger's resumed block and single steps have block-boundary work too. A line the CPSR
  // masks is looked at again when the CPSR may have changed (see mmu_registers_).
  attention_ = memory_.access_pending() || points_.resuming() || points_.stepping() || loops_.following_loop();
  clock_.push_limit();
  return false;
}

void Cpu::watch_coprocessor(std::function<void(const CoprocessorAccess&)> watcher) {
  coprocessor_.watch_coprocessor(std::move(watcher));
}

void Cpu::hook_coprocessor(uc_struct*, std::uint64_t address, std::uint32_t, void* self) {
  static_cast<Cpu*>(self)->coprocessor_.coprocessor_site(static_cast<std::uint32_t>(address));
}

bool Cpu::hook_protection(uc_struct*, int type, std::uint64_t address, int size, std::int64_t, void* self) {
  return static_cast<Cpu*>(self)->protection_fault(type, static_cast<std::uint32_t>(address),
                                                   static_cast<unsigned>(size));
}

bool Cpu::protection_fault(int type, std::uint32_t address, unsigned size) {
  const bool fetch = type == UC_MEM_FETCH_PROT || type == UC_MEM_FETCH_UNMAPPED;
  if (fetch) return fetch_allowed(address, size);
  const bool write = type == UC_MEM_WRITE_PROT || type == UC_MEM_WRITE_UNMAPPED;
  if ((type == UC_MEM_READ_PROT || type == UC_MEM_WRITE_PROT) && (cp15(1) & kControlMmu))
    return data_access_allowed(address, size, write);
  char text[256];
  if (RamRegion* region = memory_.ram_at(address)) {
    if (region->pending) {  // the access is allowed by a change not yet applied
      memory_.apply_ram_access();
      if (engine_protection(region->access) & (write ? UC_PROT_WRITE : UC_PROT_READ)) return true;
    }
    accesses_.locate_access(address, size, write);
    std::snprintf(text, sizeof text, "%s %s %u bytes at 0x%08X %s", region->name.c_str(),
                  write ? "write of" : "read of", size, address, region->reason.c_str());
    diag_.board_error(text, BoardErrorKind::Access);
  } else {
    accesses_.locate_access(address, size, write);
    std::snprintf(text, sizeof text, "%s of %u bytes at 0x%08X, where nothing is mapped", write ? "write" : "read",
                  size, address);
    diag_.board_error(text, BoardErrorKind::Access);
  }
  stop_engine();
  return false;
}

// With the MMU on, the engine refused a data access by the region of its virtual address: the
// physical address decides, as for a fetch.
bool Cpu::data_access_allowed(std::uint32_t address, unsigned size, bool write) {
  const Translation t =
      translate(address, write ? MemoryAccess::Write : MemoryAccess::Read, mmu_state(),
                [this](std::uint32_t a, std::uint32_t& w) { return memory_.read_physical(a, &w, sizeof w); });
  if (!t.ok) return true;  // the engine's own walk takes the data abort
  RamRegion* region = memory_.ram_at(t.physical);
  if (region == nullptr) return true;  // a register window or unassigned space: its handler decides
  if (region->pending) memory_.apply_ram_access();
  if (engine_protection(region->access) & (write ? UC_PROT_WRITE : UC_PROT_READ)) return true;
  char text[256];
  std::snprintf(text, sizeof text, "%s %s %u bytes at 0x%08X (physical 0x%08X) %s", region->name.c_str(),
                write ? "write of" : "read of", size, address, t.physical, region->reason.c_str());
  diag_.board_error(text, BoardErrorKind::Access);
  stop_engine();
  return false;
}

// The engine asks for every instruction it translates (see protection_of), after its MMU has
// translated the fetch: code runs from wherever the MMU puts it in memory, and only from memory.
bool Cpu::fetch_allowed(std::uint32_t address, unsigned size) {
  const bool mmu = cp15(1) & kControlMmu;
  std::uint32_t pa = address;
  if (mmu) {
    const Translation t =
        translate(address, MemoryAccess::Fetch, mmu_state(),
                  [this](std::uint32_t a, std::uint32_t& w) { return memory_.read_physical(a, &w, sizeof w); });
    // The engine's TLB may still hold an entry the table no longer has; the core uses its TLB.
    if (!t.ok) return true;
    pa = t.physical;
  }
  char text[256];
  char physical[40] = "";
  if (mmu) std::snprintf(physical, sizeof physical, " (physical 0x%08X)", pa);
  // Protection changes wait for the next block boundary: the engine is translating now.
  if (RamRegion* region = memory_.ram_at(pa)) {
    // The engine cannot fetch from memory it may not read until a change of access reaches it.
    if (fetch_permitted(region->access) && region->engine != RamAccess::None) {
      if (code_buffer_full()) raise_attention();
      accesses_.instruction_translated(address);
      if (size == 4) coprocessor_.note_translated(address, pa);
      return true;
    }
    std::snprintf(text, sizeof text, "%s instruction fetch of %u bytes at 0x%08X%s %s", region->name.c_str(), size,
                  address, physical, region->reason.c_str());
  } else if (const IoRegion* io = memory_.io_at(pa); io != nullptr && io->device != nullptr) {
    std::snprintf(text, sizeof text, "instruction fetch at 0x%08X%s from the registers of %s", address, physical,
                  io->what.c_str());
  } else {
    std::snprintf(text, sizeof text, "jump into nowhere: instruction fetch at 0x%08X%s", address, physical);
  }
  clock_.settle();  // the block before ran to its end
  diag_.board_error(text, BoardErrorKind::Access, address);
  stop_engine();
  return false;
}

void Cpu::hook_interrupt(uc_struct*, std::uint32_t intno, void* self) {
  static_cast<Cpu*>(self)->core_exception(intno);
}

void Cpu::core_exception(std::uint32_t intno) {
  const std::uint32_t at = reg(UC_ARM_REG_PC);
  switch (intno) {
    case kEngineSwi: {  // PC is already past the SWI
      const std::uint32_t swi = at - ((cpsr() & kCpsrThumb) ? 2 : 4);
      clock_.settle_at(swi);
      take_exception(kModeSvc, kVectorSwi, swi, at);
      return;
    }
    case kEnginePrefetchAbort: {  // PC is the address that failed; the block before ran to its end
      clock_.settle();
      // The engine has written the fault status and address.
      take_exception(kModeAbort, kVectorPrefetchAbort, at, at + 4);
      return;
    }
    case kEngineDataAbort: {  // PC is the faulting instruction; the engine wrote DFSR and FAR
      clock_.settle_at(at);
      take_exception(kModeAbort, kVectorDataAbort, at, at + 8);
      return;
    }
    case kEngineUndefined:
    case kEngineBreakpoint:  // BKPT is ARMv5: undefined on the ARM920T
      clock_.settle_at(at);
      take_exception(kModeUndefined, kVectorUndefined, clock_.pc_, clock_.pc_ + ((cpsr() & kCpsrThumb) ? 2 : 4));
      return;
    default:
      diag_.board_error("CPU engine raised exception " + std::to_string(intno) + ", which the ARM920T does not have",
                        BoardErrorKind::Instruction);
      stop_engine();
  }
}

void Cpu::set_fault(unsigned crn, unsigned opc2, std::uint32_t value) { set_cp15(crn, 0, opc2, value); }

// The instruction at a vector that raises that vector's exception again, with nothing run in
// between, is entered with the same registers from the second time on (LR and SPSR then hold what
// the entry itself wrote), so it repeats for ever and board time hardly moves: the third such
// entry in a row is a board error.
void Cpu::take_exception(std::uint32_t mode, std::uint32_t vector, std::uint32_t at, std::uint32_t return_address) {
  const std::uint32_t target = exception_vector(vector);
  ExceptionChain& chain = exception_chain_;
  const bool repeated = at == target && chain.vector == target && clock_.instructions_ - chain.instructions <= 1;
  if (!repeated) chain = ExceptionChain{target, 0, clock_.instructions_, at};
  chain.instructions = clock_.instructions_;
  if (repeated && ++chain.repeats == 2) {
    static constexpr const char* kWhat[] = {
        "", "undefined instruction at the undefined-instruction vector ", "software interrupt at the SWI vector ",
        "prefetch abort fetching the prefetch-abort vector at ", "data abort at the data-abort vector "};
    const bool access = vector == kVectorPrefetchAbort || vector == kVectorDataAbort;
    diag_.board_error(kWhat[vector / 4] + hex(target, 8) +
                          ": the core takes it again and again without completing an instruction (first raised at PC " +
                          hex(chain.raised_at, 8) + ")",
                      access ? BoardErrorKind::Access : BoardErrorKind::Instruction, target);
    stop_engine();
    return;
  }
  enter_exception(mode, vector, return_address);
}

void Cpu::enter_exception(std::uint32_t mode, std::uint32_t vector, std::uint32_t return_address) {
  // A transfer the core takes as undefined never happened; any other exception comes after it.
  coprocessor_.exception_entered(mode, return_address);
  loops_.exception_entered();  // with the interrupted mode's registers
  const std::uint32_t interrupted = cpsr();
  if (on_exception) {
    const bool thumb_instruction = (interrupted & kCpsrThumb) && (vector == kVectorUndefined || vector == kVectorSwi);
    const std::uint32_t raised_at = return_address - (vector == kVectorDataAbort ? 8 : thumb_instruction ? 2 : 4);
    on_exception(ExceptionEvent{clock_.now(), true, vector, mode, raised_at});
  }
  std::uint32_t status = (interrupted & ~(0x1Fu | kCpsrThumb)) | mode | kCpsrIrqDisable;
  if (mode == kModeFiq) status |= kCpsrFiqDisable;
  set_reg(UC_ARM_REG_CPSR, status);
  set_reg(UC_ARM_REG_SPSR, interrupted);
  set_reg(UC_ARM_REG_LR, return_address);
  set_reg(UC_ARM_REG_PC, exception_vector(vector));
}

std::uint32_t Cpu::exception_vector(std::uint32_t offset) const {
  return ((cp15(1) & kControlHighVectors) ? 0xFFFF0000u : 0u) + offset;
}

bool Cpu::take_interrupt(std::uint32_t address) {
  if (points_.board_held()) return false;
  lines_rose_ = false;
  const std::uint32_t status = cpsr();
  const bool fiq = fiq_line_ && !(status & kCpsrFiqDisable);
  if (!fiq && !(irq_line_ && !(status & kCpsrIrqDisable))) return false;
  enter_interrupt(address + 4, fiq);
  return true;
}

void Cpu::enter_interrupt(std::uint32_t return_address, bool fiq) {
  exception_chain_ = ExceptionChain{};
  enter_exception(fiq ? kModeFiq : kModeIrq, fiq ? kVectorFiq : kVectorIrq, return_address);
}

// ---------------------------------------------------------------------------------------------
// Register windows (locating and completing the access: access_locator.cpp)

std::uint64_t Cpu::io_read(uc_struct*, std::uint64_t offset, unsigned size, void* user) {
  IoRegion& region = *static_cast<IoRegion*>(user);
  return region.cpu->io_access(region, static_cast<std::uint32_t>(offset), size, 0, false);
}

void Cpu::io_write(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  IoRegion& region = *static_cast<IoRegion*>(user);
  region.cpu->io_access(region, static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value), true);
}

std::uint32_t Cpu::register_access(IoRegion& region, std::uint32_t offset, unsigned size, std::uint32_t value,
                                   bool is_write) {
  const std::uint32_t address = region.base + offset;
  if (region.device != nullptr) {
    if (is_write)
      region.device->write(offset, size, value);
    else
      value = region.device->read(offset, size);
  } else {
    char text[192];
    std::snprintf(text, sizeof text, "unassigned %s of %u bytes at 0x%08X%s", is_write ? "write" : "read", size,
                  address, region.what.c_str());
    diag_.board_error(text, BoardErrorKind::Access);
    raise_attention();
    value = 0;
  }
  if (on_io_access) on_io_access(IoAccess{clock_.now(), clock_.pc_, address, size, value, is_write});
  if (scheduler_.next_event_time() != clock_.deadline_event_time_) clock_.update_deadline();
  return value;
}

void Cpu::discard_code_written(std::uint32_t begin, std::uint32_t end) { uc_ctl_remove_cache(uc_, begin, end); }

std::uint32_t Cpu::io_access(IoRegion& region, std::uint32_t offset, unsigned size, std::uint32_t value,
                             bool is_write) {
  // With the MMU on the window's address is physical: the instruction's virtual one shares its low
  // ten bits (the smallest page is 1 KB). Which of its instruction's accesses this is matters for a
  // load (a later access of the instruction may have to complete it on the host) and where an
  // interrupt is taken right after the access: a store is located only then.
  const std::uint32_t address = region.base + offset;
  if (is_write)
    accesses_.settle_access();
  else
    accesses_.locate_access(address, size, false);
  bool located = accesses_.located();
  const std::uint64_t generation = accesses_.code_generation();
  clock_.sync_scheduler();  // the block sees the board as it is at this instruction
  // An event that wrote memory (a bus master's DMA) dropped the decoded instruction the access was
  // located at: the interrupt is then taken at the block's end.
  if (generation != accesses_.code_generation()) located = false;
  if (is_write && accesses_.refuses_writes()) return value;  // a store refused by an alignment fault
  if (!is_write && accesses_.refuses_reads()) return 0;      // a load abandoned for a watchpoint
  value = register_access(region, offset, size, value, is_write);
  if (diag_.stopped()) {
    // A board error stops at its instruction: the engine leaves the block after this access, so
    // nothing after it reaches a register window, memory or a register; the PC is the
    // instruction's own.
    resume_pc_ = clock_.pc_;
    stop_engine();
    return value;
  }
  if (is_write && lines_rose_ && generation == accesses_.code_generation()) {
    accesses_.locate_access(address, size, true);
    located = accesses_.located();
  }
  if (located || loops_.following_loop()) loops_.note_io_access(region, offset, size, value, is_write, located);
  if (located) {
    if (!is_write) accesses_.note_load(value);
    if (lines_rose_) accesses_.take_interrupt_after_access(value);
  }
  return value;
}

}  // namespace vboard
