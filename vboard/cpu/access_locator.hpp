// Locating and completing register accesses: which instruction makes an access (and which of its
// accesses it is), its completion on the host where an interrupt must be taken right after it,
// and the undoing of an access a debugger stop refused.
//
// Engine facts: inside register callbacks and memory hooks the engine's PC is the accessing
// instruction's (patch 0007), so register traces, board errors and aborts name the exact
// instruction, at its board time; which of an LDM's accesses it is, its address tells. No hook
// sees ordinary RAM accesses: they run on the engine's fast path. An interrupt line raised by a
// register access with the interrupt enabled is taken before the next instruction: where that is
// the register callback completes the instruction on the host (the loaded register, the base
// write-back) and enters the interrupt; writing the PC there abandons the rest of the block and
// the engine's own completion. Writing the PC inside a memory hook abandons the
// translated block: a load does not reach its register, but a store still reaches memory, so
// where a watchpoint stops an access the overwritten bytes are put back before the next block
// runs (and the store's register-window writes dropped); to the guest the access never happened.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "cpu/memory_instruction.hpp"

namespace vboard {

class BoardClock;
class Cpu;

class AccessLocator {
 public:
  AccessLocator(Cpu& cpu, BoardClock& clock) : cpu_(cpu), clock_(clock) {}

  // The instruction making the memory access in progress: settles there (and notes which of its
  // accesses it is, located()).
  void locate_access(std::uint32_t address, unsigned size, bool is_write);
  // Only settles there: which instruction it is, is not looked at.
  void settle_access();
  bool located() const { return located_; }
  // A register-window load of the located instruction returned `value`.
  void note_load(std::uint32_t value) { instruction_loads_[located_index_ & 15] = value; }
  void take_interrupt_after_access(std::uint32_t value);
  // An access a debugger stop abandons: kept from memory and from the register windows.
  void keep_from_engine(int type, std::uint32_t address, unsigned size);
  bool refusing() const { return suppress_io_writes_ || suppress_io_reads_; }
  bool refuses_writes() const { return suppress_io_writes_; }
  bool refuses_reads() const { return suppress_io_reads_; }
  void undo_refused_store();
  // Counts forget_code(): a located access whose generation changed has lost its decode.
  std::uint64_t code_generation() const { return code_generation_; }
  void instruction_translated(std::uint32_t address);  // translated again: decoded again
  void forget_code();                                  // the decoded instructions, since the code under them may change

 private:
  friend class Cpu;
  struct StoredByte {
    std::uint32_t virtual_address, physical;
    std::uint8_t value;
  };
  struct DecodedInstruction {
    std::uint32_t physical;
    bool thumb;
    std::optional<MemoryInstruction> instruction;  // none: no load or store
  };

  // The load or store at `address` (virtual) as the core would fetch it now in the state `status`
  // (the CPSR), if it is one.
  const MemoryInstruction* instruction_at(std::uint32_t address, std::uint32_t status);
  const DecodedInstruction* decoded(std::uint32_t address, std::uint32_t pa, bool thumb);
  static std::size_t recent_slot(std::uint32_t address) { return (address >> 1) % kRecentDecodes; }
  bool complete_on_host(const MemoryInstruction& m, std::uint32_t value);
  void put_back(std::vector<StoredByte>& bytes);

  Cpu& cpu_;
  BoardClock& clock_;
  std::uint64_t code_generation_ = 0;
  // The access located last: its instruction and which of its accesses.
  bool located_ = false;
  MemoryInstruction located_instruction_;
  unsigned located_index_ = 0;
  std::uint32_t instruction_loads_[16] = {};  // register-window loads of the located instruction
  std::unordered_map<std::uint32_t, std::vector<DecodedInstruction>> decoded_;  // by virtual address
  // The decodes used last, by virtual address: a polling loop's few accesses skip the map.
  struct RecentDecode {
    bool valid = false;
    std::uint32_t address = 0;
    DecodedInstruction decoded;
  };
  static constexpr std::size_t kRecentDecodes = 64;
  std::array<RecentDecode, kRecentDecodes> recent_{};
  // A store abandoned for a watchpoint: the bytes it overwrote, and its register-window writes;
  // a load abandoned so never reaches the bus.
  std::vector<StoredByte> overwritten_;
  bool suppress_io_writes_ = false;
  bool suppress_io_reads_ = false;
};

}  // namespace vboard
