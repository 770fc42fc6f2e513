// The load and store instructions of a translated block (ARMv4T, ARM and Thumb state), decoded
// once per block so that the CPU layer can tell which instruction made a memory access: inside
// memory hooks and register callbacks the engine's PC is only the block's start. Each memory
// instruction's accesses are counted (one per register for LDM/STM, a read and a write for SWP)
// and the access address is computed from the registers, which the engine writes back to its state
// before every access, as the instruction sees them. Also what the host needs to complete such an
// instruction itself: the loaded register and the base write-back.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace vboard {

struct MemoryInstruction {
  enum Kind : std::uint8_t { Single, Multiple, Swap };
  std::uint32_t address = 0;  // virtual address of the instruction
  std::uint16_t slot = 0;     // position in the block: ARM words, Thumb half-words
  Kind kind = Single;
  bool load = false;
  bool thumb = false;
  std::uint8_t condition = 0xE;  // ARM condition field (Thumb: always)
  std::uint8_t size = 4;         // bytes per access
  bool sign_extend = false;
  std::uint8_t rd = 0, rn = 0, rm = 0;  // rd: the register transferred (Single, Swap)
  std::uint16_t list = 0;               // Multiple: the registers transferred
  bool pre_index = true, up = true, writeback = false;
  bool user_bank = false;        // LDM/STM with the S bit and no PC: the User-mode registers
  bool register_offset = false;  // Single: rm shifted, else `immediate`
  std::uint8_t shift_type = 0, shift_amount = 0;
  std::uint32_t immediate = 0;

  unsigned accesses() const;
  bool conditional() const { return condition < 0xE; }
};

struct BlockMemoryInstructions {
  std::vector<MemoryInstruction> instructions;  // in program order
  // Slots after which the condition flags may differ (flag-setting instructions): a conditional
  // memory instruction is decided by the flags of the moment only when none follows it.
  std::vector<std::uint16_t> flag_setters;
  bool flags_change_after(unsigned slot) const;
};

// `code` holds the block's `size` bytes; Thumb blocks are decoded in half-words.
BlockMemoryInstructions decode_memory_instructions(std::uint32_t address, const std::uint8_t* code, std::uint32_t size,
                                                   bool thumb);

// The value of a register as the instruction at `address` reads it (r15 reads as the ARM or Thumb
// pipeline shows it).
template <typename RegisterRead>
std::uint32_t operand(const MemoryInstruction& m, unsigned r, RegisterRead reg) {
  if (r == 15) return m.thumb ? ((m.address + 4) & ~3u) : m.address + 8;
  return reg(r);
}

// The address of access `index` of the instruction (0 for Single).
template <typename RegisterRead>
std::uint32_t access_address(const MemoryInstruction& m, unsigned index, std::uint32_t cpsr, RegisterRead reg);
// The base register after the instruction, when it writes it back.
template <typename RegisterRead>
std::optional<std::uint32_t> written_back_base(const MemoryInstruction& m, std::uint32_t cpsr, RegisterRead reg);

std::uint32_t shifted_offset(const MemoryInstruction& m, std::uint32_t value, std::uint32_t cpsr);
// The register value a Single load gives from the `size` bytes loaded.
std::uint32_t loaded_value(const MemoryInstruction& m, std::uint32_t bytes);

template <typename RegisterRead>
std::uint32_t single_offset(const MemoryInstruction& m, std::uint32_t cpsr, RegisterRead reg) {
  return m.register_offset ? shifted_offset(m, operand(m, m.rm, reg), cpsr) : m.immediate;
}

template <typename RegisterRead>
std::uint32_t access_address(const MemoryInstruction& m, unsigned index, std::uint32_t cpsr, RegisterRead reg) {
  const std::uint32_t base = operand(m, m.rn, reg);
  switch (m.kind) {
    case MemoryInstruction::Swap: return base;
    case MemoryInstruction::Single: {
      if (!m.pre_index) return base;
      const std::uint32_t offset = single_offset(m, cpsr, reg);
      return m.up ? base + offset : base - offset;
    }
    case MemoryInstruction::Multiple: {
      const std::uint32_t bytes = 4 * static_cast<std::uint32_t>(__builtin_popcount(m.list));
      // Ascending addresses in every mode: IA base, IB base+4, DA base-bytes+4, DB base-bytes.
      const std::uint32_t lowest = m.up ? base + (m.pre_index ? 4 : 0) : base - bytes + (m.pre_index ? 0 : 4);
      return lowest + 4 * index;
    }
  }
  return base;
}

template <typename RegisterRead>
std::optional<std::uint32_t> written_back_base(const MemoryInstruction& m, std::uint32_t cpsr, RegisterRead reg) {
  const std::uint32_t base = operand(m, m.rn, reg);
  switch (m.kind) {
    case MemoryInstruction::Swap: return std::nullopt;
    case MemoryInstruction::Single: {
      if (m.pre_index && !m.writeback) return std::nullopt;
      const std::uint32_t offset = single_offset(m, cpsr, reg);
      return m.up ? base + offset : base - offset;
    }
    case MemoryInstruction::Multiple: {
      if (!m.writeback) return std::nullopt;
      const std::uint32_t bytes = 4 * static_cast<std::uint32_t>(__builtin_popcount(m.list));
      return m.up ? base + bytes : base - bytes;
    }
  }
  return std::nullopt;
}

}  // namespace vboard
