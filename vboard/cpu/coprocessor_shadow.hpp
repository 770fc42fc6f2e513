// The coprocessor shadow and its watchers: CP15 c1-c3 held here as the engine holds them, the
// instructions that write them (or the CPSR's control byte) noted as the engine translates them,
// and every coprocessor register transfer delivered to a watcher once it has completed.
//
// Engine facts: the engine writes CP15 from the host as raw values: a host write of c1-c3 flushes
// its TLB here. Reading CP15 through the engine is a hash lookup: c1-c3, which the idle and
// polling checks translate addresses with, are held here. The engine ends a translated block
// after every instruction that writes a coprocessor register, the PC or the CPSR's control byte,
// so such an instruction is the last of its block: the block boundary after it reads c1-c3 again
// and looks at a masked pending interrupt again; no other block boundary does. There is no engine
// hook for one kind of instruction on ARM. While coprocessor transfers are watched, every MCR/MRC
// the engine translates (the protection hook sees each fetch) gets a code hook of its own,
// bounded to it and the instruction after it; the engine calls such a hook only there. The engine
// walks all code hooks at every hooked instruction, so while a hook covers every instruction each
// extra one costs about 0.4 ns on all of them (the firmware has 45 transfers): nothing of this
// exists while nobody watches. CP15 c13 (FCSE process ID): the engine adds the whole written value
// to addresses below 32 MB, where the ARM920T uses bits 31:25 only. The firmware writes 0.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "sim/scheduler.hpp"

namespace vboard {

class BoardClock;
class Cpu;

// A coprocessor register transfer the core executed: MCR (a write) or MRC (a read). An operation
// that the core takes as undefined (no such register, User mode) did not happen and is not one.
struct CoprocessorAccess {
  Picos time = 0;
  std::uint32_t pc = 0;
  unsigned coprocessor = 15;
  unsigned opc1 = 0, crn = 0, crm = 0, opc2 = 0;
  std::uint32_t value = 0;  // the register written (MCR) or the value read (MRC)
  bool is_write = false;
};

class CoprocessorShadow {
 public:
  CoprocessorShadow(Cpu& cpu, BoardClock& clock) : cpu_(cpu), clock_(clock) {}

  struct MmuRegisters {
    std::uint32_t control = 0, translation_base = 0, domain_access = 0;
  };
  const MmuRegisters& mmu_registers() const;
  void host_wrote_cp15() { mmu_registers_.reset(); }

  void watch_coprocessor(std::function<void(const CoprocessorAccess&)> watcher);
  bool watched() const { return static_cast<bool>(coprocessor_watcher_); }
  // Before the instruction at `address` executes (its code hook).
  void coprocessor_site(std::uint32_t address);
  void finish_coprocessor_access();
  // An exception other than the transfer's own undefined-instruction entry comes after it.
  void exception_entered(std::uint32_t mode, std::uint32_t return_address);

  // The engine translated the ARM instruction at `address` (physical `pa`).
  void note_translated(std::uint32_t address, std::uint32_t pa);
  // Before a block whose last instruction is `last` runs.
  void note_block(std::uint32_t last) {
    if (may_end_with_writer(last)) [[unlikely]]
      note_held_state_block(last);
  }
  // The instruction at `last` may be one that writes held state (a filter: false is sure).
  bool may_end_with_writer(std::uint32_t last) const {
    return held_state_filter_[(last >> 2) / 64 % held_state_filter_.size()] >> (last >> 2) % 64 & 1u;
  }
  bool held_state_pending() const { return held_state_written_ != 0; }
  void held_state_written(std::uint32_t next);  // `next`: where execution goes on
  void forget_writers();                        // with all translated code

 private:
  friend class Cpu;

  void note_coprocessor_transfer(std::uint32_t address, std::uint32_t pa);
  void note_held_state_writer(std::uint32_t address, std::uint32_t pa);
  void note_held_state_block(std::uint32_t last);
  void note_exception_return(std::uint32_t resumed_at);

  Cpu& cpu_;
  BoardClock& clock_;
  // CP15 c1-c3 as the engine holds them (a read through the engine is a hash lookup), read again
  // after the host wrote CP15 or at the block boundary after a block that ends with an MCR to one
  // of them. A pending interrupt the CPSR masks is looked at again only after a block that ends
  // with an instruction that may write the CPSR's control byte (or a host write of the CPSR).
  // Such instructions are noted as the engine translates them, by virtual address; a code hook
  // on each would cost every hooked instruction a walk of them all (a kernel has thousands).
  mutable std::optional<MmuRegisters> mmu_registers_;
  static constexpr unsigned kWritesMmuRegister = 1, kWritesCpsrControl = 2;
  unsigned held_state_written_ = 0;    // what the instruction ending the block that runs writes
  std::uint32_t held_state_last_ = 0;  // that instruction
  std::unordered_map<std::uint32_t, unsigned> held_state_writers_;  // address: what it writes
  std::array<std::uint64_t, 8192> held_state_filter_{};             // a bit per word address, folded

  // While coprocessor transfers are watched: the transfers translated so far, with their hooks.
  std::function<void(const CoprocessorAccess&)> coprocessor_watcher_;
  std::unordered_map<std::uint32_t, std::uint64_t> coprocessor_hooks_;  // transfer address: hook
  // The transfer whose instruction is executing: delivered when the next instruction is reached
  // (its hook, or the block boundary before it) or an exception other than its own
  // undefined-instruction entry is taken.
  std::optional<CoprocessorAccess> executing_transfer_;
  unsigned executing_transfer_rd_ = 0;
};

}  // namespace vboard
