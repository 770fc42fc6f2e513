#include "cpu/memory_instruction.hpp"

#include <cstring>

namespace vboard {

namespace {

std::optional<MemoryInstruction> decode_arm(std::uint32_t w) {
  MemoryInstruction m;
  m.condition = static_cast<std::uint8_t>(w >> 28);
  if (m.condition == 0xF) return std::nullopt;  // no instructions there on ARMv4T
  m.rn = (w >> 16) & 0xF;
  m.rd = (w >> 12) & 0xF;
  m.rm = w & 0xF;
  m.load = (w >> 20) & 1;
  m.pre_index = (w >> 24) & 1;
  m.up = (w >> 23) & 1;
  if ((w & 0x0C000000) == 0x04000000) {                       // LDR, STR, LDRB, STRB (and the T forms)
    if ((w & 0x02000010) == 0x02000010) return std::nullopt;  // undefined space
    m.kind = MemoryInstruction::Single;
    m.size = (w >> 22) & 1 ? 1 : 4;
    m.writeback = !m.pre_index || ((w >> 21) & 1);
    m.register_offset = (w >> 25) & 1;
    m.immediate = w & 0xFFF;
    m.shift_type = (w >> 5) & 3;
    m.shift_amount = (w >> 7) & 0x1F;
    return m;
  }
  if ((w & 0x0E000000) == 0x08000000) {  // LDM, STM
    m.kind = MemoryInstruction::Multiple;
    m.list = w & 0xFFFF;
    m.writeback = (w >> 21) & 1;
    m.user_bank = ((w >> 22) & 1) && !(m.load && (m.list & 0x8000));
    return m.list != 0 ? std::optional(m) : std::nullopt;
  }
  if ((w & 0x0FB00FF0) == 0x01000090) {  // SWP, SWPB
    m.kind = MemoryInstruction::Swap;
    m.size = (w >> 22) & 1 ? 1 : 4;
    return m;
  }
  // LDRH, STRH, LDRSB, LDRSH (S H = 00 is the multiply space; L = 0 with S = 1 is ARMv5's LDRD/STRD)
  if ((w & 0x0E000090) == 0x00000090 && (w & 0x60) != 0 && (m.load || (w & 0x60) == 0x20)) {
    m.kind = MemoryInstruction::Single;
    m.size = (w & 0x20) ? 2 : 1;
    m.sign_extend = w & 0x40;
    m.writeback = !m.pre_index || ((w >> 21) & 1);
    m.register_offset = !((w >> 22) & 1);
    m.immediate = ((w >> 4) & 0xF0) | (w & 0xF);
    return m;
  }
  return std::nullopt;
}

// Instructions that may change the N, Z, C or V flags: data processing and multiplies with S,
// MSR to the flags, MRC to r15 (and, conservatively, the extra loads and stores, whose bit 20 is L).
bool sets_flags_arm(std::uint32_t w) {
  if ((w >> 28) == 0xF) return false;
  if ((w & 0x0C000000) == 0x00000000) {
    if ((w & 0x0FB00000) == 0x03200000 || (w & 0x0FB000F0) == 0x01200000) return (w >> 19) & 1;  // MSR, f field
    return (w >> 20) & 1;
  }
  if ((w & 0x0F10F010) == 0x0E10F010) return true;  // MRC to r15
  return false;
}

std::optional<MemoryInstruction> decode_thumb(std::uint16_t h) {
  MemoryInstruction m;
  m.thumb = true;
  m.rd = h & 7;
  m.rn = (h >> 3) & 7;
  m.rm = (h >> 6) & 7;
  m.writeback = false;
  if ((h & 0xF800) == 0x4800) {  // LDR rd, [pc, #imm8 * 4]
    m.load = true;
    m.rd = (h >> 8) & 7;
    m.rn = 15;
    m.immediate = (h & 0xFF) * 4;
    return m;
  }
  if ((h & 0xF000) == 0x5000) {  // register offset
    static constexpr struct {
      bool load;
      std::uint8_t size;
      bool sign;
    } kForms[8] = {{false, 4, false}, {false, 2, false}, {false, 1, false}, {true, 1, true},
                   {true, 4, false},  {true, 2, false},  {true, 1, false},  {true, 2, true}};
    const auto& f = kForms[(h >> 9) & 7];
    m.load = f.load;
    m.size = f.size;
    m.sign_extend = f.sign;
    m.register_offset = true;
    return m;
  }
  if ((h & 0xE000) == 0x6000) {  // LDR, STR, LDRB, STRB rd, [rn, #imm5]
    m.load = (h >> 11) & 1;
    m.size = (h >> 12) & 1 ? 1 : 4;
    m.immediate = ((h >> 6) & 0x1F) * m.size;
    return m;
  }
  if ((h & 0xF000) == 0x8000) {  // LDRH, STRH rd, [rn, #imm5 * 2]
    m.load = (h >> 11) & 1;
    m.size = 2;
    m.immediate = ((h >> 6) & 0x1F) * 2;
    return m;
  }
  if ((h & 0xF000) == 0x9000) {  // LDR, STR rd, [sp, #imm8 * 4]
    m.load = (h >> 11) & 1;
    m.rd = (h >> 8) & 7;
    m.rn = 13;
    m.immediate = (h & 0xFF) * 4;
    return m;
  }
  if ((h & 0xF600) == 0xB400) {  // PUSH (STMDB sp!), POP (LDMIA sp!), with LR or PC
    m.kind = MemoryInstruction::Multiple;
    m.load = (h >> 11) & 1;
    m.rn = 13;
    m.list = (h & 0xFF) | (((h >> 8) & 1) ? (m.load ? 0x8000 : 0x4000) : 0);
    m.pre_index = !m.load;
    m.up = m.load;
    m.writeback = true;
    return m.list != 0 ? std::optional(m) : std::nullopt;
  }
  if ((h & 0xF000) == 0xC000) {  // LDMIA, STMIA rb!
    m.kind = MemoryInstruction::Multiple;
    m.load = (h >> 11) & 1;
    m.rn = (h >> 8) & 7;
    m.list = h & 0xFF;
    m.pre_index = false;
    m.writeback = !(m.load && (m.list >> m.rn) & 1);  // a loaded base is not written back
    return m.list != 0 ? std::optional(m) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

unsigned MemoryInstruction::accesses() const {
  switch (kind) {
    case Multiple: return static_cast<unsigned>(__builtin_popcount(list));
    case Swap: return 2;
    case Single: return 1;
  }
  return 1;
}

bool BlockMemoryInstructions::flags_change_after(unsigned slot) const {
  return !flag_setters.empty() && flag_setters.back() > slot;
}

BlockMemoryInstructions decode_memory_instructions(std::uint32_t address, const std::uint8_t* code, std::uint32_t size,
                                                   bool thumb) {
  BlockMemoryInstructions block;
  const unsigned step = thumb ? 2 : 4;
  for (std::uint32_t offset = 0; offset + step <= size; offset += step) {
    std::optional<MemoryInstruction> m;
    const auto slot = static_cast<std::uint16_t>(offset / step);
    if (thumb) {
      std::uint16_t h;
      std::memcpy(&h, code + offset, sizeof h);
      m = decode_thumb(h);
    } else {
      std::uint32_t w;
      std::memcpy(&w, code + offset, sizeof w);
      m = decode_arm(w);
      if (sets_flags_arm(w)) block.flag_setters.push_back(slot);
    }
    if (!m) continue;
    m->address = address + offset;
    m->slot = slot;
    block.instructions.push_back(*m);
  }
  return block;
}

std::uint32_t shifted_offset(const MemoryInstruction& m, std::uint32_t value, std::uint32_t cpsr) {
  // Thumb and the half-word forms have no shift: LSL #0.
  const unsigned amount = m.shift_amount;
  switch (m.shift_type) {
    case 0: return value << amount;
    case 1: return amount == 0 ? 0 : value >> amount;
    case 2: return static_cast<std::uint32_t>(static_cast<std::int32_t>(value) >> (amount == 0 ? 31 : amount));
    default:
      if (amount == 0) return ((cpsr >> 29) & 1) << 31 | value >> 1;  // RRX
      return value >> amount | value << (32 - amount);
  }
}

std::uint32_t loaded_value(const MemoryInstruction& m, std::uint32_t bytes) {
  switch (m.size) {
    case 1: return m.sign_extend ? static_cast<std::uint32_t>(static_cast<std::int8_t>(bytes)) : bytes & 0xFF;
    case 2: return m.sign_extend ? static_cast<std::uint32_t>(static_cast<std::int16_t>(bytes)) : bytes & 0xFFFF;
    default: return bytes;
  }
}

}  // namespace vboard
