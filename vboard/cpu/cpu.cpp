#include "cpu/cpu.hpp"

#include "cpu/instruction_set.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "sim/format.hpp"

namespace vboard {

struct Cpu::IoRegion {
  Cpu* cpu;
  std::uint32_t base;
  std::uint64_t size;
  Device* device;    // null: unassigned space
  std::string what;  // what an access to unassigned space hit
};

struct Cpu::RamRegion {
  std::uint32_t base;
  std::uint32_t size;
  std::uint8_t* host;
  std::string name;
  RamAccess access;
  std::string reason;  // why the current access restriction exists
  bool pending;        // access changed, the engine's protection not yet
  RamAccess engine;    // what the engine's protection gives now
};

namespace {

// Never equal to an ARM-state PC (odd), so a run without a stop address never stops on one.
constexpr std::uint64_t kNoStopAddress = 0xFFFFFFFFu;
// The engine's buffer of translated code (its default is 1 GB, committed whole by the first flush).
constexpr std::uint32_t kCodeBufferBytes = 128u << 20;
constexpr std::uint32_t kIdleLoopInstruction = 0xEAFFFFFEu;  // b .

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

// Permissions in the engine. It checks a fetch's virtual address against its regions, so where
// it may read, no region is executable to it: every instruction it translates there comes to
// fetch_allowed(), which decides by the physical address (see the header). A region it may not
// read at all must be executable for a fetch (the engine fails on a fetch allowed by the hook
// there).
std::uint32_t protection_of(RamAccess access) {
  switch (access) {
    case RamAccess::Full: return UC_PROT_READ | UC_PROT_WRITE;
    case RamAccess::ReadExecute: return UC_PROT_READ;
    case RamAccess::FetchOnly: return UC_PROT_EXEC;
    case RamAccess::None: return UC_PROT_NONE;
  }
  return UC_PROT_NONE;
}

bool fetch_permitted(RamAccess access) { return access != RamAccess::None; }
// MCR or MRC (cond 1110 opc1 L CRn Rd cp# opc2 1 CRm); condition 1111 is not one on ARMv4.
bool is_coprocessor_transfer(std::uint32_t word) { return (word >> 28) != 0xF && (word & 0x0F000010u) == 0x0E000010u; }

int core_register_id(unsigned n) {
  switch (n) {
    case 13: return UC_ARM_REG_SP;
    case 14: return UC_ARM_REG_LR;
    case 15: return UC_ARM_REG_PC;
    default: return UC_ARM_REG_R0 + static_cast<int>(n);
  }
}

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("CPU engine: ") + what + ": " + uc_strerror(err));
}

}  // namespace

Cpu::Cpu(Scheduler& scheduler, Diagnostics& diagnostics) : scheduler_(scheduler), diag_(diagnostics) {
  check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), "open");
  // Before anything maps: the engine sets its code buffer up on first use.
  check(uc_ctl_set_tcg_buffer_size(uc_, kCodeBufferBytes), "size the code buffer");
  // Must come before the first map.
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_920T), "select CPU model");
  uc_hook hook;
  check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Cpu::hook_block), this, 1, 0), "block hook");
  check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Cpu::hook_protection), this, 1, 0),
        "protection hook");
  check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&Cpu::hook_interrupt), this, 1, 0),
        "exception hook");
  forget_plain_blocks();
  reset_control_ = cp15(1);
  reset();
}

Cpu::~Cpu() { uc_close(uc_); }

// ---------------------------------------------------------------------------------------------
// Memory map

void Cpu::map_ram(std::uint32_t base, std::uint32_t size, std::uint8_t* host, RamAccess access, std::string name) {
  check(uc_mem_map_ptr(uc_, base, size, protection_of(access), host), "map RAM");
  ram_regions_.push_back(RamRegion{base, size, host, std::move(name), access, {}, false, access});
}

void Cpu::map_device(std::uint32_t base, std::uint32_t size, Device& device) {
  io_regions_.push_back(std::make_unique<IoRegion>(IoRegion{this, base, size, &device, device.name()}));
  IoRegion* region = io_regions_.back().get();
  check(uc_mmio_map(uc_, base, size, reinterpret_cast<uc_cb_mmio_read_t>(&Cpu::io_read), region,
                    reinterpret_cast<uc_cb_mmio_write_t>(&Cpu::io_write), region),
        "map register window");
}

void Cpu::map_unassigned(std::uint32_t base, std::uint64_t size, std::string what) {
  io_regions_.push_back(std::make_unique<IoRegion>(IoRegion{this, base, size, nullptr, std::move(what)}));
  IoRegion* region = io_regions_.back().get();
  check(uc_mmio_map(uc_, base, size, reinterpret_cast<uc_cb_mmio_read_t>(&Cpu::io_read), region,
                    reinterpret_cast<uc_cb_mmio_write_t>(&Cpu::io_write), region),
        "map unassigned space");
}

void Cpu::set_ram_access(std::uint32_t base, RamAccess access, std::string reason) {
  RamRegion* region = ram_at(base);
  if (region == nullptr) throw std::logic_error("set_ram_access: no RAM at " + hex(base, 8));
  region->reason = std::move(reason);
  if (region->access == access) return;
  region->access = access;
  region->pending = true;
  ram_access_pending_ = true;
  // Changing the engine's protection from inside a register callback is not safe; the next block
  // boundary (or a refused access) applies it.
  if (running_)
    raise_attention();
  else
    apply_ram_access();
}

void Cpu::apply_ram_access() {
  for (RamRegion& region : ram_regions_) {
    if (!region.pending) continue;
    check(uc_mem_protect(uc_, region.base, region.size, protection_of(region.access)), "protect RAM");
    region.pending = false;
    region.engine = region.access;
  }
  ram_access_pending_ = false;
}

const Cpu::IoRegion* Cpu::io_at(std::uint32_t address) const {
  for (const auto& region : io_regions_)
    if (address - region->base < region->size) return region.get();
  return nullptr;
}

Cpu::RamRegion* Cpu::ram_at(std::uint32_t address) {
  for (RamRegion& region : ram_regions_)
    if (address - region.base < region.size) return &region;
  return nullptr;
}

// Outside uc_emu_start: the engine's own flush of a full code buffer, inside it, crashes.
void Cpu::discard_translations() {
  uc_ctl_flush_tb(uc_);
  idle_loop_at_.clear();
  held_state_writers_.clear();
  held_state_filter_.fill(0);
  poll_sites_.clear();
  decoded_blocks_.clear();
  decode_serial_ = ~0u;
  forget_plain_blocks();
  translated_instructions_ = 0;
  ++translations_discarded_;
}

void Cpu::forget_plain_blocks() { std::fill(std::begin(plain_blocks_), std::end(plain_blocks_), ~0u); }

void Cpu::invalidate_code(std::uint32_t begin, std::uint32_t end) {
  remove_physical_cache(begin, end);
  forget_translated_code();
}

void Cpu::forget_translated_code() {
  ++code_generation_;
  idle_loop_at_.clear();
  poll_sites_.clear();
  decoded_blocks_.clear();
  decode_serial_ = ~0u;
  forget_plain_blocks();
}

Cpu::IoRegion* Cpu::device_region_at(std::uint32_t physical) {
  for (const auto& region : io_regions_)
    if (physical - region->base < region->size) return region->device != nullptr ? region.get() : nullptr;
  return nullptr;
}

void Cpu::retranslate(std::uint32_t address, std::uint32_t end) {
  // The engine finds the physical range through the MMU from its first address, so one page at a
  // time. Where a page does not translate now, code translated under an earlier mapping could
  // still come back with it: then all translated code goes.
  const MmuState mmu = mmu_state();
  const auto read_word = [this](std::uint32_t a, std::uint32_t& word) { return read_physical(a, &word, sizeof word); };
  while (address < end) {
    const std::uint32_t page_end = std::min<std::uint64_t>(end, (std::uint64_t{address} | 0xFFFu) + 1);
    if (!translate(address, MemoryAccess::Fetch, mmu, read_word).ok) {
      retranslate_all();
      return;
    }
    uc_ctl_remove_cache(uc_, address, page_end);
    address = page_end;
  }
}

// By physical range, region by region, rather than the engine's flush of all translated code:
// the first flush in a process commits the whole translation buffer (1 GB of memory, about a
// second). The engine looks each range up through the MMU, so that is switched off meanwhile.
void Cpu::retranslate_all() {
  for (const RamRegion& region : ram_regions_)
    remove_physical_cache(region.base, std::uint64_t{region.base} + region.size);
}

void Cpu::remove_physical_cache(std::uint32_t begin, std::uint64_t end) {
  const std::uint32_t control = cp15(1);
  if (control & kControlMmu) set_cp15(1, 0, 0, control & ~kControlMmu);
  uc_ctl_remove_cache(uc_, begin, end);
  if (control & kControlMmu) set_cp15(1, 0, 0, control);
}

bool Cpu::read_physical(std::uint32_t address, void* data, std::size_t size) const {
  for (const RamRegion& region : ram_regions_) {
    if (address - region.base < region.size && size <= region.size - (address - region.base)) {
      std::copy_n(region.host + (address - region.base), size, static_cast<std::uint8_t*>(data));
      return true;
    }
  }
  return false;
}

bool Cpu::write_physical(std::uint32_t address, const void* data, std::size_t size) {
  RamRegion* region = ram_at(address);
  if (region == nullptr || size > region->size - (address - region->base)) return false;
  std::copy_n(static_cast<const std::uint8_t*>(data), size, region->host + (address - region->base));
  invalidate_code(address, address + static_cast<std::uint32_t>(size));
  return true;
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

std::uint32_t Cpu::pc() const { return running_ ? pc_ : reg(UC_ARM_REG_PC); }

std::uint32_t Cpu::cp15(unsigned crn, unsigned crm, unsigned opc2) const {
  // The engine ignores writes to the TLB lockdown registers (c10) and keeps no value for them;
  // reading one through it fails an assertion inside the engine and ends the process.
  if (crn == 10) return 0;
  if (crm == 0 && opc2 == 0 && crn >= 1 && crn <= 3) {
    const MmuRegisters& held = mmu_registers();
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
  mmu_registers_.reset();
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

const Cpu::MmuRegisters& Cpu::mmu_registers() const {
  if (!mmu_registers_) {
    const auto read = [this](unsigned crn) {
      uc_arm_cp_reg cp{};
      cp.cp = 15;
      cp.crn = crn;
      uc_reg_read(uc_, UC_ARM_REG_CP_REG, &cp);
      return static_cast<std::uint32_t>(cp.val);
    };
    mmu_registers_ = MmuRegisters{read(1), read(2), read(3)};
  }
  return *mmu_registers_;
}

MmuState Cpu::mmu_state() const {
  const MmuRegisters& held = mmu_registers();
  return MmuState{held.control, held.translation_base, held.domain_access, (cpsr() & 0x1Fu) != kModeUser};
}

bool Cpu::virtual_to_physical(std::uint32_t va, std::uint32_t& pa) const {
  const Translation t = translate(
      va, MemoryAccess::Read, mmu_state(),
      [this](std::uint32_t address, std::uint32_t& word) { return read_physical(address, &word, sizeof word); });
  pa = t.physical;
  return t.ok;
}

// ---------------------------------------------------------------------------------------------
// Board time

// A whole number of picoseconds per cycle (400, 100, 50 MHz...) needs no 128-bit division.
Picos Cpu::now() const { return time_at(instructions_); }

Picos Cpu::time_at(std::uint64_t instructions) const {
  const std::uint64_t cycles = instructions - base_instructions_;
  return base_time_ + (cycle_picos_ != 0 ? cycles * cycle_picos_ : cycles_to_picos(cycles, core_hz_));
}

std::uint64_t Cpu::instructions_at(Picos t) const {
  if (t == kNever) return UINT64_MAX;
  if (t <= base_time_) return base_instructions_;
  if (cycle_picos_ != 0) return base_instructions_ + (t - base_time_ + cycle_picos_ - 1) / cycle_picos_;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(t - base_time_) * core_hz_;
  return base_instructions_ + static_cast<std::uint64_t>((scaled + kPicosPerSecond - 1) / kPicosPerSecond);
}

void Cpu::rebase_time() {
  base_time_ = now();
  base_instructions_ = instructions_;
}

void Cpu::set_core_clock(std::function<std::uint64_t(bool)> core_hz) {
  core_hz_of_ = std::move(core_hz);
  clock_changed();
}

void Cpu::clock_changed() { refresh_core_clock(); }

void Cpu::refresh_core_clock() {
  if (!core_hz_of_) return;
  const bool async = (cp15(1) & kControlBusModeMask) == kControlBusModeMask;
  const std::uint64_t hz = core_hz_of_(async);
  if (hz == core_hz_ && async == async_bus_mode_) return;
  rebase_time();
  async_bus_mode_ = async;
  if (hz == 0) {
    diag_.board_error("the core clock stopped (0 Hz)");
    raise_attention();
    return;
  }
  core_hz_ = hz;
  cycle_picos_ = kPicosPerSecond % hz == 0 ? kPicosPerSecond / hz : 0;
  update_deadline();
}

void Cpu::stall(Picos duration) { add_idle_time(duration); }

void Cpu::add_idle_time(Picos duration) {
  base_time_ += duration;
  update_deadline();
}

void Cpu::update_deadline() {
  deadline_event_time_ = scheduler_.next_event_time();
  deadline_instructions_ = instructions_at(std::min(deadline_event_time_, time_limit_));
}

void Cpu::sync_scheduler() {
  if (board_held()) return;
  const Picos t = now();
  const bool events_due = scheduler_.next_event_time() <= t;
  scheduler_.advance_to(t);
  // Events may have changed the clocks, and the bus mode may have changed since the last look.
  if (events_due) refresh_core_clock();
  if (scheduler_.next_event_time() != deadline_event_time_ || events_due) update_deadline();
}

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
  stopped_at_.reset();
  refresh_core_clock();
}

StopReason Cpu::run(Picos time_limit, std::optional<std::uint32_t> stop_address) {
  // Code translated while the engine had another stop address runs through this one.
  if (stop_address && stop_address != translated_stop_address_) retranslate(*stop_address, *stop_address + 4);
  translated_stop_address_ = stop_address;
  time_limit_ = time_limit;
  stop_requested_ = false;
  debug_stopped_ = false;
  step_started_ = false;
  // A debugger may have moved the PC since it stopped the core: then the run starts afresh.
  if (stopped_at_ && reg(UC_ARM_REG_PC) != *stopped_at_) stopped_at_.reset();
  resumed_block_seen_ = false;
  running_ = true;
  update_deadline();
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
    if (now() >= time_limit_) {
      reason = StopReason::TimeLimit;
      break;
    }
    if (halted_) {
      if (board_held()) {  // the core waits for an interrupt the step holds: the step ends
        debug_stop_ = DebugStop{DebugStop::Step};
        reason = StopReason::Debug;
        break;
      }
      wait_for_interrupt();
      continue;
    }
    const std::uint32_t begin = reg(UC_ARM_REG_PC) | ((cpsr() & kCpsrThumb) ? 1u : 0u);
    pc_ = block_last_ = begin & ~1u;
    engine_stopping_ = false;
    resume_pc_.reset();
    const uc_err err = uc_emu_start(uc_, begin, stop_address ? *stop_address : kNoStopAddress, 0, 0);
    settle_after_return(err);
    if (held_state_written_ != 0)
      held_state_written(resume_pc_.value_or(reg(UC_ARM_REG_PC)));  // stopped before the next block
    sync_scheduler();
    // After a stop from the block hook the engine's PC may be stale (a chained block does not
    // update it on entry); the block that did not run is where execution resumes.
    if (resume_pc_) set_reg(UC_ARM_REG_PC, *resume_pc_);
    if (suppress_io_writes_ || suppress_io_reads_) undo_refused_store();
    if (translated_instructions_ >= translation_budget_) discard_translations();
    if (err != UC_ERR_INSN_INVALID) finish_coprocessor_access();
    if (debug_stopped_) {
      reason = StopReason::Debug;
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
  return reason;
}

void Cpu::wait_for_interrupt() {
  while (!irq_line_ && !fiq_line_) {
    if (diag_.stopped() || stop_requested_ || now() >= time_limit_) return;
    const Picos target = std::min(scheduler_.next_event_time(), time_limit_);
    if (target > now()) add_idle_time(target - now());
    sync_scheduler();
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
          !write_physical(pa, &args[i], sizeof args[i])) {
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

// instructions_ is brought up to date where a block is settled, and at the boundary's work.
inline void Cpu::block(std::uint32_t address, std::uint32_t size) {
  if (attention_ || block_end_ >= deadline_instructions_ ||
      ((size == 4 || size == 4 * PollLoop::kInstructions) &&
       plain_blocks_[(address >> 2) & 255] != (address | (size == 4 ? 0 : 1)))) [[unlikely]] {
    instructions_ = block_end_;
    if (!block_boundary(address, size)) {
      block_end_ = instructions_;  // with skipped passes or instructions
      block_last_ = pc_;
      return;
    }
    block_end_ = instructions_;
  }
  const unsigned shift = thumb_translated_ ? instruction_shift(address) : 2;
  block_open_ = true;
  block_address_ = address;
  block_size_ = size;
  block_shift_ = shift;
  block_end_ += size >> shift;
  ++block_serial_;
  // The boundary after this block looks again at what its last instruction may write.
  const std::uint32_t last = address + size - 4;
  if (held_state_filter_[(last >> 2) / 64 % held_state_filter_.size()] >> (last >> 2) % 64 & 1u) [[unlikely]]
    note_held_state_block(last);
}

void Cpu::hook_block(uc_struct*, std::uint64_t address, std::uint32_t size, void* self) {
  static_cast<Cpu*>(self)->block(static_cast<std::uint32_t>(address), size);
}

// The block before ran to its end (where it was left early, its count was settled then). This
// block is counted whole now; work at the boundary is rare and out of line.
bool Cpu::block_boundary(std::uint32_t address, std::uint32_t size) {
  pc_ = last_begun();
  block_open_ = false;
  if (held_state_written_ != 0) held_state_written(address);  // the block before ended with a writer
  if (suppress_io_writes_ || suppress_io_reads_) undo_refused_store();
  if (watch_stop_pending_) {  // the access was abandoned, the PC set back to its instruction
    watch_stop_pending_ = false;
    debug_stop_before(address, debug_stop_);
    return false;
  }
  if (stopped_at_) {
    if (!resumed_block_seen_) {
      resumed_block_seen_ = true;
      // The engine starts a new block where the debugger stopped; without the stop the core
      // would be in the middle of one, where no block-boundary work happens. An interrupt line
      // that rose meanwhile (a debugger's poke, a step that held it) is taken here.
      if (!lines_rose_) return true;
    }
    stopped_at_.reset();  // left the resumed block: breakpoints there apply again
  }
  if ((attention_ || instructions_ >= deadline_instructions_) && attend(address)) return false;
  // A single step executes one pass of a loop; skipped passes would pass a breakpoint or a
  // watched access by.
  if (step_hook_ != 0) return true;
  if (size == 4) {
    // The second one-instruction block in a row may start a run of instructions that fail their
    // condition (the engine ends a block after each one it would take as undefined).
    const bool follows_single = address == single_block_end_;
    single_block_end_ = address + 4;
    if (is_idle_loop(address)) {
      skip_idle_time();
      if (attend(address)) return false;
    } else if (follows_single && skip_not_taken(address)) {
      return false;
    } else {
      plain_blocks_[(address >> 2) & 255] = address;
    }
  }
  if (size == 4 * PollLoop::kInstructions && poll_skipping_ && watchpoints_.empty() &&
      breakpoints_.lower_bound(address) == breakpoints_.lower_bound(address + size)) {
    skip_poll_passes(address);
    if ((instructions_ >= deadline_instructions_ || lines_rose_) && attend(address)) return false;
  }
  return true;
}

// The engine translates ARM and Thumb blocks apart; which one a block is, is known from its
// translation unless its address was translated in both states.
void Cpu::note_translated(std::uint32_t address, unsigned size) {
  const std::uint32_t page = address >> 12;
  if (page == modes_page_) modes_page_ = ~0u;  // the page may be new
  PageModes& modes = translated_modes_[page];
  (size == 2 ? modes.thumb : modes.arm).set((address & 0xFFF) >> 1);
  if (size == 2) thumb_translated_ = true;
}

unsigned Cpu::instruction_shift(std::uint32_t address) {
  if (address >> 12 != modes_page_) {
    modes_page_ = address >> 12;
    const auto found = translated_modes_.find(modes_page_);
    modes_ = found != translated_modes_.end() ? &found->second : nullptr;
  }
  const unsigned bit = (address & 0xFFF) >> 1;
  const bool arm = modes_ != nullptr && modes_->arm[bit], thumb = modes_ != nullptr && modes_->thumb[bit];
  if (arm != thumb) return thumb ? 1 : 2;
  return (cpsr() & kCpsrThumb) ? 1 : 2;
}

void Cpu::settle_at(std::uint32_t address) {
  if (!block_open_) return;  // settled already
  if (address - block_address_ >= block_size_) {
    instructions_ = block_end_;
    return;
  }
  pc_ = address;
  instructions_ = block_base() + ((address - block_address_) >> block_shift_) + 1;
}

void Cpu::leave_block() {
  if (!block_open_) return;
  block_open_ = false;
  block_end_ = instructions_;
  block_last_ = pc_;
}

std::uint32_t Cpu::last_begun() const {
  return block_open_ ? block_address_ + block_size_ - (1u << block_shift_) : block_last_;
}

// uc_emu_start returned inside or after the open block: at the stop address (the block ran to
// it), after a wait for interrupt, or at an undefined instruction (which counts as executing).
void Cpu::settle_after_return(int err) {
  if (!block_open_) {
    instructions_ = block_end_;
    return;
  }
  const std::uint32_t at = reg(UC_ARM_REG_PC);
  const std::uint32_t offset = at - block_address_;
  if (err == UC_ERR_INSN_INVALID && offset < block_size_) {
    settle_at(at);
  } else if (offset != 0 && offset < block_size_) {
    instructions_ = block_base() + (offset >> block_shift_);
    pc_ = at - (1u << block_shift_);
  } else {
    instructions_ = block_end_;
    pc_ = last_begun();
  }
  leave_block();
}

// The decoded memory instructions of the open block, from the code the engine translated (a
// virtual address may map other code later: the physical address is part of the key).
const BlockMemoryInstructions* Cpu::block_decode() {
  if (decode_serial_ == block_serial_) return block_decode_;
  std::uint8_t code[4096];  // a block is within a page, or two
  if (block_size_ > sizeof code) return nullptr;
  const std::uint32_t control = cp15(1);
  const bool mmu = control & kControlMmu;
  const MmuState mmu_now = mmu ? MmuState{control, cp15(2), cp15(3), (cpsr() & 0x1Fu) != kModeUser} : MmuState{};
  const auto read_word = [this](std::uint32_t a, std::uint32_t& word) { return read_physical(a, &word, sizeof word); };
  std::uint32_t physical = block_address_;
  for (std::uint32_t offset = 0; offset < block_size_;) {  // page by page
    const std::uint32_t va = block_address_ + offset;
    const std::uint32_t chunk = std::min<std::uint32_t>(block_size_ - offset, 0x1000 - (va & 0xFFF));
    std::uint32_t pa = va;
    if (mmu) {
      const Translation t = translate(va, MemoryAccess::Fetch, mmu_now, read_word);
      if (!t.ok) return nullptr;
      pa = t.physical;
    }
    if (offset == 0) physical = pa;
    if (!read_physical(pa, code + offset, chunk)) return nullptr;
    offset += chunk;
  }
  std::vector<DecodedBlock>& blocks = decoded_blocks_[block_address_];
  decode_serial_ = block_serial_;
  for (DecodedBlock& b : blocks)
    if (b.size == block_size_ && b.physical == physical && b.shift == block_shift_) return block_decode_ = &b.decode;
  blocks.push_back(DecodedBlock{block_size_, physical, block_shift_,
                                decode_memory_instructions(block_address_, code, block_size_, block_shift_ == 1)});
  return block_decode_ = &blocks.back().decode;
}

// The instruction making the access in progress is at the engine's PC (the engine recovers it for
// its callbacks and hooks): settles there and finds which of its accesses this one is, by its
// address within the smallest page, size and direction, from the registers as they were when it
// began (the engine writes a base back after the accesses). False when the PC is not in the block.
bool Cpu::locate_access(std::uint32_t address, unsigned size, bool is_write) {
  if (!block_open_) return false;
  const std::uint32_t at = reg(UC_ARM_REG_PC);
  if (at - block_address_ >= block_size_) return false;
  settle_at(at);
  located_ = false;
  const BlockMemoryInstructions* decode = block_decode();
  if (decode == nullptr) return true;
  const std::vector<MemoryInstruction>& ms = decode->instructions;
  const auto found = std::find_if(ms.begin(), ms.end(), [at](const MemoryInstruction& m) { return m.address == at; });
  if (found == ms.end()) return true;
  const auto reg_of = [this](unsigned r) { return reg(core_register_id(r)); };
  const std::uint32_t status = cpsr();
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

// Instructions whose condition fails change nothing but the PC and board time, one cycle each,
// whatever they are: a run of them under the current flags is skipped up to the first one that
// passes, the next event, the stop address or a breakpoint, or memory that cannot be fetched from,
// where the engine goes on. Uninitialised memory is such a run (the board's fill pattern is
// cdple), which the engine translates one block per instruction: 16 MB of it filled its code
// buffer and crashed it.
bool Cpu::skip_not_taken(std::uint32_t address) {
  const std::uint32_t status = cpsr();
  if ((status & kCpsrThumb) || instructions_ >= deadline_instructions_) return false;
  const std::uint64_t budget = std::min<std::uint64_t>(deadline_instructions_ - instructions_, 1u << 30);
  std::uint64_t end = std::min<std::uint64_t>(0x100000000ull, address + 4 * budget);
  if (translated_stop_address_ && *translated_stop_address_ >= address)
    end = std::min<std::uint64_t>(end, *translated_stop_address_);
  if (const auto breakpoint = breakpoints_.lower_bound(address); breakpoint != breakpoints_.end())
    end = std::min<std::uint64_t>(end, breakpoint->first);
  const MmuState mmu = mmu_state();
  const auto read_word = [this](std::uint32_t a, std::uint32_t& word) { return read_physical(a, &word, sizeof word); };
  std::uint64_t va = address;
  std::uint32_t pa = 0;
  const RamRegion* region = nullptr;
  while (va < end) {
    // The MMU maps pages of 1 KB at the least: translated again at each.
    if (va == address || (va & 0x3FFu) == 0) {
      const std::uint32_t at = static_cast<std::uint32_t>(va);
      const Translation t = translate(at, MemoryAccess::Fetch, mmu, read_word);
      // Where fetch_allowed() would not let the engine fetch, the engine goes on (and fails).
      region = t.ok ? ram_at(t.physical) : nullptr;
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
  instructions_ += skipped;
  pc_ = static_cast<std::uint32_t>(va) - 4;                // the last one began
  set_reg(UC_ARM_REG_PC, static_cast<std::uint32_t>(va));  // the block is abandoned before it runs
  return true;
}

// Passes of a polling loop whose register reads the same value and branches back are skipped,
// each counted as its three instructions, up to the pass whose read could see a change (a new
// value, an event due, the run's limit); that pass runs. A skipped pass would only have loaded
// the same value into the same register and set the same flags, which the pass that runs does
// again. Masked interrupts stay masked (the loop does not touch the CPSR), and no event fires
// within the skipped passes, so nothing else could have happened in them.
void Cpu::skip_poll_passes(std::uint32_t address) {
  static constexpr int kRegs[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                                  UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                                  UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
  auto [site, fresh] = poll_sites_.try_emplace(address);
  // A block that was no loop when first seen is not looked at again (a skip missed is only
  // slower); one that was is read again on every visit, since it may have been rewritten.
  const auto plain = [&] { plain_blocks_[(address >> 2) & 255] = address | 1; };
  if (!fresh && !site->second.loop) return plain();
  if (site->second.loop && site->second.declined == reg(kRegs[site->second.loop->base_reg]) +
                                                        static_cast<std::uint32_t>(site->second.loop->offset))
    return;
  std::uint32_t words[PollLoop::kInstructions];
  std::uint32_t code = 0;
  if (!virtual_to_physical(address, code) || !read_physical(code, words, sizeof words)) return;
  site->second.loop = decode_poll_loop(address, words);
  if (!site->second.loop) return plain();
  const PollLoop loop = *site->second.loop;
  const std::uint32_t status = cpsr();
  if (status & kCpsrThumb) return;
  const std::uint32_t va = reg(kRegs[loop.base_reg]) + static_cast<std::uint32_t>(loop.offset);
  std::uint32_t pa = 0;
  if ((va & (loop.size - 1)) != 0 || !virtual_to_physical(va, pa)) return;
  IoRegion* region = device_region_at(pa);
  if (region == nullptr) return;
  const std::uint32_t offset = pa - region->base;
  // The compare's other operands do not change while the loop runs.
  const std::uint32_t first = reg(kRegs[loop.first_reg]), second = loop.immediate ? 0 : reg(kRegs[loop.second_reg]);
  const auto other_reg = [&](unsigned r) { return r == loop.first_reg ? first : second; };
  const auto continues = [&](std::uint32_t value) { return poll_loop_continues(loop, value, status, other_reg); };
  const bool report = on_io_access && (!io_reads_observed || io_reads_observed());
  sync_scheduler();
  for (;;) {
    // The next pass reads at its first instruction.
    const std::uint64_t read_at = instructions_ + 1;
    const auto steady = region->device->steady_read(offset, loop.size, time_at(read_at));
    if (!steady) {
      site->second.declined = va;
      return;
    }
    if (!continues(steady->value)) return;
    const auto value_at_pass = [&](std::uint64_t pass) {
      return region->device->steady_read(offset, loop.size, time_at(read_at + pass * PollLoop::kInstructions))->value;
    };
    // Passes whose reads come before `limit`.
    const auto passes_before = [read_at](std::uint64_t limit) {
      return limit <= read_at ? 0 : (limit - read_at - 1) / PollLoop::kInstructions + 1;
    };
    // Of the passes before the deadline, those that read a falling value, or the same value.
    const std::uint64_t falling =
        passes_before(std::min(deadline_instructions_, instructions_at(steady->falling_until)));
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
      passes = passes_before(std::min(deadline_instructions_, instructions_at(steady->until)));
      if (passes == 0) return;
      if (report)
        for (std::uint64_t n = 0; n < passes; ++n)
          on_io_access(
              IoAccess{time_at(read_at + n * PollLoop::kInstructions), address, pa, loop.size, steady->value, false});
    }
    instructions_ += passes * PollLoop::kInstructions;
    skipped_instructions_ += passes * PollLoop::kInstructions;
    if (instructions_ >= deadline_instructions_) return;
  }
}

// Work at a block boundary, before the block at `block_address` runs: due events, stop
// conditions, pending protection changes and interrupt entry. True when the block will not run.
bool Cpu::attend(std::uint32_t block_address) {
  finish_coprocessor_access();  // one whose next instruction starts this block
  sync_scheduler();
  const bool idle = idle_requested_;
  const bool translations_full = translated_instructions_ >= translation_budget_;
  if (diag_.stopped() || stop_requested_ || now() >= time_limit_ || idle || translations_full) {
    if (idle) {
      idle_requested_ = false;
      halted_ = true;
    }
    resume_pc_ = block_address;
    stop_engine();
    return true;
  }
  if (ram_access_pending_) apply_ram_access();
  // The block has not run: the interrupted instruction is its first one.
  if ((irq_line_ || fiq_line_) && take_interrupt(block_address)) {
    if (step_hook_ != 0) step_started_ = true;  // a step taken into the vector ends there
    return true;
  }
  // A debugger's resumed block and single steps have block-boundary work too. A line the CPSR
  // masks is looked at again when the CPSR may have changed (see mmu_registers_).
  attention_ = ram_access_pending_ || stopped_at_ || step_hook_ != 0;
  return false;
}

void Cpu::watch_coprocessor(std::function<void(const CoprocessorAccess&)> watcher) {
  const bool was_watched = static_cast<bool>(coprocessor_watcher_);
  coprocessor_watcher_ = std::move(watcher);
  if (was_watched == static_cast<bool>(coprocessor_watcher_)) return;
  if (coprocessor_watcher_) {
    // Code translated so far has no transfer hooks: all of it is translated again as it runs.
    retranslate_all();
  } else {
    for (const auto& [address, hook] : coprocessor_hooks_) uc_hook_del(uc_, hook);
    coprocessor_hooks_.clear();
    executing_transfer_.reset();
  }
}

void Cpu::hook_coprocessor(uc_struct*, std::uint64_t address, std::uint32_t, void* self) {
  static_cast<Cpu*>(self)->coprocessor_site(static_cast<std::uint32_t>(address));
}

// Before the instruction at `address` executes: the transfer before it has completed, and the
// one here (when it is one and its condition passes) begins.
void Cpu::coprocessor_site(std::uint32_t address) {
  settle_at(address);
  if (executing_transfer_ && executing_transfer_->pc + 4 == address) finish_coprocessor_access();
  // An interrupt taken before this instruction has moved the PC: the instruction does not run now.
  if (reg(UC_ARM_REG_PC) != address) return;
  const std::uint32_t status = cpsr();
  std::uint32_t pa = 0, word = 0;
  if ((status & kCpsrThumb) || !virtual_to_physical(address, pa) || !read_physical(pa, &word, sizeof word) ||
      !is_coprocessor_transfer(word) || !condition_passes(word, status))
    return;
  CoprocessorAccess op;
  op.time = now();
  op.pc = address;
  op.coprocessor = (word >> 8) & 0xF;
  op.opc1 = (word >> 21) & 0x7;
  op.crn = (word >> 16) & 0xF;
  op.crm = word & 0xF;
  op.opc2 = (word >> 5) & 0x7;
  op.is_write = !(word & (1u << 20));
  executing_transfer_rd_ = (word >> 12) & 0xF;
  if (op.is_write)
    op.value = executing_transfer_rd_ == 15 ? address + 8 : reg(core_register_id(executing_transfer_rd_));
  executing_transfer_ = op;
  raise_attention();  // finished at the next block boundary when the next instruction starts a block
}

void Cpu::finish_coprocessor_access() {
  if (!executing_transfer_) return;
  CoprocessorAccess op = *executing_transfer_;
  executing_transfer_.reset();
  // An MRC into r15 sets the condition flags from the value's top four bits.
  if (!op.is_write)
    op.value = executing_transfer_rd_ == 15 ? cpsr() & 0xF0000000u : reg(core_register_id(executing_transfer_rd_));
  coprocessor_watcher_(op);
}

bool Cpu::is_idle_loop(std::uint32_t address) {
  const auto known = idle_loop_at_.find(address);
  if (known != idle_loop_at_.end() && !known->second) return false;
  // A branch to itself; looked at again on every hit, since code may have changed under it.
  std::uint32_t pa = 0, word = 0;
  const bool idle = virtual_to_physical(address, pa) && read_physical(pa, &word, sizeof word) &&
                    word == kIdleLoopInstruction && !(cpsr() & kCpsrThumb);
  idle_loop_at_[address] = idle;
  return idle;
}

// A core spinning on `b .` changes nothing until the next event: board time jumps there.
void Cpu::skip_idle_time() {
  const Picos target = std::min(scheduler_.next_event_time(), time_limit_);
  if (target != kNever && target > now()) add_idle_time(target - now());
  raise_attention();
}

// The engine's own access goes ahead after a hook that wrote the PC (a load only does not reach
// its register): what it stores is put back before the next block runs, and a register window
// sees neither a store nor a load.
void Cpu::keep_from_engine(int type, std::uint32_t address, unsigned size) {
  if (type == UC_MEM_WRITE) {
    for (std::uint32_t byte = address; byte != address + size; ++byte) {
      std::uint32_t pa = 0;
      std::uint8_t old = 0;
      if (virtual_to_physical(byte, pa) && read_physical(pa, &old, 1)) overwritten_.push_back({byte, pa, old});
    }
    suppress_io_writes_ = true;
  } else {
    suppress_io_reads_ = true;
  }
}

void Cpu::undo_refused_store() {
  put_back(overwritten_);
  suppress_io_writes_ = suppress_io_reads_ = false;
}

// Inside a run, by virtual address: the engine looks the code it discards up through the MMU,
// and the guest's own store has just used that translation. (A physical address given to it
// under a kernel's mapping fails its translation, which the engine then delivers to the guest as
// a prefetch abort at the next instruction.)
void Cpu::put_back(std::vector<StoredByte>& bytes) {
  for (const StoredByte& b : bytes) {
    if (RamRegion* region = ram_at(b.physical)) region->host[b.physical - region->base] = b.value;
    uc_ctl_remove_cache(uc_, b.virtual_address, std::uint64_t{b.virtual_address} + 1);
  }
  if (!bytes.empty()) forget_translated_code();
  bytes.clear();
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
  if (RamRegion* region = ram_at(address)) {
    if (region->pending) {  // the access is allowed by a change not yet applied
      apply_ram_access();
      if (protection_of(region->access) & (write ? UC_PROT_WRITE : UC_PROT_READ)) return true;
    }
    locate_access(address, size, write);
    std::snprintf(text, sizeof text, "%s %s %u bytes at 0x%08X %s", region->name.c_str(),
                  write ? "write of" : "read of", size, address, region->reason.c_str());
    diag_.board_error(text, BoardErrorKind::Access);
  } else {
    locate_access(address, size, write);
    std::snprintf(text, sizeof text, "%s of %u bytes at 0x%08X, where nothing is mapped", write ? "write" : "read",
                  size, address);
    diag_.board_error(text, BoardErrorKind::Access);
  }
  leave_block();
  stop_engine();
  return false;
}

// With the MMU on, the engine refused a data access by the region of its virtual address: the
// physical address decides, as for a fetch.
bool Cpu::data_access_allowed(std::uint32_t address, unsigned size, bool write) {
  const Translation t = translate(address, write ? MemoryAccess::Write : MemoryAccess::Read, mmu_state(),
                                  [this](std::uint32_t a, std::uint32_t& w) { return read_physical(a, &w, sizeof w); });
  if (!t.ok) return true;  // the engine's own walk takes the data abort
  RamRegion* region = ram_at(t.physical);
  if (region == nullptr) return true;  // a register window or unassigned space: its handler decides
  if (region->pending) apply_ram_access();
  if (protection_of(region->access) & (write ? UC_PROT_WRITE : UC_PROT_READ)) return true;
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
                  [this](std::uint32_t a, std::uint32_t& w) { return read_physical(a, &w, sizeof w); });
    // The engine's TLB may still hold an entry the table no longer has; the core uses its TLB.
    if (!t.ok) return true;
    pa = t.physical;
  }
  char text[256];
  char physical[40] = "";
  if (mmu) std::snprintf(physical, sizeof physical, " (physical 0x%08X)", pa);
  // Protection changes wait for the next block boundary: the engine is translating now.
  if (RamRegion* region = ram_at(pa)) {
    // The engine cannot fetch from memory it may not read until a change of access reaches it.
    if (fetch_permitted(region->access) && region->engine != RamAccess::None) {
      if (++translated_instructions_ == translation_budget_) raise_attention();
      note_translated(address, size);
      if (const auto decoded = decoded_blocks_.find(address); decoded != decoded_blocks_.end()) {
        decoded_blocks_.erase(decoded);  // a block starting here is translated again
        decode_serial_ = ~0u;
      }
      if (size == 4) note_held_state_writer(address, pa);
      if (coprocessor_watcher_ && size == 4) note_coprocessor_transfer(address, pa);
      return true;
    }
    std::snprintf(text, sizeof text, "%s instruction fetch of %u bytes at 0x%08X%s %s", region->name.c_str(), size,
                  address, physical, region->reason.c_str());
  } else if (const IoRegion* io = io_at(pa); io != nullptr && io->device != nullptr) {
    std::snprintf(text, sizeof text, "instruction fetch at 0x%08X%s from the registers of %s", address, physical,
                  io->what.c_str());
  } else {
    std::snprintf(text, sizeof text, "jump into nowhere: instruction fetch at 0x%08X%s", address, physical);
  }
  if (block_open_) {  // the block before ran to its end
    instructions_ = block_end_;
    pc_ = last_begun();
    leave_block();
  }
  diag_.board_error(text, BoardErrorKind::Access, address);
  stop_engine();
  return false;
}

// A coprocessor transfer gets a code hook of its own while transfers are watched, decided as the
// engine translates it; the hook also covers the next instruction, where the transfer has completed.
void Cpu::note_coprocessor_transfer(std::uint32_t address, std::uint32_t pa) {
  std::uint32_t word = 0;
  if (!read_physical(pa, &word, sizeof word) || !is_coprocessor_transfer(word) || coprocessor_hooks_.count(address))
    return;
  uc_hook hook;
  check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::hook_coprocessor), this, address,
                    address + 4),
        "coprocessor hook");
  coprocessor_hooks_[address] = hook;
}

// The engine ends a translated block after each of these instructions (they write the PC, a
// coprocessor register or the CPSR's control byte), so one is the last instruction of its block.
void Cpu::note_held_state_writer(std::uint32_t address, std::uint32_t pa) {
  std::uint32_t word = 0;
  if (!read_physical(pa, &word, sizeof word)) return;
  const unsigned writes =
      (writes_mmu_register(word) ? kWritesMmuRegister : 0u) | (may_write_cpsr_control(word) ? kWritesCpsrControl : 0u);
  if (writes == 0) return;
  held_state_writers_[address] = writes;
  held_state_filter_[(address >> 2) / 64 % held_state_filter_.size()] |= std::uint64_t{1} << (address >> 2) % 64;
}

// Before a block that ends at `last` runs, when an instruction that writes held state may be there.
void Cpu::note_held_state_block(std::uint32_t last) {
  const auto writer = held_state_writers_.find(last);
  if (writer == held_state_writers_.end()) return;
  // A CPSR write matters only to a line that is asserted now (one that rises raises attention)
  // and to the exception trace.
  const unsigned writes = writer->second & ((irq_line_ || fiq_line_ || on_exception) ? ~0u : kWritesMmuRegister);
  if (writes == 0) return;
  held_state_written_ |= writes;
  held_state_last_ = last;
  raise_attention();
}

void Cpu::held_state_written(std::uint32_t next) {
  if (held_state_written_ & kWritesMmuRegister) mmu_registers_.reset();
  if ((held_state_written_ & kWritesCpsrControl) && on_exception) note_exception_return(next);
  held_state_written_ = 0;
}

// The block ended with a CPSR writer at held_state_last_; execution goes on at `resumed_at`.
void Cpu::note_exception_return(std::uint32_t resumed_at) {
  std::uint32_t pa = 0, word = 0;
  if (resumed_at == held_state_last_ + 4 || !virtual_to_physical(held_state_last_, pa) ||
      !read_physical(pa, &word, sizeof word) || !is_exception_return(word))
    return;  // its condition failed, or it is no return
  on_exception(ExceptionEvent{now(), false, 0, cpsr() & 0x1Fu, resumed_at});
}

void Cpu::hook_interrupt(uc_struct*, std::uint32_t intno, void* self) {
  static_cast<Cpu*>(self)->core_exception(intno);
}

void Cpu::core_exception(std::uint32_t intno) {
  const std::uint32_t at = reg(UC_ARM_REG_PC);
  switch (intno) {
    case kEngineSwi: {  // PC is already past the SWI
      const std::uint32_t swi = at - ((cpsr() & kCpsrThumb) ? 2 : 4);
      settle_at(swi);
      take_exception(kModeSvc, kVectorSwi, swi, at);
      leave_block();
      return;
    }
    case kEnginePrefetchAbort: {  // PC is the address that failed; the block before ran to its end
      if (block_open_) {
        instructions_ = block_end_;
        pc_ = last_begun();
        leave_block();
      }
      // The engine has written the fault status and address.
      take_exception(kModeAbort, kVectorPrefetchAbort, at, at + 4);
      return;
    }
    case kEngineDataAbort: {  // PC is the faulting instruction; the engine wrote DFSR and FAR
      settle_at(at);
      take_exception(kModeAbort, kVectorDataAbort, at, at + 8);
      leave_block();
      return;
    }
    case kEngineUndefined:
    case kEngineBreakpoint:  // BKPT is ARMv5: undefined on the ARM920T
      settle_at(at);
      take_exception(kModeUndefined, kVectorUndefined, pc_, pc_ + ((cpsr() & kCpsrThumb) ? 2 : 4));
      leave_block();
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
  const bool repeated = at == target && chain.vector == target && instructions_ - chain.instructions <= 1;
  if (!repeated) chain = ExceptionChain{target, 0, instructions_, at};
  chain.instructions = instructions_;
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
  if (executing_transfer_ && mode == kModeUndefined && return_address == executing_transfer_->pc + 4)
    executing_transfer_.reset();
  finish_coprocessor_access();  // with the interrupted mode's registers
  const std::uint32_t interrupted = cpsr();
  if (on_exception) {
    const bool thumb_instruction = (interrupted & kCpsrThumb) && (vector == kVectorUndefined || vector == kVectorSwi);
    const std::uint32_t raised_at = return_address - (vector == kVectorDataAbort ? 8 : thumb_instruction ? 2 : 4);
    on_exception(ExceptionEvent{now(), true, vector, mode, raised_at});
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
  if (board_held()) return false;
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
// Debugger

// Translated code carries a call for the code hooks that covered each instruction when it was
// translated: a breakpoint's own code is translated again, the rest stays. Whether a load or
// store calls the memory hooks at all is decided when it is translated, from whether any exists:
// the first watchpoint has all code translated again (and the last one gone lets it run fast),
// region by region: the engine's flush of all code would commit its whole code buffer.
void Cpu::add_breakpoint(std::uint32_t address) {
  if (breakpoints_.count(address) != 0) return;
  uc_hook hook;
  check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::hook_breakpoint), this, address, address),
        "breakpoint hook");
  breakpoints_[address] = hook;
  retranslate(address, address + 4);
}

void Cpu::remove_breakpoint(std::uint32_t address) {
  const auto found = breakpoints_.find(address);
  if (found == breakpoints_.end()) return;
  uc_hook_del(uc_, found->second);
  breakpoints_.erase(found);
  retranslate(address, address + 4);
}

void Cpu::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  if (length == 0) return;
  const int types = kind == WatchKind::Write  ? UC_HOOK_MEM_WRITE
                    : kind == WatchKind::Read ? UC_HOOK_MEM_READ
                                              : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
  // The engine matches an access by its first byte: a word access that starts up to three bytes
  // before the range may still reach into it (watched_access decides).
  uc_hook hook;
  check(uc_hook_add(uc_, &hook, types, reinterpret_cast<void*>(&Cpu::hook_watch), this, address - std::min(address, 3u),
                    std::uint64_t{address} + length - 1),
        "watchpoint hook");
  watchpoints_.push_back(Watchpoint{address, length, kind, hook});
  if (watchpoints_.size() == 1) retranslate_all();
}

void Cpu::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  for (auto w = watchpoints_.begin(); w != watchpoints_.end(); ++w) {
    if (w->address != address || w->length != length || w->kind != kind) continue;
    uc_hook_del(uc_, w->hook);
    watchpoints_.erase(w);
    if (watchpoints_.empty()) retranslate_all();
    return;
  }
}

void Cpu::set_single_step(bool on, bool hold_board) {
  hold_board_ = hold_board;
  if (on == (step_hook_ != 0)) return;
  if (on) {
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::hook_step), this, 1, 0), "step hook");
    step_hook_ = hook;
    raise_attention();
  } else {
    uc_hook_del(uc_, step_hook_);
    step_hook_ = 0;
  }
  retranslate_all();
}

void Cpu::hook_breakpoint(uc_struct*, std::uint64_t address, std::uint32_t, void* self) {
  static_cast<Cpu*>(self)->breakpoint_reached(static_cast<std::uint32_t>(address));
}

void Cpu::hook_step(uc_struct*, std::uint64_t address, std::uint32_t, void* self) {
  static_cast<Cpu*>(self)->step_reached(static_cast<std::uint32_t>(address));
}

void Cpu::hook_watch(uc_struct*, int type, std::uint64_t address, int size, std::int64_t, void* self) {
  static_cast<Cpu*>(self)->watched_access(type, static_cast<std::uint32_t>(address), static_cast<unsigned>(size));
}

// An instruction hook added before (a host-executed instruction) may have moved the PC already.
void Cpu::breakpoint_reached(std::uint32_t address) {
  if (reg(UC_ARM_REG_PC) != address) return;  // an exception is entered instead
  if (stopped_at_ == address) return;         // resumed here: the instruction runs
  settle_at(address);
  --instructions_;  // it does not execute now
  debug_stop_before(address, DebugStop{DebugStop::Breakpoint});
}

void Cpu::step_reached(std::uint32_t address) {
  if (reg(UC_ARM_REG_PC) != address) {  // an interrupt entry: the step ends at the vector
    step_started_ = true;
    return;
  }
  if (!step_started_) {
    step_started_ = true;
    return;
  }
  settle_at(address);
  --instructions_;
  debug_stop_before(address, DebugStop{DebugStop::Step});
}

void Cpu::watched_access(int type, std::uint32_t address, unsigned size) {
  const bool write = type == UC_MEM_WRITE;
  // Abandoned already; resumed here.
  if (watch_stop_pending_ || !locate_access(address, size, write) || stopped_at_ == pc_) return;
  for (const Watchpoint& w : watchpoints_) {
    if (std::uint64_t{address} + size <= w.address || address >= std::uint64_t{w.address} + w.length) continue;
    if ((w.kind == WatchKind::Write && !write) || (w.kind == WatchKind::Read && write)) continue;
    // Abandon the instruction as an alignment fault does.
    keep_from_engine(type, address, size);
    --instructions_;
    set_reg(UC_ARM_REG_PC, pc_);
    leave_block();
    debug_stop_ = DebugStop{DebugStop::Watchpoint, std::max(address, w.address), w.kind};
    watch_stop_pending_ = true;
    raise_attention();
    return;
  }
}

void Cpu::debug_stop_before(std::uint32_t address, DebugStop stop) {
  leave_block();
  debug_stop_ = stop;
  debug_stopped_ = true;
  stopped_at_ = address;
  resume_pc_ = address;
  raise_attention();  // the resumed block has block-boundary work
  stop_engine();
}

// ---------------------------------------------------------------------------------------------
// Register windows

std::uint64_t Cpu::io_read(uc_struct*, std::uint64_t offset, unsigned size, void* user) {
  IoRegion& region = *static_cast<IoRegion*>(user);
  return region.cpu->io_access(region, static_cast<std::uint32_t>(offset), size, 0, false);
}

void Cpu::io_write(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  IoRegion& region = *static_cast<IoRegion*>(user);
  region.cpu->io_access(region, static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value), true);
}

std::uint32_t Cpu::io_access(IoRegion& region, std::uint32_t offset, unsigned size, std::uint32_t value,
                             bool is_write) {
  // With the MMU on the window's address is physical: the instruction's virtual one shares its low
  // ten bits (the smallest page is 1 KB).
  bool located = locate_access(region.base + offset, size, is_write) && located_;
  const std::uint64_t generation = code_generation_;
  sync_scheduler();  // the block sees the board as it is at this instruction
  // An event that wrote memory (a bus master's DMA) dropped the decoded block the access was
  // located in: the interrupt is then taken at the block's end.
  if (generation != code_generation_) located = false;
  const std::uint32_t address = region.base + offset;
  if (is_write && suppress_io_writes_) return value;  // a store refused by an alignment fault
  if (!is_write && suppress_io_reads_) return 0;      // a load abandoned for a watchpoint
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
  if (on_io_access) on_io_access(IoAccess{now(), pc_, address, size, value, is_write});
  if (scheduler_.next_event_time() != deadline_event_time_) update_deadline();
  if (located) {
    if (!is_write) instruction_loads_[located_index_ & 15] = value;
    if (lines_rose_) take_interrupt_after_access(value);
  }
  return value;
}

// A line rose during the access: the core looks at it before the next instruction, as the
// ARM920T samples nIRQ and nFIQ at every instruction boundary. After the instruction's last access
// and before the end of its block, the instruction is completed here and the interrupt entered
// (the PC written from a register callback abandons the rest of the block and the engine's own
// completion of the instruction); after the block's last instruction, the block hook takes it.
void Cpu::take_interrupt_after_access(std::uint32_t value) {
  // An event the access brought due may have written memory (a DMA) and so discarded the
  // block's decode: the block boundary takes the interrupt then.
  if (board_held() || decode_serial_ != block_serial_) return;
  const MemoryInstruction& m = block_decode_->instructions[located_instruction_];
  if (located_index_ + 1 < m.accesses()) return;
  if (m.slot + 1u >= block_size_ >> block_shift_) return;
  const std::uint32_t status = cpsr();
  const bool fiq = fiq_line_ && !(status & kCpsrFiqDisable);
  if (!fiq && !(irq_line_ && !(status & kCpsrIrqDisable))) {
    lines_rose_ = false;
    return;
  }
  if (!complete_on_host(m, value)) return;
  leave_block();
  take_interrupt(m.address + (m.thumb ? 2 : 4));
}

// The register write-back and loaded registers of a load or store whose accesses are done (`value`:
// what the last one loaded). LDM/STM of the User-mode registers are left to the engine.
bool Cpu::complete_on_host(const MemoryInstruction& m, std::uint32_t value) {
  if (m.user_bank) return false;
  const auto reg_of = [this](unsigned r) { return reg(core_register_id(r)); };
  const std::optional<std::uint32_t> base = written_back_base(m, cpsr(), reg_of);
  if (base) set_general_register(m.rn, *base);
  if (!m.load && m.kind != MemoryInstruction::Swap) return true;
  switch (m.kind) {
    case MemoryInstruction::Single: set_general_register(m.rd, loaded_value(m, value)); break;
    case MemoryInstruction::Swap: set_general_register(m.rd, loaded_value(m, instruction_loads_[0])); break;
    case MemoryInstruction::Multiple: {
      const unsigned last = 31 - static_cast<unsigned>(__builtin_clz(m.list));
      set_general_register(last, value);
      // A base loaded before the last register: the engine holds its value until the end.
      if (((m.list >> m.rn) & 1) && m.rn != last)
        set_general_register(m.rn, instruction_loads_[__builtin_popcount(m.list & ((1u << m.rn) - 1)) & 15]);
      break;
    }
  }
  return true;
}

}  // namespace vboard
